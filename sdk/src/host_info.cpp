#include "kelta/sdk/host_info.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libudev.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "kelta/sdk/ahead.hpp"
#include "kelta/sdk/util.hpp"

namespace kelta_system {

namespace detail {
std::string hostname_text(std::string_view buffer) {
  return kelta_util::utf8_lossy(buffer.substr(0, buffer.find('\0')));
}
}  // namespace detail

std::string get_hostname() {
  long max = ::sysconf(_SC_HOST_NAME_MAX);
  std::size_t size = std::max<std::size_t>(max > 0 ? static_cast<std::size_t>(max) + 1 : 0, 256);
  std::vector<char> buffer(size, '\0');
  // One byte stays zero, so a name of the maximum length is still terminated.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return "none";
  return detail::hostname_text(std::string_view(buffer.data(), buffer.size()));
}

std::string get_local_ip() {
  // Connecting a UDP socket sends nothing; it only makes the kernel pick the route and the
  // source address it would use for outside traffic. Any public address does as destination.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(53);
  remote.sin_addr.s_addr = htonl(0x08080808);  // 8.8.8.8
  std::string result;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_family == AF_INET && local.sin_addr.s_addr != htonl(INADDR_ANY)) {
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) result = text;
    }
  }
  ::close(fd);
  return result;
}

std::string get_mac_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "none";
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen != 6) continue;
    if (std::all_of(ll->sll_addr, ll->sll_addr + 6, [](unsigned char b) { return b == 0; }))
      continue;
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string mac;
    for (int i = 0; i < 6; ++i) {
      if (i) mac.push_back(':');
      mac.push_back(digits[ll->sll_addr[i] >> 4]);
      mac.push_back(digits[ll->sll_addr[i] & 0x0F]);
    }
    return mac;
  }
  return "none";
}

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
