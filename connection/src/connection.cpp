/*
 * Turns a VM's connection data, or a given host and account, into one SessionRequest and hands it
 * to the launcher for its protocol. connect_vm and retry_vm unwrap the server's answer, read
 * target and parameters from it, settle the VM and gateway accounts and end in launch_connection;
 * connect_direct builds data of the same shape and joins that path at make_session_request. The
 * target is read before the accounts, because its account and gateway types decide whose
 * credentials count. Settings arrive in a SessionConfig that is copied into the context, so calls
 * share no state here.
 */
#include "kelta/connection/connection.hpp"

#include "kelta/connection/freerdp.hpp"
#include "kelta/connection/horizon.hpp"
#include "kelta/connection/kelta.hpp"
#include "kelta/connection/moonlight.hpp"
#include "kelta/connection/spice.hpp"
#include "kelta/sdk/cipher/cipher.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/config/accessors.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/system/punycode.hpp"
#include "kelta/sdk/util/util.hpp"

#include <array>
#include <cstdint>

namespace kelta_connection {
namespace {

using kelta_log::LogLevel;

constexpr std::string_view kSecretMask = "***";

// Matches any part of the name in any case, so "accountPassword", "gwpassword" and "pass" are all
// masked. A harmless name such as "bypass" is masked too, which costs only a log detail.
bool is_secret_name(std::string_view name) {
  std::string lower = kelta_util::ascii_lower(name);
  for (std::string_view word : {"pass", "token", "secret"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// connectparam and resource: an object as it is, a text parsed as JSON, anything else empty.
Json object_or_parsed(const Json* value) {
  if (value == nullptr) return Json::object();
  if (value->is_object()) return *value;
  // The parsed text may turn out to be an array or a number; member() answers null for those, so
  // the callers' defaults apply just as for an empty object.
  if (value->is_string()) return parse_json_object(value->get_ref<const std::string&>());
  return Json::object();
}

// The pointer leads into `object`, so it must not outlive it. A missing name and a value that is
// not an object both give null, which lets json_at walk on without checking types.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Only a JSON boolean false switches a feature off: a missing name, a null or the text "false" all
// count as allowed.
bool resource_flag(const Json& resource, std::string_view name) {
  const Json* v = member(resource, name);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : true;
}

std::string resource_text(const Json& resource, std::string_view name) {
  const Json* v = member(resource, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string("all");
}

// rdp_sounds / rdp_mic: "on" and "true" force the flag, "auto" keeps the server's choice,
// anything else clears it.
bool apply_switch(std::string_view setting, bool server_value) {
  if (setting == "on" || setting == "true") return true;
  if (setting == "auto") return server_value;
  return false;
}

}  // namespace

// --- ConnectResult ------------------------------------------------------------------------

std::string ConnectResult::to_string() const {
  // std::visit needs an overload for each alternative of value_, so a new kind of result does not
  // compile until it has its text here.
  struct Visitor {
    std::string operator()(const Success&) const { return "Success"; }
    std::string operator()(const AuthFailed& a) const {
      return fmt::format("AuthFailed(vmid={}, username={}, effective_protocol={})", a.vmid,
                         a.username, a.effective_protocol.value_or("none"));
    }
    std::string operator()(const Error& e) const { return fmt::format("Error({})", e.text); }
  };
  return std::visit(Visitor{}, value_);
}

// --- JSON helpers -----------------------------------------------------------------------

const Json* json_at(const Json& value, std::initializer_list<std::string_view> path) {
  // An empty path gives the value itself. A key that holds a JSON null gives a pointer to that
  // null, not a null pointer, so callers still test the type.
  const Json* current = &value;
  for (std::string_view step : path) {
    current = member(*current, step);
    if (current == nullptr) return nullptr;
  }
  return current;
}

// The default stands in for a missing or non-text value only; an empty text is returned as it is.
// A number is not converted, unlike in json_value_to_string.
std::string json_str_at(const Json& value, std::initializer_list<std::string_view> path,
                        std::string_view default_value) {
  const Json* v = json_at(value, path);
  if (v != nullptr && v->is_string()) return v->get<std::string>();
  return std::string(default_value);
}

// Lets a parameter come as a number or as text: 24 and "24" both give "24". Null, arrays and
// objects give the default.
std::string json_value_to_string(const Json* value, std::string_view default_value) {
  if (value == nullptr) return std::string(default_value);
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  if (value->is_number()) return value->dump();
  if (value->is_string()) return value->get<std::string>();
  return std::string(default_value);
}

Json parse_json_object(std::string_view text) {
  // The depth is checked before parsing, so no deeply nested tree is built that recursive work
  // such as dump() would have to walk. Text that is too deep or malformed gives an empty object;
  // valid JSON of another kind is returned as it is.
  if (!kelta_util::json_depth_within(text)) return Json::object();
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Json::object();
  return parsed;
}

namespace {

// `depth` counts the levels above, the levels of JSON texts inside strings included; what
// lies deeper than a document may nest is masked whole rather than walked.
Json mask_secrets_at(const Json& value, std::size_t depth) {
  if (value.is_structured() && depth >= kelta_util::kMaxJsonDepth) return Json(kSecretMask);
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A secret name masks its whole value, even an object or array, so nothing nested under it
      // reaches the log.
      out[it.key()] = is_secret_name(it.key()) ? Json(kSecretMask) : mask_secrets_at(it.value(), depth + 1);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(mask_secrets_at(element, depth + 1));
    return out;
  }
  // connectparam and resource may come as the text of a JSON object; mask inside it too.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.find_first_of("{[") != std::string::npos) {
      // The inner text may use only the levels that are left: at depth 3, kMaxJsonDepth - 3. The
      // subtraction cannot wrap, since a container at the limit is masked above before its
      // children are visited.
      if (!kelta_util::json_depth_within(text, kelta_util::kMaxJsonDepth - depth)) return Json(kSecretMask);
      Json inner = Json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (!inner.is_discarded() && inner.is_structured()) {
        // The result is a text again, so the masked copy keeps the type of the original. Text with
        // a bracket that is not JSON, such as "disk [a]", falls through and is returned unchanged.
        return Json(mask_secrets_at(inner, depth).dump(-1, ' ', false, Json::error_handler_t::replace));
      }
    }
  }
  return value;
}

}  // namespace

Json mask_secrets(const Json& value) { return mask_secrets_at(value, 0); }

// --- Core ----------------------------------------------------------------------------------

SessionConfig read_session_config() {
  SessionConfig config;
  config.settings = kelta_config::load_connection_settings();
  config.server_version = kelta_config::server_version();
  config.vm_default_password =
      kelta_config::get_string("vm_default_password").value_or(std::string(kDefaultVmPassword));
  return config;
}

bool is_rdp_family(std::string_view word) {
  return word == "rdp" || word == "freerdp" || word == "freerdp2" || word == "freerdp3";
}

// The comparison is exact and case counts: "rdp" gives FreeRdp, "RDP" gives none, which
// launch_connection reports as an unsupported type.
std::optional<ConnectionType> parse_connection_type(std::string_view word) {
  if (is_rdp_family(word)) return ConnectionType::FreeRdp;
  if (word == "spice") return ConnectionType::Spice;
  if (word == "blast" || word == "pcoip" || word == "horizon") return ConnectionType::Horizon;
  if (word == "moonlight") return ConnectionType::Moonlight;
  if (word == "kelta") return ConnectionType::Kelta;
  return std::nullopt;
}

bool is_legacy_rdp_guest(std::string_view ostype) {
  // The count must match the entries: 9 with these eight would add an empty text, and an empty
  // ostype would then match. "l26" is also what read_vm_target assumes when the data names no
  // ostype, so such a VM counts as legacy.
  static constexpr std::array<std::string_view, 8> kLegacy = {
      "l26", "w2k", "wxp", "w2k3", "w2k8", "win7", "wvista", "other"};
  for (std::string_view code : kLegacy) {
    if (code == ostype) return true;
  }
  return false;
}

// Unwraps only when both keys are present; the value of "success" plays no part. An answer without
// the envelope is taken to be the data itself, and the readers' defaults cover whatever it lacks.
std::expected<Json, std::string> extract_response_data(const Json& answer) {
  if (answer.is_object() && answer.contains("success") && answer.contains("data")) {
    const Json& data = answer["data"];
    if (!data.is_object()) return std::unexpected("API response data is not an object");
    return data;
  }
  return answer;
}

VmTarget read_vm_target(const Json& data, std::string_view default_password) {
  VmTarget t;
  t.ip = json_str_at(data, {"ip"}, "127.0.0.1");
  t.ostype = json_str_at(data, {"ostype"}, "l26");
  t.accounttype = json_str_at(data, {"pool", "pool", "accounttype"}, "all");
  const Json* usegw = json_at(data, {"pool", "pool", "usegw"});
  // Only a JSON true turns the gateway on; 1 or the text "true" leaves it off.
  t.usegw = usegw != nullptr && usegw->is_boolean() && usegw->get<bool>();
  t.gwtype = json_str_at(data, {"pool", "pool", "gw", "gwtype"}, "public");
  t.gwaddr = json_str_at(data, {"pool", "pool", "gw", "gwaddr"}, "127.0.0.1");
  t.gwuser = json_str_at(data, {"pool", "pool", "gw", "gwuser"}, "administrator");
  t.gwpassword = json_str_at(data, {"pool", "pool", "gw", "gwpassword"}, default_password);
  return t;
}

// Values are laid down in layers: built-in defaults, then the pool's connectparam and resource,
// then the user's settings. The settings must come last, as each one other than "auto" replaces
// what the server chose.
ConnectionContext build_connection_params(const Json& data, const SessionConfig& config) {
  ConnectionContext ctx;
  ctx.config = config;
  ctx.target = read_vm_target(data, config.vm_default_password);
  const auto& s = ctx.config.settings;
  ConnectionParams& p = ctx.params;

  // The masking must stay around anything logged from the data. The replace handler matters as
  // well: by default dump() throws on invalid UTF-8, and a log line would then end the connection
  // attempt.
  kelta_log::log_fmt(LogLevel::Debug, kLogTag, "Connection data: {}", mask_secrets(data).dump(-1, ' ', false, Json::error_handler_t::replace));

  p.domain_account = ctx.target.accounttype == "ad";
  ctx.gateway_password = kelta_cipher::decrypt_hex(ctx.target.gwpassword);

  Json connectparam = object_or_parsed(json_at(data, {"pool", "pool", "connectparam"}));
  kelta_log::log_fmt(LogLevel::Debug, kLogTag, "Connection connectparam: {}",
                     mask_secrets(connectparam).dump(-1, ' ', false, Json::error_handler_t::replace));

  p.bpp = json_value_to_string(member(connectparam, "bpp"), "24");
  // The round trip through a number keeps only a value that reads as one: 444 or "444" gives
  // "444", while "abc" gives "420".
  p.decode = std::to_string(
      kelta_util::parse_u64(json_value_to_string(member(connectparam, "decode"), "420")).value_or(420));
  p.network = json_value_to_string(member(connectparam, "network"), "auto");
  p.scale = "auto";

  Json resource = object_or_parsed(json_at(data, {"pool", "pool", "resource"}));
  p.drives = resource_flag(resource, "drives");
  p.home = resource_flag(resource, "home");
  p.sounds = resource_flag(resource, "sounds");
  p.mic = resource_flag(resource, "mic");
  p.printers = resource_flag(resource, "printers");
  p.usb = resource_flag(resource, "usbs");
  p.clipboard = resource_flag(resource, "clipboard");
  p.serial = resource_flag(resource, "serial");

  std::string connecttype = json_str_at(data, {"pool", "pool", "connecttype"}, "freerdp3");
  // Every connecttype but "freerdp2" gives "3", including a missing one and those of other
  // protocols.
  p.freerdp_version = connecttype == "freerdp2" ? "2" : "3";
  p.blast = connecttype == "blast";

  const Json* rdpport = json_at(data, {"pool", "pool", "rdpport"});
  // The JSON library stores a parsed non-negative number as unsigned but one set from a signed
  // integer in code as signed, so both kinds are tested. A negative number, a fraction or the text
  // "3390" leads to "3389".
  if (rdpport != nullptr && rdpport->is_number_unsigned()) {
    p.port = std::to_string(rdpport->get<std::uint64_t>());
  } else if (rdpport != nullptr && rdpport->is_number_integer() && rdpport->get<std::int64_t>() >= 0) {
    p.port = std::to_string(rdpport->get<std::int64_t>());
  } else {
    p.port = "3389";
  }

  p.clipboard_files = resource_text(resource, "clipboardFiles");
  p.clipboard_data = resource_text(resource, "clipboardData");

  p.gateway_address = ctx.target.gwaddr;
  p.usermode = s.freerdp_usermode;
  p.ipv6 = s.ipv6;
  p.debug = s.debug;
  p.fullscreen = s.fullscreen;
  p.multimon = s.multimon;
  p.menubar = s.menubar;
  p.use_gateway = ctx.target.usegw;

  // With bpp 16 from the server, an rdp_bpp of "32" gives "32" and "auto" leaves "16".
  if (s.rdp_decoder != "auto") p.decode = s.rdp_decoder;
  if (s.rdp_bpp != "auto") p.bpp = s.rdp_bpp;
  if (s.rdp_scale != "auto") p.scale = s.rdp_scale;
  if (s.rdp_network != "auto") p.network = s.rdp_network;
  // The server's flag is passed in and overwritten: when the resource forbids sound, "on" still
  // gives true, "auto" keeps false and "off" gives false.
  p.sounds = apply_switch(s.rdp_sounds, p.sounds);
  p.mic = apply_switch(s.rdp_mic, p.mic);
  p.admin = s.rdp_admin;
  return ctx;
}

VmCredentials resolve_vm_account(const Json& data, const ConnectionContext& context) {
  // A domain pool takes the user name and password from the settings, unchanged; the pool's own
  // account fields are not read.
  if (context.target.accounttype == "ad") {
    return VmCredentials{context.config.settings.username, context.config.settings.password};
  }
  VmCredentials account;
  account.user = json_str_at(data, {"pool", "pool", "accountUser"}, "administrator");
  // json_str_at applies its default only to a missing or non-text value, so an empty accountUser
  // has to be caught here.
  if (account.user.empty()) account.user = "administrator";
  const std::string& fallback = context.config.vm_default_password;
  account.password =
      kelta_cipher::decrypt_hex(json_str_at(data, {"pool", "pool", "accountPassword"}, fallback));
  // When decryption yields nothing the default password is used as it stands, so the result is
  // empty only if that default is.
  if (account.password.empty()) account.password = fallback;
  return account;
}

// A gateway of type "ad" takes the same account as the VM. Any other uses the pool's gateway
// account, whose password build_connection_params must already have decrypted into the context.
VmCredentials resolve_gateway_credentials(std::string_view user, std::string_view password,
                                          const ConnectionContext& context) {
  if (context.target.gwtype == "ad") return VmCredentials{std::string(user), std::string(password)};
  return VmCredentials{context.target.gwuser, context.gateway_password};
}

ConnectionParams direct_connect_defaults() {
  ConnectionParams p;
  p.freerdp_version = "3";
  p.bpp = "32";
  p.decode = "420";
  p.scale = "auto";
  p.network = "auto";
  p.port = "3389";
  p.clipboard_files = "all";
  p.clipboard_data = "all";
  p.drives = p.home = p.sounds = p.mic = p.printers = p.usb = p.clipboard = true;
  return p;
}

// Mirrors the nesting of a server answer so that the same readers work on it. The password goes in
// as plain text, which is why connect_direct passes the account on itself instead of calling
// resolve_vm_account, which would decrypt it.
Json direct_connect_data(std::string_view protocol, std::string_view host, std::string_view user,
                         std::string_view password) {
  Json pool = Json::object();
  pool["connecttype"] = protocol;
  pool["accounttype"] = "all";
  pool["accountUser"] = user;
  pool["accountPassword"] = password;
  pool["rdpport"] = 3389;
  pool["usegw"] = false;
  pool["connectparam"] = "{}";
  pool["resource"] = "{}";
  Json data = Json::object();
  data["ip"] = host;
  data["ostype"] = "l26";
  data["pool"] = Json::object({{"pool", std::move(pool)}});
  return data;
}

SessionRequest make_session_request(const Json& data, const ConnectionContext& context,
                                    SessionIdentity identity) {
  std::string title = kelta_system::host_to_unicode(identity.display_name);
  // The id is copied into the title here, before the return statement moves it out of `identity`.
  if (title.empty()) title = identity.vmid;
  return SessionRequest{.data = data,
                        .target = context.target,
                        .params = context.params,
                        .account = std::move(identity.account),
                        .gateway = std::move(identity.gateway),
                        .vmid = std::move(identity.vmid),
                        .title = std::move(title),
                        .config = context.config};
}

ConnectResult launch_connection(const SessionRequest& request, std::string_view protocol) {
  auto kind = parse_connection_type(protocol);
  if (!kind) return ConnectResult::error(fmt::format("Unsupported connection type: {}", protocol));
  switch (*kind) {
    case ConnectionType::FreeRdp:
      return launch_freerdp(request);
    case ConnectionType::Spice:
      return launch_spice(request);
    case ConnectionType::Horizon:
      return launch_horizon(request);
    case ConnectionType::Moonlight:
      return launch_moonlight(request);
    case ConnectionType::Kelta:
      return kelta::launch_stream_client(request);
  }
  // Each case above returns, so only a ConnectionType value without a case of its own gets here.
  return ConnectResult::error(fmt::format("Unsupported connection type: {}", protocol));
}

namespace {

// The launch of `request` on its extracted data as `account`; the gateway account follows.
ConnectResult launch_vm_as(const Json& data, const ConnectionContext& context,
                           const VmConnectRequest& request, VmCredentials account) {
  // Must come before the account is moved into the request below, since a gateway of type "ad"
  // copies its name and password.
  VmCredentials gateway = resolve_gateway_credentials(account.user, account.password, context);
  return launch_connection(
      make_session_request(data, context,
                           {.account = std::move(account),
                            .gateway = std::move(gateway),
                            .vmid = request.vmid,
                            .display_name = request.display_name}),
      request.protocol);
}

}  // namespace

ConnectResult connect_vm(const VmConnectRequest& request, const SessionConfig& config) {
  auto data = extract_response_data(request.answer);
  if (!data) return ConnectResult::error(data.error());
  ConnectionContext ctx = build_connection_params(*data, config);
  VmCredentials account;
  // Moonlight has its own account in the pool data, taken without decryption or fallback; missing
  // fields stay empty.
  if (kelta_util::ascii_lower(request.protocol) == "moonlight") {
    account.user = json_str_at(*data, {"pool", "pool", "moonlight", "user"}, "");
    account.password = json_str_at(*data, {"pool", "pool", "moonlight", "pass"}, "");
  } else {
    account = resolve_vm_account(*data, ctx);
  }
  return launch_vm_as(*data, ctx, request, std::move(account));
}

// Starts again from the saved answer with the account given, whatever the protocol, and applies
// the current config. Unreadable data comes back as the outer error, so the caller can tell it
// from the result of a launch.
std::expected<ConnectResult, std::string> retry_vm(const VmConnectRequest& previous,
                                                   const VmCredentials& account,
                                                   const SessionConfig& config) {
  auto data = extract_response_data(previous.answer);
  if (!data) return std::unexpected(data.error());
  ConnectionContext ctx = build_connection_params(*data, config);
  return launch_vm_as(*data, ctx, previous, account);
}

ConnectResult connect_direct(const DirectConnectRequest& request, const SessionConfig& config) {
  const kelta_config::ConnectionSettings& settings = config.settings;
  Json data = direct_connect_data(request.protocol, request.host, request.user, request.password);
  ConnectionContext ctx;
  ctx.config = config;
  ctx.target = read_vm_target(data, config.vm_default_password);
  ConnectionParams& p = ctx.params;
  // Replaces the whole structure, so it has to stand before the settings copied in below. Settings
  // such as rdp_bpp are not merged on this path: bpp stays "32".
  p = direct_connect_defaults();
  p.usermode = settings.freerdp_usermode;
  p.ipv6 = settings.ipv6;
  p.debug = settings.debug;
  p.fullscreen = settings.fullscreen;
  p.multimon = settings.multimon;
  p.menubar = settings.menubar;
  return launch_connection(make_session_request(data, ctx,
                                                {.account = {request.user, request.password},
                                                 .gateway = {},
                                                 .vmid = "direct",
                                                 .display_name = request.host}),
                           request.protocol);
}

}  // namespace kelta_connection
