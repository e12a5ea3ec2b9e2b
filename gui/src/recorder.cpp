/*
 * Keeps a list of what the GUI has drawn, each entry with its window, label, kind and screen
 * rectangle, and writes it out as JSON lines for another program to read. The drawing helpers add
 * to one shared recorder, in drawing order. A dump puts a head line about the frame and its input
 * before the items.
 */
#include "kelta/gui/recorder.hpp"

#include <imgui_internal.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <system_error>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/keyboard_model.hpp"

namespace kelta_gui {

// A report with the same window, label and rectangle as the last entry only changes that entry's
// kind: a text then reported as a button stays one item, a button. Only the last entry is
// compared, so a repeat after some other item is added again.
void ItemRecorder::record(RecordedItem item) {
  if (!items_.empty()) {
    RecordedItem& last = items_.back();
    if (last.window == item.window && last.label == item.label && last.x == item.x && last.y == item.y &&
        last.w == item.w && last.h == item.h) {
      last.kind = std::move(item.kind);
      return;
    }
  }
  items_.push_back(std::move(item));
}

// The first match that is not plain text wins; the first text is only the fallback. With a text
// "Save" drawn before a button "Save", the button is returned. An empty window name matches every
// window.
std::optional<RecordedItem> ItemRecorder::find(std::string_view label,
                                               std::string_view window) const {
  std::optional<RecordedItem> text;
  for (const auto& i : items_)
    if (i.label == label && (window.empty() || i.window == window)) {
      if (i.kind != "text") return i;
      if (!text) text = i;
    }
  return text;
}

std::string ItemRecorder::json_lines() const {
  std::string out;
  for (const auto& i : items_) {
    nlohmann::ordered_json j;
    j["window"] = i.window;
    j["label"] = i.label;
    j["kind"] = i.kind;
    j["x"] = i.x;
    j["y"] = i.y;
    j["w"] = i.w;
    j["h"] = i.h;
    // Bytes that are not valid UTF-8 are replaced here, where the default handler would throw.
    out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
  }
  return out;
}

ItemRecorder& item_recorder() {
  static auto* r = new ItemRecorder;
  return *r;
}

// The dump is written beside the target and renamed over it, so a reader of `path` does not meet a
// half-written one. If the temporary file cannot be opened, the previous dump stays and the frame
// number does not move.
void dump_recorded_items(const std::filesystem::path& path) {
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    // The frame number lets a reader tell a new frame from an unchanged one; the keys and
    // mouse buttons held in the frame tell it that the frame saw the input it sent.
    static std::uint64_t frame = 0;
    nlohmann::ordered_json head;
    head["frame"] = ++frame;
    head["keys"] = nlohmann::ordered_json::array();
    head["buttons"] = nlohmann::ordered_json::array();
    if (ImGui::GetCurrentContext()) {
      const ImGuiIO& io = ImGui::GetIO();
      for (int k = 0; k < IM_ARRAYSIZE(io.KeysDown); ++k)
        if (io.KeysDown[k]) head["keys"].push_back(k);
      for (int b = 0; b < IM_ARRAYSIZE(io.MouseDown); ++b)
        if (io.MouseDown[b]) head["buttons"].push_back(b);
    }
    // Keys sent while they are held act on nothing: a driver waits this long first.
    if (double held = ui::keys_held_for(); held > 0) head["keys_held_ms"] = static_cast<int>(std::ceil(held * 1000));
    if (auto mark = ui::focus_mark())
      head["focus"] = {{"window", mark->window}, {"label", mark->label}, {"x", mark->x}, {"y", mark->y},
                       {"w", mark->w}, {"h", mark->h}, {"light", mark->kind == "focus_light"}};
    out << head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << item_recorder().json_lines();
    if (!out) return;
  }
  // The block above has closed the stream, and so flushed it, before the rename.
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
}

std::string_view visible_label(std::string_view label) {
  return label.substr(0, label.find("##"));
}

namespace ui {

// Call it right after the widget: the rectangle is that of the toolkit's last item.
void record_item(std::string_view label, std::string_view kind) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  // Recorded as far as it can be drawn: a label of outside origin may be megabytes long.
  const std::string shown = bounded_shown_text(label);
  item_recorder().record({window ? window->Name : "", std::string(visible_label(shown)),
                          std::string(kind), min.x, min.y, max.x - min.x, max.y - min.y});
}

void record_rect(std::string_view label, std::string_view kind, ImVec2 min, ImVec2 max) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  item_recorder().record({window ? window->Name : "", bounded_shown_text(label), std::string(kind), min.x, min.y,
                          max.x - min.x, max.y - min.y});
}

// Call it after Begin and before pushing another font, since the width is measured in the current
// one.
void record_window_title(std::string_view title) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (!window || (window->Flags & ImGuiWindowFlags_NoTitleBar)) return;
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImRect bar = window->TitleBarRect();
  // The toolkit's title layout: the collapse arrow, when there is one, stands on the left.
  float left = style.FramePadding.x;
  if (!(window->Flags & ImGuiWindowFlags_NoCollapse) && style.WindowMenuButtonPosition == ImGuiDir_Left)
    left += ImGui::GetFontSize() + style.ItemInnerSpacing.x;
  const std::string shown(visible_label(title));
  const float w = ImGui::CalcTextSize(shown.c_str(), shown.c_str() + shown.size(), false).x;
  item_recorder().record({window->Name, shown, "title", bar.Min.x + left, bar.Min.y, w, bar.GetHeight()});
}

}  // namespace ui
}  // namespace kelta_gui
