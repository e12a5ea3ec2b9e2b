// The small widget layer every screen draws with. Texts are never format strings, emoji go
// through prepare_text, and every interactive widget is recorded with its label and screen
// rectangle for the current frame (the headless harness and the end-to-end tests find
// widgets by label through it).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace kelta_client {

struct RecordedItem {
  std::string window;  // the window's name as the toolkit knows it
  std::string label;   // the visible label (without a ##id suffix)
  std::string kind;    // "button", "link", "input", "checkbox", "combo"
  float x = 0, y = 0, w = 0, h = 0;
};

class ItemRecorder {
 public:
  void begin_frame() { items_.clear(); }
  void record(RecordedItem item) { items_.push_back(std::move(item)); }
  const std::vector<RecordedItem>& items() const { return items_; }
  // The first item of this frame with the label (and window, when given).
  std::optional<RecordedItem> find(std::string_view label, std::string_view window = {}) const;
  // One JSON object per line: {"window":..,"label":..,"x":..,"y":..,"w":..,"h":..}
  std::string json_lines() const;

 private:
  std::vector<RecordedItem> items_;
};

// The GUI thread's recorder.
ItemRecorder& item_recorder();

// Rewrites `path` with this frame's items (through a temporary file, so a reader never sees
// half a frame). Failures are ignored: the dump is a test aid.
void dump_recorded_items(const std::filesystem::path& path);

// The part of a label before "##" (the toolkit's id suffix).
std::string_view visible_label(std::string_view label);

namespace ui {

// A label (runtime text is always drawn unformatted).
void text(std::string_view s);
void text_colored(const ImVec4& color, std::string_view s);
void text_wrapped(std::string_view s);
// Text width of the current font without wrapping.
float text_width(std::string_view s);

bool button(std::string_view label, const ImVec2& size = ImVec2(0, 0));
// A text that acts as a hyperlink.
bool link(std::string_view label);
bool checkbox(std::string_view label, bool& value);
bool input_text(std::string_view label, std::string& value, ImGuiInputTextFlags flags = 0);
bool combo(std::string_view label, int& current, std::span<const std::string> items);

}  // namespace ui
}  // namespace kelta_client
