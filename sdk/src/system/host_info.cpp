#include "kelta/sdk/system/host_info.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "kelta/sdk/util/util.hpp"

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

}  // namespace kelta_system
