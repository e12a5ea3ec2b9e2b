/*
 * Holds the table of known settings and brings configuration maps into its shape. Migration walks
 * the table, takes each setting from its current name or an older alias, coerces it to the row's
 * kind, and then either fills in the default or leaves the key out. Loading and saving run maps
 * through the variant that fills defaults. When the main file is missing, the older files are
 * read, migrated without defaults, laid over one another, completed once, and written to the
 * target before the store takes the result.
 */
#include "kelta/sdk/config/schema.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kelta/sdk/build_config.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/util/safe_file.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_config {
namespace {

using json = nlohmann::json;

}  // namespace

// Migration copies a default into the map without coercing it, so its JSON type must match the
// row's kind or the typed getters will not find it. Aliases are tried in the order listed, and an
// alias must not be another row's key, because migration erases aliases from the result.
std::vector<ConfigKeySpec> config_key_schema() {
  using K = ConfigValueKind;
  const auto S = K::String, B = K::Bool, I = K::Integer;
  // One row a key: key, aliases, default, kind, category, description.
  return {
      {"server", {}, kelta_build::default_server, S, "common", "KELTA server base URL"},
      {"username", {}, "", S, "common", "Saved login username"},
      {"password", {}, "", S, "common", "Encrypted saved password"},
      {"connecttype", {"contype"}, "kelta", S, "common", "Preferred connection protocol"},
      {"debug", {}, false, B, "common", "Enable debug logging"},
      {"menubar", {}, true, B, "common", "Show connection menu bar"},
      {"fullscreen", {}, true, B, "common", "Start connection in fullscreen"},
      {"multimon", {}, true, B, "common", "Use multiple monitors for fullscreen remote sessions"},
      {"autologin", {}, true, B, "common", "Auto login on startup"},
      {"save_password", {}, true, B, "common", "Persist encrypted password"},
      {"macmode", {}, false, B, "common", "Use MAC address login mode"},
      {"serial", {}, "", S, "common", "Selected serial port"},
      {"language", {"locale"}, "", S, "common", "UI language; empty means system default"},
      {"favorite_vm_id", {"favoriteVmId"}, "", S, "common", "Favorite VM id"},
      {"favorite_vm_name", {"favoriteVmName"}, "", S, "common", "Favorite VM display name"},
      {"ignore_ssl", {}, false, B, "common", "Allow invalid HTTPS certificates"},
      {"bg", {}, true, B, "ui", "Use image background on login screen"},
      {"footer", {}, "", S, "ui", "Footer text (empty = use default with version)"},
      {"logo_path", {}, "", S, "ui", "Custom login page logo path"},
      {"moonlight_bitrate", {"moonglight_biterate", "bitrate"}, "auto", S, "moonlight", "Moonlight bitrate"},
      {"moonlight_fps", {"moonglight_fps", "fps"}, "60", S, "moonlight", "Moonlight frame rate"},
      {"moonlight_game", {"moonlight_game_opt", "moonglight_game", "gameOpt"}, false, B, "moonlight",
       "Moonlight game optimization"},
      {"moonlight_encoder", {"moonglight_encoder", "encoder"}, "auto", S, "moonlight", "Moonlight encoder"},
      {"moonlight_decoder", {"moonglight_decoder", "decoder"}, "auto", S, "moonlight", "Moonlight decoder"},
      {"moonlight_444", {"moonglight_444", "colorDepth"}, false, B, "moonlight", "Moonlight YUV 4:4:4"},
      {"moonlight_hdr", {"HDR"}, false, B, "moonlight", "Moonlight HDR"},
      {"kelta_external_mode", {}, false, B, "kelta", "Use server proxy for KELTA connections"},
      {"kelta_use_relay", {}, false, B, "kelta", "Force TURN relay for KELTA connections"},
      {"sdl_decoder", {}, "auto", S, "kelta", "SDL decoder: auto/software/h264/h265"},
      {"sdl_renderer", {}, "auto", S, "kelta", "SDL renderer: auto/gl/sdl/sink"},
      {"kelta_bitrate", {}, "10", S, "kelta", "KELTA stream bitrate in Mbps"},
      {"kelta_fps", {}, "60", S, "kelta", "KELTA stream frame rate"},
      {"remotemgr", {}, false, B, "desktop", "Enable remote manager mode"},
      {"hidesetting", {}, false, B, "desktop", "Hide settings entry"},
      {"sdl_client", {"sdl"}, true, B, "desktop", "Use SDL client"},
      {"thin_mode", {}, false, B, "desktop", "Thin client mode"},
      {"freerdp_usermode", {"usermode"}, false, B, "desktop", "FreeRDP user-installed mode (use home dir binary)"},
      {"freerdp_admin", {"admin"}, false, B, "desktop", "FreeRDP admin/console session"},
      {"rdp_network", {}, "auto", S, "rdp",
       "RDP network type override: auto/modem/broadband-low/broadband-high/wan/lan"},
      {"freerdp_scale", {"scale"}, "100", S, "desktop", "FreeRDP DPI scale: 100/140/180"},
      {"freerdp_serials", {"serials"}, "", S, "desktop", "FreeRDP serial port redirect path"},
      {"right_click_mode", {}, "long_press", S, "mobile", "Mobile right click mode"},
      {"long_press_delay", {}, 500, I, "mobile", "Long press delay in ms"},
      {"touch_sensitivity", {}, "medium", S, "mobile", "Touch sensitivity"},
      {"accepted_privacy_policy", {}, false, B, "privacy", "Privacy policy accepted"},
      {"privacy_policy_accepted_date", {}, "", S, "privacy", "Privacy policy accepted date"},
      {"has_auto_connected_favorite", {}, false, B, "runtime_persisted", "Whether favorite VM has been auto connected"},
  };
}

// An empty result means the value is unusable for this kind, which lets migrate_keys go on to the
// next alias or the default.
std::optional<json> coerce_value(const json& value, ConfigValueKind kind) {
  switch (kind) {
    case ConfigValueKind::String:
      if (value.is_string()) return value;
      // The JSON text becomes the string: a stored 60 turns into "60" and true into "true".
      if (value.is_boolean() || value.is_number()) return json(value.dump());
      return std::nullopt;
    case ConfigValueKind::Bool:
      if (value.is_boolean()) return value;
      if (value.is_string()) {
        // The match is exact and case-sensitive: "True" is refused, and so is the bare number 1,
        // since only booleans and strings count here.
        const auto& s = value.get_ref<const std::string&>();
        if (s == "true" || s == "yes" || s == "on" || s == "1") return json(true);
        if (s == "false" || s == "no" || s == "off" || s == "0") return json(false);
      }
      return std::nullopt;
    case ConfigValueKind::Integer:
      // Must come before the is_number_integer test, which also holds for unsigned numbers: a
      // value above INT64_MAX would otherwise be converted to a signed one and change.
      // Floating-point numbers such as 500.0 pass neither test and are refused.
      if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return json(static_cast<std::int64_t>(u));
        return std::nullopt;
      }
      if (value.is_number_integer()) return json(value.get<std::int64_t>());
      if (value.is_string()) {
        if (auto n = kelta_util::parse_i64(value.get_ref<const std::string&>())) return json(*n);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// Maps the spellings of a listed language to its canonical code: "zh", "zh-cn" and "zh_CN" all
// give "zh-CN". Anything else comes back unchanged, including "fr", "zh_cn" and the empty text.
std::string normalize_language(const std::string& code) {
  static const char* const kCanonical[] = {"zh-CN", "en-US", "ja-JP", "ko-KR", "ru-RU"};
  for (const char* canon : kCanonical) {
    std::string c(canon);
    // Relies on each entry being two letters, a separator and the region; a three-letter language
    // would be split in the wrong place.
    std::string lang = c.substr(0, 2), region = c.substr(3);
    if (code == lang || code == c || code == lang + "-" + kelta_util::ascii_lower(region) ||
        code == lang + "_" + region)
      return c;
  }
  return code;
}

namespace {

// The key migration; without `fill_defaults`, a schema key the input does not hold (under any
// of its names, with a usable value) stays absent instead of taking its default.
ConfigMap migrate_keys(const ConfigMap& input, bool fill_defaults) {
  // Starting from a copy keeps keys the schema does not list. Lookups below go to the input, so
  // erasing from the result cannot hide a value from a later row.
  ConfigMap result = input;
  for (const auto& entry : config_key_schema()) {
    std::optional<json> taken;
    if (auto it = input.find(entry.key); it != input.end()) taken = coerce_value(it->second, entry.kind);
    for (const auto& alias : entry.aliases) {
      // The current name wins over the aliases, and the first usable alias over later ones. With
      // moonlight_fps null and fps 30, the null cannot be coerced, so the result is "30" under
      // moonlight_fps.
      if (taken) break;
      if (auto it = input.find(alias); it != input.end()) taken = coerce_value(it->second, entry.kind);
    }
    // Without defaults, a value that could not be coerced is erased too, so that it cannot cover a
    // good one from an earlier file in the merge.
    if (taken)
      result[entry.key] = std::move(*taken);
    else if (fill_defaults)
      result[entry.key] = entry.default_value;
    else
      result.erase(entry.key);
    // Aliases go even when their value was unusable or lost to the current name, so a migrated map
    // holds a setting under one name.
    for (const auto& alias : entry.aliases) result.erase(alias);
  }
  if (auto it = result.find("language"); it != result.end() && it->second.is_string())
    it->second = normalize_language(it->second.get<std::string>());
  // Runs after the rows are settled, so an alias or text form such as "off" has already become a
  // boolean. The password is blanked even if the input had none, which in a merge of old files
  // also clears one from an earlier file.
  if (auto it = result.find("save_password"); it != result.end() && it->second.is_boolean() &&
                                              !it->second.get<bool>())
    result["password"] = "";
  return result;
}

}  // namespace

// An empty input yields the full set of defaults, which is how load_config_file starts fresh.
ConfigMap migrate_legacy_keys(const ConfigMap& input) { return migrate_keys(input, true); }

// A missing file is an error here, so the caller checks for existence first.
std::expected<ConfigMap, std::string> read_legacy_config_file(const std::filesystem::path& path) {
  auto read = kelta_util::read_regular_file(path, kMaxConfigFileBytes);
  if (!read) return std::unexpected(fmt::format("Read {} failed: {}", path.string(), read.error().text));
  const std::string& text = *read;
  if (!kelta_util::is_valid_utf8(text))
    return std::unexpected(fmt::format("Read {} failed: {}", path.string(), "stream did not contain valid UTF-8"));
  auto map = parse_config_object(text);
  if (!map) return std::unexpected(fmt::format("Parse {} failed: {}", path.string(), map.error()));
  return map;
}

// Returns false when no old file exists, true once the merged settings are written and in the
// store, and an error otherwise. The old files are not deleted.
std::expected<bool, std::string> migrate_legacy_config_files(const std::filesystem::path& target) {
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  // Ordered from lowest to highest precedence, since later files overwrite earlier ones key by
  // key.
  const std::filesystem::path candidates[] = {
      *home / ".keltathinclientconfig.json",
      *home / ".dunmarch" / "kelta_config.json",
      *home / ".dunmarch" / "keltaconfig.json",
  };
  ConfigMap accumulated;
  bool any = false;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec)) continue;
    auto map = read_legacy_config_file(candidate);
    // One unreadable or malformed file stops the whole migration before anything is written,
    // rather than dropping its settings silently.
    if (!map) return std::unexpected(map.error());
    // A later file wins only for the settings it holds itself; the defaults are filled once,
    // after the merge, so they never overwrite an earlier file's real values.
    for (auto& [k, v] : migrate_keys(*map, false)) accumulated[k] = v;
    any = true;
  }
  if (!any) return false;
  // Besides filling defaults, this applies the password rule to the mix: if one file turned
  // save_password off and a later one holds only a password, that password is blanked here.
  accumulated = migrate_legacy_keys(accumulated);

  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("Create config dir failed: {}", ec.message()));
  std::string text;
  try {
    text = to_pretty_json(accumulated);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Serialize migrated config failed: {}", e.what()));
  }
  // Three files of the reader's size each may add up past it: the start would refuse the sum.
  if (text.size() > kMaxConfigFileBytes)
    return std::unexpected(fmt::format("Write migrated config failed: {} bytes, more than the {} a start reads",
                                       text.size(), kMaxConfigFileBytes));
  // load_config_file calls this with the folder lock held. Taking a FolderLock on the same folder
  // here, or calling save(), would open a second descriptor and wait out the timeout against our
  // own lock.
  if (auto w = write_file_atomically(target, text); !w)
    return std::unexpected(fmt::format("Write migrated config failed: {}", w.error()));
  // Done only after the write succeeded, so a failure leaves the store as it was. load_config_file
  // then reads the new file back, which also clears the replaced-whole mark set here.
  replace_config_map(std::move(accumulated));
  return true;
}

}  // namespace kelta_config
