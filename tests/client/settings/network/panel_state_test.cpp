// The network pages' state driven without a window: classification and selection on refresh,
// the Ethernet form in both directions, the apply sequence and its boxes, the enable
// switches, the Wi-Fi dialog and the disconnect, against recording operations.
#include <gtest/gtest.h>

#include "kelta/i18n/translate.hpp"
#include "kelta/settings/network_panel.hpp"

using namespace kelta_settings;
using kelta_system::NetworkState;
using kelta_system::NetworkStateError;
using kelta_system::NetworkStateFacility;

namespace {

// Fields other than name and type keep the struct's defaults, so a test sets just what it is
// about.
NetworkInterface iface(std::string name, std::string type) {
  NetworkInterface i;
  i.name = std::move(name);
  i.interface_type = std::move(type);
  return i;
}

// The second member is the success flag, which decides between a success box and an error or
// warning; the text is what the box shows.
NetworkOpResult ok(std::string m) { return {std::move(m), true}; }
NetworkOpResult fail(std::string m) { return {std::move(m), false}; }

// Operations that record what they were asked and answer what the test set.
struct Ops {
  // Returned as a copy on each call, so a test can change it between two refreshes to play a
  // system that changed.
  std::vector<NetworkInterface> listed;
  int list_calls = 0;
  std::vector<std::pair<std::string, bool>> state_calls;
  std::vector<std::pair<std::string, std::uint32_t>> mtu_calls;
  std::vector<IpConfigRequest> applied;
  std::vector<std::string> scans;
  std::vector<WifiConnectRequest> connects;
  std::vector<std::string> disconnects;
  std::vector<WifiNetwork> scan_answer;
  // Each operation succeeds unless a test replaces its answer. The texts matter, since tests
  // compare them with the boxes.
  NetworkOpResult state_answer = ok("Interface set");
  NetworkOpResult mtu_answer = ok("MTU set");
  NetworkOpResult apply_answer = ok("IP configuration applied successfully");
  NetworkOpResult connect_answer = ok("Successfully connected to WiFi: Home");
  NetworkOpResult disconnect_answer = ok("WiFi disconnected successfully");

  // The lambdas hold a pointer to this Ops, so it must outlive the panel and stay where it is. In
  // the tests it is declared before the panel and so destroyed after it.
  NetworkPanelParts parts() {
    NetworkPanelParts s;
    s.list_interfaces = [this] {
      ++list_calls;
      return listed;
    };
    s.set_interface_state = [this](std::string_view n, bool up) {
      // emplace_back builds a std::string from the view, so the record stays valid after the
      // caller's text is gone.
      state_calls.emplace_back(n, up);
      return state_answer;
    };
    s.set_interface_mtu = [this](std::string_view n, std::uint32_t m) {
      mtu_calls.emplace_back(n, m);
      return mtu_answer;
    };
    // The request is recorded before the answer is given, so a failing apply leaves its trace as
    // well.
    s.apply_ip_config = [this](IpConfigRequest r) {
      applied.push_back(r);
      return apply_answer;
    };
    s.scan_wifi = [this](std::string_view n) {
      scans.emplace_back(n);
      return scan_answer;
    };
    s.connect_wifi = [this](const WifiConnectRequest& r) {
      connects.push_back(r);
      return connect_answer;
    };
    s.disconnect_wifi = [this](std::string_view n) {
      disconnects.emplace_back(n);
      return disconnect_answer;
    };
    return s;
  }
};

// Values chosen to differ from the form's defaults, such as MTU 9000 against 1500, so a field that
// was not loaded shows up. The second address is there to prove that the first one is used.
NetworkInterface configured_eth0() {
  NetworkInterface e = iface("eth0", "ethernet");
  e.ipv4_addresses = {"192.168.1.10/24", "10.0.0.5/8"};
  e.ipv4_gateway = "192.168.1.1";
  e.dns_servers = {"10.0.0.1", "10.0.0.2"};
  e.ipv4_dhcp = false;
  e.ipv6_enabled = true;
  // ipv6_dhcp is left at its default, so automatic IPv6 has to be recognised from
  // autoconfiguration.
  e.ipv6_autoconf = true;
  e.mtu = 9000;
  return e;
}

WifiNetwork network(std::string ssid, std::string security, bool in_use = false) {
  WifiNetwork n;
  n.ssid = std::move(ssid);
  n.security = std::move(security);
  n.in_use = in_use;
  n.signal = 50;
  return n;
}

}  // namespace

// Constructing the panel asks the system nothing; the lists stay empty until refresh_interfaces is
// called.
TEST(PanelNew, ListsNothingAndHoldsTheFormDefaults) {
  Ops ops;
  NetworkPanel panel(ops.parts());
  EXPECT_EQ(ops.list_calls, 0);
  EXPECT_TRUE(panel.interfaces.empty() && panel.wifi_interfaces.empty() && panel.ethernet_interfaces.empty());
  EXPECT_EQ(panel.selected_wifi_interface, "");
  EXPECT_EQ(panel.selected_ethernet_interface, "");
  EXPECT_EQ(panel.ipv4_prefix, "24");
  EXPECT_EQ(panel.ipv6_prefix, "64");
  EXPECT_EQ(panel.mtu, "1500");
  EXPECT_TRUE(panel.ipv4_dhcp);
  EXPECT_FALSE(panel.ipv6_enabled);
  EXPECT_TRUE(panel.ipv6_auto);
  EXPECT_FALSE(panel.wifi_dialog.open);
}

// The table fixes the order of the rules as well as the rules: loopback is ruled out first, then
// Wi-Fi is tried, then Ethernet.
TEST(PanelClassify, ByNameAndType) {
  struct Case {
    const char* name;
    const char* type;
    InterfaceClass expected;
  } cases[] = {
      {"lo", "unknown", InterfaceClass::None},         {"lo", "ethernet", InterfaceClass::None},
      {"eth0", "loopback", InterfaceClass::None},      {"wlan0", "ethernet", InterfaceClass::Wifi},
      {"wlp2s0", "unknown", InterfaceClass::Wifi},     {"x1", "wifi", InterfaceClass::Wifi},
      {"eth0", "bond", InterfaceClass::Ethernet},      {"enp3s0", "unknown", InterfaceClass::Ethernet},
      {"eno1", "ethernet", InterfaceClass::Ethernet},  {"br0", "linux-bridge", InterfaceClass::None},
      {"docker0", "unknown", InterfaceClass::None},    {"e0", "ethernet", InterfaceClass::Ethernet},
      {"e0", "unknown", InterfaceClass::None},         {"et", "veth", InterfaceClass::None},
      {"WLAN0", "unknown", InterfaceClass::None},      {"Eth0", "Ethernet", InterfaceClass::None},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_interface(iface(c.name, c.type)), c.expected) << c.name << " / " << c.type;
}

TEST(PanelRefresh, BuildsBothListsInOrderAndSelectsTheFirstNames) {
  Ops ops;
  ops.listed = {iface("br0", "linux-bridge"), iface("enp3s0", "unknown"), iface("eth0", "ethernet"),
                iface("lo", "loopback"), iface("wlan1", "wifi"), iface("wlp2s0", "wifi")};
  // Entry 1 is enp3s0, the first Ethernet interface. Its MTU of 1400 differs from the default
  // 1500, so finding it in the form proves that this interface was loaded.
  ops.listed[1].mtu = 1400;
  NetworkPanel panel(ops.parts());
  panel.refresh_interfaces();
  EXPECT_EQ(panel.interfaces, ops.listed);
  EXPECT_EQ(panel.ethernet_interfaces, (std::vector<std::string>{"enp3s0", "eth0"}));
  EXPECT_EQ(panel.wifi_interfaces, (std::vector<std::string>{"wlan1", "wlp2s0"}));
  EXPECT_EQ(panel.selected_ethernet_interface, "enp3s0");
  EXPECT_EQ(panel.selected_wifi_interface, "wlan1");
  EXPECT_EQ(panel.mtu, "1400") << "the newly chosen Ethernet interface fills the form";
  EXPECT_TRUE(ops.scans.empty()) << "a refresh does not scan";
}

// A refresh selects an interface and fills the form just when nothing is selected yet. Otherwise a
// refresh during editing would wipe what the user typed.
TEST(PanelRefresh, KeepsASelectionAndTheFormEvenWhenTheInterfaceChanged) {
  Ops ops;
  ops.listed = {configured_eth0(), iface("wlan0", "wifi")};
  NetworkPanel panel(ops.parts());
  panel.refresh_interfaces();
  ASSERT_EQ(panel.ipv4_address, "192.168.1.10");
  panel.ipv4_address = "typed";

  ops.listed = {iface("eth1", "ethernet")};  // eth0 and wlan0 are gone, eth1 arrived
  // 1280 would appear in the form if the refresh wrongly moved on to eth1; the form must keep
  // eth0's 9000.
  ops.listed[0].mtu = 1280;
  panel.refresh_interfaces();
  // The selection may name an interface that is no longer listed, so code using it cannot assume a
  // match in interfaces.
  EXPECT_EQ(panel.selected_ethernet_interface, "eth0");
  EXPECT_EQ(panel.selected_wifi_interface, "wlan0");
  EXPECT_EQ(panel.ipv4_address, "typed");
  EXPECT_EQ(panel.mtu, "9000");
  EXPECT_EQ(panel.ethernet_interfaces, (std::vector<std::string>{"eth1"}));
  EXPECT_TRUE(panel.wifi_interfaces.empty());
}

TEST(PanelEthernetForm, FilledFromTheChosenInterface) {
  Ops ops;
  ops.listed = {configured_eth0()};
  NetworkPanel panel(ops.parts());
  // Set before the refresh, to show that loading the form leaves these three fields alone.
  panel.ipv6_address = "2001:db8::5";
  panel.ipv6_prefix = "48";
  panel.ipv6_gateway = "2001:db8::1";
  panel.refresh_interfaces();
  EXPECT_FALSE(panel.ipv4_dhcp);
  EXPECT_EQ(panel.ipv4_address, "192.168.1.10");
  EXPECT_EQ(panel.ipv4_prefix, "24");
  EXPECT_EQ(panel.ipv4_gateway, "192.168.1.1");
  // The servers are joined with a comma and a space, a form that split_nonempty_trimmed can take
  // apart again.
  EXPECT_EQ(panel.dns_servers, "10.0.0.1, 10.0.0.2");
  EXPECT_TRUE(panel.ipv6_enabled);
  EXPECT_TRUE(panel.ipv6_auto) << "autoconfiguration alone still counts as automatic";
  EXPECT_EQ(panel.mtu, "9000");
  EXPECT_EQ(panel.ipv6_address, "2001:db8::5") << "the IPv6 fields are never filled from the interface";
  EXPECT_EQ(panel.ipv6_prefix, "48");
  EXPECT_EQ(panel.ipv6_gateway, "2001:db8::1");
}

// The first address is split when it has exactly one slash. Any other shape leaves both fields as
// they were, while an empty list resets them to "" and "24".
TEST(PanelEthernetForm, FirstAddressShapes) {
  struct Case {
    std::vector<std::string> addresses;
    const char* address;
    const char* prefix;
  } cases[] = {
      {{"192.168.1.10/24"}, "192.168.1.10", "24"},
      {{"10.1.2.3/8", "192.168.1.10/24"}, "10.1.2.3", "8"},
      {{"10.1.2.3"}, "old", "16"},       // no "/": both keep their values
      {{"10.1.2.3/8/9"}, "old", "16"},   // two "/": likewise
      {{}, "", "24"},
  };
  for (const auto& c : cases) {
    // Each case needs a new panel: once eth0 is selected, a second refresh would keep the form and
    // the next case would test nothing.
    Ops ops;
    NetworkInterface e = iface("eth0", "ethernet");
    e.ipv4_addresses = c.addresses;
    ops.listed = {e};
    NetworkPanel panel(ops.parts());
    // Neither "old" nor "16" is a default, so a kept value can be told from a reset one.
    panel.ipv4_address = "old";
    panel.ipv4_prefix = "16";
    panel.refresh_interfaces();
    EXPECT_EQ(panel.ipv4_address, c.address) << testing::PrintToString(c.addresses);
    EXPECT_EQ(panel.ipv4_prefix, c.prefix) << testing::PrintToString(c.addresses);
  }
}

TEST(PanelEthernetForm, DhcpAndAutomaticIpv6AndNoDns) {
  Ops ops;
  NetworkInterface e = iface("eth0", "ethernet");
  e.ipv4_dhcp = true;
  e.ipv6_dhcp = true;
  ops.listed = {e};
  NetworkPanel panel(ops.parts());
  // The next two values are the opposite of what loading must give, so the test fails if either
  // field is skipped. An interface without servers has to clear the old text.
  panel.dns_servers = "stale";
  panel.ipv6_auto = false;
  panel.refresh_interfaces();
  EXPECT_TRUE(panel.ipv4_dhcp);
  EXPECT_TRUE(panel.ipv6_auto);
  EXPECT_EQ(panel.dns_servers, "");
  EXPECT_EQ(panel.mtu, "1500");
}

TEST(PanelEthernetForm, UnknownSelectionChangesNothing) {
  Ops ops;
  ops.listed = {configured_eth0()};
  NetworkPanel panel(ops.parts());
  panel.refresh_interfaces();
  panel.selected_ethernet_interface = "eth9";
  panel.mtu = "typed";
  // eth9 is not in the list, so loading finds nothing to copy and returns with the form untouched.
  panel.load_ethernet_form();
  EXPECT_EQ(panel.mtu, "typed");
}

// interface_choices keeps the given order and marks the entry equal to the selection; an empty
// selection marks none.
TEST(PanelChooser, EntriesAndChoosing) {
  EXPECT_EQ(interface_choices({"eth0", "eth1"}, "eth1"),
            (std::vector<InterfaceChoice>{{"eth0", false}, {"eth1", true}}));
  EXPECT_EQ(interface_choices({"eth0"}, ""), (std::vector<InterfaceChoice>{{"eth0", false}}));
  std::string selection = "eth0";
  // The result says whether the selection changed, which lets the panel decide whether to reload
  // the form or scan.
  EXPECT_FALSE(choose_interface(selection, "eth0"));
  EXPECT_TRUE(choose_interface(selection, "eth1"));
  EXPECT_EQ(selection, "eth1");
}

TEST(PanelChooser, EthernetChoiceRefillsTheFormOnlyWhenItChanges) {
  Ops ops;
  NetworkInterface eth1 = iface("eth1", "ethernet");
  eth1.mtu = 1400;
  ops.listed = {configured_eth0(), eth1};
  NetworkPanel panel(ops.parts());
  panel.refresh_interfaces();
  panel.mtu = "typed";
  panel.choose_ethernet_interface("eth0");
  EXPECT_EQ(panel.mtu, "typed") << "picking the selected entry keeps the edits";
  panel.choose_ethernet_interface("eth1");
  EXPECT_EQ(panel.mtu, "1400");
  // eth1 has no addresses, so the one loaded from eth0 must be cleared; otherwise it could be
  // applied to the wrong interface.
  EXPECT_EQ(panel.ipv4_address, "");
}

TEST(PanelChooser, WifiChoiceScansOnlyAnotherNonEmptyInterface) {
  Ops ops;
  ops.listed = {iface("wlan0", "wifi"), iface("wlan1", "wifi")};
  ops.scan_answer = {network("Home", "WPA2")};
  NetworkPanel panel(ops.parts());
  panel.refresh_interfaces();
  panel.choose_wifi_interface("wlan0");
  // The refresh already selected wlan0, so choosing it again changes nothing and starts no scan.
  EXPECT_TRUE(ops.scans.empty());
  panel.choose_wifi_interface("wlan1");
  EXPECT_EQ(ops.scans, (std::vector<std::string>{"wlan1"}));
  EXPECT_EQ(panel.wifi_networks.size(), 1u);
  // This does change the selection, but there is no interface to scan, so the count stays at one
  // and the earlier networks remain.
  panel.choose_wifi_interface("");
  EXPECT_EQ(ops.scans.size(), 1u);
  EXPECT_EQ(panel.wifi_networks.size(), 1u) << "the list survives a change to an empty name";
}

// Text that is not wholly a number, or does not fit the type, gives the fallback passed in. One
// leading plus is accepted, spaces are not.
TEST(PanelNumbers, PrefixAndMtuRule) {
  struct Case {
    const char* text;
    // The limit is the eight-bit type and not the address family: 255 and 33 pass through, while
    // 256 becomes 24.
    std::uint8_t prefix;
  } prefixes[] = {{"", 24}, {"+25", 25}, {"25 ", 24}, {"256", 24}, {"-1", 24}, {"33", 33}, {"255", 255},
                  {"+", 24}, {"0", 0},   {"2a", 24}};
  for (const auto& c : prefixes) EXPECT_EQ(form_prefix_length(c.text, 24), c.prefix) << "[" << c.text << "]";
  EXPECT_EQ(form_prefix_length("", 64), 64);

  // The same rule with 32 bits and a fixed fallback of 1500: 4294967295 is the largest value taken
  // and one more falls back. "1,500" is refused as a whole and not read as 1.
  struct MtuCase {
    const char* text;
    std::uint32_t mtu;
  } mtus[] = {{"", 1500}, {"9000", 9000}, {"1,500", 1500}, {"4294967296", 1500}, {"4294967295", 4294967295u},
              {"0", 0},   {" 9000", 1500}};
  for (const auto& c : mtus) EXPECT_EQ(form_mtu(c.text), c.mtu) << "[" << c.text << "]";
}

TEST(PanelNumbers, DnsSplit) {
  // The empty piece between the two commas and the one after the last comma are dropped.
  EXPECT_EQ(split_nonempty_trimmed(" 1.1.1.1 ,, 8.8.8.8 ,"), (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(split_nonempty_trimmed(""), std::vector<std::string>{});
  // The comma is the sole separator, so two servers with a space between them stay one entry.
  EXPECT_EQ(split_nonempty_trimmed("1.1.1.1 8.8.8.8"), (std::vector<std::string>{"1.1.1.1 8.8.8.8"}));
  // Trimming covers Unicode spaces too: the wide space and the tab go from around "a", and the
  // piece holding just a no-break space becomes empty and is dropped.
  EXPECT_EQ(split_nonempty_trimmed("\u3000a\t,\u00a0"), (std::vector<std::string>{"a"}));
}

// Builds requests from one form while the switches change, to show which texts each mode uses. The
// panel is never refreshed, so ethernet_request depends on the fields alone.
TEST(PanelRequest, FromTheForm) {
  Ops ops;
  NetworkPanel panel(ops.parts());
  panel.selected_ethernet_interface = "eth0";
  panel.ipv4_address = "192.168.1.10";
  // Not a number, so the static request below falls back to 24; the empty IPv6 prefix falls back
  // to 64.
  panel.ipv4_prefix = "bad";
  panel.ipv4_gateway = "192.168.1.1";
  panel.dns_servers = "8.8.8.8, 8.8.4.4";
  panel.ipv6_address = "2001:db8::1";
  panel.ipv6_prefix = "";
  panel.ipv6_gateway = "2001:db8::ffff";

  // DHCP, IPv6 off but automatic: no addresses, no gateways, and the hidden DNS text (the
  // servers DHCP gave) is not pinned; servers the user typed are.
  auto r = panel.ethernet_request();
  EXPECT_EQ(r.interface, "eth0");
  EXPECT_TRUE(r.ipv4_addresses.empty());
  EXPECT_EQ(r.ipv4_gateway, "");
  EXPECT_TRUE(r.dns_servers.empty());
  // With DHCP on, this flag alone decides whether the same DNS text is sent.
  panel.dns_typed = true;
  EXPECT_EQ(panel.ethernet_request().dns_servers, (std::vector<std::string>{"8.8.8.8", "8.8.4.4"}));
  panel.dns_typed = false;
  r = panel.ethernet_request();
  EXPECT_TRUE(r.ipv4_enabled && r.ipv4_dhcp);
  EXPECT_FALSE(r.ipv6_enabled);
  // The one automatic switch sets both DHCP and autoconfiguration, even while IPv6 itself is off.
  EXPECT_TRUE(r.ipv6_dhcp && r.ipv6_autoconf);
  EXPECT_TRUE(r.ipv6_addresses.empty());
  EXPECT_EQ(r.ipv6_gateway, "");

  // Static both ways: the typed texts, the fallbacks for unreadable prefixes.
  panel.ipv4_dhcp = false;
  panel.ipv6_enabled = true;
  panel.ipv6_auto = false;
  r = panel.ethernet_request();
  // Fatal, because the next lines index the list.
  ASSERT_EQ(r.ipv4_addresses.size(), 1u);
  EXPECT_EQ(r.ipv4_addresses[0].address, "192.168.1.10");
  EXPECT_EQ(r.ipv4_addresses[0].prefix_length, 24);
  EXPECT_EQ(r.ipv4_gateway, "192.168.1.1");
  ASSERT_EQ(r.ipv6_addresses.size(), 1u);
  EXPECT_EQ(r.ipv6_addresses[0].prefix_length, 64);
  EXPECT_EQ(r.ipv6_gateway, "2001:db8::ffff");
  // Turning automatic off clears both IPv6 flags together.
  EXPECT_FALSE(r.ipv4_dhcp || r.ipv6_dhcp || r.ipv6_autoconf);

  // Manual with empty addresses: no entries, but the gateways as typed.
  panel.ipv4_address = "";
  panel.ipv6_address = "";
  // An empty address gives no entry at all, not one with an empty address. The gateway does not
  // depend on it and is still sent.
  r = panel.ethernet_request();
  EXPECT_TRUE(r.ipv4_addresses.empty());
  EXPECT_EQ(r.ipv4_gateway, "192.168.1.1");
  EXPECT_TRUE(r.ipv6_addresses.empty());
  EXPECT_EQ(r.ipv6_gateway, "2001:db8::ffff");
}

namespace {

// Parses with the real parser and records the document; applying always succeeds.
class DocumentFacility : public NetworkStateFacility {
 public:
  // Documents in the order they were parsed, stored before parsing so that one the parser refuses
  // can still be inspected.
  std::vector<std::string> documents;
  std::expected<NetworkState, NetworkStateError> read() override { return NetworkState{}; }
  std::expected<NetworkState, NetworkStateError> parse(std::string_view document) override {
    documents.emplace_back(document);
    // Using the real parser means that a document it cannot read makes the operation fail, which
    // the success box in the test below would reveal.
    return kelta_system::parse_network_state(document);
  }
  std::expected<void, NetworkStateError> apply(NetworkState) override { return {}; }
};

}  // namespace

// Joins the panel to the real document builders, so the test covers the way from form text to
// document with just the facility replaced.
TEST(PanelApply, TheFormBecomesTheNetworkStateDocument) {
  DocumentFacility facility;
  Ops ops;
  auto parts = ops.parts();
  // Replaces two operations and leaves the others recording. The lambdas refer to facility, which
  // therefore has to outlive the panel.
  parts.apply_ip_config = [&](IpConfigRequest r) { return kelta_system::apply_ip_config(std::move(r), facility); };
  parts.set_interface_mtu = [&](std::string_view n, std::uint32_t m) {
    return kelta_system::set_interface_mtu(n, m, facility);
  };
  NetworkPanel panel(std::move(parts));
  panel.selected_ethernet_interface = "eth0";
  panel.ipv4_dhcp = false;
  panel.ipv4_address = "192.168.1.10";
  panel.ipv4_prefix = "24";
  panel.ipv4_gateway = "192.168.1.1";
  // dns_typed is left alone here: with DHCP off, the servers are sent without it.
  panel.dns_servers = "8.8.8.8, 8.8.4.4";
  panel.mtu = "9000";
  panel.apply_ethernet_config();

  // One document for the IP settings and then a separate one for the MTU, in that order.
  ASSERT_EQ(facility.documents.size(), 2u);
  EXPECT_EQ(facility.documents[0],
            "---\ninterfaces:\n  - name: eth0\n    type: ethernet\n    state: up\n    ipv4:\n"
            "      enabled: true\n      dhcp: false\n      address:\n        - ip: 192.168.1.10\n"
            "          prefix-length: 24\n    ipv6:\n      enabled: false\n      dhcp: true\n"
            "      autoconf: true\n\nroutes:\n  config:\n    - destination: 0.0.0.0/0\n"
            "      next-hop-address: 192.168.1.1\n      next-hop-interface: eth0\n"
            "dns-resolver:\n  config:\n    server: [\"8.8.8.8\", \"8.8.4.4\"]\n");
  EXPECT_EQ(facility.documents[1],
            "---\ninterfaces:\n  - name: eth0\n    type: ethernet\n    state: up\n    mtu: 9000\n");
  ASSERT_EQ(panel.message_boxes.queued().size(), 1u);
  EXPECT_EQ(panel.message_boxes.queued()[0].message, "IP configuration applied successfully");
}

TEST(PanelApply, SuccessSetsTheMtuAndRefreshes) {
  Ops ops;
  ops.listed = {configured_eth0()};
  NetworkPanel panel(ops.parts());
  panel.refresh_interfaces();
  // Differs from the empty text set next, so a form reloaded after the apply would show 1280.
  ops.listed[0].mtu = 1280;  // what the system reports after the apply
  panel.mtu = "";
  panel.apply_ethernet_config();
  ASSERT_EQ(ops.applied.size(), 1u);
  // The empty MTU text is sent as the fallback 1500, yet the field itself stays empty.
  EXPECT_EQ(ops.mtu_calls, (std::vector<std::pair<std::string, std::uint32_t>>{{"eth0", 1500}}));
  // One call came from the test's own refresh and the other from the successful apply.
  EXPECT_EQ(ops.list_calls, 2);
  EXPECT_EQ(panel.mtu, "") << "the form keeps what was applied";
  // The last member is auto_close: true for this success, false for the errors and warnings
  // compared in these tests.
  EXPECT_EQ(panel.message_boxes.queued(),
            (std::vector<NetworkMessage>{{NetworkMessageKind::Success, kelta_i18n::tr("common.success"),
                                          "IP configuration applied successfully", true}}));
}

// The apply comes first, and its failure ends the sequence: no MTU change, no refresh, one box.
TEST(PanelApply, AFailedApplyQueuesOneErrorAndStops) {
  Ops ops;
  ops.apply_answer = fail("Failed to apply configuration: no such device");
  NetworkPanel panel(ops.parts());
  panel.selected_ethernet_interface = "eth0";
  panel.apply_ethernet_config();
  EXPECT_TRUE(ops.mtu_calls.empty());
  EXPECT_EQ(ops.list_calls, 0);
  EXPECT_EQ(panel.message_boxes.queued(),
            (std::vector<NetworkMessage>{{NetworkMessageKind::Error, kelta_i18n::tr("common.error"),
                                          "Failed to apply configuration: no such device", false}}));
}

// The IP settings are already in place when the MTU fails, so their success box stays and the MTU
// problem follows as a warning. The refresh still runs, because the system did change.
TEST(PanelApply, AFailedMtuQueuesSuccessThenWarningAndStillRefreshes) {
  Ops ops;
  ops.mtu_answer = fail("Failed to set MTU: out of range");
  NetworkPanel panel(ops.parts());
  panel.selected_ethernet_interface = "eth0";
  panel.apply_ethernet_config();
  auto boxes = panel.message_boxes.queued();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].kind, NetworkMessageKind::Success);
  EXPECT_EQ(boxes[1], (NetworkMessage{NetworkMessageKind::Warning, kelta_i18n::tr("common.warning"),
                                      "Failed to set MTU: out of range", false}));
  EXPECT_EQ(ops.list_calls, 1);
}

TEST(PanelApply, TitlesFollowTheLocaleMessagesDoNot) {
  // The locale is shared by the whole process. The destructor sets it back to English even when an
  // ASSERT leaves the test early, so later tests do not see Russian titles.
  struct LocaleGuard {
    LocaleGuard() { kelta_i18n::set_current_locale("ru-RU"); }
    ~LocaleGuard() { kelta_i18n::set_current_locale("en-US"); }
  } locale;
  Ops ops;
  ops.apply_answer = fail("Failed to parse configuration: x");
  NetworkPanel panel(ops.parts());
  panel.apply_ethernet_config();
  ASSERT_EQ(panel.message_boxes.queued().size(), 1u);
  // tr_in names the locale itself, so the expected title does not depend on the current one.
  EXPECT_EQ(panel.message_boxes.queued()[0].title, kelta_i18n::tr_in("ru-RU", "common.error"));
  // Guards the check above: if the Russian lookup gave the English text, both sides would match
  // without showing that the locale was followed.
  EXPECT_NE(panel.message_boxes.queued()[0].title, kelta_i18n::tr_in("en-US", "common.error"));
  EXPECT_EQ(panel.message_boxes.queued()[0].message, "Failed to parse configuration: x");
}

TEST(PanelSwitches, AskForTheChosenInterfaceAndReportFailures) {
  Ops ops;
  NetworkPanel panel(ops.parts());
  panel.selected_ethernet_interface = "eth0";
  panel.selected_wifi_interface = "wlan0";
  // Success returns true and queues no box; the caller has to refresh the list itself.
  EXPECT_TRUE(panel.set_ethernet_enabled(false));
  EXPECT_TRUE(panel.set_wifi_enabled(true));
  EXPECT_EQ(ops.state_calls, (std::vector<std::pair<std::string, bool>>{{"eth0", false}, {"wlan0", true}}));
  EXPECT_TRUE(panel.message_boxes.queued().empty());
  EXPECT_EQ(ops.list_calls, 0) << "the page refreshes, after drawing the status";

  ops.state_answer = fail("Failed to set interface state: busy");
  // The failure is told twice: by the false result for the caller and by a box for the user.
  EXPECT_FALSE(panel.set_wifi_enabled(false));
  EXPECT_EQ(panel.message_boxes.queued(),
            (std::vector<NetworkMessage>{{NetworkMessageKind::Error, kelta_i18n::tr("common.error"),
                                          "Failed to set interface state: busy", false}}));
}

TEST(PanelWifiDialog, OpeningFillsItAndReplacesAnEarlierOne) {
  Ops ops;
  NetworkPanel panel(ops.parts());
  panel.selected_wifi_interface = "wlan0";
  panel.open_wifi_dialog(network("Home", "WPA2"));
  panel.wifi_dialog.password = "typed";
  // The dialog takes its interface from the selection at the moment it opens, so the second one
  // must get wlan1.
  panel.selected_wifi_interface = "wlan1";
  panel.open_wifi_dialog(network("Cafe", ""));
  EXPECT_TRUE(panel.wifi_dialog.open);
  EXPECT_EQ(panel.wifi_dialog.ssid, "Cafe");
  EXPECT_EQ(panel.wifi_dialog.security, "");
  // The typed password belonged to another network and must not carry over.
  EXPECT_EQ(panel.wifi_dialog.password, "");
  EXPECT_EQ(panel.wifi_dialog.interface, "wlan1");
}

// Follows a connect to its end: the request is built from the dialog, then come the box, the
// refresh and the rescan.
TEST(PanelWifiDialog, ASuccessfulConnectReportsRefreshesAndRescans) {
  Ops ops;
  ops.listed = {iface("wlan0", "wifi")};
  // Marked as in use, unlike the network the dialog was opened with, so the final list can be
  // recognised as the rescan's answer.
  ops.scan_answer = {network("Home", "WPA2", true)};
  NetworkPanel panel(ops.parts());
  panel.refresh_interfaces();
  panel.open_wifi_dialog(network("Home", "WPA2"));
  panel.wifi_dialog.password = "pw";
  panel.connect_wifi_dialog();
  ASSERT_EQ(ops.connects.size(), 1u);
  EXPECT_EQ(ops.connects[0].interface, "wlan0");
  EXPECT_EQ(ops.connects[0].ssid, "Home");
  EXPECT_EQ(ops.connects[0].password, "pw");
  EXPECT_EQ(ops.connects[0].security, "WPA2");
  EXPECT_EQ(ops.list_calls, 2);
  // A single scan: the first refresh does not scan, so this one comes from the connect.
  EXPECT_EQ(ops.scans, (std::vector<std::string>{"wlan0"}));
  EXPECT_EQ(panel.wifi_networks, ops.scan_answer);
  EXPECT_FALSE(panel.wifi_dialog.open);
  EXPECT_EQ(panel.message_boxes.queued(),
            (std::vector<NetworkMessage>{{NetworkMessageKind::Success, kelta_i18n::tr("common.success"),
                                          "Successfully connected to WiFi: Home", true}}));
}

TEST(PanelWifiDialog, WithoutAChosenInterfaceItRefreshesButDoesNotScan) {
  Ops ops;
  NetworkPanel panel(ops.parts());
  // The dialog names wlan0 while the panel has nothing selected. The connect takes its interface
  // from the dialog, but the rescan goes by the panel's selection and is skipped.
  panel.wifi_dialog = {"Home", "", "", "wlan0", true};
  panel.connect_wifi_dialog();
  EXPECT_EQ(ops.list_calls, 1);
  EXPECT_TRUE(ops.scans.empty());
}

TEST(PanelWifiDialog, AFailedConnectReportsAndLeavesTheListsAlone) {
  Ops ops;
  // The trailing line break is part of the answer and reaches the box unchanged.
  ops.connect_answer = fail("Failed to connect to WiFi: Error: Secrets were required.\n");
  NetworkPanel panel(ops.parts());
  panel.selected_wifi_interface = "wlan0";
  panel.wifi_networks = {network("Home", "WPA2")};
  panel.open_wifi_dialog(network("Home", "WPA2"));
  panel.connect_wifi_dialog();
  // The dialog closes on failure too, so the error is shown by the box alone.
  EXPECT_FALSE(panel.wifi_dialog.open);
  // Nothing changed on the system, so there is neither a refresh nor a scan, and the known
  // networks stay on show.
  EXPECT_EQ(ops.list_calls, 0);
  EXPECT_TRUE(ops.scans.empty());
  EXPECT_EQ(panel.wifi_networks.size(), 1u);
  EXPECT_EQ(panel.message_boxes.queued(),
            (std::vector<NetworkMessage>{{NetworkMessageKind::Error, kelta_i18n::tr("common.error"),
                                          "Failed to connect to WiFi: Error: Secrets were required.\n", false}}));
}

TEST(PanelWifiDialog, CancelClosesWithoutConnectingAndKeepsThePassword) {
  Ops ops;
  NetworkPanel panel(ops.parts());
  panel.open_wifi_dialog(network("Home", "WPA2"));
  panel.wifi_dialog.password = "typed";
  panel.cancel_wifi_dialog();
  EXPECT_FALSE(panel.wifi_dialog.open);
  EXPECT_TRUE(ops.connects.empty());
  // Cancelling just closes the dialog. The text stays in memory until the next opening clears it.
  EXPECT_EQ(panel.wifi_dialog.password, "typed");
  panel.open_wifi_dialog(network("Home", "WPA2"));
  EXPECT_EQ(panel.wifi_dialog.password, "");
}

TEST(PanelWifiDisconnect, SuccessReportsRefreshesAndRescans) {
  Ops ops;
  ops.listed = {iface("wlan0", "wifi")};
  ops.scan_answer = {network("Home", "WPA2", false)};
  NetworkPanel panel(ops.parts());
  panel.refresh_interfaces();
  // Shown as connected beforehand, so the comparison below fails unless the rescan replaced the
  // list.
  panel.wifi_networks = {network("Home", "WPA2", true)};
  panel.disconnect_wifi_network();
  EXPECT_EQ(ops.disconnects, (std::vector<std::string>{"wlan0"}));
  // The refresh at the start and the one after the disconnect.
  EXPECT_EQ(ops.list_calls, 2);
  EXPECT_EQ(panel.wifi_networks, ops.scan_answer);
  ASSERT_EQ(panel.message_boxes.queued().size(), 1u);
  EXPECT_EQ(panel.message_boxes.queued()[0].kind, NetworkMessageKind::Success);
  EXPECT_TRUE(panel.message_boxes.queued()[0].auto_close);
}

// A failed disconnect behaves like a failed connect: one box that does not close by itself, with
// no refresh and no scan.
TEST(PanelWifiDisconnect, FailureReportsOnly) {
  Ops ops;
  ops.disconnect_answer = fail("Failed to disconnect WiFi: Error: not active.\n");
  NetworkPanel panel(ops.parts());
  panel.selected_wifi_interface = "wlan0";
  panel.disconnect_wifi_network();
  EXPECT_EQ(ops.list_calls, 0);
  EXPECT_TRUE(ops.scans.empty());
  ASSERT_EQ(panel.message_boxes.queued().size(), 1u);
  EXPECT_EQ(panel.message_boxes.queued()[0].kind, NetworkMessageKind::Error);
  EXPECT_FALSE(panel.message_boxes.queued()[0].auto_close);
}

// An empty answer is a real result and clears the list. Without an interface no scan is made, so
// the old list stays.
TEST(PanelWifiScan, ReplacesTheListEvenWithNothingAndNeedsAnInterface) {
  Ops ops;
  NetworkPanel panel(ops.parts());
  panel.wifi_networks = {network("Old", "")};
  panel.scan_wifi_networks();
  EXPECT_TRUE(ops.scans.empty());
  EXPECT_EQ(panel.wifi_networks.size(), 1u);
  panel.selected_wifi_interface = "wlan0";
  panel.scan_wifi_networks();
  EXPECT_TRUE(panel.wifi_networks.empty());
}

// take returns the boxes oldest first and leaves the queue empty, so a box is handed over once.
TEST(PanelMessageBoxes, TakeHandsThemOverInOrder) {
  NetworkMessageBoxes boxes;
  boxes.show(NetworkMessageKind::Success, "a", "1", true);
  boxes.show(NetworkMessageKind::Warning, "b", "2", false);
  auto taken = boxes.take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].title, "a");
  EXPECT_EQ(taken[1].title, "b");
  EXPECT_TRUE(boxes.queued().empty());
}

TEST(PanelLooks, SecurityStateAndSignal) {
  struct SecurityCase {
    const char* security;
    // True when the text contains WPA or WEP in capitals, anywhere in it: "802.1X WEP" is locked,
    // while "wpa2 wep" is not.
    bool locked;
  } securities[] = {{"WPA2", true}, {"WPA1 WPA2", true}, {"802.1X WEP", true}, {"WEP", true},
                    {"", false},    {"wpa2 wep", false}, {"none", false}};
  for (const auto& c : securities) {
    EXPECT_EQ(wifi_security_wants_password(c.security), c.locked) << c.security;
    // The lock icon must agree with the password question for each text, or the list would promise
    // something the dialog does not do.
    EXPECT_EQ(wifi_security_icon(c.security), c.locked ? "🔒" : "🔓") << c.security;
  }
  EXPECT_EQ(interface_state_icon("up"), "🟢");
  // The match is exact: "UP" and the empty text get the same red icon as "down".
  for (const char* state : {"down", "unknown", "UP", ""}) EXPECT_EQ(interface_state_icon(state), "🔴") << state;

  struct SignalCase {
    // The fraction is the signal divided by 100 and held between 0 and 1, so 150 gives 1 and -20
    // gives 0. The colour limits are strict: 61 is green but 60 is orange, 31 is orange but 30 is
    // red.
    std::int32_t signal;
    float fraction;
    std::uint32_t colour;
  } signals[] = {{150, 1.0f, 0x22C55E}, {100, 1.0f, 0x22C55E}, {61, 0.61f, 0x22C55E}, {60, 0.6f, 0xF97316},
                 {31, 0.31f, 0xF97316}, {30, 0.3f, 0xEF4444},  {0, 0.0f, 0xEF4444},   {-20, 0.0f, 0xEF4444}};
  for (const auto& c : signals) {
    EXPECT_FLOAT_EQ(signal_fraction(c.signal), c.fraction) << c.signal;
    // The colour is taken from the computed fraction and not from the table's, so rounding at
    // exactly 0.6 and 0.3 is tested as well.
    EXPECT_EQ(signal_bar_colour(signal_fraction(c.signal)), c.colour) << c.signal;
  }
}

namespace {

// Reads fail as the test says.
class FailingReadFacility : public DocumentFacility {
 public:
  // Has to be set before the refresh; read hands out a copy, so repeated reads fail alike.
  NetworkStateError failure;
  std::expected<NetworkState, NetworkStateError> read() override { return std::unexpected(failure); }
};

}  // namespace

// A NetworkManager that did not answer in time is said so in a box; one that is not there at
// all leaves the pages to their "no interface" notices, as before.
TEST(PanelRefresh, AReadThatTimedOutIsShownAnAbsentServiceIsNot) {
  // The expected title is the plain word "Error", so the locale is fixed here instead of relying
  // on what an earlier test left.
  kelta_i18n::set_current_locale("en-US");
  struct Case {
    // The flag after the message tells a timeout from other failures, and it decides whether a box
    // appears. The text of the box is the failure's message with "Failed to retrieve network
    // state: " in front.
    NetworkStateError failure;
    std::vector<NetworkMessage> boxes;
  } cases[] = {
      {{"NetworkManager did not answer within 5 s (timed out)", true},
       {{NetworkMessageKind::Error, "Error",
         "Failed to retrieve network state: NetworkManager did not answer within 5 s (timed out)", false}}},
      {{"NetworkManager is not running", false}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.message);
    FailingReadFacility facility;
    facility.failure = c.failure;
    Ops ops;
    auto parts = ops.parts();
    // Uses the real reader in place of the recorded list, so the path from a failed read to the
    // panel's box is tested.
    parts.list_interfaces = [&] { return kelta_system::read_network_interfaces(facility); };
    NetworkPanel panel(std::move(parts));
    panel.refresh_interfaces();
    // Both failures leave the lists empty; the queued boxes are what tells them apart.
    EXPECT_TRUE(panel.interfaces.empty());
    EXPECT_TRUE(panel.ethernet_interfaces.empty());
    EXPECT_EQ(panel.message_boxes.queued(), c.boxes);
  }
}
