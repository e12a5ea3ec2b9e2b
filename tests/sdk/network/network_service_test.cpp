// The network state service with a recording facility: the exact documents, the messages,
// the mapping of a read state onto records, and the refusals that keep text from reshaping
// a document.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "kelta/sdk/system/network.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_system;

namespace {

// Parses with the real parser and records what it was given; read and apply answer as told.
class RecordingFacility : public NetworkStateFacility {
 public:
  // Each text handed to parse(), in call order. It is stored before parsing, so a document the
  // parser refuses is still counted, and an empty list proves that a call gave up before it had
  // any document to parse.
  std::vector<std::string> documents;
  // Stored before apply_error is looked at, so a failing apply leaves its state here too. Empty
  // means that apply() was never reached.
  std::vector<NetworkState> applied;
  // Filled by read() and apply() but not by parse(), so one set call adds one entry and not two.
  std::vector<std::thread::id> threads;
  std::expected<NetworkState, NetworkStateError> read_answer = NetworkState{};
  std::string apply_error;  // empty: the apply succeeds

  // Hands out a copy of read_answer, so a test can set a state or an error once and read it
  // repeatedly.
  std::expected<NetworkState, NetworkStateError> read() override {
    threads.push_back(std::this_thread::get_id());
    return read_answer;
  }
  // Using the real parser means that a generated document has to be valid as well as match the
  // expected text, and that the states in applied come from the text and not straight from the
  // request.
  std::expected<NetworkState, NetworkStateError> parse(std::string_view document) override {
    documents.emplace_back(document);
    return parse_network_state(document);
  }
  // The state is recorded first and the answer chosen after, so a test can inspect what was asked
  // for even when it makes the apply fail.
  std::expected<void, NetworkStateError> apply(NetworkState desired) override {
    threads.push_back(std::this_thread::get_id());
    applied.push_back(std::move(desired));
    if (!apply_error.empty()) return std::unexpected(NetworkStateError{apply_error});
    return {};
  }
};

// Baseline that the tests below alter one aspect at a time: static IPv4 with a gateway and two DNS
// servers, IPv6 off. Changing a value here changes the expected text of several tests.
IpConfigRequest worked_request() {
  IpConfigRequest r;
  r.interface = "eth0";
  r.ipv4_enabled = true;
  r.ipv4_dhcp = false;
  r.ipv4_addresses = {{"192.168.1.10", 24}};
  r.ipv4_gateway = "192.168.1.1";
  r.dns_servers = {"8.8.8.8", "8.8.4.4"};
  r.ipv6_enabled = false;
  // Both flags are on although IPv6 is off, which shows that the document writes them as given and
  // does not derive them from ipv6_enabled.
  r.ipv6_dhcp = true;
  r.ipv6_autoconf = true;
  return r;
}

}  // namespace

TEST(NetworkDocuments, StateAndMtuDocumentsAreExact) {
  // One facility serves all three calls, so index 0 is the up call, 1 the down call and 2 the MTU
  // call in both documents and applied.
  RecordingFacility f;
  EXPECT_EQ(set_interface_state("eth0", true, f).message, "Interface eth0 set to up");
  EXPECT_EQ(set_interface_state("eth0", false, f).message, "Interface eth0 set to down");
  EXPECT_EQ(set_interface_mtu("eth0", 9000, f).message, "MTU set to 9000 on eth0");
  ASSERT_EQ(f.documents.size(), 3u);
  EXPECT_EQ(f.documents[0], "---\ninterfaces:\n  - name: eth0\n    state: up\n");
  EXPECT_EQ(f.documents[1], "---\ninterfaces:\n  - name: eth0\n    state: down\n");
  // Unlike the two state documents, this one names the type. That is what lets an MTU change be
  // refused on a device that is not ethernet.
  EXPECT_EQ(f.documents[2], "---\ninterfaces:\n  - name: eth0\n    type: ethernet\n    state: up\n    mtu: 9000\n");
  ASSERT_EQ(f.applied.size(), 3u);
  EXPECT_EQ(f.applied[1].interfaces.at(0).state, "down");
  EXPECT_EQ(f.applied[2].interfaces.at(0).mtu, 9000u);
  EXPECT_EQ(f.applied[2].interfaces.at(0).state, "up") << "the MTU change also brings the interface up";
}

TEST(NetworkDocuments, WorkedIpConfigurationIsByteForByte) {
  RecordingFacility f;
  auto result = apply_ip_config(worked_request(), f);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "IP configuration applied successfully");
  ASSERT_EQ(f.documents.size(), 1u);
  // With static IPv4 the address block follows directly on the dhcp line. The single empty line
  // before routes stands where the IPv6 address block would be, which is left out because IPv6 is
  // off.
  EXPECT_EQ(f.documents[0],
            "---\n"
            "interfaces:\n"
            "  - name: eth0\n"
            "    type: ethernet\n"
            "    state: up\n"
            "    ipv4:\n"
            "      enabled: true\n"
            "      dhcp: false\n"
            "      address:\n"
            "        - ip: 192.168.1.10\n"
            "          prefix-length: 24\n"
            "    ipv6:\n"
            "      enabled: false\n"
            "      dhcp: true\n"
            "      autoconf: true\n"
            "\n"
            "routes:\n"
            "  config:\n"
            "    - destination: 0.0.0.0/0\n"
            "      next-hop-address: 192.168.1.1\n"
            "      next-hop-interface: eth0\n"
            "dns-resolver:\n"
            "  config:\n"
            "    server: [\"8.8.8.8\", \"8.8.4.4\"]\n");
  ASSERT_EQ(f.applied.size(), 1u);
  const NetworkState& s = f.applied[0];
  EXPECT_EQ(s.interfaces.at(0).ipv4->address, (std::vector<IpAddressState>{{"192.168.1.10", 24}}));
  // RouteState takes destination, interface and then next hop, while the document writes the next
  // hop before the interface. Swapping the last two here would still compile, as both are text.
  EXPECT_EQ(s.routes, (std::vector<RouteState>{{"0.0.0.0/0", "eth0", "192.168.1.1"}}));
  EXPECT_EQ(s.dns_servers, (std::vector<std::string>{"8.8.8.8", "8.8.4.4"}));
}

// Four optional blocks are empty here: the IPv4 addresses, the IPv6 addresses, the routes and the
// DNS servers. The first leaves the empty line before ipv6, the other three leave the three empty
// lines at the end.
TEST(NetworkDocuments, EmptyBlocksLeaveOneEmptyLineEach) {
  IpConfigRequest r = worked_request();
  // DHCP alone removes two blocks: the address list and the IPv4 default route, although the
  // request still carries both an address and a gateway.
  r.ipv4_dhcp = true;
  r.dns_servers.clear();
  EXPECT_EQ(ip_config_document(r),
            "---\ninterfaces:\n  - name: eth0\n    type: ethernet\n    state: up\n    ipv4:\n      enabled: true\n"
            "      dhcp: true\n\n    ipv6:\n      enabled: false\n      dhcp: true\n      autoconf: true\n\n\n\n");
}

// Each case edits the baseline and looks for fragments of the resulting document. The fragments
// include the line breaks and indentation around a block, so they also pin where it stands. The
// IPv4 route needs IPv4 on, DHCP off and a gateway, but no address; the IPv4 address block depends
// on DHCP and the list, not on whether IPv4 is on.
TEST(NetworkDocuments, BlockRules) {
  struct Case {
    std::string what;
    std::function<void(IpConfigRequest&)> change;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"DHCP with addresses writes no address block and no IPv4 route",
       [](auto& r) { r.ipv4_dhcp = true; },
       {"      dhcp: true\n\n    ipv6:"},
       {"192.168.1.10", "0.0.0.0/0"}},
      {"static with no address keeps the route",
       [](auto& r) { r.ipv4_addresses.clear(); },
       {"      dhcp: false\n\n    ipv6:", "next-hop-address: 192.168.1.1\n"},
       {"      address:"}},
      {"IPv4 off keeps addresses but drops the route",
       [](auto& r) { r.ipv4_enabled = false; },
       {"      enabled: false\n      dhcp: false\n      address:\n        - ip: 192.168.1.10\n"},
       {"routes:"}},
      {"static IPv6 with a gateway comes after the IPv4 route",
       [](auto& r) {
         r.ipv6_enabled = true;
         // Both have to be off for IPv6 to count as static. With either left on, the addresses and
         // gateway set below would not be written.
         r.ipv6_dhcp = r.ipv6_autoconf = false;
         r.ipv6_addresses = {{"fd00::10", 64}, {"fd00::11", 64}};
         r.ipv6_gateway = "fd00::1";
       },
       {"      autoconf: false\n      address:\n        - ip: fd00::10\n          prefix-length: 64\n"
        "        - ip: fd00::11\n          prefix-length: 64\n",
        "      next-hop-interface: eth0\n    - destination: ::/0\n      next-hop-address: fd00::1\n"
        "      next-hop-interface: eth0\ndns-resolver:"},
       {}},
      {"IPv6 autoconf alone: no IPv6 addresses or route",
       [](auto& r) {
         r.ipv6_enabled = true;
         // Autoconf stays on from the baseline, so this case separates it from DHCP: autoconf by
         // itself is enough to drop the addresses and the route.
         r.ipv6_dhcp = false;
         r.ipv6_addresses = {{"fd00::10", 64}};
         r.ipv6_gateway = "fd00::1";
       },
       {"      autoconf: true\n\nroutes:"},
       {"fd00::"}},
      {"one DNS server, no comma", [](auto& r) { r.dns_servers = {"10.0.0.1"}; }, {"server: [\"10.0.0.1\"]\n"}, {","}},
      {"three DNS servers", [](auto& r) { r.dns_servers = {"10.0.0.1", "10.0.0.2", "fd00::53"}; },
       {"server: [\"10.0.0.1\", \"10.0.0.2\", \"fd00::53\"]\n"}, {}},
      {"no route and no DNS end in two empty lines after the address block",
       [](auto& r) {
         // Without a gateway there is no route even though the static IPv4 address remains. The
         // IPv6 address below has no gateway either, so the routes block is empty as a whole.
         r.ipv4_gateway.clear();
         r.dns_servers.clear();
         r.ipv6_enabled = true;
         r.ipv6_dhcp = r.ipv6_autoconf = false;
         r.ipv6_addresses = {{"fd00::10", 64}};
       },
       {"          prefix-length: 64\n\n\n"},
       {"routes:", "dns-resolver:"}},
  };
  for (const auto& c : cases) {
    IpConfigRequest r = worked_request();
    c.change(r);
    // A fresh facility for each case keeps the document at index 0 the one that belongs to this
    // case.
    RecordingFacility f;
    auto result = apply_ip_config(r, f);
    ASSERT_TRUE(result.success) << c.what << ": " << result.message;  // every document parses
    const std::string& doc = f.documents.at(0);
    // The document is printed on failure because a missing fragment says little without the text
    // around it.
    for (const auto& p : c.present) EXPECT_NE(doc.find(p), std::string::npos) << c.what << "\n" << doc;
    for (const auto& a : c.absent) EXPECT_EQ(doc.find(a), std::string::npos) << c.what << "\n" << doc;
    EXPECT_TRUE(doc.ends_with("\n")) << c.what;
  }
}

// The error text of the facility is kept and only the prefix differs by operation, so a caller can
// tell which step failed. A failed apply reads "Failed to set" or "Failed to apply", never "Failed
// to parse".
TEST(NetworkDocuments, FailuresGiveThePartsMessages) {
  RecordingFacility f;
  f.apply_error = "device busy";
  EXPECT_EQ(set_interface_state("eth0", true, f).message, "Failed to set interface state: device busy");
  EXPECT_EQ(set_interface_mtu("eth0", 1400, f).message, "Failed to set MTU: device busy");
  auto r = apply_ip_config(worked_request(), f);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Failed to apply configuration: device busy");
}

// Values go into the document as text, so a quote, line break or comment sign could end a value
// early and add keys of its own. Each case carries such text, or an address or prefix of the wrong
// kind, and has to be refused with an error that names the field.
TEST(NetworkDocuments, TextThatIsNotAnAddressNeverReshapesTheDocument) {
  struct Case {
    std::string what;
    std::function<void(IpConfigRequest&)> change;
    std::string message_start;
  } cases[] = {
      {"hostile DNS server", [](auto& r) { r.dns_servers = {"1.1.1.1\"], x: ["}; },
       "Failed to parse configuration: invalid DNS server"},
      {"DNS server with a line break", [](auto& r) { r.dns_servers = {"1.1.1.1\nrouting: x"}; },
       "Failed to parse configuration: invalid DNS server"},
      {"gateway with a new key", [](auto& r) { r.ipv4_gateway = "1.2.3.4\n      next-hop-interface: eth1"; },
       "Failed to parse configuration: invalid next-hop-address"},
      {"address with a comment", [](auto& r) { r.ipv4_addresses = {{"10.0.0.1 # x", 24}}; },
       "Failed to parse configuration: invalid IPv4 address"},
      {"empty address", [](auto& r) { r.ipv4_addresses = {{"", 24}}; },
       "Failed to parse configuration: invalid IPv4 address"},
      {"IPv6 text in the IPv4 list", [](auto& r) { r.ipv4_addresses = {{"fd00::1", 24}}; },
       "Failed to parse configuration: invalid IPv4 address"},
      {"prefix out of range", [](auto& r) { r.ipv4_addresses = {{"10.0.0.1", 33}}; },
       "Failed to parse configuration: prefix-length of 10.0.0.1"},
      {"name with a comment", [](auto& r) { r.interface = "eth0 #x"; },
       "Failed to parse configuration: invalid interface name \"eth0 #x\""},
  };
  for (const auto& c : cases) {
    IpConfigRequest r = worked_request();
    c.change(r);
    RecordingFacility f;
    auto result = apply_ip_config(r, f);
    EXPECT_FALSE(result.success) << c.what;
    // Only the start is compared, which leaves the rest of the message free to say more about the
    // refused value.
    EXPECT_TRUE(result.message.starts_with(c.message_start)) << c.what << ": " << result.message;
    // The refusal has to come before apply(), since a state that got that far would already be on
    // its way to the system.
    EXPECT_TRUE(f.applied.empty()) << c.what;
  }
}

// The name is checked ahead of the document being built, so the parser never sees a bad one. The
// refused names cover a comment sign, a space, a leading dash, an empty name, a line break, a
// colon, a quote and brackets.
TEST(NetworkDocuments, InterfaceNamesOutsideThePlainSetAreRefusedBeforeAnyDocument) {
  for (std::string name : {"eth0#x", "eth0 #x", "-eth0", "", "eth0\n  - name: eth1", "a:b", "eth0\"", "[eth0]"}) {
    RecordingFacility f;
    // Both calls run while the list is built, before the first pass of the loop, so the two checks
    // after it cover both operations at once.
    for (const NetworkOpResult& r : {set_interface_state(name, false, f), set_interface_mtu(name, 1500, f)}) {
      EXPECT_FALSE(r.success) << name;
      EXPECT_TRUE(r.message.starts_with("Failed to parse configuration: invalid interface name ")) << r.message;
    }
    EXPECT_TRUE(f.documents.empty()) << name;
    EXPECT_TRUE(f.applied.empty()) << name;
  }
  // Dots, underscores, dashes inside the name and @ are accepted, as VLAN and veth names use them.
  // Tightening the name check must keep these working.
  for (std::string name : {"eth0", "enp3s0.100", "br_0", "veth0@if3", "wlp2s0", "eth-1"}) {
    RecordingFacility f;
    EXPECT_TRUE(set_interface_state(name, true, f).success) << name;
    EXPECT_EQ(f.applied.at(0).interfaces.at(0).name, name);
  }
}

TEST(NetworkDocuments, ReadsAndAppliesRunOnAThreadOfTheirOwn) {
  RecordingFacility f;
  list_network_interfaces(f);
  set_interface_state("eth0", true, f);
  // One entry comes from the read and one from the apply. Each is compared with the caller's
  // thread only and not with the other, since an ended thread's id may be used again.
  ASSERT_EQ(f.threads.size(), 2u);
  EXPECT_NE(f.threads[0], std::this_thread::get_id());
  EXPECT_NE(f.threads[1], std::this_thread::get_id());
}

TEST(NetworkDocuments, AnInstalledFacilityServesTheCallsWithoutOne) {
  RecordingFacility f;
  // The service now holds a pointer to a local object, so it has to be taken back before f goes
  // out of scope. Nothing between the two calls may leave the test early.
  set_network_state_facility(&f);
  auto r = set_interface_state("eth0", true);
  // Reset ahead of the checks, so a failing one cannot leave the pointer behind for later tests.
  set_network_state_facility(nullptr);
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(f.documents.size(), 1u);
}

// ---- records from a read state ---------------------------------------------------------

TEST(NetworkRecords, FieldsDefaultsAndTheSharedDnsList) {
  NetworkState s;
  InterfaceState full{"eth0", "ethernet", "up", "52:54:00:12:34:56", 9000,
                      IpFamilyState{true, true, std::nullopt, std::vector<IpAddressState>{{"10.0.0.5", 8}}},
                      IpFamilyState{true, false, true, std::vector<IpAddressState>{{"fd00::5", 64}}}};
  // Sets only what a sparse device reports: no MAC address, no MTU and no ipv6 section, with an
  // ipv4 section that says nothing beyond enabled. The checks on the second record show the
  // default for each gap.
  InterfaceState bare;
  bare.name = "dummy0";
  bare.type = "dummy";
  bare.state = "down";
  bare.ipv4 = IpFamilyState{true, std::nullopt, std::nullopt, std::nullopt};
  s.interfaces = {full, bare};
  // The resolver list belongs to the whole state and not to an interface, so every record is given
  // the same copy.
  s.dns_servers = std::vector<std::string>{"10.0.0.53", "fd00::53"};

  auto list = interfaces_from_state(s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (NetworkInterface{"eth0", "52:54:00:12:34:56", "up", "ethernet", {"10.0.0.5/8"}, "",
                                       {"fd00::5/64"}, "", {"10.0.0.53", "fd00::53"}, 9000,
                                       true, true, true, false, true}));
  const NetworkInterface& b = list[1];
  EXPECT_EQ(b.mac_address, "");
  // An MTU missing from the state is reported as 1500, so a caller cannot tell it from a real
  // 1500.
  EXPECT_EQ(b.mtu, 1500u);
  EXPECT_TRUE(b.ipv4_enabled);
  EXPECT_FALSE(b.ipv4_dhcp) << "dhcp absent from the ipv4 section";
  EXPECT_FALSE(b.ipv6_enabled) << "no ipv6 section";
  EXPECT_FALSE(b.ipv6_dhcp);
  EXPECT_FALSE(b.ipv6_autoconf);
  EXPECT_TRUE(b.ipv4_addresses.empty());
  EXPECT_EQ(b.dns_servers, list[0].dns_servers);
}

TEST(NetworkRecords, GatewayRule) {
  struct Case {
    std::string what;
    std::vector<RouteState> routes;
    std::string ipv4, ipv6;
  } cases[] = {
      {"the later default route wins",
       {{"0.0.0.0/0", "eth0", "10.0.0.1"}, {"0.0.0.0/0", "eth0", "10.0.0.2"}}, "10.0.0.2", ""},
      {"another interface's default route does not count", {{"0.0.0.0/0", "eth1", "10.0.0.1"}}, "", ""},
      {"a default route without next hop is ignored",
       {{"0.0.0.0/0", "eth0", "10.0.0.1"}, {"0.0.0.0/0", "eth0", std::nullopt}}, "10.0.0.1", ""},
      {"other destinations are ignored", {{"10.0.0.0/8", "eth0", "10.0.0.1"}, {"0.0.0.0/1", "eth0", "1.1.1.1"}}, "", ""},
      {"no destination", {{std::nullopt, "eth0", "10.0.0.1"}}, "", ""},
      {"no next-hop interface", {{"0.0.0.0/0", std::nullopt, "10.0.0.1"}}, "", ""},
      {"IPv6 default", {{"::/0", "eth0", "fe80::1"}, {"0.0.0.0/0", "eth0", "10.0.0.1"}}, "10.0.0.1", "fe80::1"},
      {"names compare exactly", {{"0.0.0.0/0", "eth00", "10.0.0.1"}, {"0.0.0.0/0", "ETH0", "10.0.0.2"}}, "", ""},
  };
  for (const auto& c : cases) {
    NetworkState s;
    // The only interface in the state, so a route for eth1, eth00 or ETH0 has no record to land on
    // and both gateways stay empty.
    InterfaceState eth0;
    eth0.name = "eth0";
    s.interfaces = {eth0};
    s.routes = c.routes;
    auto list = interfaces_from_state(s);
    EXPECT_EQ(list.at(0).ipv4_gateway, c.ipv4) << c.what;
    EXPECT_EQ(list.at(0).ipv6_gateway, c.ipv6) << c.what;
  }
}

TEST(NetworkRecords, AnUnreadableStateLogsOneErrorAndGivesNothing) {
  RecordingFacility f;
  f.read_answer = std::unexpected(NetworkStateError{"bus gone"});
  // Starts with one entry, so an empty list afterwards proves that the call returned one and the
  // test is not just seeing the initial value.
  std::vector<NetworkInterface> list{NetworkInterface{}};
  std::string out = kelta_testing::capture_stdout([&] { list = list_network_interfaces(f); });
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(out.starts_with("[ERROR] [")) << out;
  EXPECT_TRUE(out.ends_with("] [kelta_system] Failed to retrieve network state: bus gone\n")) << out;
  // One line break in the whole capture means one log line, so the failure is not reported a
  // second time at another level.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}
