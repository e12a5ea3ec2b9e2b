// The settings window of kelta-client: an editable copy of the configuration values the
// terminal and its sessions read, the window with its five tabs that edits them, the Save
// that writes them back, and the server connection test.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelta/client/context.hpp"
#include "kelta/gui/message_box.hpp"
#include "kelta/settings/system_pages.hpp"

namespace kelta_settings {

inline constexpr std::string_view settings_log_tag = "ui_settings";
inline constexpr std::string_view server_test_path = "/api/ad/getDomainList?page=1&size=999";
inline constexpr std::chrono::seconds server_test_timeout{5};

enum class SettingsTab : std::uint8_t { General = 0, Connection = 1, Ethernet = 2, Wifi = 3, Monitor = 4 };
enum class ProtocolTab : std::uint8_t { Rdp = 0, Kelta = 1, Moonlight = 2 };

// What the window reaches outside the configuration; the defaults are the real ones.
struct SettingsParts {
  // The host's serial ports as a JSON array text.
  std::function<std::string()> list_serial_ports;
  // Puts the application window into or out of full screen.
  std::function<void(bool)> set_window_fullscreen;
  SettingsDisplayPage::PartsFactory monitor;
  NetworkPanelParts network;
  // An extra trust anchor for the connection test (a private authority).
  std::optional<std::filesystem::path> server_test_ca_file;
  // The screens' context: the values they read (refreshed after a Save, and written through
  // by the switches that take effect at once), the API client slot a Save renews, the request
  // run time of the connection test, and the clock and repaint of the display-layout page.
  // Complete; one lacking a part is refused when the window is made.
  kelta_client::Context context;

  static SettingsParts system();
};

// The choices of the serial-port combo: the translated "none" entry, then the port names
// of `ports_json` when it is a JSON array of strings (else the "none" entry alone).
std::vector<std::string> serial_port_choices(std::string_view ports_json);

// `text` without its trailing '/' characters.
std::string strip_trailing_slashes(std::string_view text);

// The height the page area may take: 0.75 of the screen height, at most 550.
float settings_page_height_limit(float screen_height);

class SettingsWindow {
 public:
  static SettingsWindow create(SettingsParts parts);

  // Reads every form value but `language` from the configuration again and rebuilds the
  // serial-port choices; tabs, flags, pages and queued boxes stay.
  void reload();
  // Writes the form key by key, saves once more, then rebuilds the client of the context's
  // API client slot for the saved server; one message box reports the outcome. A server address the toolkit
  // could not hold is refused with an error box, and nothing is written.
  void save();
  // Draws the window for this frame (nothing while `open` is false).
  void show();
  // Starts the connection test of the typed server address on the request run time; an
  // address the toolkit could not hold is refused with an error box and requested nowhere.
  void start_server_test();
  // Replaces the serial-port choices with a fresh list.
  void refresh_serial_ports();
  void set_window_fullscreen(bool on) const;
  // Where the window's switches that take effect at once write.
  kelta_client::ClientConfig& config() const { return *parts_.context.config; }

  // Form values, each named after the configuration key it mirrors.
  std::string server;
  std::string connecttype;
  bool debug = false;
  bool menubar = true;
  bool fullscreen = false;
  bool multimon = false;
  bool autologin = false;
  bool macmode = false;
  std::string serial;
  std::string moonlight_bitrate;
  std::string moonlight_fps;
  bool moonlight_game = false;
  std::string moonlight_encoder;
  std::string moonlight_decoder;
  bool moonlight_444 = false;
  bool kelta_external_mode = false;
  bool kelta_use_relay = false;
  std::string sdl_decoder;
  std::string sdl_renderer;
  std::string kelta_bitrate;
  std::string kelta_fps;
  std::string rdp_decoder;
  std::string rdp_bpp;
  std::string rdp_sounds;
  std::string rdp_mic;
  bool rdp_admin = false;
  std::string rdp_scale;
  std::string rdp_network;
  std::string language;

  SettingsNetworkPage network_panel;
  SettingsDisplayPage monitor_window;
  std::vector<std::string> serial_ports;
  kelta_gui::MessageBoxManager message_boxes;
  bool open = false;
  // Shared with a running connection test, which clears it when it has reported; it
  // outlives the window when the window goes first.
  std::shared_ptr<std::atomic<bool>> testing = std::make_shared<std::atomic<bool>>(false);
  ProtocolTab protocol_tab = ProtocolTab::Rdp;
  SettingsTab current_tab = SettingsTab::General;

 private:
  SettingsWindow(SettingsParts parts, SettingsNetworkPage network, SettingsDisplayPage monitor);
  void read_form_values(bool with_language);
  // The refusal message when the server address holds a character the toolkit replaced.
  std::optional<std::string> replaced_server_address() const;
  SettingsParts parts_;
};

// The server a connection test asks, and how its certificate is checked.
struct ServerTestTarget {
  std::string base_url;
  std::optional<std::filesystem::path> ca_file;
  bool ignore_ssl = false;  // no certificate check
};

// The connection test: one GET of the test path under the base URL, with a 5-second
// time-out; reports through `boxes` and clears `testing`.
asio::awaitable<void> test_server_connection(ServerTestTarget target, kelta_gui::MessageBoxManager boxes,
                                             std::shared_ptr<std::atomic<bool>> testing);

// The sections of the pages, drawn inside the window.
void show_server_section(SettingsWindow& form);
void general_section(SettingsWindow& form);
void connect_type_row(SettingsWindow& form);
void serial_port_row(SettingsWindow& form);
void language_row(SettingsWindow& form);
void multimon_switch(SettingsWindow& form, bool fullscreen);
void rdp_section(SettingsWindow& form);
void kelta_section(SettingsWindow& form);
void moonlight_section(SettingsWindow& form);

// One entry of a combo's list: the stored word and what the list shows for it (a fixed
// text, or a translation key looked up under the current locale).
struct ComboChoice {
  std::string value;
  std::string label;
  bool translated = false;
};

enum class ClosedText : std::uint8_t { Plain, Bitrate };

struct ComboRow {
  std::string label_key;
  std::string combo_id;
  std::vector<ComboChoice> choices;
  ClosedText closed = ClosedText::Plain;
};

// What a closed combo shows for a field's value under the rule.
std::string combo_closed_text(std::string_view value, ClosedText rule);
// Draws a caption and the combo editing `field`; choosing an entry only stores its word.
void combo_row(const ComboRow& row, std::string& field);

// The rows' descriptions, by combo id ("rdp_decoder_combo", "connecttype_combo", ...).
const ComboRow& combo_row_spec(std::string_view combo_id);

// The language combo's closed text for a stored value: the native name of the five codes,
// the automatic entry's fixed text otherwise.
std::string_view language_closed_text(std::string_view value);
// The locale the automatic language follows: the system's first locale reduced to one of
// the five codes, "en-US" without one.
std::string automatic_language();

}  // namespace kelta_settings
