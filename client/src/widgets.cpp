/*
 * Wraps Dear ImGui items so that text passes through prepare_text before it is measured or drawn.
 * The interactive widgets also note their window, label, kind and screen rectangle in one recorder
 * shared by the whole process. That recorder can be searched by label or written out as JSON
 * lines. Recording reads ImGui's last-item state, so it has to follow the item it describes before
 * another is submitted.
 */
#include "kelta/client/widgets.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

// The first match in recording order wins, and an empty window name matches every window.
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
    // An indent of -1 keeps each object on one line, and the replace handler turns invalid UTF-8
    // into a replacement character where the default would throw.
    out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
  }
  return out;
}

// Never deleted, so it stays usable while other static objects are destroyed at exit.
ItemRecorder& item_recorder() {
  static auto* r = new ItemRecorder;
  return *r;
}

// Writes beside the target and renames afterwards, so a failed open or write leaves the earlier
// dump in place. The inner scope closes the stream before the rename.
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

// "Save##3" gives "Save"; without "##" the find returns npos and the whole label is kept.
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

bool link(std::string_view label) {
  auto t = prepare_text(label);
  auto shown = visible_label(t);
  // The button's own id is the same for every link, so the full label, suffix included, tells
  // links with equal visible text apart.
  ImGui::PushID(t.c_str());
  ImVec2 size = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
  // Taken before the button moves the cursor; the text is drawn here afterwards, once the hover
  // state that picks its colour is known.
  ImVec2 pos = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::InvisibleButton("##link", size);
  bool hovered = ImGui::IsItemHovered();
  ImU32 col = ImGui::GetColorU32(hovered ? ImVec4(0.10f, 0.45f, 0.85f, 1) : ImVec4(0.15f, 0.40f, 0.75f, 1));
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
  // An index outside the items, such as -1 for no choice, shows an empty preview.
  std::string preview =
      current >= 0 && static_cast<std::size_t>(current) < items.size() ? prepare_text(items[current]) : "";
  bool changed = false;
  bool open = ImGui::BeginCombo(t.c_str(), preview.c_str());
  record_last(label, "combo");
  if (open) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The index keeps equal entries apart: two items "a" become "a##0" and "a##1", both shown as
      // "a".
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

}  // namespace ui
}  // namespace kelta_client
