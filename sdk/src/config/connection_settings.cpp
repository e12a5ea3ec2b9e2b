/*
 * Gathers what a connection needs from the settings store into one plain struct. The getters each
 * take the store's lock on their own, so a set on another thread in between can show in some
 * fields and not in others. A loaded map already carries the schema's defaults, so for keys listed
 * there the fallbacks here count only when nothing was loaded or a value has another type.
 */
#include "kelta/sdk/config/connection_settings.hpp"

#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/config/accessors.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_config {
namespace {

// The text fallback serves a key that is absent or not a string, the numeric one a stored text
// that does not parse: "abc" under kelta_fps gives 60.
std::uint32_t number_or(std::string_view key, std::string_view fallback_text, std::uint32_t fallback) {
  return kelta_util::parse_u32(get_string_or(key, fallback_text)).value_or(fallback);
}

}  // namespace

ConnectionSettings load_connection_settings() {
  ConnectionSettings s;
  s.username = get_string_or("username", "");
  s.password = get_saved_password();
  s.sdl_decoder = get_string_or("sdl_decoder", "auto");
  s.sdl_renderer = get_string_or("sdl_renderer", "auto");
  std::string server = get_string_or("server", "https://127.0.0.1:3002");
  s.server_address = kelta_util::replace_all(kelta_util::replace_all(server, "https://", ""), "http://", "");
  s.language = get_string_or("language", "en");
  s.moonlight_bitrate = get_string_or("moonlight_bitrate", "auto");
  s.moonlight_fps = get_string_or("moonlight_fps", "60");
  s.moonlight_encoder = get_string_or("moonlight_encoder", "auto");
  s.moonlight_decoder = get_string_or("moonlight_decoder", "auto");
  s.rdp_decoder = get_string_or("rdp_decoder", "auto");
  s.rdp_bpp = get_string_or("rdp_bpp", "auto");
  s.rdp_sounds = get_string_or("rdp_sounds", "auto");
  s.rdp_mic = get_string_or("rdp_mic", "auto");
  s.rdp_scale = get_string_or("rdp_scale", "auto");
  s.rdp_network = get_string_or("rdp_network", "auto");
  s.kelta_bitrate = number_or("kelta_bitrate", "10", 10);
  s.kelta_fps = number_or("kelta_fps", "60", 60);
  s.fullscreen = get_bool_or("fullscreen", false);
  s.multimon = get_bool_or("multimon", false);
  s.debug = get_bool_or("debug", false);
  s.menubar = get_bool_or("menubar", true);
  s.freerdp_usermode = get_bool_or("freerdp_usermode", false);
  s.ipv6 = get_bool_or("ipv6", false);
  s.kelta_external_mode = get_bool_or("kelta_external_mode", false);
  s.kelta_use_relay = get_bool_or("kelta_use_relay", false);
  s.moonlight_game = get_bool_or("moonlight_game", false);
  s.moonlight_hdr = get_bool_or("moonlight_hdr", false);
  s.moonlight_444 = get_bool_or("moonlight_444", false);
  s.usbautoconnect = get_bool_or("usbautoconnect", false);
  s.rdp_admin = get_bool_or("rdp_admin", false);
  s.ignore_ssl = get_bool_or("ignore_ssl", false);
  return s;
}

}  // namespace kelta_config
