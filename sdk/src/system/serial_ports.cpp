// The terminal's serial ports, read from the system's device database (libudev). Apart from
// the rest of the host helpers so that only the programs that list serial ports link libudev.
#include <libudev.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kelta/sdk/system/host_info.hpp"
#include "kelta/sdk/util/work_ahead.hpp"

namespace kelta_system {

namespace {
struct UdevFree {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevFree>;

constexpr const char* kTtyClass = "/sys/class/tty";

// tty devices backed by a hardware (or USB, or platform) device; virtual consoles and
// pseudo-terminals have no parent device and are left out. Each of the tty class's devices is
// looked up in the device database on its own, in the order an enumeration of the class gives
// them (by device path): a machine has hundreds, and a stop ends the walk at the next one,
// where the database's whole scan would run to its end first.
std::vector<std::string> serial_port_nodes(const std::stop_token& stop) {
  UdevPtr<udev> ctx(udev_new());
  if (!ctx) return {};
  std::vector<std::pair<std::string, std::string>> found;  // device path, node
  std::error_code ec;
  for (std::filesystem::directory_iterator entry(kTtyClass, ec), end; !ec && entry != end; entry.increment(ec)) {
    if (stop.stop_requested()) break;
    UdevPtr<udev_device> dev(udev_device_new_from_syspath(ctx.get(), entry->path().c_str()));
    if (!dev || !udev_device_get_parent(dev.get())) continue;  // parent is owned by dev
    const char* syspath = udev_device_get_syspath(dev.get());
    const char* node = udev_device_get_devnode(dev.get());
    if (syspath && node) found.emplace_back(syspath, node);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> nodes;
  for (auto& [syspath, node] : found) nodes.push_back(std::move(node));
  return nodes;
}
}  // namespace

std::string list_serial_ports(std::stop_token stop) {
  try {
    nlohmann::json ports = nlohmann::json::array();
    for (auto& node : serial_port_nodes(stop)) ports.push_back(std::move(node));
    return ports.dump();  // compact; throws on a name that is not UTF-8
  } catch (const std::exception&) {
    return "[]";
  }
}

namespace {
kelta_util::WorkAhead<std::string>& serial_ports_ahead() {
  static auto* value = new kelta_util::WorkAhead<std::string>("the serial-port list");
  return *value;
}
}  // namespace

void list_serial_ports_ahead() {
  serial_ports_ahead().start([](std::stop_token stop) { return list_serial_ports(stop); });
}

std::string take_serial_ports_ahead_or_list(std::chrono::steady_clock::time_point now) {
  auto& ahead = serial_ports_ahead();
  const auto started = ahead.started_at();
  if (started && now - *started <= kSerialPortsAheadValidFor)
    if (auto ports = ahead.take()) return std::move(*ports);
  ahead.cancel();  // an older list is not kept either
  return list_serial_ports();
}

}  // namespace kelta_system
