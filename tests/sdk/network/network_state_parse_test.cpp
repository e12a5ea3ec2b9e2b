// The desired-state parser: what the schema holds comes through, everything else is refused
// with a text.
#include <gtest/gtest.h>

#include "kelta/sdk/system/network_state.hpp"

using namespace kelta_system;

// One document fills every section, so a value landing in the wrong member shows up as a mismatch.
// The two address families differ on purpose: ipv4 carries an address and no autoconf, ipv6
// carries autoconf and no address.
TEST(NetworkStateParse, ReadsEverySectionOfTheSchema) {
  auto s = parse_network_state(
      "---\ninterfaces:\n  - name: eth0\n    type: ethernet\n    state: up\n    mtu: 1400\n"
      "    mac-address: 52:54:00:12:34:56\n"
      "    ipv4:\n      enabled: true\n      dhcp: false\n      address:\n        - ip: 10.0.0.5\n"
      "          prefix-length: 8\n    ipv6:\n      enabled: true\n      dhcp: false\n      autoconf: true\n"
      "routes:\n  config:\n    - destination: ::/0\n      next-hop-address: fe80::1\n      next-hop-interface: eth0\n"
      "dns-resolver:\n  config:\n    server: [\"10.0.0.53\", \"fd00::53\"]\n");
  // Stops the test before the lines below dereference a result that holds an error. The streamed
  // text is evaluated only when the check fails, so error() is not called on a good result.
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->interfaces.size(), 1u);
  const InterfaceState& i = s->interfaces[0];
  EXPECT_EQ(i.name, "eth0");
  EXPECT_EQ(i.type, "ethernet");
  EXPECT_EQ(i.state, "up");
  EXPECT_EQ(i.mtu, 1400u);
  EXPECT_EQ(i.mac_address, "52:54:00:12:34:56");
  // The third member is autoconf, which the ipv4 block leaves out, so it is nullopt rather than
  // false. In the ipv6 check the missing address list is likewise nullopt, not an empty vector.
  EXPECT_EQ(i.ipv4, (IpFamilyState{true, false, std::nullopt, std::vector<IpAddressState>{{"10.0.0.5", 8}}}));
  EXPECT_EQ(i.ipv6, (IpFamilyState{true, false, true, std::nullopt}));
  // The members are destination, interface, next hop, while the document writes the next-hop
  // address before the interface. Both are strings, so a swap would compile and only this
  // comparison would show it.
  EXPECT_EQ(s->routes, (std::vector<RouteState>{{"::/0", "eth0", "fe80::1"}}));
  EXPECT_EQ(s->dns_servers, (std::vector<std::string>{"10.0.0.53", "fd00::53"}));

  // A key that is left out must stay distinguishable from one given as empty, so the sections and
  // address families are optionals.
  auto bare = parse_network_state("---\ninterfaces:\n  - name: eth0\n    state: down\n");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->routes) << "no routes section is not an empty one";
  EXPECT_FALSE(bare->dns_servers);
  EXPECT_FALSE(bare->interfaces.at(0).ipv4);
}

TEST(NetworkStateParse, RefusesWhatTheSchemaDoesNotHold) {
  // Ends inside the first list item, so a row that appends a key indented by four spaces adds it
  // to eth0. Another indent would change the structure and the row would fail for a different
  // reason.
  const std::string head = "interfaces:\n  - name: eth0\n";
  // error_part is a piece the message must contain. An empty one is found at position 0 of any
  // string, so such a row only asks for a refusal with some text. The numbers sit just past their
  // limits: 4294967296 is 2^32, and the prefix lengths 33 and 129 follow 32 and 128. Quoted
  // scalars are strings, so "1500" and "true" are refused where a number or a boolean is due.
  struct Case {
    std::string document;
    std::string error_part;
  } cases[] = {
      {"interfaces: [\n", ""},  // not YAML
      {"routing: {}\n", "unknown key \"routing\""},
      {head + "    colour: red\n", "unknown key \"colour\""},
      {head + "    state: sideways\n", "unknown state \"sideways\""},
      {head + "    type: token-ring\n", "unknown type \"token-ring\""},
      {head + "    mtu: -1\n", "mtu must be a whole number"},
      {head + "    mtu: 4294967296\n", "mtu must be a whole number"},
      {head + "    mtu: \"1500\"\n", "mtu must be a whole number"},
      {head + "    ipv4:\n      enabled: yes\n", "enabled must be true or false"},
      {head + "    ipv4:\n      enabled: \"true\"\n", "enabled must be true or false"},
      {head + "    ipv4:\n      autoconf: true\n", "unknown key \"autoconf\""},
      {head + "    ipv4:\n      address:\n        - ip: 10.0.0.256\n          prefix-length: 8\n", "invalid IPv4 address"},
      {head + "    ipv4:\n      address:\n        - ip: 10.0.0.1\n          prefix-length: 33\n", "prefix-length of 10.0.0.1"},
      {head + "    ipv6:\n      address:\n        - ip: fd00::1\n          prefix-length: 129\n", "prefix-length of fd00::1"},
      {head + "    ipv6:\n      address:\n        - ip: 10.0.0.1\n          prefix-length: 64\n", "invalid IPv6 address"},
      {head + "    ipv4:\n      address:\n        - ip: 10.0.0.1\n", "without prefix-length"},
      {"interfaces:\n  - type: ethernet\n", "has no name"},
      {"interfaces:\n  - name: \"eth0 #x\"\n", "invalid interface name \"eth0 #x\""},
      {"interfaces:\n  - name: eth0\n    name: eth1\n", "key \"name\" given twice"},
      {"interfaces: eth0\n", "interfaces must be a list"},
      {"routes:\n  config:\n    - destination: 0.0.0.0/33\n", "invalid prefix in route destination"},
      {"routes:\n  config:\n    - destination: 0.0.0.0\n", "invalid route destination"},
      {"routes:\n  config:\n    - destination: 0.0.0.0/0\n      next-hop-address: fe80::1\n", "invalid next-hop-address"},
      {"routes:\n  running: []\n", "unknown key \"running\""},
      {"dns-resolver:\n  config:\n    server: [\"1.1.1.1\\\"], x: [\"]\n", "invalid DNS server"},
      {"dns-resolver:\n  config:\n    server: 1.1.1.1\n", "server must be a list"},
      {"---\ninterfaces: []\n---\ninterfaces: []\n", "more than one YAML document"},
  };
  for (const auto& c : cases) {
    auto s = parse_network_state(c.document);
    EXPECT_FALSE(s) << c.document;
    // EXPECT_FALSE does not end the test, so a wrongly accepted document gets here too. The guard
    // keeps error() from being read on a success and lets the remaining rows run.
    if (!s) {
      EXPECT_FALSE(s.error().message.empty()) << c.document;
      EXPECT_NE(s.error().message.find(c.error_part), std::string::npos) << c.document << " -> " << s.error().message;
    }
  }
}

// The literal's bytes, NUL bytes inside included.
template <std::size_t N>
std::string bytes_of(const char (&literal)[N]) {
  // N counts the NUL the compiler appends, so N - 1 drops only that one: for "a\0b" N is 4 and the
  // string has 3 bytes. Passing the length matters, since building from a plain const char* would
  // stop after "a".
  return std::string(literal, N - 1);
}

// NUL bytes arrive in two ways. A row written with \\0 holds a backslash and a zero, which become
// a NUL only when the YAML escape is decoded; a row built by bytes_of holds the raw byte. Checking
// the raw document alone would miss the first kind.
TEST(NetworkStateParse, HostileBytesEndInAnErrorNotInTheReader) {
  struct Case {
    std::string document;
    std::string error_part;
  } cases[] = {
      // A lone "," made the reader yield empty documents without end (about 1 GB a second).
      {",", "more than one YAML document"},
      {"a: 1\n,", ""},
      // inet_pton stops at a NUL byte, so "8.8.8.8\0..." passed the address check.
      {"dns-resolver:\n  config:\n    server: [\"8.8.8.8\\0\xC3\xA9\"]\n", "holds a NUL byte"},
      {"interfaces:\n  - name: eth0\n    mac-address: \"00:11\\0x\"\n", "holds a NUL byte"},
      {bytes_of("dns-resolver:\n  config:\n    server: [8.8.8.8\0x]\n"), "NUL byte"},
      // NUL bytes or a UTF-16 byte-order mark make the reader take UTF-8 for UTF-16.
      {bytes_of("i\0n\0t\0e\0r\0f\0a\0c\0e\0s\0:\0 \0[\0]\0"), "NUL byte"},
      {"\xFF\xFEinterfaces: []\n", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto s = parse_network_state(c.document);
    // Asserted, not expected, because the next line reads error() without a guard; the first
    // accepted document ends the test.
    ASSERT_FALSE(s) << c.document;
    EXPECT_NE(s.error().message.find(c.error_part), std::string::npos) << c.document << " -> " << s.error().message;
  }
}

TEST(NetworkStateParse, NonAsciiTextComesBackIntact) {
  // Holds UTF-8 sequences of two, three and four bytes, so each multi-byte length is covered. In
  // such literals a hex escape runs on over following hex digits, so take care which character
  // comes after one.
  const std::string text = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  // The same text as a plain, a double-quoted and a single-quoted YAML scalar, because each style
  // is read by different rules.
  for (const std::string& written : {text, "\"" + text + "\"", "'" + text + "'"}) {
    auto s = parse_network_state("interfaces:\n  - name: eth0\n    mac-address: " + written + "\n");
    ASSERT_TRUE(s) << written << ": " << s.error().message;
    EXPECT_EQ(s->interfaces.at(0).mac_address, text) << written;
  }
  // A refusal quotes the text as it was, not re-encoded.
  auto refused = parse_network_state("interfaces:\n  - name: eth0\n    state: \xC3\xA9t\xC3\xA9\n");
  ASSERT_FALSE(refused);
  // The searched text includes the surrounding quotes, so the quoted word must match from end to
  // end, byte for byte.
  EXPECT_NE(refused.error().message.find("\"\xC3\xA9t\xC3\xA9\""), std::string::npos) << refused.error().message;
}
