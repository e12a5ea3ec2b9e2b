// A private D-Bus bus standing in for the system bus, with a mocked NetworkManager on it
// (tests/support/nm_mock.py on python-dbusmock). While the object lives,
// DBUS_SYSTEM_BUS_ADDRESS points at the private bus, so libnm talks to the mock and never to
// the machine's real bus.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kelta/testing/support.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace kelta_testing {

class NmMock {
 public:
  // Starts the bus and, when `with_network_manager`, the mock. Throws std::runtime_error when
  // either does not come up.
  explicit NmMock(bool with_network_manager = true);
  ~NmMock();
  NmMock(const NmMock&) = delete;
  NmMock& operator=(const NmMock&) = delete;

  const std::string& bus_address() const { return address_; }
  // True only while DBUS_SYSTEM_BUS_ADDRESS names this object's own private bus.
  bool is_system_bus() const;

  // NetworkManager device states and types, as on the bus.
  static constexpr std::uint32_t kActivated = 100, kDisconnected = 30, kUnmanaged = 10, kUnavailable = 20;
  static constexpr std::uint32_t kEthernet = 1, kWifi = 2, kBond = 10, kBridge = 13;

  std::string add_device(const std::string& device_name, const std::string& iface, std::uint32_t type,
                         std::uint32_t state, std::uint32_t mtu, const std::string& mac,
                         const std::string& specific_iface = "");
  // addresses "ip/prefix"; routes "dest/prefix" or "dest/prefix via hop".
  std::string set_ip_config(const std::string& device, int version, const std::vector<std::string>& addresses,
                            const std::string& gateway, const std::vector<std::string>& routes = {},
                            const std::vector<std::string>& nameservers = {});
  std::string add_profile(const std::string& device, const std::string& id, const std::string& ipv4_method,
                          const std::vector<std::string>& ipv4_addresses, const std::string& ipv4_gateway,
                          const std::string& ipv6_method, const std::vector<std::string>& ipv4_dns,
                          const std::string& iface);
  // A saved Wi-Fi profile named `id` for the network `ssid`, tied to no device.
  std::string add_wifi_profile(const std::string& id, const std::string& ssid);
  // The saved profiles: [{"path", "id", "type"}].
  nlohmann::json profiles();
  std::string activate_profile(const std::string& connection, const std::string& device);
  void set_dns(const std::vector<std::string>& servers);
  // An access point seen by a Wi-Fi device. `security` is NetworkManager's WPA/RSN flag word
  // (0 for an open network, kWpaPsk for WPA with a pre-shared key).
  static constexpr std::uint32_t kWpaPsk = 0x100;
  std::string add_access_point(const std::string& device, const std::string& name, const std::string& ssid,
                               const std::string& bssid, std::uint32_t frequency, std::uint8_t strength,
                               std::uint32_t security);
  // What clients asked of the mock: [{"call": "Update2" | "AddConnection" |
  // "ActivateConnection" | "AddAndActivateConnection" | "Disconnect", ...}], in order.
  nlohmann::json events();
  // The device's State property.
  std::uint32_t device_state(const std::string& device);

 private:
  TempDir dir_;
  std::string address_;
  std::optional<std::string> old_address_;
  pid_t bus_pid_ = -1;
  pid_t mock_pid_ = -1;
  GDBusConnection* conn_ = nullptr;
  void stop();
};

}  // namespace kelta_testing
