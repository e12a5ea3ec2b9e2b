// The panel with the real operations against a mocked NetworkManager on a private bus: the
// interface list through the network-state layer, Wi-Fi through the real nmcli.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "kelta/settings/network_panel.hpp"
#include "kelta/testing/nm_mock.hpp"

using namespace kelta_settings;
using kelta_testing::NmMock;

namespace {

// Gives each test the same starting network: a connected eth0 with a static profile, an idle
// wlp2s0 and an unmanaged bond0. Tests create their panel after SetUp, because
// NetworkPanelParts::system() has to find the private bus already in place.
class PanelNmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once and googletest then leaves out the test body, so the
    // null mock_ is not touched.
    if (!std::filesystem::exists("/usr/bin/nmcli")) GTEST_SKIP() << "nmcli is not installed";
    mock_ = std::make_unique<NmMock>();
    // Fatal on purpose: without the private bus, the panel's real operations would go to the
    // machine's own NetworkManager and change its network.
    ASSERT_TRUE(mock_->is_system_bus()) << "DBUS_SYSTEM_BUS_ADDRESS is not the private bus";
    eth_ = mock_->add_device("eth0", "eth0", NmMock::kEthernet, NmMock::kActivated, 1500, "52:54:00:12:34:56");
    // The static address appears twice: here as the stored profile, and below in set_ip_config as
    // what the device is running with. The panel shows the address, and a later apply updates the
    // profile.
    auto profile = mock_->add_profile(eth_, "Wired", "manual", {"192.168.1.10/24"}, "192.168.1.1", "auto", {}, "eth0");
    mock_->activate_profile(profile, eth_);
    mock_->set_ip_config(eth_, 4, {"192.168.1.10/24"}, "192.168.1.1");
    mock_->set_dns({"10.0.0.53"});
    wifi_ = mock_->add_device("wlan", "wlp2s0", NmMock::kWifi, NmMock::kDisconnected, 1500, "11:22:33:44:55:66");
    // A device that belongs in neither list; the refresh test compares both lists exactly, so
    // bond0 turning up there would fail it.
    mock_->add_device("bond", "bond0", NmMock::kBond, NmMock::kUnmanaged, 0, "",
                      "org.freedesktop.NetworkManager.Device.Bond");
  }
  std::unique_ptr<NmMock> mock_;
  // Handles returned by add_device, for further calls on the mock. The panel knows the same
  // devices by interface name, such as wlp2s0.
  std::string eth_, wifi_;
};

}  // namespace

// One refresh does everything checked here: it sorts the devices, selects the first of each kind
// and loads the form from the selected Ethernet one.
TEST_F(PanelNmTest, RefreshClassifiesTheDevicesAndFillsTheForm) {
  NetworkPanel panel(NetworkPanelParts::system());
  panel.refresh_interfaces();
  EXPECT_EQ(panel.ethernet_interfaces, (std::vector<std::string>{"eth0"}));
  EXPECT_EQ(panel.wifi_interfaces, (std::vector<std::string>{"wlp2s0"}));
  EXPECT_EQ(panel.selected_ethernet_interface, "eth0");
  EXPECT_EQ(panel.selected_wifi_interface, "wlp2s0");
  EXPECT_FALSE(panel.ipv4_dhcp);
  EXPECT_EQ(panel.ipv4_address, "192.168.1.10");
  EXPECT_EQ(panel.ipv4_prefix, "24");
  EXPECT_EQ(panel.ipv4_gateway, "192.168.1.1");
  // eth0's own configuration was set without servers, so this value comes from the mock's set_dns.
  EXPECT_EQ(panel.dns_servers, "10.0.0.53");
}

TEST_F(PanelNmTest, ScanThenConnectThroughTheDialogThenDisconnect) {
  mock_->add_access_point(wifi_, "ap1", "Home Net", "00:11:22:33:44:55", 2437, 80, NmMock::kWpaPsk);
  NetworkPanel panel(NetworkPanelParts::system());
  panel.refresh_interfaces();
  panel.scan_wifi_networks();
  ASSERT_EQ(panel.wifi_networks.size(), 1u);
  // A check on the security text that nmcli printed: it must be one for which the dialog asks for
  // a password.
  ASSERT_TRUE(wifi_security_wants_password(panel.wifi_networks[0].security)) << panel.wifi_networks[0].security;

  panel.open_wifi_dialog(panel.wifi_networks[0]);
  panel.wifi_dialog.password = "dialog typed pw";
  panel.connect_wifi_dialog();
  ASSERT_EQ(panel.message_boxes.queued().size(), 1u);
  EXPECT_EQ(panel.message_boxes.queued()[0].kind, NetworkMessageKind::Success)
      << panel.message_boxes.queued()[0].message;
  EXPECT_EQ(panel.message_boxes.queued()[0].message, "Successfully connected to WiFi: Home Net");
  EXPECT_FALSE(panel.wifi_dialog.open);
  EXPECT_EQ(panel.wifi_networks.size(), 1u) << "rescanned after the connect";

  // A success box alone does not show that the password was passed on, so the recorded calls are
  // searched for it. The call name is tested first, so settings are looked at just for the
  // matching kind of event.
  bool password_arrived = false;
  for (const auto& e : mock_->events())
    password_arrived |= e["call"] == "AddAndActivateConnection" &&
                        e["settings"]["802-11-wireless-security"]["psk"] == "dialog typed pw";
  EXPECT_TRUE(password_arrived) << mock_->events().dump();

  // Empties the queue, so that the count below covers the disconnect alone.
  panel.message_boxes.take();
  panel.disconnect_wifi_network();
  ASSERT_EQ(panel.message_boxes.queued().size(), 1u);
  EXPECT_EQ(panel.message_boxes.queued()[0].message, "WiFi disconnected successfully");
}

// Edits two fields of the loaded static form; prefix, gateway and DNS go out as the refresh filled
// them.
TEST_F(PanelNmTest, EthernetApplyReachesNetworkManager) {
  NetworkPanel panel(NetworkPanelParts::system());
  panel.refresh_interfaces();
  panel.ipv4_address = "192.168.1.20";
  panel.mtu = "1400";
  panel.apply_ethernet_config();
  auto boxes = panel.message_boxes.queued();
  // A failed MTU change would add a warning as a second box, whose text is then printed. The size
  // test keeps boxes[1] from being read when it does not exist.
  ASSERT_EQ(boxes.size(), 1u) << (boxes.size() > 1 ? boxes[1].message : "");
  EXPECT_EQ(boxes[0].kind, NetworkMessageKind::Success) << boxes[0].message;

  // Address and MTU are applied as separate operations, so the profile may be updated more than
  // once. The last value seen of each counts, and null means that none arrived.
  nlohmann::json last_ipv4;
  nlohmann::json last_mtu;
  for (const auto& e : mock_->events()) {
    if (e["call"] != "Update2") continue;
    // The keys are checked with contains first, because operator[] on a const JSON object must not
    // be given a missing key.
    if (e["settings"].contains("ipv4")) last_ipv4 = e["settings"]["ipv4"];
    if (e["settings"].contains("802-3-ethernet") && e["settings"]["802-3-ethernet"].contains("mtu"))
      last_mtu = e["settings"]["802-3-ethernet"]["mtu"];
  }
  ASSERT_FALSE(last_ipv4.is_null()) << mock_->events().dump();
  EXPECT_EQ(last_ipv4["method"], "manual");
  // Searching the dumped text finds the address whichever key of the ipv4 section holds it.
  EXPECT_NE(last_ipv4.dump().find("192.168.1.20"), std::string::npos) << last_ipv4.dump();
  EXPECT_EQ(last_mtu, 1400) << mock_->events().dump();
}

// A DHCP form filled with the servers DHCP gave and applied untouched pins no servers and
// leaves DHCP's own DNS on; servers the user typed are pinned.
TEST_F(PanelNmTest, AnUntouchedDhcpFormPinsNoDnsServers) {
  auto eth1 = mock_->add_device("eth1", "eth1", NmMock::kEthernet, NmMock::kActivated, 1500, "52:54:00:12:34:57");
  auto profile = mock_->add_profile(eth1, "Office", "auto", {}, "", "auto", {}, "eth1");
  mock_->activate_profile(profile, eth1);
  mock_->set_ip_config(eth1, 4, {"10.9.0.20/16"}, "10.9.0.1", {}, {"10.9.9.9"});
  NetworkPanel panel(NetworkPanelParts::system());
  panel.refresh_interfaces();
  panel.choose_ethernet_interface("eth1");
  ASSERT_TRUE(panel.ipv4_dhcp);
  ASSERT_FALSE(panel.dns_servers.empty()) << "the form shows the servers in use";

  // Reads the events afresh on each call and returns the newest ipv4 section sent to eth1's
  // profile, or null. The path test keeps updates of eth0's profile out.
  auto last_ipv4 = [&] {
    nlohmann::json ipv4;
    for (const auto& e : mock_->events())
      if (e["call"] == "Update2" && e["path"] == profile && e["settings"].contains("ipv4")) ipv4 = e["settings"]["ipv4"];
    return ipv4;
  };
  panel.apply_ethernet_config();
  ASSERT_EQ(panel.message_boxes.take().at(0).kind, NetworkMessageKind::Success);
  auto ipv4 = last_ipv4();
  ASSERT_FALSE(ipv4.is_null()) << mock_->events().dump();
  EXPECT_EQ(ipv4["method"], "auto");
  // The key may be missing or false; both leave DHCP's servers in use, so value() supplies false
  // when it is absent.
  EXPECT_NE(ipv4.value("ignore-auto-dns", false), true) << ipv4.dump();
  EXPECT_TRUE(ipv4.value("dns", nlohmann::json::array()).empty()) << ipv4.dump();

  panel.choose_ethernet_interface("eth1");
  panel.dns_servers = "1.1.1.1";
  // Writing dns_servers directly does not mark it as typed. Without this flag, a DHCP form would
  // leave the server out of the request.
  panel.dns_typed = true;
  panel.apply_ethernet_config();
  ipv4 = last_ipv4();
  EXPECT_EQ(ipv4.value("dns", nlohmann::json::array()), nlohmann::json::array({"1.1.1.1"})) << ipv4.dump();
}
