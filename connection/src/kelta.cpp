/*
 * Starts the stream client with a deep link that carries the whole session description. Connection
 * data, user parameters and settings are merged into one JSON payload, which is dumped to text,
 * encrypted to hex and put behind the link scheme. Only once the link exists is the client
 * searched for and started detached with --url.
 */
#include "kelta/connection/kelta.hpp"

#include "kelta/connection/launch_common.hpp"
#include "kelta/sdk/cipher/cipher.hpp"
#include "kelta/sdk/log/log.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace kelta_connection::kelta {
namespace {

using kelta_log::LogLevel;

// A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
// number, so it becomes 0.
std::uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The connectparam value may be an object or a string holding JSON text. Anything else, or text
// that doesn't parse to an object, gives an empty object, so callers can search the result without
// checking its type.
Json connect_param_object(const Json& data) {
  const Json* v = json_at(data, {"pool", "pool", "connectparam"});
  if (v == nullptr) return Json::object();
  if (v->is_object()) return *v;
  if (v->is_string()) {
    Json parsed = parse_json_object(v->get_ref<const std::string&>());
    if (parsed.is_object()) return parsed;
  }
  return Json::object();
}

}  // namespace

Json build_stream_payload(const Json& data, const ConnectionParams& params, std::string_view vmid,
                          const kelta_config::ConnectionSettings& s) {
  // The iterators below point into this local copy, so it must stay unchanged until the payload
  // has taken its values.
  Json cp = connect_param_object(data);
  auto enable_turn = cp.find("enableTurn");
  // Only a JSON boolean true counts: the string "true" or the number 1 leaves it off.
  bool turn_on = enable_turn != cp.end() && enable_turn->is_boolean() && enable_turn->get<bool>();
  auto turn_servers = cp.find("turnServers");

  Json p = Json::object();
  p["data"] = data;
  p["fps"] = s.kelta_fps;
  p["bitrate"] = s.kelta_bitrate;
  p["connectType"] = "kelta";
  p["server"] = s.kelta_external_mode ? s.server_address : std::string();
  p["kelta_external_mode"] = s.kelta_external_mode;
  p["kelta_use_relay"] = s.kelta_use_relay;
  p["lang"] = s.language;
  p["renderer"] = s.sdl_renderer;
  p["decoder"] = s.sdl_decoder;
  p["debug"] = params.debug;
  p["vmId"] = vmid;
  p["timestamp"] = now_millis();
  p["expiresIn"] = 15;
  // All three must hold: enableTurn true in the data, relay on and external mode on. With relay on
  // but external mode off, this is false, while the server list and credentials below are still
  // filled in.
  p["useTurn"] = turn_on && s.kelta_use_relay && s.kelta_external_mode;
  p["turnServers"] = turn_servers != cp.end() ? *turn_servers : Json::array();
  p["turnUser"] = json_str_at(data, {"pool", "pool", "turn", "uuid"}, "");
  p["turnPassword"] = json_str_at(data, {"pool", "pool", "turn", "password"}, "");
  p["fullscreen"] = params.fullscreen;
  p["usbautoconnect"] = true;
  return p;
}

std::expected<std::string, std::string> build_stream_deeplink(std::string_view payload_text) {
  return std::string(kLinkScheme) + kelta_cipher::encrypt_deeplink_hex(payload_text);
}

// The search goes from the program's own folder to the installed path and then PATH, so a client
// beside the program wins over the others.
std::optional<std::filesystem::path> find_stream_client() {
  if (auto dir = own_executable_dir()) {
    std::filesystem::path beside = *dir / kClientName;
    if (path_exists(beside)) return beside;
  }
  std::filesystem::path installed(kInstalledClientPath);
  if (path_exists(installed)) return installed;
  const char* path_env = std::getenv("PATH");
  if (path_env == nullptr) return std::nullopt;
  std::string_view rest(path_env);
  while (true) {
    auto colon = rest.find(':');
    // Without a further colon, substr takes all that is left, so the last entry is tried before
    // the loop ends. For "/usr/bin::bin:/opt/x", only /usr/bin and /opt/x are looked in.
    std::string_view entry = rest.substr(0, colon);
    // Empty and relative entries would make the choice depend on the working directory.
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(entry) / kClientName;
      if (path_exists(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

ConnectResult launch_stream_client(const SessionRequest& request) {
  Json payload =
      build_stream_payload(request.data, request.params, request.vmid, request.config.settings);
  // The replace handler puts a substitute character in place of invalid UTF-8, where the default
  // handler would throw out of the launch.
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto link = build_stream_deeplink(text);
  if (!link) return ConnectResult::error("arvo.kelta.deeplink_error:" + link.error());
  // The link carries account and relay credentials.
  kelta_log::log_fmt(LogLevel::Info, kLogTag, "DeepLink URL: {}<redacted>", kLinkScheme);
  auto client = find_stream_client();
  if (!client) return ConnectResult::error("arvo.kelta.client_not_found");
  kelta_log::log_fmt(LogLevel::Info, kLogTag, "Starting KELTA client: {}", client->string());
  if (auto started = start_detached({client->string(), "--url", *link}); !started) {
    return ConnectResult::error("arvo.kelta.exec_error:" + started.error());
  }
  return ConnectResult::success();
}

}  // namespace kelta_connection::kelta
