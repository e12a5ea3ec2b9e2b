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

// Rewrites `path` with a line {"frame":N,"keys":[..],"buttons":[..]} (N counting the dumps
// of this process, then the toolkit's indices of the keys and mouse buttons held in the
// frame) and then this frame's items (through a temporary file, so a reader never sees half a frame).
// Failures are ignored: the dump is a test aid.
void dump_recorded_items(const std::filesystem::path& path);

// The part of a label before "##" (the toolkit's id suffix).
std::string_view visible_label(std::string_view label);

namespace ui {

// A label (runtime text is always drawn unformatted); recorded as kind "text", the three of them.
void text(std::string_view s);
void text_colored(const ImVec4& color, std::string_view s);
void text_wrapped(std::string_view s);
// Text width of the current font without wrapping.
float text_width(std::string_view s);

bool button(std::string_view label, const ImVec2& size = ImVec2(0, 0));
// A text that acts as a hyperlink.
bool link(std::string_view label);
// A checkbox whose box is framed in checkbox_border_color, so an empty box stays visible.
bool checkbox(std::string_view label, bool& value);
inline constexpr ImU32 checkbox_border_color = IM_COL32(118, 118, 118, 255);
bool input_text(std::string_view label, std::string& value, ImGuiInputTextFlags flags = 0);
bool combo(std::string_view label, int& current, std::span<const std::string> items);

// A one-line field of a fixed size; `hint` shows while it is empty. A label without visible
// text (only "##id") is recorded under the hint.
bool input_text_sized(std::string_view label, std::string& value, const ImVec2& size,
                      std::string_view hint = {}, ImGuiInputTextFlags flags = 0);
// A button of a fixed size in its own fill and text colours (hover and press a shade darker).
bool colored_button(std::string_view label, const ImVec2& size, ImU32 fill, ImU32 text_color);
// A link in the given colour, underlined while hovered.
bool link(std::string_view label, const ImVec4& color);
// The width a checkbox with this label takes.
float checkbox_width(std::string_view label);
// Puts the next item so that `item_width` ends at the right edge of a row that starts at
// screen x `row_x` and is `row_width` wide (on the same line when `same_line`), never over
// what the row already holds.
void align_right(float item_width, float row_x, float row_width, bool same_line);
// The same on the current line when the item fits there at least `gap` after what the row
// holds; otherwise right-aligned on the next line. True when it stayed on the line.
bool align_right_or_wrap(float item_width, float row_x, float row_width, float gap);
// Puts the next item `gap` after the last one on the current line when it fits there before
// the end of a row that starts at screen x `row_x` and is `row_width` wide; otherwise at the
// row's start on the next line. True when it stayed on the line.
bool same_line_or_wrap(float item_width, float row_x, float row_width, float gap);
// Draws `text` centred in a column `width` wide starting at the current cursor x, in
// lines broken to fit (at spaces, or anywhere in a word longer than the column).
// Recorded as kind "label", one item per line.
void centred_wrapped_text(std::string_view text, const ImVec4& color, float width);

}  // namespace ui
}  // namespace kelta_client

// ---- Widgets of the VM screen: text at any size, filled buttons, recorded custom items ----
namespace kelta_client::ui {

// The baked proportional font nearest to `size` (drawn scaled to `size` by the helpers below).
ImFont* font_near(float size);
// Width of `s` in the proportional font at exactly `size`.
float text_width_at(std::string_view s, float size);
// `s` painted at `pos` at exactly `size` (emoji mapped).
void draw_text_at(ImDrawList* list, ImVec2 pos, float size, ImU32 color, std::string_view s);

// Widgets of the current window drawn at exactly `size` while the object lives.
class ScopedFontSize {
 public:
  explicit ScopedFontSize(float size);
  ~ScopedFontSize();
  ScopedFontSize(const ScopedFontSize&) = delete;
  ScopedFontSize& operator=(const ScopedFontSize&) = delete;

 private:
  bool pushed_ = false;
  float saved_scale_ = 1.0f;
};

// A button with its own fill, text colour and corner radius.
bool filled_button(std::string_view label, const ImVec2& size, ImU32 fill, ImU32 text_color,
                   float rounding);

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

}  // namespace kelta_client::ui

// ---------------------------------------------------------------------------------------
// Settings window widgets
namespace kelta_client::ui {

// A combo box identified by `id` (no visible label of its own) whose closed text is the
// caller's. Recorded as kind "combo" under `id`, followed by its closed text as kind
// "combo_text"; while open, each entry as "combo_item", the marked one as
// "combo_item_marked". Returns the index of the entry clicked this frame.
std::optional<std::size_t> combo_box(std::string_view id, std::string_view closed_text,
                                     std::span<const std::string> entries,
                                     std::optional<std::size_t> marked);

// A button as wide as its text, framed while selected or hovered; recorded as "selectable".
bool selectable_button(std::string_view label, bool selected);

}  // namespace kelta_client::ui
// End of the settings window widgets
// ---------------------------------------------------------------------------------------

// ---- Display-layout page widgets ----------------------------------------------------------
// Labels in several styles, radio buttons and selectable entries bound to a field, combo
// boxes known by an identifier alone, framed groups and right-aligned items.
namespace kelta_client::ui {

// The grey of secondary texts, RGB 160, 160, 160.
inline const ImVec4 grey_color{160.0f / 255.0f, 160.0f / 255.0f, 160.0f / 255.0f, 1.0f};
// The size of the small text style.
inline constexpr float small_text_size = 11.0f;

struct LabelStyle {
  std::optional<ImVec4> color;
  bool strong = false;  // emphasised: drawn twice, a pixel apart
  bool italic = false;  // slanted by shearing the glyph quads
  std::optional<float> size;  // the baked font nearest to this size
};

// A label in the given style; recorded with kind "label", so tests can read what was shown.
void label(std::string_view text, const LabelStyle& style = {});

// The toolkit's small button (no frame padding, no minimum height).
bool small_button(std::string_view label);

// A radio button shown selected when `active`; true when clicked.
bool radio_button(std::string_view label, bool active);
// A radio button bound to a field: selected while the field equals `value`, a click stores it.
template <class T>
bool radio_value(std::string_view label, T& field, const T& value) {
  if (!radio_button(label, field == value) || field == value) return false;
  field = value;
  return true;
}

// A selectable entry (inside a combo popup) shown selected when `selected`.
bool selectable(std::string_view label, bool selected);
template <class T>
bool selectable_value(std::string_view label, T& field, const T& value) {
  if (!selectable(label, field == value) || field == value) return false;
  field = value;
  return true;
}

// A combo box with no visible label, known by `id` and showing `preview`; recorded twice at
// the same place, as kind "combo" labelled `id` and as kind "combo_preview" labelled `preview`. When it returns true the popup is open: draw the entries, then end_combo.
bool begin_combo(std::string_view id, std::string_view preview);
void end_combo();

// A vertical separator between items of one line.
void vertical_separator();

// A horizontal separator that ends at line_right_edge() (the toolkit's runs to the window's edge);
// recorded as kind "separator" so a menu's structure can be read back.
void separator();

// Vertical space of `height` points.
void vertical_space(float height);

// A group framed by the style's border colour and frame rounding, with `margin` points inside
// on every side, recorded as kind "panel". Groups may nest; each begin has its end.
void begin_framed_group(float margin = 6.0f);
void end_framed_group();

// The x (screen space) where the current line ends on the right: the inner edge of the
// innermost framed group, else the window's content edge.
float line_right_edge();
// Continues the current line so that an item `width` wide ends at line_right_edge() (or
// straight after the last item when there is no room).
void same_line_right_aligned(float width);

}  // namespace kelta_client::ui

// ---- VM actions: widgets the toolkit lacks ------------------------------------------------
namespace kelta_client::ui {

// A section label in strong text (drawn twice, one point apart: the fonts have no bold
// face). Recorded as kind "strong".
void strong_text(std::string_view s);

}  // namespace kelta_client::ui
// ---- end of VM actions widgets --------------------------------------------------------------
