/*
 * Starts a Moonlight session, preferably through the kelta-connect wrapper and otherwise by
 * running moonlight itself. Both ways turn the settings into a JSON options object and that object
 * into the same argument list. The wrapper gets the list inside an encrypted record on its
 * standard input, together with the SPICE description and USB choices, while the direct start
 * passes it as the command line.
 */
#include "kelta/connection/moonlight.hpp"

#include "kelta/connection/launch_common.hpp"
#include "kelta/connection/spice_vv.hpp"
#include "kelta/connection/wrapper_args.hpp"
#include "kelta/sdk/cipher/cipher.hpp"
#include "kelta/sdk/log/log.hpp"

#include <array>
#include <utility>

namespace kelta_connection {
namespace {

using kelta_log::LogLevel;

std::string or_fallback(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// The option's text when it is a JSON string, else none.
std::optional<std::string> option_text(const Json& options, std::string_view key) {
  auto it = options.find(key);
  if (it != options.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// A missing key or a value that isn't a JSON boolean counts as false, so the options built on it
// fall to their off form.
bool option_true(const Json& options, std::string_view key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Empty text settings get a default here, but values aren't checked. An unsupported one is caught
// in build_moonlight_args. The keys must match those read there.
Json moonlight_options_from_settings(const kelta_config::ConnectionSettings& s) {
  Json o = Json::object();
  o["bitrate"] = or_fallback(s.moonlight_bitrate, "auto");
  o["fps"] = or_fallback(s.moonlight_fps, "60");
  o["moonlight_game_opt"] = s.moonlight_game;
  o["moonlight_hdr"] = s.moonlight_hdr;
  o["moonlight_444"] = s.moonlight_444;
  o["moonlight_encoder"] = or_fallback(s.moonlight_encoder, "auto");
  o["moonlight_decoder"] = or_fallback(s.moonlight_decoder, "auto");
  return o;
}

// The order matters around the positional words: "stream" comes first, then the host, and
// "Desktop" last. Options of the wrong type or with unknown values never fail the build.
std::vector<std::string> build_moonlight_args(std::string_view host, const VmCredentials& account,
                                              const ConnectionParams& params, const Json& options) {
  // Each value is the key times 1024, so "10" becomes --bitrate=10240.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kBitrates = {{
      {"5", "5120"}, {"10", "10240"}, {"30", "30720"}, {"50", "51200"},
      {"100", "102400"}, {"200", "204800"}, {"400", "409600"},
  }};
  std::vector<std::string> args;
  args.emplace_back("stream");
  args.emplace_back(params.fullscreen ? "--display-mode=fullscreen" : "--display-mode=windowed");
  // The text must equal a key exactly. "auto" or "20" matches none, and then no --bitrate is
  // passed at all.
  if (auto bitrate = option_text(options, "bitrate")) {
    for (auto [key, kbits] : kBitrates) {
      if (*bitrate == key) args.push_back(fmt::format("--bitrate={}", kbits));
    }
  }
  if (option_true(options, "moonlight_game_opt")) args.emplace_back("--game-optimization");
  args.emplace_back(option_true(options, "moonlight_hdr") ? "--hdr" : "--no-hdr");
  args.emplace_back(option_true(options, "moonlight_444") ? "--yuv444" : "--no-yuv444");

  std::string encoder = option_text(options, "moonlight_encoder").value_or("");
  // The comparison is case-sensitive: "HEVC" is passed on, while "hevc" becomes auto.
  if (encoder == "AV1" || encoder == "H.264" || encoder == "HEVC") {
    args.push_back("--video-codec=" + encoder);
  } else {
    args.emplace_back("--video-codec=auto");
  }
  args.emplace_back("--capture-system-keys=always");
  std::string decoder = option_text(options, "moonlight_decoder").value_or("");
  if (decoder == "hardware" || decoder == "software") {
    args.push_back("--video-decoder=" + decoder);
  } else {
    args.emplace_back("--video-decoder=auto");
  }
  std::string fps = option_text(options, "fps").value_or("");
  // A rate outside this list, such as "90", or one stored as a JSON number falls back to 60.
  if (fps == "60" || fps == "120" || fps == "144" || fps == "240") {
    args.push_back("--fps=" + fps);
  } else {
    args.emplace_back("--fps=60");
  }
  args.emplace_back(host);
  args.emplace_back("--enable-userpass");
  args.push_back(fmt::format("--username={}", account.user));
  args.push_back(fmt::format("--password={}", account.password));
  args.emplace_back("Desktop");
  return args;
}

// The copy beside the running program is preferred over the system one. None makes
// launch_moonlight start moonlight directly.
std::optional<std::filesystem::path> find_connect_wrapper() {
  if (auto dir = own_executable_dir()) {
    std::filesystem::path beside = *dir / "kelta-connect";
    if (path_exists(beside)) return beside;
  }
  std::filesystem::path system(kSystemConnectWrapperPath);
  if (path_exists(system)) return system;
  return std::nullopt;
}

std::optional<std::filesystem::path> find_moonlight() {
  std::filesystem::path path(kMoonlightPath);
  if (path_exists(path)) return path;
  return std::nullopt;
}

ConnectResult launch_moonlight(const SessionRequest& request) {
  const VmTarget& target = request.target;
  const ConnectionParams& params = request.params;
  const kelta_config::ConnectionSettings& settings = request.config.settings;
  // A host that looks like an option would change what moonlight does with the arguments.
  if (target.ip.starts_with("-")) return ConnectResult::error("arvo.moonlight.invalid_host");

  // Once a wrapper is found, this branch always returns. A failure to serialize or start it is
  // reported and doesn't fall back to the direct launch.
  if (auto wrapper = find_connect_wrapper()) {
    kelta_log::log_fmt(LogLevel::Info, kLogTag, "Found kelta-connect wrapper: {}", wrapper->string());
    Json options = moonlight_options_from_settings(settings);
    MoonlightWrapperArgs record;
    record.title = "KELTA Moonlight";
    record.fullscreen = params.fullscreen;
    record.usb = params.usb;
    record.usb_auto_connect = true;
    // This may be none when the request has no SPICE information; the Moonlight launch goes on
    // regardless, unlike launch_spice, which stops with an error.
    record.spice_vv = session_spice_vv(request);
    record.blackusb = std::nullopt;
    record.moonlight_args = build_moonlight_args(target.ip, request.account, params, options);
    record.language = settings.language;
    // The record is moved from here, so it must be completely filled in before this line.
    auto json = WrapperArgs{std::move(record)}.serialize();
    if (!json) return ConnectResult::error("arvo.wrapper_args_serialize_error:" + json.error());
    std::string hex = kelta_cipher::encrypt_hex(*json);
    kelta_log::log_message(LogLevel::Info, kLogTag, "Starting kelta-connect (moonlight wrapper)");
    // The record goes through the child's standard input, with kRecordOnStdin as the only
    // argument, so the account's password stays out of the wrapper's command line. The newline
    // ends the hex text.
    if (auto started = start_detached({wrapper->string(), std::string(kRecordOnStdin)}, hex + "\n");
        !started) {
      return ConnectResult::error("arvo.moonlight.wrapper_exec_error:" + started.error());
    }
    return ConnectResult::success();
  }

  kelta_log::log_message(LogLevel::Info, kLogTag,
                         "kelta-connect not found, falling back to direct moonlight launch");
  // Moonlight is looked for only on this path, so a missing moonlight isn't noticed here when the
  // wrapper is used.
  auto moonlight = find_moonlight();
  if (!moonlight) return ConnectResult::error("arvo.moonlight.not_installed");
  Json options = moonlight_options_from_settings(settings);
  std::vector<std::string> argv = {moonlight->string()};
  // The executable's path must already be the first element, since these arguments are appended
  // after it. USB and SPICE choices have no place in this list.
  for (auto& arg : build_moonlight_args(target.ip, request.account, params, options)) {
    argv.push_back(std::move(arg));
  }
  kelta_log::log_fmt(LogLevel::Info, kLogTag, "Starting Moonlight (direct): {}", moonlight->string());
  if (auto started = start_detached(argv); !started) {
    return ConnectResult::error("arvo.moonlight.exec_error:" + started.error());
  }
  return ConnectResult::success();
}

}  // namespace kelta_connection
