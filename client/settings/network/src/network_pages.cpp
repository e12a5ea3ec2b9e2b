#include "kelta/settings/network_pages.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/repaint.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"

namespace kelta_settings {

namespace {

const ImVec4 kGrey(160 / 255.0f, 160 / 255.0f, 160 / 255.0f, 1.0f);
const ImVec4 kGreen(0x22 / 255.0f, 0xC5 / 255.0f, 0x5E / 255.0f, 1.0f);

std::string t(std::string_view key) { return kelta_i18n::tr(key); }

ImU32 rgb(std::uint32_t c) { return IM_COL32((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, 0xFF); }

void space(float points) { ImGui::Dummy(ImVec2(0, points)); }

void strong(std::string_view s) { kelta_gui::ui::text_colored(ImGui::GetStyleColorVec4(ImGuiCol_Text), s); }

// The grey notice of a page without interfaces: 50 points down, centred.
void centred_notice(std::string_view key) {
  space(50);
  std::string s = t(key);
  float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - kelta_gui::ui::text_width(s)) / 2));
  kelta_gui::ui::text_colored(kGrey, s);
}

// The inner edges of the framed groups being drawn, innermost last (screen coordinates).
struct GroupEdges {
  float left;
  float right;
};
std::vector<GroupEdges>& open_groups() {
  static std::vector<GroupEdges> groups;
  return groups;
}

// The right edge that a row's content may reach: the innermost group's inner edge, else the
// window's content edge.
float content_right() {
  if (!open_groups().empty()) return open_groups().back().right;
  return ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
}

// A line of the system's own words (addresses, gateways, servers): as many addresses
// as an interface holds wrap inside the group rather than run past its edge.
void info_line(std::string_view s) {
  kelta_gui::ui::wrapped_text(s, {.color = ImGui::GetStyleColorVec4(ImGuiCol_Text),
                                  .width = content_right() - ImGui::GetCursorScreenPos().x});
}

// A framed group with a 6-point inner margin, inside the available width. A `full_width`
// group's frame spans that width (its rows are laid out to its inner edge); another hugs its
// content.
template <class Body>
void group_box(const char* id, bool full_width, Body body) {
  ImGui::PushID(id);
  const float margin = 6;
  ImVec2 start = ImGui::GetCursorScreenPos();
  // The frame's stroke is centred on its edge; one point in keeps it inside the clip.
  const float outer_right = start.x + ImGui::GetContentRegionAvail().x - 1;
  open_groups().push_back({start.x + margin, outer_right - margin});
  ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
  open_groups().pop_back();
  ImVec2 max = ImGui::GetItemRectMax();
  max = ImVec2(full_width ? outer_right : std::min(max.x + margin, outer_right), max.y + margin);
  ImGui::GetWindowDrawList()->AddRect(start, max, ImGui::GetColorU32(ImGuiCol_Border), ImGui::GetStyle().FrameRounding);
  ImGui::SetCursorScreenPos(ImVec2(start.x, max.y));
  ImGui::Dummy(ImVec2(max.x - start.x, 0));
  kelta_gui::item_recorder().record({ImGui::GetCurrentWindowRead()->Name, id, "group", start.x, start.y, max.x - start.x,
                          max.y - start.y});
  ImGui::PopID();
}

// A separator line across the innermost group (ImGui's own runs the window's whole width).
void group_separator() {
  ImVec2 p = ImGui::GetCursorScreenPos();
  const float right = content_right();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y), ImVec2(right, p.y), ImGui::GetColorU32(ImGuiCol_Separator));
  kelta_gui::item_recorder().record({ImGui::GetCurrentWindowRead()->Name, "", "separator", p.x, p.y, right - p.x, 1});
  ImGui::Dummy(ImVec2(right - p.x, 1));
}

// On the current line, at the screen position `x`.
void same_line_at(float x) {
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetCursorScreenPos().y));
}

void record(std::string_view label, const char* kind) {
  ImVec2 min = ImGui::GetItemRectMin();
  ImVec2 size = ImGui::GetItemRectSize();
  const char* window = ImGui::GetCurrentContext() ? ImGui::GetCurrentWindowRead()->Name : "";
  kelta_gui::item_recorder().record({window, std::string(kelta_gui::visible_label(label)), kind, min.x, min.y, size.x, size.y});
}

// A line of the address forms: its label, its field's id ("##name") and hint, and the field's width.
struct FieldRow {
  std::string_view label;
  const char* id;
  const char* hint;
  float width;
};

// The label, then a fixed-size single-line field with the hint; true when the text was edited.
bool field_row(const FieldRow& row, std::string& value) {
  kelta_gui::ui::text(row.label);
  ImGui::SameLine();
  ImGui::PushItemWidth(row.width);
  bool edited = kelta_gui::ui::text_field(row.id, value, row.hint);
  ImGui::PopItemWidth();
  record(row.id + 2, "input");
  return edited;
}

// A radio button for a bool field; clicking the unselected one sets the field.
void radio(std::string_view label, bool& field, bool value) {
  auto shown = kelta_gui::prepare_text(label);
  if (ImGui::RadioButton(shown.c_str(), field == value)) field = value;
  record(label, "radio");
}

// The interface chooser: the entries of interface_choices; the entry picked in this frame.
std::optional<std::string> interface_combo(const char* id, const std::vector<std::string>& names,
                                           const std::string& selection) {
  std::optional<std::string> picked;
  auto preview = kelta_gui::prepare_text(selection);
  bool open = ImGui::BeginCombo(id, preview.c_str());
  record(id + 2, "combo");
  if (open) {
    auto choices = interface_choices(names, selection);
    for (std::size_t i = 0; i < choices.size(); ++i) {
      auto label = kelta_gui::prepare_text(choices[i].label) + fmt::format("##{}", i);
      if (ImGui::Selectable(label.c_str(), choices[i].selected)) picked = choices[i].label;
      record(choices[i].label, "combo_item");
    }
    ImGui::EndCombo();
  }
  return picked;
}

std::optional<NetworkInterface> selected_record(const NetworkPanel& panel, const std::string& name) {
  auto it = std::find_if(panel.interfaces.begin(), panel.interfaces.end(),
                         [&](const NetworkInterface& i) { return i.name == name; });
  if (it == panel.interfaces.end()) return std::nullopt;
  return *it;
}

std::string joined(const std::vector<std::string>& list) { return fmt::format("{}", fmt::join(list, ", ")); }

// The enable checkbox of a status block: ticked exactly when the record says "up".
bool enable_toggle(NetworkPanel& panel, const NetworkInterface& record, bool wifi) {
  bool ticked = record.state == "up";
  if (!kelta_gui::ui::checkbox(t("network.enabled"), ticked)) return false;
  return wifi ? panel.set_wifi_enabled(ticked) : panel.set_ethernet_enabled(ticked);
}

void ethernet_status_block(NetworkPanel& panel, const NetworkInterface& r, bool& refresh) {
  strong(t("network.interface_status"));
  group_separator();
  kelta_gui::ui::text(fmt::format("{}: {} {}", t("network.status"), interface_state_icon(r.state), r.state));
  ImGui::SameLine();
  refresh |= enable_toggle(panel, r, false);
  info_line("MAC: " + r.mac_address);
  kelta_gui::ui::text(fmt::format("MTU: {}", r.mtu));
  if (!r.ipv4_addresses.empty()) info_line("IPv4: " + joined(r.ipv4_addresses));
  if (!r.ipv4_gateway.empty()) info_line(fmt::format("{}: {}", t("network.gateway"), r.ipv4_gateway));
  if (!r.dns_servers.empty()) info_line("DNS: " + joined(r.dns_servers));
  kelta_gui::ui::text(fmt::format("{}: {}", t("network.mode"), r.ipv4_dhcp ? "DHCP" : "Manual"));
  if (r.ipv6_enabled && !r.ipv6_addresses.empty()) {
    space(5);
    info_line("IPv6: " + joined(r.ipv6_addresses));
  }
}

void ethernet_edit_form(NetworkPanel& panel) {
  strong(t("network.edit_config"));
  group_separator();
  strong("IPv4");
  ImGui::PushID("ipv4");
  radio("DHCP", panel.ipv4_dhcp, true);
  ImGui::SameLine();
  radio(t("network.static"), panel.ipv4_dhcp, false);
  ImGui::PopID();
  if (!panel.ipv4_dhcp) {
    field_row({.label = t("network.ip_address") + ":", .id = "##ipv4_address", .hint = "192.168.1.100", .width = 150},
              panel.ipv4_address);
    field_row({.label = t("network.prefix_length") + ":", .id = "##ipv4_prefix", .hint = "24", .width = 60},
              panel.ipv4_prefix);
    field_row({.label = t("network.gateway") + ":", .id = "##ipv4_gateway", .hint = "192.168.1.1", .width = 150},
              panel.ipv4_gateway);
    if (field_row({.label = "DNS:", .id = "##dns_servers", .hint = "8.8.8.8, 8.8.4.4", .width = 200},
                  panel.dns_servers))
      panel.dns_typed = true;
  }
  space(10);
  strong("IPv6");
  kelta_gui::ui::checkbox(t("network.enable_ipv6"), panel.ipv6_enabled);
  if (panel.ipv6_enabled) {
    ImGui::PushID("ipv6");
    radio(t("network.auto"), panel.ipv6_auto, true);
    ImGui::SameLine();
    radio(t("network.static"), panel.ipv6_auto, false);
    ImGui::PopID();
    if (!panel.ipv6_auto) {
      field_row({.label = t("network.ipv6_address") + ":", .id = "##ipv6_address", .hint = "2001:db8::1", .width = 200},
                panel.ipv6_address);
      field_row({.label = t("network.prefix_length") + ":", .id = "##ipv6_prefix", .hint = "64", .width = 60},
                panel.ipv6_prefix);
      field_row(
          {.label = t("network.ipv6_gateway") + ":", .id = "##ipv6_gateway", .hint = "2001:db8::ffff", .width = 200},
          panel.ipv6_gateway);
    }
  }
  space(10);
  field_row({.label = "MTU:", .id = "##mtu", .hint = "1500", .width = 80}, panel.mtu);
  space(10);
  if (kelta_gui::ui::button(t("network.apply"))) panel.apply_ethernet_config();
}

void signal_bar(std::int32_t signal) {
  float f = signal_fraction(signal);
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("##signal", ImVec2(50, 10), ImGuiButtonFlags_None);
  auto* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(pos, ImVec2(pos.x + 50, pos.y + 10), IM_COL32(0xC8, 0xC8, 0xC8, 0xFF), 2);
  if (f > 0) dl->AddRectFilled(pos, ImVec2(pos.x + 50 * f, pos.y + 10), rgb(signal_bar_colour(f)), 2);
}

void network_row(NetworkPanel& panel, const WifiNetwork& n, std::size_t index) {
  ImGui::PushID(static_cast<int>(index));
  kelta_gui::ui::text_colored(n.in_use ? kGreen : kGrey, n.in_use ? "●" : "○");
  ImGui::SameLine();
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const float name_x = ImGui::GetCursorScreenPos().x;

  // The right part, laid out from the group's inner right edge towards the left (screen
  // positions: inside a group, SameLine's offsets count from the group's start).
  const float right = content_right();
  std::string icon(wifi_security_icon(n.security));
  std::string percent = fmt::format("{}%", n.signal);
  std::string button_label = t(n.in_use ? "network.disconnect" : "network.connect");
  float icon_x = right - kelta_gui::ui::text_width(icon);
  float bar_x = icon_x - gap - 50;
  float percent_x = bar_x - gap - kelta_gui::ui::text_width(percent);
  float button_x = percent_x - gap - (kelta_gui::ui::text_width(button_label) + 2 * ImGui::GetStyle().FramePadding.x);
  // The network's name, cut with "…" before the button.
  kelta_gui::ui::text(kelta_gui::ui::fit_line(n.ssid, std::max(0.0f, button_x - gap - name_x)));

  same_line_at(button_x);
  bool clicked = kelta_gui::ui::button(button_label);
  same_line_at(percent_x);
  kelta_gui::ui::text(percent);
  same_line_at(bar_x);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (ImGui::GetTextLineHeight() - 10) / 2);
  signal_bar(n.signal);
  same_line_at(icon_x);
  kelta_gui::ui::text(icon);
  record(icon, "icon");
  ImGui::PopID();

  if (!clicked) return;
  if (n.in_use)
    panel.disconnect_wifi_network();
  else
    panel.open_wifi_dialog(n);
}

}  // namespace

void show_ethernet_page(NetworkPanel& panel) {
  if (panel.ethernet_interfaces.empty()) {
    centred_notice("network.no_ethernet_interface");
    return;
  }
  kelta_gui::ui::text(t("network.interface"));
  ImGui::SameLine();
  if (auto picked = interface_combo("##ethernet_interface_combo", panel.ethernet_interfaces,
                                    panel.selected_ethernet_interface))
    panel.choose_ethernet_interface(*picked);
  space(10);
  if (auto chosen = selected_record(panel, panel.selected_ethernet_interface)) {
    bool refresh = false;
    group_box("ethernet_status", true, [&] { ethernet_status_block(panel, *chosen, refresh); });
    if (refresh) panel.refresh_interfaces();
  }
  space(10);
  group_box("ethernet_form", true, [&] { ethernet_edit_form(panel); });
}

void show_wifi_page(NetworkPanel& panel) {
  if (panel.wifi_interfaces.empty()) {
    centred_notice("network.no_wifi_interface");
    return;
  }
  kelta_gui::ui::text(t("network.interface"));
  ImGui::SameLine();
  if (auto picked = interface_combo("##wifi_interface_combo", panel.wifi_interfaces, panel.selected_wifi_interface))
    panel.choose_wifi_interface(*picked);
  ImGui::SameLine();
  if (kelta_gui::ui::button(t("network.scan"))) panel.scan_wifi_networks();
  space(10);

  if (auto chosen = selected_record(panel, panel.selected_wifi_interface)) {
    bool refresh = false;
    group_box("wifi_status", false, [&] {
      strong(t("network.current_status"));
      kelta_gui::ui::text(fmt::format("{} {}", interface_state_icon(chosen->state), chosen->state));
      ImGui::SameLine();
      refresh |= enable_toggle(panel, *chosen, true);
      if (!chosen->ipv4_addresses.empty()) info_line("IP: " + joined(chosen->ipv4_addresses));
    });
    if (refresh) panel.refresh_interfaces();
  }
  space(10);

  group_box("wifi_networks", true, [&] {
    strong(t("network.available_networks"));
    group_separator();
    // A copy: a button below may replace the list, which then shows from the next frame.
    const std::vector<WifiNetwork> networks = panel.wifi_networks;
    if (networks.empty()) kelta_gui::ui::text_colored(kGrey, t("network.no_networks"));
    for (std::size_t i = 0; i < networks.size(); ++i) {
      network_row(panel, networks[i], i);
      group_separator();
    }
  });
}

void show_wifi_connect_dialog(NetworkPanel& panel) {
  if (!panel.wifi_dialog.open) return;
  bool connect = false;
  bool close = false;
  const ImVec2 centre(ImGui::GetIO().DisplaySize.x / 2, ImGui::GetIO().DisplaySize.y / 2);
  ImGui::SetNextWindowPos(centre, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove;
  kelta_gui::ui::KeyScope keys("wifi_connect_dialog");
  auto title = kelta_gui::prepare_text(t("network.connect_wifi")) + "##wifi_connect_dialog";
  const bool drawn = ImGui::Begin(title.c_str(), nullptr, flags);
  kelta_gui::ui::record_window_title(title);
  // In front of the settings window while open, also after a click on that window; not over
  // an open drop-down.
  if (!ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId))
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  // The dialog sizes itself to its content a pass late (and stays hidden in its first):
  // while its size is still moving, it is laid out again before the frame is shown.
  {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID w_id = ImGui::GetID("##last_width"), h_id = ImGui::GetID("##last_height");
    const ImVec2 size = window->SizeFull;
    if (ImGui::IsWindowAppearing() || window->Hidden || storage->GetFloat(w_id, -1) != size.x ||
        storage->GetFloat(h_id, -1) != size.y)
      kelta_gui::layout_changed();
    storage->SetFloat(w_id, size.x);
    storage->SetFloat(h_id, size.y);
  }
  if (drawn) {
    space(10);
    kelta_gui::ui::text(fmt::format("{}: {}", t("network.ssid"), panel.wifi_dialog.ssid));
    kelta_gui::ui::text(fmt::format("{}: {}", t("network.security"), panel.wifi_dialog.security));
    space(10);
    if (wifi_security_wants_password(panel.wifi_dialog.security)) {
      kelta_gui::ui::text(t("network.password") + ":");
      ImGui::SameLine();
      ImGui::PushItemWidth(200);
      kelta_gui::ui::input_text("##wifi_password", panel.wifi_dialog.password, ImGuiInputTextFlags_Password);
      ImGui::PopItemWidth();
      record("wifi_password", "input");
    }
    space(15);
    kelta_gui::ui::next_item_role(kelta_gui::ui::KeyRole::Default);
    connect = kelta_gui::ui::button(t("network.connect"));
    ImGui::SameLine(0, 10);
    kelta_gui::ui::next_item_role(kelta_gui::ui::KeyRole::Cancel);
    close = kelta_gui::ui::button(t("common.cancel"));
  }
  ImGui::End();
  if (connect) {
    panel.connect_wifi_dialog();
  } else if (close) {
    panel.cancel_wifi_dialog();
  }
}

void forward_message_boxes(NetworkPanel& panel, const kelta_gui::MessageBoxManager& boxes) {
  for (auto& box : panel.message_boxes.take())
    boxes.show(static_cast<kelta_gui::MessageBoxKind>(box.kind), box.title, box.message, box.auto_close);
}

}  // namespace kelta_settings
