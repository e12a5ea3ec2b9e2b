// What each frame drew, by label: every widget records its label, kind and screen rectangle,
// so the headless harness and the end-to-end tests find widgets as the user sees them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace kelta_gui {

struct RecordedItem {
  std::string window;  // the window's name as the toolkit knows it
  std::string label;   // the visible label (without a ##id suffix)
  std::string kind;    // "button", "link", "input", "checkbox", "combo", "text", ...
  float x = 0, y = 0, w = 0, h = 0;
};

class ItemRecorder {
 public:
  void begin_frame() { items_.clear(); }
  // The same item recorded again straight after (same window, label and rectangle: a custom
  // widget naming what a basic one drew) replaces the first record, taking its kind.
  void record(RecordedItem item);
  const std::vector<RecordedItem>& items() const { return items_; }
  // The first item of this frame with the label (and window, when given), a widget before a
  // plain text of the same words (a field's caption often repeats its label).
  std::optional<RecordedItem> find(std::string_view label, std::string_view window = {}) const;
  // One JSON object per line: {"window":..,"label":..,"x":..,"y":..,"w":..,"h":..}
  std::string json_lines() const;

 private:
  std::vector<RecordedItem> items_;
};

// The GUI thread's recorder.
ItemRecorder& item_recorder();

// Rewrites `path` with a line {"frame":N,"keys":[..],"buttons":[..],"focus":{..}} (N counting
// the dumps of this process, then the toolkit's indices of the keys and mouse buttons held in
// the frame, and the keyboard's focus mark when one was drawn) and then this frame's items (through a temporary file, so a reader never sees half a frame).
// Failures are ignored: the dump is a test aid.
void dump_recorded_items(const std::filesystem::path& path);

// The part of a label before "##" (the toolkit's id suffix).
std::string_view visible_label(std::string_view label);

namespace ui {

// Records the last submitted item under `label` (a custom widget's entry for the recorder).
void record_item(std::string_view label, std::string_view kind);
// Records a rectangle (screen space) of the current window under `label`: what is painted
// straight onto a draw list. Kind "panel" marks a frame that holds the items starting in it.
void record_rect(std::string_view label, std::string_view kind, ImVec2 min, ImVec2 max);
// Records the current window's title, `title` as handed to Begin (a window named with "###"
// keeps its first name but shows the current title), as its title bar draws it: call
// straight after Begin, in the font the title was begun with. Kind "title", the text's own
// rectangle, so a title wider than its bar, which the toolkit cuts off, can be seen.
void record_window_title(std::string_view title);

}  // namespace ui
}  // namespace kelta_gui
