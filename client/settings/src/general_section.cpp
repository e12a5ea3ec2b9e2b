// The General tab's second block: connection type, serial port, the switches and the
// language. Fullscreen, Multi-monitor, Auto Login, External Mode, Mac Mode and the language
// write their key at once; the rest waits for Save.
#include <imgui.h>

#include <array>

#include "kelta/client/startup.hpp"
#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/settings/settings_window.hpp"
#include "settings_ui.hpp"

namespace kelta_settings {
namespace {

using kelta_log::LogLevel;

// Draws the block one row or switch at a time, starting from general_section, and every widget
// edits a field of the SettingsWindow it is given. A control that writes at once compares its
// field with the value from before the widget ran, so it acts only in the pass where the user
// changed something. The language chooser puts an automatic entry ahead of the table of codes and
// native names. Entry 0 therefore stands for an empty code and entry n for table index n - 1, and
// the drawing and the storing code both count that way.
constexpr std::string_view automatic_text = "自动 (跟随系统)";

struct LanguageChoice {
  std::string_view code;
  std::string_view native;  // never translated
};
// The order here is the order of the list. A new language needs both array sizes raised and its
// own entry in fixed_chooser_texts, which names the elements one by one.
constexpr std::array<LanguageChoice, 5> language_choices{{
    {"zh-CN", "简体中文"},
    {"en-US", "English"},
    {"ja-JP", "日本語"},
    {"ko-KR", "한국어"},
    {"ru-RU", "Русский"},
}};

// The chooser's texts stand in no catalogue: baked from the first atlas on, in every
// language (a ko-KR chooser showed its own name with a missing glyph until a later build).
constexpr std::array<std::string_view, 6> fixed_chooser_texts{automatic_text, language_choices[0].native,
                                                              language_choices[1].native, language_choices[2].native,
                                                              language_choices[3].native, language_choices[4].native};
// The variable exists for the sake of the call, which runs during static initialisation. The array
// it passes is constexpr, so it is ready whatever order the initialisers run in.
[[maybe_unused]] const bool chooser_texts_noted = kelta_gui::note_fixed_texts(fixed_chooser_texts);

// A check box whose change is written to `key` at once and logged.
void immediate_switch(SettingsWindow& form, std::string_view key, std::string_view config_key, bool& value) {
  bool before = value;
  kelta_gui::ui::checkbox(settings_ui::caption(key), value);
  if (value != before) {
    form.config().set_flag(config_key, value);
    kelta_log::log_fmt(LogLevel::Info, settings_log_tag, "{} updated: {}", config_key, value);
  }
}

}  // namespace

// An empty code, or one the table lacks such as "fr-FR", yields the automatic text. The views
// point at constants, so callers may keep them.
std::string_view language_closed_text(std::string_view value) {
  for (const auto& c : language_choices)
    if (c.code == value) return c.native;
  return automatic_text;
}

// Maps the first locale the system lists, or an empty text if it lists none. The view points into
// `locales`, which has to live until the mapping returns.
std::string automatic_language() {
  auto locales = kelta_client::system_locales();
  return kelta_client::map_system_language(locales.empty() ? std::string_view() : std::string_view(locales.front()));
}

void connect_type_row(SettingsWindow& form) {
  combo_row(combo_row_spec("connecttype_combo"), form.connecttype);
}

// Index 0 is the "none" entry and is stored as an empty string, so the search for the current port
// starts at 1. A saved port that is no longer listed still shows as the closed text, with no entry
// marked.
void serial_port_row(SettingsWindow& form) {
  ImGui::BeginGroup();
  ImGui::AlignTextToFramePadding();
  kelta_gui::ui::text(kelta_i18n::tr("settings.serial"));
  ImGui::SameLine();
  std::string closed = form.serial.empty() ? kelta_i18n::tr("common.none") : form.serial;
  std::optional<std::size_t> marked;
  for (std::size_t i = 1; i < form.serial_ports.size(); ++i)
    if (form.serial_ports[i] == form.serial) marked = i;
  if (form.serial.empty() && !form.serial_ports.empty()) marked = 0;
  ImGui::SetNextItemWidth(200.0f);
  if (auto chosen = kelta_gui::ui::combo_box("serial_combo", closed, form.serial_ports, marked)) {
    // The first entry is the "none" entry whatever its text in the current language.
    form.serial = *chosen == 0 ? std::string() : form.serial_ports[*chosen];
  }
  ImGui::SameLine();
  // Refresh replaces the list only after the chosen index has been used above, so an index never
  // meets a list it was not taken from.
  if (kelta_gui::ui::button(settings_ui::caption("common.refresh"))) form.refresh_serial_ports();
  ImGui::EndGroup();
}

void language_row(SettingsWindow& form) {
  ImGui::BeginGroup();
  ImGui::AlignTextToFramePadding();
  kelta_gui::ui::text("Language:");
  ImGui::SameLine();
  std::string before = form.language;
  std::vector<std::string> entries{kelta_i18n::tr("settings.language_auto")};
  std::optional<std::size_t> marked;
  // Compares the shown text rather than testing for an empty code, so an unknown code also marks
  // the automatic entry.
  if (language_closed_text(before) == automatic_text) marked = 0;
  for (std::size_t i = 0; i < language_choices.size(); ++i) {
    entries.emplace_back(language_choices[i].native);
    // The automatic entry shifts the table by one: "ja-JP" at table index 2 is entry 3, and
    // choosing entry 3 reads index 2 again.
    if (language_choices[i].code == before) marked = i + 1;
  }
  ImGui::SetNextItemWidth(200.0f);
  if (auto chosen = kelta_gui::ui::combo_box("language_combo", language_closed_text(before), entries, marked)) {
    form.language = *chosen == 0 ? std::string() : std::string(language_choices[*chosen - 1].code);
  }
  ImGui::EndGroup();
  if (form.language == before) return;
  form.config().set_language(form.language);
  // An empty code is stored as it is but cannot serve as a locale here, so the system's language
  // is looked up for the running program.
  kelta_i18n::set_current_locale(form.language.empty() ? automatic_language() : form.language);
  kelta_log::log_fmt(LogLevel::Info, settings_log_tag, "language updated: {}",
                     form.language.empty() ? std::string("auto") : form.language);
}

// `fullscreen` is a copy, so BeginDisabled and EndDisabled see the same condition and stay paired.
void multimon_switch(SettingsWindow& form, bool fullscreen) {
  ImGui::PushID("multimon_scope");
  if (!fullscreen) ImGui::BeginDisabled();
  immediate_switch(form, "settings.multimon", "multimon", form.multimon);
  if (!fullscreen) ImGui::EndDisabled();
  ImGui::PopID();
}

void general_section(SettingsWindow& form) {
  settings_ui::heading("settings.general");
  connect_type_row(form);
  serial_port_row(form);
  kelta_gui::ui::checkbox(settings_ui::caption("settings.debug_mode"), form.debug);
  kelta_gui::ui::checkbox(settings_ui::caption("settings.show_menubar"), form.menubar);

  bool was_fullscreen = form.fullscreen;
  kelta_gui::ui::checkbox(settings_ui::caption("settings.fullscreen"), form.fullscreen);
  if (form.fullscreen != was_fullscreen) {
    // A failed save is only logged; the window still follows the switch.
    if (auto saved = form.config().save_fullscreen(form.fullscreen); !saved)
      kelta_log::log_fmt(LogLevel::Error, settings_log_tag, "save config failed: {}", saved.error());
    form.set_window_fullscreen(form.fullscreen);
    kelta_log::log_fmt(LogLevel::Info, settings_log_tag, "Fullscreen: {}", form.fullscreen);
  }

  // Passes the field after the check box above may have changed it, so Multi-monitor is enabled or
  // greyed in the same pass.
  multimon_switch(form, form.fullscreen);
  immediate_switch(form, "settings.auto_login", "autologin", form.autologin);
  immediate_switch(form, "settings.external_mode", "kelta_external_mode", form.kelta_external_mode);
  settings_ui::tip("settings.external_mode_tip");
  immediate_switch(form, "settings.mac_mode", "macmode", form.macmode);
  language_row(form);
}

}  // namespace kelta_settings
