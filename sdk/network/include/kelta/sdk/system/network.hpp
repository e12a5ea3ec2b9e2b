// The network state service behind the settings window's Ethernet and Wi-Fi pages: reading
// the interfaces, switching one up or down, its MTU, and its whole IP configuration. Every
// change is written as a network-state document, parsed by the network-state layer
// (network_state.hpp) and applied on a short-lived thread of its own.
//
// Interface names are checked before any document is built: a name outside the set
// is_valid_interface_name accepts is refused as "Failed to parse configuration: invalid
// interface name ...", so no name can reshape a document. Addresses and gateways go into the
// document plain when they are address texts and double-quoted (escaped) otherwise, DNS
// servers always double-quoted, so typed text can never add keys; what is not an address then
// comes back from the parser as an error and nothing is applied.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kelta/sdk/system/network_state.hpp"

namespace kelta_system {

struct NetworkInterface {
  std::string name;
  std::string mac_address;
  std::string state;
  std::string interface_type;
  std::vector<std::string> ipv4_addresses;  // "address/prefix"
  std::string ipv4_gateway;
  std::vector<std::string> ipv6_addresses;
  std::string ipv6_gateway;
  std::vector<std::string> dns_servers;  // the system's servers, the same in every record
  std::uint32_t mtu = 1500;
  bool ipv4_enabled = false;
  bool ipv4_dhcp = false;
  bool ipv6_enabled = false;
  bool ipv6_dhcp = false;
  bool ipv6_autoconf = false;
  bool operator==(const NetworkInterface&) const = default;
};

struct NetworkOpResult {
  std::string message;
  bool success = false;
};

struct IpAddressEntry {
  std::string address;
  std::uint8_t prefix_length = 0;
};

struct IpConfigRequest {
  std::string interface;
  std::vector<IpAddressEntry> ipv4_addresses;
  std::string ipv4_gateway;
  std::vector<IpAddressEntry> ipv6_addresses;
  std::string ipv6_gateway;
  std::vector<std::string> dns_servers;
  bool ipv4_enabled = false;
  bool ipv4_dhcp = false;
  bool ipv6_enabled = false;
  bool ipv6_dhcp = false;
  bool ipv6_autoconf = false;
};

// What the service asks of the network-state layer. The default one is the libnm layer; tests
// put a recording one in its place.
class NetworkStateFacility {
 public:
  virtual ~NetworkStateFacility() = default;
  virtual std::expected<NetworkState, NetworkStateError> read() = 0;
  virtual std::expected<NetworkState, NetworkStateError> parse(std::string_view document) = 0;
  virtual std::expected<void, NetworkStateError> apply(NetworkState desired) = 0;
};

// The facility the operations without an explicit one use: the one installed by
// set_network_state_facility, else the libnm layer (made once, never destroyed).
NetworkStateFacility& network_state_facility();
// Installs a facility for the whole process (not owned; nullptr restores the libnm layer).
void set_network_state_facility(NetworkStateFacility* facility);

// The interfaces in the state's order; an unreadable state logs one ERROR line and gives an
// empty list.
std::vector<NetworkInterface> list_network_interfaces(NetworkStateFacility& facility);
// The same, with the error (logged as above) handed back too, for a page that shows it.
std::expected<std::vector<NetworkInterface>, NetworkStateError> read_network_interfaces();
std::expected<std::vector<NetworkInterface>, NetworkStateError> read_network_interfaces(
    NetworkStateFacility& facility);

// The records for a read state (the mapping list_network_interfaces applies).
std::vector<NetworkInterface> interfaces_from_state(const NetworkState& state);

NetworkOpResult set_interface_state(std::string_view name, bool up);
NetworkOpResult set_interface_state(std::string_view name, bool up, NetworkStateFacility& facility);

NetworkOpResult set_interface_mtu(std::string_view name, std::uint32_t mtu);
NetworkOpResult set_interface_mtu(std::string_view name, std::uint32_t mtu, NetworkStateFacility& facility);

NetworkOpResult apply_ip_config(IpConfigRequest request);
NetworkOpResult apply_ip_config(IpConfigRequest request, NetworkStateFacility& facility);

// Applies a parsed state on a new thread and waits for it.
std::expected<void, NetworkStateError> run_on_network_thread(NetworkState desired);
std::expected<void, NetworkStateError> run_on_network_thread(NetworkState desired, NetworkStateFacility& facility);

// The documents the operations send.
std::string interface_state_document(std::string_view name, bool up);
std::string interface_mtu_document(std::string_view name, std::uint32_t mtu);
std::string ip_config_document(const IpConfigRequest& request);

}  // namespace kelta_system
