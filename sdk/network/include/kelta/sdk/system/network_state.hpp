// The network-state layer: the current state of the machine's interfaces, routes and DNS
// servers, read from NetworkManager through libnm; a desired state parsed from a YAML document
// in the same schema; and the application of a desired state to NetworkManager.
//
// Schema (the subset this layer knows; anything else is refused by the parser):
//   interfaces:            list of
//     - name: <interface name>          required; letters, digits, '.', '_', '@', '-', not a leading '-'
//       type: <type word>               ethernet, wifi, bond, linux-bridge, dummy, ... (see kInterfaceTypes)
//       state: up | down | absent | unknown | ignore
//       mac-address: <text>
//       mtu: <unsigned 32-bit>
//       ipv4: / ipv6:
//         enabled: <bool>
//         dhcp: <bool>
//         autoconf: <bool>              ipv6 only
//         address:                      list of
//           - ip: <address of the section's family>
//             prefix-length: <0..32 | 0..128>
//   routes:
//     config:  (desired) / running: (read)   list of
//       - destination: <address>/<prefix>
//         next-hop-address: <address of the destination's family>
//         next-hop-interface: <interface name>
//   dns-resolver:
//     config:  (desired) / running: (read)
//       server: [<address>, ...]
// Booleans are the plain words true / false; quoted texts are never read as booleans or numbers.
//
// Reading: one record per NetworkManager device. A device is "up" when activated, "ignore" when
// NetworkManager does not manage it, "unknown" when its state is unknown, "down" otherwise
// (also while it is still activating). The ipv4/ipv6 enabled/dhcp/autoconf flags come from the
// method of the device's active profile (ipv4 auto: dhcp; ipv6 auto: dhcp and autoconf; ipv6
// dhcp: dhcp only; manual and link-local: neither; disabled/ignore: not enabled); a device
// without an active profile has both families disabled. The running routes are each device's
// routes plus its gateway as a default route; the running DNS servers are those of
// NetworkManager's DNS configuration, or, when it reports none, the devices' own name servers.
//
// Applying, per interface of the document, in document order:
//   - state down: the device is disconnected (a device that is not connected counts as done);
//     nothing else of the record is applied.
//   - state absent, unknown or ignore: refused with an error; nothing is applied.
//   - otherwise (state up or no state): the device's profile is edited: its active profile, else
//     its first available profile, else a new ethernet profile named after the interface (a
//     Wi-Fi device without a profile is refused). The MTU is set when given. For each family
//     whose section is present the profile takes the document's method and, when the section
//     has an address list, those addresses; a static section without one keeps the profile's
//     addresses, a DHCP or disabled one drops them. For such a family the document also
//     decides the gateway and the DNS servers: the gateway is the next-hop of its default route
//     through this interface in routes.config, and none when the document has no such route;
//     the DNS servers are the document's servers of that family, and none when it gives none.
//     Given servers on a DHCP family replace the servers DHCP offers (ignore-auto-dns); with no
//     servers given, DHCP's servers are used. A family whose section is absent keeps its
//     method, addresses, gateway and DNS servers untouched (so a document without routes or
//     DNS and without ip sections, such as a state or MTU change, leaves them alone).
//     Other routes of routes.config through this interface are added to the profile when it
//     does not hold them yet. The profile is saved, then activated on the device, and the
//     apply waits until the activation is reported as done.
//   - a route whose next-hop-interface is not an interface of the document is refused.
// Every wait is bounded (kAnswerTimeout, kReadTimeout, kApplyTimeout); a wait that runs out is
// an error marked timed_out.
//
// Threads: every read or apply creates its own GLib main context, makes it the calling
// thread's default for the call, and leaves nothing behind; call it on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelta_system {

struct IpAddressState {
  std::string ip;
  std::uint8_t prefix_length = 0;
  bool operator==(const IpAddressState&) const = default;
};

struct IpFamilyState {
  std::optional<bool> enabled;
  std::optional<bool> dhcp;
  std::optional<bool> autoconf;  // ipv6 only
  std::optional<std::vector<IpAddressState>> address;
  bool operator==(const IpFamilyState&) const = default;
};

struct InterfaceState {
  std::string name;
  std::optional<std::string> type;
  std::optional<std::string> state;
  std::optional<std::string> mac_address;
  std::optional<std::uint32_t> mtu;
  std::optional<IpFamilyState> ipv4;
  std::optional<IpFamilyState> ipv6;
  bool operator==(const InterfaceState&) const = default;
};

struct RouteState {
  std::optional<std::string> destination;
  std::optional<std::string> next_hop_interface;
  std::optional<std::string> next_hop_address;
  bool operator==(const RouteState&) const = default;
};

// One network state: read (routes and DNS servers are the running ones) or desired (they are
// the configured ones). An absent section is std::nullopt.
struct NetworkState {
  std::vector<InterfaceState> interfaces;
  std::optional<std::vector<RouteState>> routes;
  std::optional<std::vector<std::string>> dns_servers;
  bool operator==(const NetworkState&) const = default;
};

// The layer's error: a text meant for the user.
struct NetworkStateError {
  std::string message;
  // NetworkManager did not answer in time (as opposed to answering no): the pages say so
  // rather than show an empty list.
  bool timed_out = false;
  const std::string& to_string() const { return message; }
};

inline constexpr std::chrono::seconds kApplyTimeout{30};
// How long NetworkManager has to answer one question (whether it runs, the first read of its
// objects): a service that hangs must not hold the settings window for D-Bus's 25 seconds.
inline constexpr std::chrono::seconds kAnswerTimeout{5};
inline constexpr std::chrono::seconds kReadTimeout{10};

// The interface state and type words of the schema.
inline constexpr std::string_view kInterfaceStates[] = {"up", "down", "absent", "unknown", "ignore"};
inline constexpr std::string_view kInterfaceTypes[] = {
    "ethernet", "wifi",  "bond",          "linux-bridge", "dummy",  "hsr",        "loopback",
    "mac-vlan", "mac-vtap", "ovs-bridge", "ovs-interface", "veth",  "vlan",       "vrf",
    "vxlan",    "infiniband", "tun",      "macsec",       "ipsec",  "xfrm",       "ipvlan",
    "unknown"};

// True for a name made of letters, digits, '.', '_', '@' and '-' that does not start with '-'
// (such a name is one plain YAML scalar wherever it stands).
bool is_valid_interface_name(std::string_view name);

// Parses one YAML document into a desired state, refusing what the schema does not hold.
std::expected<NetworkState, NetworkStateError> parse_network_state(std::string_view yaml);

// Reads the current state from NetworkManager. "NetworkManager is not running" when it is not.
std::expected<NetworkState, NetworkStateError> read_network_state();

// Applies a desired state to NetworkManager (see the rules above).
std::expected<void, NetworkStateError> apply_network_state(const NetworkState& desired);

}  // namespace kelta_system
