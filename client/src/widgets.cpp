#include "kelta/client/widgets.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "kelta/client/gui_fonts.hpp"

namespace kelta_client {
namespace {

void record_last(std::string_view label, std::string_view kind) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  item_recorder().record({window ? window->Name : "", std::string(visible_label(label)),
                          std::string(kind), min.x, min.y, max.x - min.x, max.y - min.y});
}

}  // namespace

std::optional<RecordedItem> ItemRecorder::find(std::string_view label,
                                               std::string_view window) const {
  for (const auto& i : items_)
    if (i.label == label && (window.empty() || i.window == window)) return i;
  return std::nullopt;
}

std::string ItemRecorder::json_lines() const {
  std::string out;
  for (const auto& i : items_) {
    nlohmann::ordered_json j;
    j["window"] = i.window;
    j["label"] = i.label;
    j["x"] = i.x;
    j["y"] = i.y;
    j["w"] = i.w;
    j["h"] = i.h;
    out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
  }
  return out;
}

ItemRecorder& item_recorder() {
  static auto* r = new ItemRecorder;
  return *r;
}

void dump_recorded_items(const std::filesystem::path& path) {
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << item_recorder().json_lines();
    if (!out) return;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
}

std::string_view visible_label(std::string_view label) {
  return label.substr(0, label.find("##"));
}

namespace ui {

void text(std::string_view s) {
  auto t = prepare_text(s);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
}

void text_colored(const ImVec4& color, std::string_view s) {
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  text(s);
  ImGui::PopStyleColor();
}

void text_wrapped(std::string_view s) {
  ImGui::PushTextWrapPos(0.0f);
  text(s);
  ImGui::PopTextWrapPos();
}

float text_width(std::string_view s) {
  auto t = prepare_text(s);
  return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x;
}

bool button(std::string_view label, const ImVec2& size) {
  auto t = prepare_text(label);
  bool clicked = ImGui::Button(t.c_str(), size);
  record_last(label, "button");
  return clicked;
}

bool link(std::string_view label) { return link(label, ImVec4(0.15f, 0.40f, 0.75f, 1)); }

bool link(std::string_view label, const ImVec4& color) {
  auto t = prepare_text(label);
  auto shown = visible_label(t);
  ImGui::PushID(t.c_str());
  ImVec2 size = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
  ImVec2 pos = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::InvisibleButton("##link", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
  bool hovered = ImGui::IsItemHovered();
  ImVec4 shade = hovered ? ImVec4(color.x * 0.8f, color.y * 0.8f, color.z * 0.8f, color.w) : color;
  ImU32 col = ImGui::GetColorU32(shade);
  auto* dl = ImGui::GetWindowDrawList();
  dl->AddText(pos, col, shown.data(), shown.data() + shown.size());
  if (hovered) {
    dl->AddLine(ImVec2(pos.x, pos.y + size.y), ImVec2(pos.x + size.x, pos.y + size.y), col);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  ImGui::PopID();
  record_last(label, "link");
  return clicked;
}

bool checkbox(std::string_view label, bool& value) {
  auto t = prepare_text(label);
  bool changed = ImGui::Checkbox(t.c_str(), &value);
  record_last(label, "checkbox");
  return changed;
}

bool input_text(std::string_view label, std::string& value, ImGuiInputTextFlags flags) {
  auto t = prepare_text(label);
  bool changed = ImGui::InputText(t.c_str(), &value, flags);
  record_last(label, "input");
  return changed;
}

bool combo(std::string_view label, int& current, std::span<const std::string> items) {
  auto t = prepare_text(label);
  std::string preview =
      current >= 0 && static_cast<std::size_t>(current) < items.size() ? prepare_text(items[current]) : "";
  bool changed = false;
  bool open = ImGui::BeginCombo(t.c_str(), preview.c_str());
  record_last(label, "combo");
  if (open) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto item = prepare_text(items[i]) + fmt::format("##{}", i);
      if (ImGui::Selectable(item.c_str(), static_cast<int>(i) == current)) {
        current = static_cast<int>(i);
        changed = true;
      }
      record_last(items[i], "combo_item");
    }
    ImGui::EndCombo();
  }
  return changed;
}

bool input_text_sized(std::string_view label, std::string& value, const ImVec2& size,
                      std::string_view hint, ImGuiInputTextFlags flags) {
  auto t = prepare_text(label);
  auto h = prepare_text(hint);
  ImGui::SetNextItemWidth(size.x);
  float pad_y = std::max(0.0f, (size.y - ImGui::GetFontSize()) * 0.5f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, pad_y));
  bool result = ImGui::InputTextWithHint(t.c_str(), h.c_str(), &value, flags);
  ImGui::PopStyleVar();
  record_last(visible_label(label).empty() ? hint : label, "input");
  return result;
}

namespace {
ImU32 darker(ImU32 c, float f) {
  ImVec4 v = ImGui::ColorConvertU32ToFloat4(c);
  return ImGui::ColorConvertFloat4ToU32(ImVec4(v.x * f, v.y * f, v.z * f, v.w));
}
}  // namespace

bool colored_button(std::string_view label, const ImVec2& size, ImU32 fill, ImU32 text_color) {
  ImGui::PushStyleColor(ImGuiCol_Button, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, darker(fill, 0.9f));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, darker(fill, 0.8f));
  ImGui::PushStyleColor(ImGuiCol_Text, text_color);
  bool clicked = button(label, size);
  ImGui::PopStyleColor(4);
  return clicked;
}

float checkbox_width(std::string_view label) {
  const ImGuiStyle& style = ImGui::GetStyle();
  float w = text_width(visible_label(label));
  return ImGui::GetFrameHeight() + (w > 0 ? style.ItemInnerSpacing.x + w : 0.0f);
}

void align_right(float item_width, float row_x, float row_width, bool same_line) {
  if (same_line) ImGui::SameLine(0, 0);
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(std::max(p.x, row_x + row_width - item_width), p.y));
}

}  // namespace ui
}  // namespace kelta_client
