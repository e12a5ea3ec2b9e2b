// The terminal's serial ports, read from the system's device database (libudev). Apart from
// the rest of the host helpers so that only the programs that list serial ports link libudev.
#include <libudev.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelta/sdk/ahead.hpp"
#include "kelta/sdk/host_info.hpp"

namespace kelta_system {

namespace {
struct UdevFree {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevFree>;

// tty devices backed by a hardware (or USB, or platform) device; virtual consoles and
// pseudo-terminals have no parent device and are left out.
std::vector<std::string> serial_port_nodes() {
  std::vector<std::string> nodes;
  UdevPtr<udev> ctx(udev_new());
  if (!ctx) return nodes;
  UdevPtr<udev_enumerate> en(udev_enumerate_new(ctx.get()));
  if (!en || udev_enumerate_add_match_subsystem(en.get(), "tty") < 0 ||
      udev_enumerate_scan_devices(en.get()) < 0)
    return nodes;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
    const char* syspath = udev_list_entry_get_name(entry);
    if (!syspath) continue;
    UdevPtr<udev_device> dev(udev_device_new_from_syspath(ctx.get(), syspath));
    if (!dev || !udev_device_get_parent(dev.get())) continue;  // parent is owned by dev
    if (const char* node = udev_device_get_devnode(dev.get())) nodes.emplace_back(node);
  }
  return nodes;
}
}  // namespace

std::string list_serial_ports() {
  try {
    nlohmann::json ports = nlohmann::json::array();
    for (auto& node : serial_port_nodes()) ports.push_back(std::move(node));
    return ports.dump();  // compact; throws on a name that is not UTF-8
  } catch (const std::exception&) {
    return "[]";
  }
}

namespace {
kelta_util::Ahead<std::string>& serial_ports_ahead() {
  static kelta_util::Ahead<std::string> value;
  return value;
}
}  // namespace

void list_serial_ports_ahead() { serial_ports_ahead().start([] { return list_serial_ports(); }); }

std::string take_serial_ports_ahead_or_list(std::chrono::steady_clock::time_point now) {
  if (auto ports = serial_ports_ahead().take(now, kSerialPortsAheadValidFor)) return std::move(*ports);
  return list_serial_ports();
}

void settle_serial_ports_ahead() { serial_ports_ahead().settle(); }

}  // namespace kelta_system
