// The network state service: the documents, their parsing and application, and the mapping
// of a read state onto NetworkInterface records.
#include "kelta/sdk/system/network.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/thread_start.hpp"

namespace kelta_system {

namespace {

// Turns requests about network interfaces into YAML documents and read states into interface
// records. A change runs in a fixed order: the interface name is checked, the document is built
// and parsed on the calling thread, and the parsed state is applied on a new thread that the
// caller joins. A read likewise runs on a new thread, and its result is then mapped to records.
// Overloads without a facility look up the process-wide one, the only state kept between calls,
// and pass it to the overload that does the work. Failures come back as values carrying a message.
constexpr std::string_view kTag = "kelta_system";

// Forwards to the libnm layer's free functions and holds no state, so one instance can serve
// several threads. `read` and `apply` must not run on a thread that has its own GLib work, which
// is why this file calls them through on_fresh_thread.
class LibnmFacility final : public NetworkStateFacility {
 public:
  std::expected<NetworkState, NetworkStateError> read() override { return read_network_state(); }
  std::expected<NetworkState, NetworkStateError> parse(std::string_view document) override {
    return parse_network_state(document);
  }
  std::expected<void, NetworkStateError> apply(NetworkState desired) override {
    return apply_network_state(desired);
  }
};

// Null means the libnm facility. Atomic, so an install may overlap lookups; a caller that already
// holds the previous reference goes on using it, so a replaced facility has to outlive the calls
// under way.
std::atomic<NetworkStateFacility*> installed_facility{nullptr};

// A YAML double-quoted scalar holding exactly `text`; only printable ASCII stays as it is.
std::string yaml_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c >= 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool is_address_text(const std::string& text) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// An address text is a safe plain scalar; anything else is quoted so it stays one value.
std::string address_scalar(const std::string& text) {
  return is_address_text(text) ? text : yaml_quoted(text);
}

// Empty when the name may be used, otherwise the finished failure. The name is quoted in the
// message so that a line break or control character in it shows as an escape.
std::optional<NetworkOpResult> refuse_name(std::string_view name) {
  if (is_valid_interface_name(name)) return std::nullopt;
  return NetworkOpResult{
      fmt::format("Failed to parse configuration: invalid interface name {}", yaml_quoted(name)), false};
}

// The six-space indent puts `address` level with `enabled` and `dhcp` in the family section. The
// last item has no line break, since the document's format string adds it. Callers pass a
// non-empty list; an empty one would leave `address:` without a value.
std::string address_block(const std::vector<IpAddressEntry>& entries) {
  std::string items;
  for (const auto& e : entries) {
    if (!items.empty()) items += '\n';
    items += fmt::format("        - ip: {}\n          prefix-length: {}", address_scalar(e.address),
                         static_cast<unsigned>(e.prefix_length));
  }
  return "      address:\n" + items;
}

// Runs `work` on a new thread and blocks until it ends, so its GLib context never meets the
// caller's. A thread that can't be started is reported as an ordinary NetworkStateError.
template <typename T>
std::expected<T, NetworkStateError> on_fresh_thread(auto&& work) {
  std::optional<std::expected<T, NetworkStateError>> result;
  auto worker = kelta_util::start_thread("a network-state request", [&] { result.emplace(work()); });
  if (!worker) return std::unexpected(NetworkStateError{worker.error()});
  // The worker writes `result` and uses what `work` captured by reference, so nothing may be read
  // or go out of scope before this join.
  worker->join();
  if (!result) return std::unexpected(NetworkStateError{"the network-state thread gave no result"});
  return std::move(*result);
}

}  // namespace

NetworkStateFacility& network_state_facility() {
  if (NetworkStateFacility* f = installed_facility.load()) return *f;
  static auto* libnm = new LibnmFacility();  // never destroyed: detached threads may still use it
  return *libnm;
}

void set_network_state_facility(NetworkStateFacility* facility) { installed_facility.store(facility); }

// Fills gaps with defaults: an absent state or type reads "unknown", an absent MTU 1500, and an
// absent family section leaves its flags false and its addresses empty.
std::vector<NetworkInterface> interfaces_from_state(const NetworkState& state) {
  const std::vector<std::string> dns = state.dns_servers.value_or(std::vector<std::string>{});
  std::vector<NetworkInterface> out;
  out.reserve(state.interfaces.size());
  for (const InterfaceState& i : state.interfaces) {
    NetworkInterface n;
    n.name = i.name;
    n.mac_address = i.mac_address.value_or("");
    n.state = i.state.value_or("unknown");
    n.interface_type = i.type.value_or("unknown");
    auto addresses = [](const std::optional<IpFamilyState>& family) {
      std::vector<std::string> texts;
      if (family && family->address)
        for (const auto& a : *family->address)
          texts.push_back(fmt::format("{}/{}", a.ip, static_cast<unsigned>(a.prefix_length)));
      return texts;
    };
    n.ipv4_addresses = addresses(i.ipv4);
    n.ipv6_addresses = addresses(i.ipv6);
    n.dns_servers = dns;
    n.mtu = i.mtu.value_or(1500);
    if (i.ipv4) {
      n.ipv4_enabled = i.ipv4->enabled.value_or(false);
      n.ipv4_dhcp = i.ipv4->dhcp.value_or(false);
    }
    if (i.ipv6) {
      n.ipv6_enabled = i.ipv6->enabled.value_or(false);
      n.ipv6_dhcp = i.ipv6->dhcp.value_or(false);
      n.ipv6_autoconf = i.ipv6->autoconf.value_or(false);
    }
    if (state.routes) {
      for (const RouteState& r : *state.routes) {
        if (!r.next_hop_interface || *r.next_hop_interface != i.name || !r.destination) continue;
        if (!r.next_hop_address) continue;
        if (*r.destination == "0.0.0.0/0") n.ipv4_gateway = *r.next_hop_address;
        if (*r.destination == "::/0") n.ipv6_gateway = *r.next_hop_address;
      }
    }
    out.push_back(std::move(n));
  }
  return out;
}

std::expected<std::vector<NetworkInterface>, NetworkStateError> read_network_interfaces(
    NetworkStateFacility& facility) {
  auto state = on_fresh_thread<NetworkState>([&] { return facility.read(); });
  if (!state) {
    kelta_log::log_message(kelta_log::LogLevel::Error, kTag,
                           fmt::format("Failed to retrieve network state: {}", state.error().message));
    return std::unexpected(state.error());
  }
  return interfaces_from_state(*state);
}

std::expected<std::vector<NetworkInterface>, NetworkStateError> read_network_interfaces() {
  return read_network_interfaces(network_state_facility());
}

// The error can be dropped here because the read has already logged it.
std::vector<NetworkInterface> list_network_interfaces(NetworkStateFacility& facility) {
  return read_network_interfaces(facility).value_or(std::vector<NetworkInterface>{});
}

std::expected<void, NetworkStateError> run_on_network_thread(NetworkState desired,
                                                             NetworkStateFacility& facility) {
  // `mutable` lets the captured state be moved on into `apply`. The facility is captured by
  // reference, which holds because the call joins the thread before returning.
  return on_fresh_thread<void>([&facility, state = std::move(desired)]() mutable {
    return facility.apply(std::move(state));
  });
}

std::expected<void, NetworkStateError> run_on_network_thread(NetworkState desired) {
  return run_on_network_thread(std::move(desired), network_state_facility());
}

// The name goes in unquoted, so it must have passed refuse_name first; the same holds for the
// other two documents.
std::string interface_state_document(std::string_view name, bool up) {
  return fmt::format("---\ninterfaces:\n  - name: {}\n    state: {}\n", name, up ? "up" : "down");
}

std::string interface_mtu_document(std::string_view name, std::uint32_t mtu) {
  return fmt::format("---\ninterfaces:\n  - name: {}\n    type: ethernet\n    state: up\n    mtu: {}\n",
                     name, mtu);
}

// Both family sections are always written, so a request replaces the settings of both: one that
// fills in only IPv4 sends `enabled: false` for IPv6. Callers must therefore pass the whole
// configuration, not just what changed.
std::string ip_config_document(const IpConfigRequest& r) {
  std::string ipv4_block;
  // A static family with no addresses gets no `address` key at all, which the layer treats as
  // keeping the profile's addresses rather than clearing them.
  if (!r.ipv4_dhcp && !r.ipv4_addresses.empty()) ipv4_block = address_block(r.ipv4_addresses);
  std::string ipv6_block;
  if (!r.ipv6_dhcp && !r.ipv6_autoconf && !r.ipv6_addresses.empty())
    ipv6_block = address_block(r.ipv6_addresses);

  std::vector<std::string> routes;
  // A gateway is sent only for an enabled static family. One left over in the request after a
  // switch to DHCP is dropped here without an error.
  if (r.ipv4_enabled && !r.ipv4_dhcp && !r.ipv4_gateway.empty())
    routes.push_back(fmt::format("    - destination: 0.0.0.0/0\n      next-hop-address: {}\n      next-hop-interface: {}",
                                 address_scalar(r.ipv4_gateway), r.interface));
  if (r.ipv6_enabled && !r.ipv6_dhcp && !r.ipv6_autoconf && !r.ipv6_gateway.empty())
    routes.push_back(fmt::format("    - destination: ::/0\n      next-hop-address: {}\n      next-hop-interface: {}",
                                 address_scalar(r.ipv6_gateway), r.interface));
  std::string routes_block;
  if (!routes.empty()) routes_block = "routes:\n  config:\n" + fmt::format("{}", fmt::join(routes, "\n"));

  std::string dns_block;
  if (!r.dns_servers.empty()) {
    std::vector<std::string> quoted;
    for (const auto& s : r.dns_servers) quoted.push_back(yaml_quoted(s));
    dns_block = fmt::format("dns-resolver:\n  config:\n    server: [{}]", fmt::join(quoted, ", "));
  }

  auto word = [](bool b) { return b ? "true" : "false"; };
  // Blocks that stayed empty leave blank lines, which YAML ignores. With IPv4 on DHCP, for
  // example, `dhcp: true` is followed by one blank line and then `ipv6:`.
  return fmt::format(
      "---\ninterfaces:\n  - name: {}\n    type: ethernet\n    state: up\n    ipv4:\n      enabled: {}\n"
      "      dhcp: {}\n{}\n    ipv6:\n      enabled: {}\n      dhcp: {}\n      autoconf: {}\n{}\n{}\n{}\n",
      r.interface, word(r.ipv4_enabled), word(r.ipv4_dhcp), ipv4_block, word(r.ipv6_enabled),
      word(r.ipv6_dhcp), word(r.ipv6_autoconf), ipv6_block, routes_block, dns_block);
}

// Each step returns at its first failure, so a refused name or document never reaches `apply`. The
// message prefix tells which step failed. The call blocks until the apply has ended.
NetworkOpResult set_interface_state(std::string_view name, bool up, NetworkStateFacility& facility) {
  if (auto refused = refuse_name(name)) return *refused;
  auto desired = facility.parse(interface_state_document(name, up));
  if (!desired) return {fmt::format("Failed to parse configuration: {}", desired.error().message), false};
  auto applied = run_on_network_thread(std::move(*desired), facility);
  if (!applied) return {fmt::format("Failed to set interface state: {}", applied.error().message), false};
  return {fmt::format("Interface {} set to {}", name, up ? "up" : "down"), true};
}

NetworkOpResult set_interface_state(std::string_view name, bool up) {
  return set_interface_state(name, up, network_state_facility());
}

NetworkOpResult set_interface_mtu(std::string_view name, std::uint32_t mtu, NetworkStateFacility& facility) {
  if (auto refused = refuse_name(name)) return *refused;
  auto desired = facility.parse(interface_mtu_document(name, mtu));
  if (!desired) return {fmt::format("Failed to parse configuration: {}", desired.error().message), false};
  auto applied = run_on_network_thread(std::move(*desired), facility);
  if (!applied) return {fmt::format("Failed to set MTU: {}", applied.error().message), false};
  return {fmt::format("MTU set to {} on {}", mtu, name), true};
}

NetworkOpResult set_interface_mtu(std::string_view name, std::uint32_t mtu) {
  return set_interface_mtu(name, mtu, network_state_facility());
}

// Only the interface name is checked here. Wrong addresses, gateways, servers or prefix lengths
// travel in the document and come back as parse errors; an IPv4 prefix length of 40, say, is
// outside the schema's 0 to 32.
NetworkOpResult apply_ip_config(IpConfigRequest request, NetworkStateFacility& facility) {
  if (auto refused = refuse_name(request.interface)) return *refused;
  auto desired = facility.parse(ip_config_document(request));
  if (!desired) return {fmt::format("Failed to parse configuration: {}", desired.error().message), false};
  auto applied = run_on_network_thread(std::move(*desired), facility);
  if (!applied) return {fmt::format("Failed to apply configuration: {}", applied.error().message), false};
  return {"IP configuration applied successfully", true};
}

NetworkOpResult apply_ip_config(IpConfigRequest request) {
  return apply_ip_config(std::move(request), network_state_facility());
}

}  // namespace kelta_system
