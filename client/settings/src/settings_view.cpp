// The settings window: its frame, the tab bar, the page area and the button row, then the
// message boxes and the dialog of its pages drawn above it.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/repaint.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/settings/settings_window.hpp"
#include "settings_ui.hpp"

namespace kelta_settings {
namespace {

struct TabEntry {
  SettingsTab tab;
  std::string_view key;
};
constexpr std::array<TabEntry, 5> tabs{{
    {SettingsTab::General, "settings.general"},
    {SettingsTab::Connection, "settings.connection"},
    {SettingsTab::Ethernet, "network.ethernet"},
    {SettingsTab::Wifi, "network.wifi"},
    {SettingsTab::Monitor, "monitor.title"},
}};

struct ProtocolEntry {
  ProtocolTab tab;
  std::string_view label;  // shown as it stands in every language
};
constexpr std::array<ProtocolEntry, 3> protocols{{
    {ProtocolTab::Rdp, "RDP"},
    {ProtocolTab::Kelta, "KELTA"},
    {ProtocolTab::Moonlight, "Moonlight"},
}};

bool uses_dark_theme() {
  const ImVec4& bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  return 0.299f * bg.x + 0.587f * bg.y + 0.114f * bg.z < 0.5f;
}

void tab_bar(SettingsWindow& form) {
  kelta_gui::ScopedFont font(14.0f);
  const float row_x = ImGui::GetCursorScreenPos().x;
  const float right_edge = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    std::string label = settings_ui::caption(tabs[i].key);
    if (i > 0) {
      // Wrap onto a new line when the next tab would pass the window's right edge.
      float width = kelta_gui::ui::text_width(kelta_gui::visible_label(label)) + ImGui::GetStyle().ItemSpacing.x;
      kelta_gui::ui::same_line_or_wrap(width, row_x, right_edge - row_x, kelta_gui::ui::selectable_button_gap());
    }
    if (kelta_gui::ui::selectable_button(label, form.current_tab == tabs[i].tab)) {
      form.current_tab = tabs[i].tab;
      // This pass lays the new page out at the old page's height; the next shows it whole.
      kelta_gui::layout_changed();
      switch (tabs[i].tab) {
        case SettingsTab::Ethernet:
        case SettingsTab::Wifi: form.network_panel.refresh_interfaces(); break;
        case SettingsTab::Monitor: form.monitor_window.refresh(); break;
        default: break;
      }
    }
  }
}

void connection_page(SettingsWindow& form) {
  {
    kelta_gui::ScopedFont font(13.0f);
    for (std::size_t i = 0; i < protocols.size(); ++i) {
      if (i > 0) ImGui::SameLine(0, kelta_gui::ui::selectable_button_gap());
      std::string label = fmt::format("{}##protocol", protocols[i].label);
      if (kelta_gui::ui::selectable_button(label, form.protocol_tab == protocols[i].tab))
        form.protocol_tab = protocols[i].tab;
    }
  }
  settings_ui::separator_spaced(6.0f);
  ImGui::BeginGroup();
  switch (form.protocol_tab) {
    case ProtocolTab::Rdp: rdp_section(form); break;
    case ProtocolTab::Kelta: kelta_section(form); break;
    case ProtocolTab::Moonlight: moonlight_section(form); break;
  }
  ImGui::EndGroup();
}

void page(SettingsWindow& form) {
  switch (form.current_tab) {
    case SettingsTab::General:
      ImGui::BeginGroup();
      show_server_section(form);
      ImGui::EndGroup();
      settings_ui::space(20.0f);
      ImGui::BeginGroup();
      general_section(form);
      ImGui::EndGroup();
      break;
    case SettingsTab::Connection: connection_page(form); break;
    case SettingsTab::Ethernet: form.network_panel.show_ethernet_page(); break;
    case SettingsTab::Wifi: form.network_panel.show_wifi_page(); break;
    case SettingsTab::Monitor: form.monitor_window.show(); break;
  }
}

void button_row(SettingsWindow& form) {
  auto close = [&] {
    kelta_gui::ui::next_item_role(kelta_gui::ui::KeyRole::Cancel);
    if (kelta_gui::ui::button(settings_ui::caption("common.close"))) form.open = false;
  };
  switch (form.current_tab) {
    case SettingsTab::General:
    case SettingsTab::Connection:
      kelta_gui::ui::next_item_role(kelta_gui::ui::KeyRole::Default);
      if (kelta_gui::ui::button(settings_ui::caption("common.save"))) form.save();
      ImGui::SameLine(0, 10.0f);
      if (kelta_gui::ui::button(settings_ui::caption("common.reset"))) form.reload();
      ImGui::SameLine(0, 10.0f);
      close();
      break;
    case SettingsTab::Ethernet:
    case SettingsTab::Wifi: close(); break;
    case SettingsTab::Monitor:
      if (kelta_gui::ui::button(settings_ui::caption("monitor.apply"))) form.monitor_window.apply();
      ImGui::SameLine();
      close();
      break;
  }
}

}  // namespace

void SettingsWindow::show() {
  if (!open) return;
  if (uses_dark_theme()) ImGui::StyleColorsLight();

  const ImGuiViewport* vp = ImGui::GetMainViewport();
  float limit = settings_page_height_limit(vp->Size.y);
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(650, 600), ImGuiCond_FirstUseEver);
  std::string title = kelta_gui::prepare_text(kelta_i18n::tr("settings.title")) + "###kelta_settings_window";
  std::optional<kelta_gui::ui::KeyScope> keys(std::in_place, "settings_window");
  if (ImGui::Begin(title.c_str(), nullptr, ImGuiWindowFlags_NoCollapse)) {
    kelta_gui::ui::record_window_title(title);
    tab_bar(*this);
    settings_ui::separator_spaced(6.0f);

    // The page takes what it needs, up to the limit, and scrolls beyond it.
    ImGuiID page_id = ImGui::GetID("##settings_page");
    float last_content = ImGui::GetStateStorage()->GetFloat(page_id, limit);
    // Never more than leaves room for the button row, so it stays reachable in a small window.
    const ImGuiStyle& style = ImGui::GetStyle();
    float reserve = 10.0f + 13.0f + 2 * style.ItemSpacing.y + ImGui::GetFrameHeightWithSpacing();
    float room = std::max(ImGui::GetContentRegionAvail().y - reserve, 60.0f);
    float height = std::min({limit, room, std::max(last_content, 1.0f)});
    ImGui::BeginChild(page_id, ImVec2(0, height), false);
    page(*this);
    float content = ImGui::GetCursorPosY();
    ImGui::EndChild();
    ImGui::GetStateStorage()->SetFloat(page_id, content);
    // The area follows its content one pass late: a page that grew or shrank (a tab's
    // content arriving, a section opening) is laid out again at its new height.
    if (std::abs(content - last_content) > 0.5f) kelta_gui::layout_changed();
    {
      ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
      kelta_gui::item_recorder().record({ImGui::GetCurrentWindow()->Name, "settings_page", "area", min.x, min.y,
                              max.x - min.x, max.y - min.y});
    }

    settings_ui::space(10.0f);
    settings_ui::separator_spaced(6.0f);
    button_row(*this);
  }
  ImGui::End();
  keys.reset();  // the boxes and the Wi-Fi dialog below have scopes of their own

  message_boxes.render();
  network_panel.show_wifi_connect_dialog();
  network_panel.render_message_boxes();
  monitor_window.message_boxes.render();
}

}  // namespace kelta_settings
