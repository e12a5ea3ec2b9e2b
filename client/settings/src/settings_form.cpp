// The form's state: filling it from the configuration and writing it back.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kelta/client/startup.hpp"
#include "kelta/gui/window_shell.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/i18n/typed_text.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/config/accessors.hpp"
#include "kelta/sdk/system/host_info.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/settings/settings_window.hpp"

namespace kelta_settings {
namespace {

using kelta_log::LogLevel;

// Moves the settings between the configuration and the form's fields, and supplies the outside
// functions the window relies on. SettingsWindow::create is the way in: it completes the context,
// builds the two pages, then fills the fields and the serial port list. Edits stay in the fields
// until save() writes them, reloads the shared configuration and points the API client at the new
// server, while reload() drops them by reading the configuration again. A key read in
// read_form_values needs its counterpart in save(), except for the language, which its own row
// writes.
std::string text_or(std::string_view key, std::string_view fallback) {
  return kelta_config::get_string_or(key, fallback);
}

bool flag_or(std::string_view key, bool fallback) { return kelta_config::get_bool_or(key, fallback); }

}  // namespace

// Fills in the real system hooks but leaves `context` as it is by default; create() passes that
// through require_complete.
SettingsParts SettingsParts::system() {
  SettingsParts s;
  // The first form takes the list made ahead at start-up; Refresh and reload list anew.
  s.list_serial_ports = [] { return kelta_system::take_serial_ports_ahead_or_list(); };
  s.set_window_fullscreen = [](bool on) { kelta_gui::set_shell_fullscreen(on); };
  // A factory and not a finished object, because the display page supplies the callback that shows
  // its messages.
  s.monitor = [](std::function<void(const kelta_monitor::MonitorMessage&)> show) {
    return kelta_monitor::MonitorParts::system(std::move(show));
  };
  s.network = NetworkPanelParts::system();
  return s;
}

// Entry 0 is always the translated "none", which serial_port_row relies on. `["COM1","COM3"]`
// gives three entries.
std::vector<std::string> serial_port_choices(std::string_view ports_json) {
  std::vector<std::string> out{kelta_i18n::tr("common.none")};
  // With exceptions turned off, broken JSON yields a discarded value, which is not an array and so
  // leaves just "none".
  auto parsed = nlohmann::json::parse(ports_json, nullptr, false);
  if (!parsed.is_array()) return out;
  std::vector<std::string> names;
  for (const auto& v : parsed) {
    // Names are gathered apart from the result so that one wrong element drops the whole list:
    // `["COM1",5]` gives "none" alone, not half a list.
    if (!v.is_string()) return out;
    names.push_back(v.get<std::string>());
  }
  out.insert(out.end(), names.begin(), names.end());
  return out;
}

// Removes every trailing slash, so "a/b//" becomes "a/b" and a text of slashes only becomes empty.
std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Three quarters of the screen, capped at 550: a height of 600 gives 450, while 1080 would give
// 810 and is cut to 550.
float settings_page_height_limit(float screen_height) {
  return std::min(screen_height * 0.75f, 550.0f);
}

SettingsWindow::SettingsWindow(SettingsParts parts, SettingsNetworkPage network,
                               SettingsDisplayPage monitor)
    : network_panel(std::move(network)), monitor_window(std::move(monitor)),
      parts_(std::move(parts)) {}

SettingsWindow SettingsWindow::create(SettingsParts parts) {
  // Comes first because the display page below is built from the completed context.
  parts.context = kelta_client::require_complete(std::move(parts.context), "the settings window");
  SettingsNetworkPage network(parts.network);
  auto monitor = SettingsDisplayPage::create(parts.monitor, parts.context);
  // `parts` is moved away here, so both pages have to be built from it beforehand.
  SettingsWindow w(std::move(parts), std::move(network), std::move(monitor));
  w.read_form_values(true);
  // Needs parts_ in place, since the port list comes from one of its hooks.
  w.refresh_serial_ports();
  return w;
}

// The second argument of each read is the value used as fallback, so the fallbacks of a new form
// are set here.
void SettingsWindow::read_form_values(bool with_language) {
  server = text_or("server", "https://127.0.0.1:3002");
  connecttype = text_or("connecttype", "kelta");
  debug = flag_or("debug", false);
  menubar = flag_or("menubar", true);
  fullscreen = flag_or("fullscreen", false);
  multimon = flag_or("multimon", false);
  autologin = flag_or("autologin", false);
  macmode = flag_or("macmode", false);
  serial = text_or("serial", "");
  moonlight_bitrate = text_or("moonlight_bitrate", "auto");
  moonlight_fps = text_or("moonlight_fps", "60");
  moonlight_game = flag_or("moonlight_game", false);
  moonlight_encoder = text_or("moonlight_encoder", "auto");
  moonlight_decoder = text_or("moonlight_decoder", "auto");
  moonlight_444 = flag_or("moonlight_444", false);
  kelta_external_mode = flag_or("kelta_external_mode", false);
  kelta_use_relay = flag_or("kelta_use_relay", false);
  sdl_decoder = text_or("sdl_decoder", "auto");
  sdl_renderer = text_or("sdl_renderer", "auto");
  kelta_bitrate = text_or("kelta_bitrate", "10");
  kelta_fps = text_or("kelta_fps", "60");
  rdp_decoder = text_or("rdp_decoder", "auto");
  rdp_bpp = text_or("rdp_bpp", "auto");
  rdp_sounds = text_or("rdp_sounds", "auto");
  rdp_mic = text_or("rdp_mic", "auto");
  rdp_admin = flag_or("rdp_admin", false);
  rdp_scale = text_or("rdp_scale", "auto");
  rdp_network = text_or("rdp_network", "auto");
  // reload() skips the language: a choice there takes effect at once, so there is no pending edit
  // to undo.
  if (with_language) language = text_or("language", "");
}

// A missing hook counts as an empty list. The chosen port in `serial` is left alone even if it has
// vanished from the new list.
void SettingsWindow::refresh_serial_ports() {
  serial_ports = serial_port_choices(parts_.list_serial_ports ? parts_.list_serial_ports()
                                                                 : std::string("[]"));
}

void SettingsWindow::set_window_fullscreen(bool on) const {
  // The hook is optional; without it the call does nothing.
  if (parts_.set_window_fullscreen) parts_.set_window_fullscreen(on);
}

// Drops unsaved edits by reading the configuration again; it does not put the defaults back over
// configured values.
void SettingsWindow::reload() {
  read_form_values(false);
  refresh_serial_ports();
  kelta_log::log_message(LogLevel::Info, settings_log_tag, "settings reset");
}

// save() and the connection test both ask here, so they refuse the same texts. An empty result
// means they may go on.
std::optional<std::string> SettingsWindow::replaced_server_address() const {
  // What the field could not hold was replaced: the client would reach another address.
  return kelta_i18n::replaced_character_message({{server, "settings.server_address"}});
}

void SettingsWindow::save() {
  using namespace kelta_config;
  // Checked before the first write, so a refused address leaves the other settings unwritten as
  // well.
  if (auto refused = replaced_server_address()) {
    message_boxes.show(kelta_gui::MessageBoxKind::Error, kelta_i18n::tr("settings.save_failed"), *refused, false);
    return;
  }
  // Stored back in the field, so the form, the configuration and the API client below all use the
  // same address.
  server = strip_trailing_slashes(server);
  set_string("server", server);
  set_string("connecttype", connecttype);
  set_bool("debug", debug);
  // The new debug switch decides the level before any further write is logged.
  kelta_client::reload_log_level();
  set_bool("menubar", menubar);
  set_bool("fullscreen", fullscreen);
  set_bool("multimon", multimon);
  set_bool("autologin", autologin);
  set_bool("macmode", macmode);
  set_string("serial", serial);
  set_string("moonlight_bitrate", moonlight_bitrate);
  set_string("moonlight_fps", moonlight_fps);
  set_bool("moonlight_game", moonlight_game);
  set_string("moonlight_encoder", moonlight_encoder);
  (void)set_moonlight_decoder(moonlight_decoder);
  set_bool("moonlight_444", moonlight_444);
  set_bool("kelta_external_mode", kelta_external_mode);
  set_bool("kelta_use_relay", kelta_use_relay);
  (void)set_sdl_decoder(sdl_decoder);
  (void)set_sdl_renderer(sdl_renderer);
  (void)set_kelta_bitrate(kelta_bitrate);
  (void)set_kelta_fps(kelta_fps);
  (void)set_rdp_decoder(rdp_decoder);
  (void)set_rdp_bpp(rdp_bpp);
  (void)set_rdp_sounds(rdp_sounds);
  (void)set_rdp_mic(rdp_mic);
  set_bool("rdp_admin", rdp_admin);
  (void)set_rdp_scale(rdp_scale);
  (void)set_rdp_network(rdp_network);

  // Logs the cause under a fixed English text and shows the user the translated message with the
  // same cause.
  auto fail = [&](std::string_view what, const std::string& error) {
    kelta_log::log_fmt(LogLevel::Error, settings_log_tag, "{}: {}", what, error);
    message_boxes.show(kelta_gui::MessageBoxKind::Error, kelta_i18n::tr("settings.save_failed"),
                       fmt::format("{}: {}", kelta_i18n::tr("settings.save_failed_message"), error),
                       false);
  };
  // The result is kept until after the reload, so the shared configuration is brought up to date
  // whether or not the file was written.
  auto saved = kelta_config::save();
  parts_.context.config->reload();  // what was written, even when the file was not
  if (!saved) {
    fail("save config failed", saved.error());
    // Leaves before the client is touched, so it keeps its previous server when the file could not
    // be written.
    return;
  }
  // The last step that can fail. By now the file is written, so an error here does not undo the
  // saved settings.
  if (auto refreshed = kelta_api::init_api_client(*parts_.context.api_client, server); !refreshed) {
    fail("refresh api client failed", refreshed.error());
    return;
  }
  kelta_log::log_message(LogLevel::Info, settings_log_tag,
                         "settings saved to config file and api client refreshed");
  message_boxes.show(kelta_gui::MessageBoxKind::Info, kelta_i18n::tr("settings.save_success"),
                     kelta_i18n::tr("settings.save_success_message"), true);
}

}  // namespace kelta_settings
