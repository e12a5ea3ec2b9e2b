// The desired-state parser: YAML text to NetworkState, refusing everything the schema does
// not hold, so that a bad document never reaches NetworkManager.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <new>
#include <optional>
#include <sstream>

#include "kelta/sdk/system/network_state.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_system {

namespace {

// Turns YAML text into a NetworkState in two passes: one that only counts documents, then one that
// loads the first into a node tree. parse_document walks that tree from the top and hands each
// interface and route to its own parser, which checks the node's kind, then its keys, then the
// values. A broken schema rule ends in fail(), whose ParseFailure unwinds to parse_network_state
// and becomes the returned error. Callers therefore get a whole state or one message, not a partly
// filled state.
struct ParseFailure {
  std::string message;
};

[[noreturn]] void fail(std::string message) { throw ParseFailure{std::move(message)}; }

// A scalar text for messages: what the document said, quoted, control bytes escaped.
std::string shown(std::string_view text) {
  std::string out = "\"";
  // The byte must be unsigned: where char is signed, the bytes of a letter beyond ASCII would be
  // negative, pass the c < 0x20 test and be escaped. As it is they go through unchanged, while a
  // line feed comes out as \x0a.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Expects a mapping, so callers run require_map first. It keeps the schema closed: a misspelt key
// is an error here, where otherwise it would look like a missing one.
void check_keys(const YAML::Node& map, std::string_view where,
                std::initializer_list<std::string_view> allowed) {
  std::vector<std::string> seen;
  for (const auto& item : map) {
    if (!item.first.IsScalar()) fail(fmt::format("{}: a key is not a text", where));
    const std::string& key = item.first.Scalar();
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      fail(fmt::format("{}: unknown key {}", where, shown(key)));
    // A repeated key would leave open which of its values counts.
    if (std::find(seen.begin(), seen.end(), key) != seen.end())
      fail(fmt::format("{}: key {} given twice", where, shown(key)));
    seen.push_back(key);
  }
}

void require_map(const YAML::Node& node, std::string_view where) {
  if (!node.IsMap()) fail(fmt::format("{} must be a mapping", where));
}

void require_sequence(const YAML::Node& node, std::string_view where) {
  if (!node.IsSequence()) fail(fmt::format("{} must be a list", where));
}

// Plain scalars such as 1500 or true pass as text too, since only the node's kind is tested. A key
// without a value is a null node and is refused.
std::string text_of(const YAML::Node& node, std::string_view where) {
  if (!node.IsScalar()) fail(fmt::format("{} must be a text", where));
  // A "\0" escape gives a NUL byte, which would cut the text short in every C interface.
  if (node.Scalar().find('\0') != std::string::npos) fail(fmt::format("{} holds a NUL byte", where));
  return node.Scalar();
}

bool bool_of(const YAML::Node& node, std::string_view where) {
  // Only plain true/false: a quoted "true" is a text, and YAML 1.1's yes/no/on/off are not
  // booleans in this schema.
  if (node.IsScalar() && node.Tag() == "?") {
    const std::string& s = node.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  fail(fmt::format("{} must be true or false", where));
}

// Must read the whole text as digits. With max 32, "24" gives 24, "33" is over the limit, "24x"
// leaves an x unread, and "-1" and " 24" fail because from_chars takes no minus sign for an
// unsigned type and skips no space. A number beyond 64 bits sets ec instead of wrapping.
std::optional<std::uint64_t> decimal(const std::string& s, std::uint64_t max) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value > max) return std::nullopt;
  return value;
}

// max is inclusive, and callers rely on it to narrow the result to a smaller type without loss.
// The tag test refuses quoted numbers: 1500 is read, "1500" is not.
std::uint64_t unsigned_of(const YAML::Node& node, std::string_view where, std::uint64_t max) {
  if (node.IsScalar() && node.Tag() == "?")
    if (auto value = decimal(node.Scalar(), max)) return *value;
  fail(fmt::format("{} must be a whole number from 0 to {}", where, max));
}

bool is_address(const std::string& text, int family) {
  // inet_pton reads up to the first NUL; what follows it must not pass unseen.
  if (text.find('\0') != std::string::npos) return false;
  // Sized for the larger family: inet_pton writes 4 bytes for IPv4 and 16 for IPv6.
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(family, text.c_str(), buf) == 1;
}

int family_of(const std::string& text) {
  if (is_address(text, AF_INET)) return AF_INET;
  if (is_address(text, AF_INET6)) return AF_INET6;
  return 0;
}

std::vector<IpAddressState> parse_addresses(const YAML::Node& node, std::string_view where,
                                            int family) {
  require_sequence(node, where);
  std::vector<IpAddressState> out;
  const unsigned max_prefix = family == AF_INET ? 32 : 128;
  const char* family_name = family == AF_INET ? "IPv4" : "IPv6";
  for (const auto& item : node) {
    require_map(item, fmt::format("{} entry", where));
    check_keys(item, where, {"ip", "prefix-length"});
    if (!item["ip"]) fail(fmt::format("{} entry without ip", where));
    if (!item["prefix-length"]) fail(fmt::format("{} entry without prefix-length", where));
    IpAddressState a;
    a.ip = text_of(item["ip"], fmt::format("{} ip", where));
    if (!is_address(a.ip, family)) fail(fmt::format("invalid {} address {}", family_name, shown(a.ip)));
    a.prefix_length = static_cast<std::uint8_t>(
        unsigned_of(item["prefix-length"], fmt::format("prefix-length of {}", a.ip), max_prefix));
    out.push_back(std::move(a));
  }
  return out;
}

// A missing key leaves its field at the default. A key present without a value counts as defined
// in yaml-cpp, so it reaches its reader and is refused rather than skipped.
IpFamilyState parse_family(const YAML::Node& node, std::string_view where, int family) {
  require_map(node, where);
  if (family == AF_INET)
    check_keys(node, where, {"enabled", "dhcp", "address"});
  else
    check_keys(node, where, {"enabled", "dhcp", "autoconf", "address"});
  IpFamilyState s;
  if (node["enabled"]) s.enabled = bool_of(node["enabled"], fmt::format("{} enabled", where));
  if (node["dhcp"]) s.dhcp = bool_of(node["dhcp"], fmt::format("{} dhcp", where));
  if (node["autoconf"]) s.autoconf = bool_of(node["autoconf"], fmt::format("{} autoconf", where));
  if (node["address"]) s.address = parse_addresses(node["address"], fmt::format("{} address", where), family);
  return s;
}

InterfaceState parse_interface(const YAML::Node& node) {
  require_map(node, "an interface");
  check_keys(node, "interface", {"name", "type", "state", "mac-address", "mtu", "ipv4", "ipv6"});
  if (!node["name"] || !node["name"].IsScalar()) fail("an interface has no name");
  InterfaceState i;
  i.name = node["name"].Scalar();
  // This also rules out a NUL byte, so the name can come from the scalar without text_of. Past
  // this check it holds no quotes or control bytes and can stand unescaped in later messages.
  if (!is_valid_interface_name(i.name)) fail(fmt::format("invalid interface name {}", shown(i.name)));
  const std::string where = "interface " + i.name;
  if (node["type"]) {
    std::string type = text_of(node["type"], where + " type");
    if (std::find(std::begin(kInterfaceTypes), std::end(kInterfaceTypes), type) == std::end(kInterfaceTypes))
      fail(fmt::format("{}: unknown type {}", where, shown(type)));
    i.type = std::move(type);
  }
  if (node["state"]) {
    std::string state = text_of(node["state"], where + " state");
    if (std::find(std::begin(kInterfaceStates), std::end(kInterfaceStates), state) == std::end(kInterfaceStates))
      fail(fmt::format("{}: unknown state {}", where, shown(state)));
    i.state = std::move(state);
  }
  if (node["mac-address"]) i.mac_address = text_of(node["mac-address"], where + " mac-address");
  // 4294967295 is accepted; 4294967296 is refused before the cast could cut it to 0.
  if (node["mtu"]) i.mtu = static_cast<std::uint32_t>(unsigned_of(node["mtu"], where + " mtu", UINT32_MAX));
  if (node["ipv4"]) i.ipv4 = parse_family(node["ipv4"], where + " ipv4", AF_INET);
  if (node["ipv6"]) i.ipv6 = parse_family(node["ipv6"], where + " ipv6", AF_INET6);
  return i;
}

// All three keys are optional here. The destination's family is carried along to the next hop, so
// an IPv4 route cannot get an IPv6 gateway; without a destination either family will do.
RouteState parse_route(const YAML::Node& node) {
  require_map(node, "a route");
  check_keys(node, "route", {"destination", "next-hop-address", "next-hop-interface"});
  RouteState r;
  int family = 0;
  if (node["destination"]) {
    std::string dest = text_of(node["destination"], "route destination");
    auto slash = dest.find('/');
    std::string ip = dest.substr(0, slash);
    family = family_of(ip);
    if (slash == std::string::npos || family == 0)
      fail(fmt::format("invalid route destination {}", shown(dest)));
    if (!decimal(dest.substr(slash + 1), family == AF_INET ? 32 : 128))
      fail(fmt::format("invalid prefix in route destination {}", shown(dest)));
    r.destination = std::move(dest);
  }
  if (node["next-hop-address"]) {
    std::string hop = text_of(node["next-hop-address"], "route next-hop-address");
    int hop_family = family_of(hop);
    if (hop_family == 0 || (family != 0 && hop_family != family))
      fail(fmt::format("invalid next-hop-address {}", shown(hop)));
    r.next_hop_address = std::move(hop);
  }
  if (node["next-hop-interface"]) {
    std::string name = text_of(node["next-hop-interface"], "route next-hop-interface");
    if (!is_valid_interface_name(name)) fail(fmt::format("invalid interface name {}", shown(name)));
    r.next_hop_interface = std::move(name);
  }
  return r;
}

// Walks the reader's events without building anything and stops at a second document.
class DocumentCounter : public YAML::EventHandler {
 public:
  struct SecondDocument {};
  void OnDocumentStart(const YAML::Mark&) override {
    // The count lives in the object, so one counter has to serve all HandleNextDocument calls for
    // a text. Throwing is what leaves the reader in the middle of its work.
    if (++documents_ > 1) throw SecondDocument{};
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  int documents_ = 0;
};

NetworkState parse_document(const YAML::Node& root) {
  NetworkState state;
  // An empty text loads as a null root and gives a state with nothing set, which is not an error.
  if (root.IsNull()) return state;
  require_map(root, "the document");
  check_keys(root, "document", {"interfaces", "routes", "dns-resolver"});
  if (root["interfaces"]) {
    require_sequence(root["interfaces"], "interfaces");
    for (const auto& item : root["interfaces"]) state.interfaces.push_back(parse_interface(item));
  }
  if (root["routes"]) {
    const YAML::Node routes = root["routes"];
    require_map(routes, "routes");
    check_keys(routes, "routes", {"config"});
    // Set before config is looked at: "routes: {}" gives an empty list, while a document without
    // routes leaves the field unset, so the two can be told apart. dns_servers below works the
    // same way.
    state.routes.emplace();
    if (routes["config"]) {
      require_sequence(routes["config"], "routes config");
      for (const auto& item : routes["config"]) state.routes->push_back(parse_route(item));
    }
  }
  if (root["dns-resolver"]) {
    const YAML::Node dns = root["dns-resolver"];
    require_map(dns, "dns-resolver");
    check_keys(dns, "dns-resolver", {"config"});
    state.dns_servers.emplace();
    if (dns["config"]) {
      require_map(dns["config"], "dns-resolver config");
      check_keys(dns["config"], "dns-resolver config", {"server"});
      if (dns["config"]["server"]) {
        require_sequence(dns["config"]["server"], "dns-resolver server");
        for (const auto& item : dns["config"]["server"]) {
          std::string server = text_of(item, "a DNS server");
          if (family_of(server) == 0) fail(fmt::format("invalid DNS server {}", shown(server)));
          state.dns_servers->push_back(std::move(server));
        }
      }
    }
  }
  return state;
}

}  // namespace

// Letters and digits are tested by ASCII range, so the locale has no say. "eth0.100" passes; an
// empty name, a space, a slash or a leading "-" does not, and a command could read that last form
// as an option.
bool is_valid_interface_name(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '@' || c == '-';
  });
}

std::expected<NetworkState, NetworkStateError> parse_network_state(std::string_view yaml) {
  // The reader guesses UTF-16 or UTF-32 from a byte-order mark or NUL bytes near the start
  // and would then read UTF-8 text as something else: the document is UTF-8 text without NUL.
  if (yaml.find('\0') != std::string_view::npos)
    return std::unexpected(NetworkStateError{"the document holds a NUL byte"});
  if (!kelta_util::is_valid_utf8(yaml))
    return std::unexpected(NetworkStateError{"the document is not valid UTF-8"});
  try {
    // Some malformed texts (a lone ",") make the reader yield empty documents without end,
    // so count them first and look no further than the start of a second one.
    std::istringstream in{std::string(yaml)};
    YAML::Parser parser(in);
    DocumentCounter counter;
    try {
      // HandleNextDocument returns false at the end of the text. A syntax error met here is a
      // YAML::Exception, which the inner handler lets through to the outer ones.
      while (parser.HandleNextDocument(counter)) {
      }
    } catch (const DocumentCounter::SecondDocument&) {
      return std::unexpected(NetworkStateError{"more than one YAML document"});
    }
    return parse_document(YAML::Load(std::string(yaml)));  // the first document only
  } catch (const ParseFailure& e) {
    return std::unexpected(NetworkStateError{e.message});
  } catch (const YAML::Exception& e) {
    return std::unexpected(NetworkStateError{e.what()});
  } catch (const std::bad_alloc&) {
    return std::unexpected(NetworkStateError{"the document is too large to read"});
  }
}

}  // namespace kelta_system
