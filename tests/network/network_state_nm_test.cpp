// The network-state layer and the service against a mocked NetworkManager on a private bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "kelta/sdk/log.hpp"
#include "kelta/sdk/network.hpp"
#include "kelta/testing/nm_mock.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_system;
using kelta_testing::NmMock;

namespace {

// gtest builds a fresh fixture for each test, so no mock state carries over, and the mock is
// destroyed with the fixture.
class NmTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE leaves only this function, so a test has to check HasFatalFailure() after the
  // call, or it would go on to query a bus it did not start.
  void start(bool with_network_manager = true) {
    mock_ = std::make_unique<NmMock>(with_network_manager);
    // Never let the code under test reach a bus this test did not start.
    ASSERT_TRUE(mock_->is_system_bus()) << "DBUS_SYSTEM_BUS_ADDRESS is not the private bus";
  }
  // Valid only after start(), since mock_ is null until then.
  NmMock& mock() { return *mock_; }
  std::unique_ptr<NmMock> mock_;
};

// The result points into list, so it holds only while that vector lives unchanged; nullptr means
// no interface has the name.
const NetworkInterface* find(const std::vector<NetworkInterface>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& i) { return i.name == name; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

TEST_F(NmTest, ReadsDevicesTypesStatesAndAddresses) {
  start();
  if (HasFatalFailure()) return;
  auto eth = mock().add_device("eth0", "eth0", NmMock::kEthernet, NmMock::kActivated, 9000, "52:54:00:12:34:56");
  // The flags checked below rest on these two methods: manual IPv4 gives ipv4_dhcp false, auto
  // IPv6 gives both ipv6_dhcp and ipv6_autoconf true.
  auto conn = mock().add_profile(eth, "Wired", "manual", {"192.168.1.10/24"}, "192.168.1.1", "auto", {}, "eth0");
  mock().activate_profile(conn, eth);
  mock().set_ip_config(eth, 4, {"192.168.1.10/24"}, "192.168.1.1", {"10.0.0.0/8 via 192.168.1.254"}, {"192.168.1.53"});
  // The profile lists no IPv6 address, so fd00::10/64 can reach the result only through this
  // runtime configuration.
  mock().set_ip_config(eth, 6, {"fd00::10/64"}, "fd00::1");
  mock().add_device("wlan", "wlp2s0", NmMock::kWifi, NmMock::kDisconnected, 1500, "11:22:33:44:55:66");
  mock().add_device("bond", "bond0", NmMock::kBond, NmMock::kUnmanaged, 0, "",
                    "org.freedesktop.NetworkManager.Device.Bond");
  mock().add_device("br", "br0", NmMock::kBridge, NmMock::kUnavailable, 1500, "",
                    "org.freedesktop.NetworkManager.Device.Bridge");
  mock().set_dns({"10.0.0.53", "10.0.0.54"});

  auto list = list_network_interfaces();
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> names;
  for (const auto& i : list) names.push_back(i.name);
  // The devices were added as eth0, wlp2s0, bond0, br0, so this order shows the list comes back
  // sorted by name.
  EXPECT_EQ(names, (std::vector<std::string>{"bond0", "br0", "eth0", "wlp2s0"}));

  const NetworkInterface* e = find(list, "eth0");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->interface_type, "ethernet");
  EXPECT_EQ(e->state, "up");
  EXPECT_EQ(e->mac_address, "52:54:00:12:34:56");
  EXPECT_EQ(e->mtu, 9000u);
  EXPECT_EQ(e->ipv4_addresses, std::vector<std::string>{"192.168.1.10/24"});
  EXPECT_EQ(e->ipv4_gateway, "192.168.1.1");
  EXPECT_EQ(e->ipv6_addresses, std::vector<std::string>{"fd00::10/64"});
  EXPECT_EQ(e->ipv6_gateway, "fd00::1");
  EXPECT_TRUE(e->ipv4_enabled);
  EXPECT_FALSE(e->ipv4_dhcp);
  EXPECT_TRUE(e->ipv6_enabled);
  EXPECT_TRUE(e->ipv6_dhcp);
  EXPECT_TRUE(e->ipv6_autoconf);

  const NetworkInterface* w = find(list, "wlp2s0");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->interface_type, "wifi");
  EXPECT_EQ(w->state, "down");
  EXPECT_FALSE(w->ipv4_enabled);
  EXPECT_TRUE(w->ipv4_addresses.empty());

  EXPECT_EQ(find(list, "bond0")->interface_type, "bond");
  // An unmanaged device maps to "ignore", while disconnected and unavailable ones both map to
  // "down".
  EXPECT_EQ(find(list, "bond0")->state, "ignore");
  EXPECT_EQ(find(list, "bond0")->mtu, 1500u) << "no MTU reported gives 1500";
  EXPECT_EQ(find(list, "bond0")->mac_address, "");
  EXPECT_EQ(find(list, "br0")->interface_type, "linux-bridge");
  EXPECT_EQ(find(list, "br0")->state, "down");
  for (const auto& i : list) EXPECT_EQ(i.dns_servers, (std::vector<std::string>{"10.0.0.53", "10.0.0.54"})) << i.name;
}
