// The combo rows and the RDP, stream-client and Moonlight sections of the Connection tab.
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <map>
#include <stdexcept>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/settings/settings_window.hpp"
#include "settings_ui.hpp"

namespace kelta_settings {
namespace settings_ui {

// Supplies the small drawing helpers for the window's sections and builds the protocol pages out
// of table-driven combo rows. A section looks a row up by its combo id with combo_row_spec and
// hands it to combo_row together with the form field it edits. The table holds the label key, the
// stored values and their shown texts, so adding a choice means editing the table and not the
// drawing code. Nothing here writes the configuration: the fields change in memory until
// SettingsWindow::save stores them.
std::string caption(std::string_view key) { return fmt::format("{}###{}", kelta_i18n::tr(key), key); }

void separator_spaced(float spacing) {
  space(spacing);
  ImGui::Separator();
  space(spacing);
}

void space(float height) { ImGui::Dummy(ImVec2(0, height)); }

// The inner block ends the larger font before the separator is drawn, so only the title uses size
// 16.
void heading(std::string_view key) {
  {
    kelta_gui::ScopedFont font(16.0f);
    ImVec4 strong = ImGui::GetStyleColorVec4(ImGuiCol_Text);
    // Forces full opacity on the theme's text colour and leaves its hue alone.
    strong.w = 1.0f;
    kelta_gui::ui::text_colored(strong, kelta_i18n::tr(key));
  }
  separator_spaced(6.0f);
}

void tip(std::string_view key) {
  kelta_gui::ScopedFont font(12.0f);
  kelta_gui::ui::text_colored(ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled), kelta_i18n::tr(key));
}

}  // namespace settings_ui

namespace {

// The three makers differ in what the list shows: `same` shows the stored value, `fixed` a label
// that is not translated, and `keyed` a translation key that combo_row resolves on each pass, so
// it follows a language change.
ComboChoice same(std::string v) { return {v, v, false}; }
ComboChoice fixed(std::string v, std::string label) { return {std::move(v), std::move(label), false}; }
ComboChoice keyed(std::string v, std::string key) { return {std::move(v), std::move(key), true}; }

// The transparent comparator std::less<> lets find() take a string_view without building a
// std::string.
const std::map<std::string, ComboRow, std::less<>>& combo_rows() {
  // Built once on first use and deliberately never freed, so the references handed out by
  // combo_row_spec stay valid until the process ends.
  static const auto* rows = [] {
    auto* m = new std::map<std::string, ComboRow, std::less<>>;
    // std::move is only a cast, so combo_id is still intact when it is read as the key; the row is
    // emptied by the assignment that follows. A repeated id would replace the earlier row.
    auto add = [&](ComboRow row) { (*m)[row.combo_id] = std::move(row); };
    std::vector<ComboChoice> on_off{same("auto"), keyed("on", "settings.rdp_on"),
                                    keyed("off", "settings.rdp_off")};
    add({"settings.decoder", "rdp_decoder_combo",
         {same("auto"), fixed("420", "AVC420 (H.264)"), fixed("444", "AVC444 (H.264)"), fixed("rfx", "RFX")}});
    add({"settings.rdp_color_depth", "rdp_bpp_combo",
         {same("auto"), same("32"), same("24"), same("16"), same("15")}});
    add({"settings.rdp_sounds", "rdp_sounds_combo", on_off});
    add({"settings.rdp_mic", "rdp_mic_combo", on_off});
    add({"settings.rdp_scale", "rdp_scale_combo",
         {same("auto"), fixed("100", "100%"), fixed("140", "140%"), fixed("180", "180%")}});
    add({"settings.rdp_network", "rdp_network_combo",
         {same("auto"), same("modem"), same("broadband-low"), same("broadband-high"), same("wan"), same("lan")}});
    add({"settings.decoder", "sdl_decoder_combo",
         {same("auto"), fixed("software", "软解码"), fixed("h264", "H.264"), fixed("h265", "H.265")}});
    add({"settings.renderer", "sdl_renderer_combo",
         {same("auto"), fixed("gl", "OpenGL"), fixed("sdl", "SDL Canvas"), fixed("sink", "Sink")}});
    // The values are stored as bare numbers and the unit is for display only. ClosedText::Bitrate
    // adds it to the closed text as well.
    add({"settings.bitrate", "kelta_bitrate_combo",
         {fixed("10", "10M"), fixed("30", "30M"), fixed("50", "50M"), fixed("100", "100M"), same("auto")},
         ClosedText::Bitrate});
    add({"settings.fps", "kelta_fps_combo", {same("30"), same("60"), same("120"), same("auto")}});
    add({"settings.bitrate", "moonlight_biterate_combo",
         {fixed("10", "10M"), fixed("30", "30M"), fixed("50", "50M"), fixed("100", "100M"),
          fixed("200", "200M"), fixed("400", "400M"), same("auto")},
         ClosedText::Bitrate});
    add({"settings.fps", "moonlight_fps_combo",
         {same("60"), same("120"), same("144"), same("240"), same("auto")}});
    add({"settings.encoder", "moonlight_encoder_combo", {same("AV1"), same("H.264"), same("HEVC"), same("auto")}});
    add({"settings.decoder", "moonlight_decoder_combo", {same("auto"), same("hardware"), same("software")}});
    add({"settings.connect_type", "connecttype_combo",
         {fixed("freerdp", "FreeRDP"), fixed("moonlight", "Moonlight"), fixed("kelta", "KELTA"),
          fixed("spice", "SPICE"), fixed("blast", "Blast")}});
    return m;
  }();
  return *rows;
}

// Changes the form's field alone, unlike the switches of the General tab that write their key at
// once.
void check(std::string_view key, bool& value) { kelta_gui::ui::checkbox(settings_ui::caption(key), value); }

}  // namespace

// Ids must match the table exactly: an unknown one throws std::out_of_range while the page is
// being drawn, rather than showing an empty row.
const ComboRow& combo_row_spec(std::string_view combo_id) {
  auto it = combo_rows().find(combo_id);
  if (it == combo_rows().end()) throw std::out_of_range(fmt::format("no combo row {}", combo_id));
  return it->second;
}

// With the Bitrate rule "30" becomes "30M" and "auto" stays as it is. Other rows show the stored
// value itself, so "420" reads "420" when closed although its list entry says "AVC420 (H.264)".
std::string combo_closed_text(std::string_view value, ClosedText rule) {
  if (rule == ClosedText::Bitrate && value != "auto") return fmt::format("{}M", value);
  return std::string(value);
}

// Labels are built in the order of row.choices, so the index the combo box returns also selects
// the value to store. The field is written only on a choice: a configured value outside the list
// stays untouched, is shown closed and marks no entry.
void combo_row(const ComboRow& row, std::string& field) {
  ImGui::BeginGroup();
  ImGui::AlignTextToFramePadding();
  kelta_gui::ui::text(kelta_i18n::tr(row.label_key));
  ImGui::SameLine();
  std::vector<std::string> labels;
  std::optional<std::size_t> marked;
  for (std::size_t i = 0; i < row.choices.size(); ++i) {
    const auto& c = row.choices[i];
    labels.push_back(c.translated ? kelta_i18n::tr(c.label) : c.label);
    // The first match wins if a value occurs twice.
    if (!marked && c.value == field) marked = i;
  }
  ImGui::SetNextItemWidth(200.0f);
  if (auto chosen = kelta_gui::ui::combo_box(row.combo_id, combo_closed_text(field, row.closed), labels, marked)) {
    field = row.choices[*chosen].value;
  }
  ImGui::EndGroup();
}

void rdp_section(SettingsWindow& form) {
  settings_ui::heading("settings.rdp");
  settings_ui::tip("settings.rdp_override_tip");
  settings_ui::space(5.0f);
  combo_row(combo_row_spec("rdp_decoder_combo"), form.rdp_decoder);
  combo_row(combo_row_spec("rdp_bpp_combo"), form.rdp_bpp);
  combo_row(combo_row_spec("rdp_sounds_combo"), form.rdp_sounds);
  combo_row(combo_row_spec("rdp_mic_combo"), form.rdp_mic);
  combo_row(combo_row_spec("rdp_scale_combo"), form.rdp_scale);
  combo_row(combo_row_spec("rdp_network_combo"), form.rdp_network);
  check("settings.rdp_admin", form.rdp_admin);
  // The same field as the menu bar switch on the General tab, so the two always show one state.
  check("settings.show_menubar", form.menubar);
}

void kelta_section(SettingsWindow& form) {
  settings_ui::heading("settings.kelta");
  // The relay switch appears only while External Mode is on. Hiding it does not clear the field,
  // and save() writes kelta_use_relay either way.
  if (form.kelta_external_mode) {
    check("settings.force_relay", form.kelta_use_relay);
    settings_ui::tip("settings.force_relay_tip");
    settings_ui::space(5.0f);
  }
  settings_ui::space(10.0f);
  combo_row(combo_row_spec("sdl_decoder_combo"), form.sdl_decoder);
  combo_row(combo_row_spec("sdl_renderer_combo"), form.sdl_renderer);
  combo_row(combo_row_spec("kelta_bitrate_combo"), form.kelta_bitrate);
  combo_row(combo_row_spec("kelta_fps_combo"), form.kelta_fps);
}

void moonlight_section(SettingsWindow& form) {
  settings_ui::heading("settings.moonlight");
  // The id has to repeat the table's spelling letter for letter, while the form field beside it is
  // named independently.
  combo_row(combo_row_spec("moonlight_biterate_combo"), form.moonlight_bitrate);
  combo_row(combo_row_spec("moonlight_fps_combo"), form.moonlight_fps);
  combo_row(combo_row_spec("moonlight_encoder_combo"), form.moonlight_encoder);
  combo_row(combo_row_spec("moonlight_decoder_combo"), form.moonlight_decoder);
  check("settings.game_optimization", form.moonlight_game);
  check("settings.color_444", form.moonlight_444);
}

}  // namespace kelta_settings
