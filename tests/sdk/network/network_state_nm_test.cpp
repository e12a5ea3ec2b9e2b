// The network-state layer and the service against a mocked NetworkManager on a private bus.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/system/network.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/nm_mock.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_system;
using kelta_testing::NmMock;

namespace {

// Starting the mock is left to each test instead of SetUp(), because some need a bus without
// NetworkManager and one has to look at the process before anything starts.
class NmTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this method only and the calling test would go on. That is why
  // each caller checks HasFatalFailure() straight after, before it touches the network code.
  void start(bool with_network_manager = true) {
    mock_ = std::make_unique<NmMock>(with_network_manager);
    // Never let the code under test reach a bus this test did not start.
    ASSERT_TRUE(mock_->is_system_bus()) << "DBUS_SYSTEM_BUS_ADDRESS is not the private bus";
  }
  // Valid only after start(); before that there is no mock to refer to.
  NmMock& mock() { return *mock_; }
  std::unique_ptr<NmMock> mock_;
};

// The result points into the list passed in, so it is good only while that list lives unchanged.
// It is null when no interface has the name.
const NetworkInterface* find(const std::vector<NetworkInterface>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& i) { return i.name == name; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

// libnm and GLib come with the layer's NetworkManager module, loaded on the first read.
TEST_F(NmTest, TheNetworkManagerLibrariesLoadOnTheFirstRead) {
  // The kernel lists each file mapped into the process in /proc/self/maps, so a loaded library
  // shows up there by its file name.
  auto mapped = [](const std::string& name) {
    return kelta_testing::read_file("/proc/self/maps").find(name) != std::string::npos;
  };
  // These two checks hold only while nothing in this process has read the network state yet. A
  // test that reads it and runs earlier in the same process could leave the libraries mapped, so
  // this one has to stay first.
  EXPECT_FALSE(mapped("libnm.so"));
  EXPECT_FALSE(mapped("libkelta-network-nm.so"));
  start();
  if (HasFatalFailure()) return;
  mock().add_device("eth0", "eth0", NmMock::kEthernet, NmMock::kActivated, 1500, "52:54:00:12:34:56");
  auto state = read_network_state();
  ASSERT_TRUE(state) << state.error().message;
  ASSERT_EQ(state->interfaces.size(), 1u);
  EXPECT_EQ(state->interfaces[0].name, "eth0");
  EXPECT_TRUE(mapped("libnm.so"));
  EXPECT_TRUE(mapped("libkelta-network-nm.so"));
}

TEST_F(NmTest, ReadsDevicesTypesStatesAndAddresses) {
  start();
  if (HasFatalFailure()) return;
  auto eth = mock().add_device("eth0", "eth0", NmMock::kEthernet, NmMock::kActivated, 9000, "52:54:00:12:34:56");
  // The profile says how the device is configured (IPv4 manual, IPv6 auto), while the calls below
  // give the addresses in use. The dhcp and autoconf flags checked later follow the methods set
  // here.
  auto conn = mock().add_profile(eth, "Wired", "manual", {"192.168.1.10/24"}, "192.168.1.1", "auto", {}, "eth0");
  mock().activate_profile(conn, eth);
  mock().set_ip_config(eth, 4, {"192.168.1.10/24"}, "192.168.1.1", {"10.0.0.0/8 via 192.168.1.254"}, {"192.168.1.53"});
  mock().set_ip_config(eth, 6, {"fd00::10/64"}, "fd00::1");
  mock().add_device("wlan", "wlp2s0", NmMock::kWifi, NmMock::kDisconnected, 1500, "11:22:33:44:55:66");
  // An MTU of 0 and an empty MAC address stand for a device that reports neither. The record shows
  // 1500 and an empty address.
  mock().add_device("bond", "bond0", NmMock::kBond, NmMock::kUnmanaged, 0, "",
                    "org.freedesktop.NetworkManager.Device.Bond");
  mock().add_device("br", "br0", NmMock::kBridge, NmMock::kUnavailable, 1500, "",
                    "org.freedesktop.NetworkManager.Device.Bridge");
  // These global servers are what each record lists, including the devices that are down or
  // unmanaged.
  mock().set_dns({"10.0.0.53", "10.0.0.54"});

  auto list = list_network_interfaces(network_state_facility());
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> names;
  for (const auto& i : list) names.push_back(i.name);
  // The devices were added as eth0, wlp2s0, bond0, br0 and come back sorted by name, so callers
  // see an order that does not depend on when a device appeared.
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
  // The one method "auto" turns on both IPv6 flags, although NetworkManager has no separate switch
  // for them in this profile.
  EXPECT_TRUE(e->ipv6_dhcp);
  EXPECT_TRUE(e->ipv6_autoconf);

  const NetworkInterface* w = find(list, "wlp2s0");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->interface_type, "wifi");
  EXPECT_EQ(w->state, "down");
  EXPECT_FALSE(w->ipv4_enabled);
  EXPECT_TRUE(w->ipv4_addresses.empty());

  EXPECT_EQ(find(list, "bond0")->interface_type, "bond");
  // Unmanaged is kept apart from down: "ignore" says that NetworkManager leaves the device alone,
  // while the unavailable bridge and the disconnected Wi-Fi device both count as "down".
  EXPECT_EQ(find(list, "bond0")->state, "ignore");
  EXPECT_EQ(find(list, "bond0")->mtu, 1500u) << "no MTU reported gives 1500";
  EXPECT_EQ(find(list, "bond0")->mac_address, "");
  EXPECT_EQ(find(list, "br0")->interface_type, "linux-bridge");
  EXPECT_EQ(find(list, "br0")->state, "down");
  for (const auto& i : list) EXPECT_EQ(i.dns_servers, (std::vector<std::string>{"10.0.0.53", "10.0.0.54"})) << i.name;
}

namespace {

// The events of one kind, in order.
std::vector<nlohmann::json> calls(const nlohmann::json& events, const std::string& kind) {
  // Returns copies, so the result stays usable after the event list is gone. An empty result means
  // that the call was never made, which several tests check for.
  std::vector<nlohmann::json> out;
  for (const auto& e : events)
    if (e["call"] == kind) out.push_back(e);
  return out;
}

std::vector<std::string> address_data(const nlohmann::json& family) {
  std::vector<std::string> out;
  if (family.contains("address-data"))
    for (const auto& a : family["address-data"])
      out.push_back(a["address"].get<std::string>() + "/" + std::to_string(a["prefix"].get<int>()));
  return out;
}

class NmApplyTest : public NmTest {
 protected:
  // eth0 up on a DHCP profile.
  void start_with_eth0() {
    // The same early return is needed here as in a test, and the test has to check once more,
    // because this one only leaves the helper.
    start();
    if (HasFatalFailure()) return;
    eth0_ = mock().add_device("eth0", "eth0", NmMock::kEthernet, NmMock::kActivated, 1500, "52:54:00:12:34:56");
    profile_ = mock().add_profile(eth0_, "Wired", "auto", {}, "", "auto", {}, "eth0");
    mock().activate_profile(profile_, eth0_);
  }
  // Handles given out by the mock for the device and its profile. The recorded events carry the
  // same values, so comparing them shows which object a call was aimed at.
  std::string eth0_, profile_;
};

}  // namespace

TEST_F(NmApplyTest, StaticIpv4WithGatewayAndDnsUpdatesTheProfileAndActivatesIt) {
  start_with_eth0();
  if (HasFatalFailure()) return;
  // Starts from a DHCP profile, so the method has to change to manual as well as gain an address.
  // The two IPv6 flags are set without ipv6_enabled, and the method still has to end up as
  // "disabled".
  IpConfigRequest r;
  r.interface = "eth0";
  r.ipv4_enabled = true;
  r.ipv4_addresses = {{"192.168.1.10", 24}};
  r.ipv4_gateway = "192.168.1.1";
  r.dns_servers = {"8.8.8.8", "8.8.4.4"};
  r.ipv6_dhcp = true;
  r.ipv6_autoconf = true;

  // Called without a facility, so it takes the real one, which talks to the mock over the private
  // bus.
  auto result = apply_ip_config(r);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "IP configuration applied successfully");

  auto events = mock().events();
  auto updates = calls(events, "Update2");
  ASSERT_EQ(updates.size(), 1u) << events.dump();
  EXPECT_EQ(updates[0]["path"], profile_);
  // Refers into updates, which therefore has to stay alive and unchanged for the checks below.
  const auto& s = updates[0]["settings"];
  EXPECT_EQ(s["ipv4"]["method"], "manual");
  EXPECT_EQ(address_data(s["ipv4"]), std::vector<std::string>{"192.168.1.10/24"});
  EXPECT_EQ(s["ipv4"]["gateway"], "192.168.1.1");
  // Two plain strings in braces make a JSON array here, not an object with one key, so this
  // compares the servers and their order.
  EXPECT_EQ(s["ipv4"]["dns"], (nlohmann::json{"8.8.8.8", "8.8.4.4"})) << s.dump();
  EXPECT_EQ(s["ipv6"]["method"], "disabled");
  EXPECT_EQ(s["connection"]["id"], "Wired") << "the existing profile is edited, not replaced";

  auto activations = calls(events, "ActivateConnection");
  ASSERT_EQ(activations.size(), 1u) << events.dump();
  EXPECT_EQ(activations[0]["connection"], profile_);
  EXPECT_EQ(activations[0]["device"], eth0_);
  // The update comes before the activation that puts it into effect.
  auto pos = [&](const std::string& kind) {
    // A kind that never occurs gives the size of the list, which would pass as "later". The size
    // checks above rule that out for both kinds compared here.
    return std::find_if(events.begin(), events.end(), [&](const auto& e) { return e["call"] == kind; }) - events.begin();
  };
  EXPECT_LT(pos("Update2"), pos("ActivateConnection"));
}

TEST_F(NmApplyTest, DhcpDropsStaticAddressesGatewayAndLeavesDnsToDhcp) {
  start();
  if (HasFatalFailure()) return;
  auto eth0 = mock().add_device("eth0", "eth0", NmMock::kEthernet, NmMock::kActivated, 1500, "52:54:00:12:34:56");
  // The old profile holds a static address, a gateway and a DNS server. Any of them left behind
  // after the change to DHCP would keep acting on the connection, so each is checked below.
  auto profile = mock().add_profile(eth0, "Wired", "manual", {"10.1.1.5/16"}, "10.1.0.1", "ignore", {"10.1.0.53"}, "eth0");
  mock().activate_profile(profile, eth0);

  IpConfigRequest r;
  r.interface = "eth0";
  r.ipv4_enabled = true;
  r.ipv4_dhcp = true;
  r.ipv4_addresses = {{"10.1.1.5", 16}};  // ignored under DHCP
  auto result = apply_ip_config(r);
  ASSERT_TRUE(result.success) << result.message;
  auto updates = calls(mock().events(), "Update2");
  ASSERT_EQ(updates.size(), 1u);
  const auto& v4 = updates[0]["settings"]["ipv4"];
  EXPECT_EQ(v4["method"], "auto");
  EXPECT_TRUE(address_data(v4).empty());
  // A cleared value may be missing or present but empty; both mean the same to NetworkManager, so
  // the checks accept either.
  EXPECT_FALSE(v4.contains("gateway") && !v4["gateway"].get<std::string>().empty());
  EXPECT_TRUE(!v4.contains("dns") || v4["dns"].empty());
  // Were this left on, the servers offered by DHCP would be ignored, and with the static list gone
  // the connection would have none.
  EXPECT_TRUE(!v4.contains("ignore-auto-dns") || v4["ignore-auto-dns"] == false);
}

TEST_F(NmApplyTest, MtuIsSavedInTheProfileAndTheInterfaceActivated) {
  start_with_eth0();
  if (HasFatalFailure()) return;
  auto result = set_interface_mtu("eth0", 9000);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "MTU set to 9000 on eth0");
  auto events = mock().events();
  auto updates = calls(events, "Update2");
  ASSERT_EQ(updates.size(), 1u) << events.dump();
  // The MTU goes into the profile and not just onto the device, so it is used again at the next
  // activation.
  EXPECT_EQ(updates[0]["settings"]["802-3-ethernet"]["mtu"], 9000);
  // The MTU document has no ipv4 section, and an absent section has to mean "leave as it is", not
  // "turn off".
  EXPECT_EQ(updates[0]["settings"]["ipv4"]["method"], "auto") << "an MTU change leaves the IP method alone";
  EXPECT_EQ(calls(events, "ActivateConnection").size(), 1u);
}

TEST_F(NmApplyTest, StateDownDisconnectsTheDevice) {
  start_with_eth0();
  if (HasFatalFailure()) return;
  auto result = set_interface_state("eth0", false);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Interface eth0 set to down");
  auto events = mock().events();
  auto disconnects = calls(events, "Disconnect");
  ASSERT_EQ(disconnects.size(), 1u) << events.dump();
  EXPECT_EQ(disconnects[0]["device"], eth0_);
  // Taking an interface down must leave its profile untouched, so that a later up brings back the
  // same configuration.
  EXPECT_TRUE(calls(events, "Update2").empty());
  EXPECT_EQ(mock().device_state(eth0_), NmMock::kDisconnected);

  // Already down: nothing more to do, and no error.
  auto again = set_interface_state("eth0", false);
  EXPECT_TRUE(again.success) << again.message;
}

TEST_F(NmApplyTest, StateUpActivatesADisconnectedDeviceWithoutEditingItsProfile) {
  start();
  if (HasFatalFailure()) return;
  // Set up by hand instead of with start_with_eth0(), because the device has to begin disconnected
  // with a profile that exists but is not active.
  auto eth0 = mock().add_device("eth0", "eth0", NmMock::kEthernet, NmMock::kDisconnected, 1500, "52:54:00:12:34:56");
  auto profile = mock().add_profile(eth0, "Wired", "auto", {}, "", "auto", {}, "eth0");
  auto result = set_interface_state("eth0", true);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Interface eth0 set to up");
  auto events = mock().events();
  // The state document carries nothing but the name and the state, so there is nothing to save and
  // the existing profile is activated as it is.
  EXPECT_TRUE(calls(events, "Update2").empty()) << events.dump();
  auto activations = calls(events, "ActivateConnection");
  ASSERT_EQ(activations.size(), 1u) << events.dump();
  EXPECT_EQ(activations[0]["connection"], profile);
  EXPECT_EQ(mock().device_state(eth0), NmMock::kActivated);
}

TEST_F(NmApplyTest, AnEthernetDeviceWithoutAProfileGetsANewOne) {
  start();
  if (HasFatalFailure()) return;
  // No profile is added for this device, so the MTU has nowhere to be saved until a new one is
  // made.
  auto eth1 = mock().add_device("eth1", "eth1", NmMock::kEthernet, NmMock::kDisconnected, 1500, "52:54:00:00:00:01");
  auto result = set_interface_mtu("eth1", 1400);
  ASSERT_TRUE(result.success) << result.message;
  auto events = mock().events();
  auto added = calls(events, "AddConnection");
  ASSERT_EQ(added.size(), 1u) << events.dump();
  // Ties the new profile to this interface, so that it is not picked up by another ethernet
  // device.
  EXPECT_EQ(added[0]["settings"]["connection"]["interface-name"], "eth1");
  EXPECT_EQ(added[0]["settings"]["802-3-ethernet"]["mtu"], 1400);
  auto activations = calls(events, "ActivateConnection");
  ASSERT_EQ(activations.size(), 1u);
  // The activation has to use the profile just added; its path is known only from the
  // AddConnection event.
  EXPECT_EQ(activations[0]["connection"], added[0]["path"]);
  EXPECT_EQ(activations[0]["device"], eth1);
}

TEST_F(NmApplyTest, RefusalsChangeNothing) {
  start_with_eth0();
  if (HasFatalFailure()) return;
  mock().add_device("wlan", "wlan0", NmMock::kWifi, NmMock::kDisconnected, 1500, "11:22:33:44:55:66");
  // The calls run while the array is being filled, so all three refusals have happened before the
  // first check. The first two pass the parser and are refused on apply, hence "Failed to set";
  // the bad name is refused earlier, hence "Failed to parse".
  struct Case {
    std::string what;
    NetworkOpResult result;
    std::string message_start;
  } cases[] = {
      {"unknown interface", set_interface_state("eth9", true), "Failed to set interface state: interface eth9 not found"},
      {"MTU document on a Wi-Fi device", set_interface_mtu("wlan0", 1400),
       "Failed to set MTU: interface wlan0 is of type wifi, not ethernet"},
      {"hostile name", set_interface_state("eth0 #x", false),
       "Failed to parse configuration: invalid interface name \"eth0 #x\""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.result.success) << c.what;
    EXPECT_TRUE(c.result.message.starts_with(c.message_start)) << c.what << ": " << c.result.message;
  }
  IpConfigRequest hostile;
  hostile.interface = "eth0";
  hostile.ipv4_enabled = true;
  hostile.ipv4_addresses = {{"192.168.1.10", 24}};
  hostile.dns_servers = {"1.1.1.1\"], x: ["};
  auto r = apply_ip_config(hostile);
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.message.starts_with("Failed to parse configuration: ")) << r.message;
  // Covers the three calls above as well as this one. Devices and profiles set up through the mock
  // do not count as events, so a single entry would mean that a refused call had reached
  // NetworkManager.
  EXPECT_TRUE(mock().events().empty()) << mock().events().dump();
  EXPECT_EQ(mock().device_state(eth0_), NmMock::kActivated);
}

TEST_F(NmTest, WithoutNetworkManagerTheListIsEmptyAndOneErrorIsLogged) {
  start(/*with_network_manager=*/false);
  if (HasFatalFailure()) return;
  std::vector<NetworkInterface> list;
  // Only the read is captured. The apply further down runs outside, so it cannot disturb the count
  // of log lines.
  std::string out = kelta_testing::capture_stdout([&] { list = list_network_interfaces(network_state_facility()); });
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(out.starts_with("[ERROR] [")) << out;
  EXPECT_NE(out.find("] [kelta_system] Failed to retrieve network state: NetworkManager is not running\n"),
            std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

  auto applied = set_interface_state("eth0", true);
  EXPECT_FALSE(applied.success);
  // The reason matches the one logged for the read, but here it goes back to the caller in the
  // message.
  EXPECT_EQ(applied.message, "Failed to set interface state: NetworkManager is not running");
}

// A NetworkManager that owns its name but never answers (a hung service): the read gives up
// after the answer time-out with an error that says so, logged, instead of D-Bus's 25 s and
// an empty list that looks like a terminal without interfaces.
TEST_F(NmTest, ANetworkManagerThatDoesNotAnswerTimesOut) {
  // The mock must not provide NetworkManager here, because the process started below has to own
  // that name on the same bus.
  start(/*with_network_manager=*/false);
  if (HasFatalFailure()) return;
  // Owns the name, then never reads its connection again.
  kelta_process::SpawnOptions options;
  // The pipe is how the test learns that the name is taken. Without waiting for it the read could
  // run too early and find no NetworkManager at all, which is a different error.
  options.stdout_mode = kelta_process::Stdio::Pipe;
  auto silent = kelta_process::spawn(
      {"/usr/bin/python3", "-c",
       "import dbus, sys, time\n"
       "bus = dbus.bus.BusConnection(sys.argv[1])\n"
       "bus.request_name('org.freedesktop.NetworkManager')\n"
       "print('owned', flush=True)\n"
       "time.sleep(3600)\n",
       mock().bus_address()},
      options);
  ASSERT_TRUE(silent) << silent.error();
  // Six bytes for five letters: the last stays zero and ends the string for the comparison below.
  char owned[6] = {};
  // Blocks until the script has printed, which it does only after it owns the name. The script
  // flushes at once, since output to a pipe would otherwise sit in its buffer.
  ASSERT_EQ(::read(silent->stdout_pipe().get(), owned, 5), 5);
  ASSERT_STREQ(owned, "owned");

  // A fresh value holds an empty list and counts as success, so the check that it is an error
  // proves that the call assigned it.
  std::expected<std::vector<NetworkInterface>, NetworkStateError> read;
  const auto start_time = std::chrono::steady_clock::now();
  std::string out = kelta_testing::capture_stdout([&] { read = read_network_interfaces(); });
  const auto took = std::chrono::steady_clock::now() - start_time;
  ASSERT_FALSE(read);
  // Lets a caller tell a hung service from one that is not running without comparing message text.
  EXPECT_TRUE(read.error().timed_out);
  EXPECT_EQ(read.error().message, "NetworkManager did not answer within 5 s (timed out)");
  // The limit lies between the 5 s answer time-out and the 25 s of D-Bus, which leaves a slow
  // machine room and still fails if the wrong time-out is in force.
  EXPECT_LT(took, std::chrono::seconds(20)) << "D-Bus's own 25 s, not the answer time-out";
  EXPECT_NE(out.find("[ERROR] ["), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to retrieve network state: NetworkManager did not answer within 5 s (timed out)"),
            std::string::npos)
      << out;

  // The script still holds the name, so the apply meets the same silence and has to give up with
  // the same reason. Its wait is not part of the time measured above.
  auto applied = set_interface_state("eth0", true);
  EXPECT_FALSE(applied.success);
  EXPECT_EQ(applied.message, "Failed to set interface state: NetworkManager did not answer within 5 s (timed out)");
}
