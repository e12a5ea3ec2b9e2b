// The small widget layer every screen draws with. Texts are never format strings, emoji go
// through prepare_text, and every interactive widget is recorded with its label and screen
// rectangle for the current frame (the headless harness and the end-to-end tests find
// widgets by label through it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "kelta/sdk/util/util.hpp"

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

// The text the toolkit makes of `value` once its field is clicked: it edits a 16-bit copy, in
// which each character above U+FFFF is U+FFFD (and the text ends at a NUL byte).
std::string toolkit_text_copy(std::string_view value);
// The one text field every screen of both programs edits through, recording nothing (the
// labelled widgets here record themselves; a caller with its own record uses this). The field
// edits the toolkit's copy of `value`, and `value` takes that copy only when the user changed
// it: a saved user name, password or address the user never edited goes out as saved, not as
// the copy, whose U+FFFD would get it refused or would send another text. `hint` shows while
// the field is empty (none: no hint). The toolkit's result: edited, or Enter with
// ImGuiInputTextFlags_EnterReturnsTrue. The field takes its place in the keyboard order.
bool text_field(const char* id, std::string& value, const char* hint = nullptr,
                ImGuiInputTextFlags flags = 0);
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
// Ends the current line of a row whose items the keyboard reaches and starts the next at
// screen x `row_x`, wrapped_line_gap() further down than the line's height and the item
// spacing alone put it (the two helpers above wrap through it).
void wrap_row(float row_x);
// The room a wrapped row keeps between its lines: the focus mark around an item of one line
// lies over nothing of the next (the dark ring of a light surface keeps a point clear).
float wrapped_line_gap();
// Every text that carries outside words (a server's reply, an error, a name) is drawn
// through one of these, so none runs past its column or off the screen.
//
// The lines `text` takes in the current font in a column `width` wide: broken at spaces, or
// anywhere in a word longer than the column, and at every line feed. With `max_lines` (0: no
// limit) the last line kept ends in "…" when text was left out. Lines are prepared text
// (prepare_text), ready for drawing as they are.
std::vector<std::string> wrap_lines(std::string_view text, float width, std::size_t max_lines = 0);
// Draws `text` in the lines of wrap_lines, starting at the current cursor, each line left
// aligned, or centred in the column when `centred`. Recorded as kind "label", one item per line.
void wrapped_text(std::string_view text, const ImVec4& color, float width, std::size_t max_lines = 0,
                  bool centred = false);
// The same for lines wrap_lines gave (when their number decides where they go).
void text_lines(const std::vector<std::string>& lines, const ImVec4& color, float width, bool centred = false);
inline void centred_wrapped_text(std::string_view text, const ImVec4& color, float width,
                                 std::size_t max_lines = 0) {
  wrapped_text(text, color, width, max_lines, true);
}
// How fit_line marks a cut: `mark` follows the characters kept, then `end`, which closes the
// line whether it was cut or not (a parenthesis around a name).
struct LineCut {
  std::string_view mark = kelta_util::kEllipsis;
  std::string_view end = {};
};
// `text` and the cut's end on one line at most `width` wide in the proportional font at
// `size` (0: the current font): whole when it fits, else cut after the most whole characters
// that fit with the mark (none when not even one does). Not prepared.
std::string fit_line(std::string_view text, float width, float size = 0.0f, const LineCut& cut = {});

}  // namespace ui
}  // namespace kelta_gui

// ---- Text at any size, filled buttons, recorded custom items ---------------------------
namespace kelta_gui::ui {

// The baked proportional font nearest to `size` (drawn scaled to `size` by the helpers below).
ImFont* font_near(float size);
// Width of `s` in the proportional font at exactly `size`.
float text_width_at(std::string_view s, float size);
// `s` painted at `pos` at exactly `size` (emoji mapped); with `clip`, only what lies inside
// that rectangle (min x, min y, max x, max y), cut on the CPU: the list's clip rectangle, and
// so its draw command, stays the same.
void draw_text_at(ImDrawList* list, ImVec2 pos, float size, ImU32 color, std::string_view s,
                  const ImVec4* clip = nullptr);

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

}  // namespace kelta_gui::ui

// ---------------------------------------------------------------------------------------
// Combo boxes with the caller's closed text, selectable buttons
namespace kelta_gui::ui {

// A combo box identified by `id` (no visible label of its own) whose closed text is the
// caller's. Recorded as kind "combo" under `id`, followed by its closed text as kind
// "combo_text"; while open, each entry as "combo_item", the marked one as
// "combo_item_marked". Returns the index of the entry clicked this frame.
std::optional<std::size_t> combo_box(std::string_view id, std::string_view closed_text,
                                     std::span<const std::string> entries,
                                     std::optional<std::size_t> marked);

// A button as wide as its text, framed while selected or hovered; recorded as "selectable".
bool selectable_button(std::string_view label, bool selected);
// The space to leave between two selectable buttons on one line: each reaches half the item
// spacing past its text, and the focus mark around one must not lie over the other.
float selectable_button_gap();

}  // namespace kelta_gui::ui
// End of the combo boxes and selectable buttons
// ---------------------------------------------------------------------------------------

// ---- Labels, choices bound to a field, groups ----------------------------------------------
// Labels in several styles, radio buttons and selectable entries bound to a field, combo
// boxes known by an identifier alone, framed groups and right-aligned items.
namespace kelta_gui::ui {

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

}  // namespace kelta_gui::ui

// ---- Strong text: a face the fonts lack ---------------------------------------------------
namespace kelta_gui::ui {

// A section label in strong text (drawn twice, one point apart: the fonts have no bold
// face). Recorded as kind "strong".
void strong_text(std::string_view s);

}  // namespace kelta_gui::ui
// ---- end of strong text ------------------------------------------------------------------

// ---- Keyboard model --------------------------------------------------------------------
// One model for every screen and dialog. The widgets above join the key scope drawn around
// them (a screen, a dialog, a menu); the scope that appeared or was clicked last owns the
// keyboard. When a scope appears, its first empty text field has the focus (else its default
// button, else its first field or item); Tab and Shift+Tab move through its items in the
// order they are drawn; Enter activates the focused button or link, else the scope's default
// button; Space activates the focused button, link or box; Escape activates its Cancel
// button and marks the scope escaped; Up and Down step a focused choice; the Menu key or
// Shift+F10 asks the focused item for its menu; in a menu Up and Down move like Shift+Tab
// and Tab. The focused item of the owning scope is framed, the frame drawn outside the item
// so nothing moves (focus_mark and the item dump's first line name it), and an item the
// keyboard moves to is scrolled into view in every scrolling area it lies in.
// Keys act at the end of the frame that saw them, on the items of that frame; the item
// answers in the next frame, which the frame loop draws at once (keyboard_settling).
namespace kelta_gui::ui {

// The focus mark's two colours. On a light surface it is a dark ring; on a dark or coloured
// one (where the dark ring would not stand out) a light ring with a dark inner edge, so it
// stays apart from a light item too.
inline constexpr ImU32 focus_mark_color = IM_COL32(0x1A, 0x22, 0x3A, 0xFF);
inline constexpr ImU32 focus_mark_light_color = IM_COL32(0xFF, 0xFF, 0xFF, 0xFF);
// How far the mark reaches outside its item, in points: the light ring, and the dark one,
// a point narrower.
inline constexpr float focus_mark_reach = 5.0f;
inline constexpr float focus_mark_dark_reach = focus_mark_reach - 1.0f;

// WCAG contrast ratio of two opaque colours (1 to 21).
double contrast_ratio(ImU32 a, ImU32 b);
// What a mark over `surface` draws: the dark ring where it contrasts at least as well as
// the light one.
bool focus_mark_light_on(ImU32 surface);

enum class KeyRole : std::uint8_t { None, Default, Cancel };
// The role of the next widget drawn.
void next_item_role(KeyRole role);
// The next widget drawn ends the session or the terminal (log out, reboot, power off): the
// keyboard reaches it only by a step towards it, never as a scope's first focus and never
// by Tab or an arrow wrapping round the end of the order.
void next_item_ends_session();

enum class ScopeKind : std::uint8_t { Plain, Menu };

// The colour painted at a screen point under the scope's items where no window of theirs
// has a background of its own (a screen's picture, a panel painted on the draw list).
using SurfaceColor = std::function<ImU32(ImVec2)>;

class KeyScope {
 public:
  // A menu also moves with Up and Down.
  explicit KeyScope(std::string_view id, ScopeKind kind = ScopeKind::Plain);
  ~KeyScope();
  KeyScope(const KeyScope&) = delete;
  KeyScope& operator=(const KeyScope&) = delete;
  // Escape was pressed while this scope owned the keyboard (for a scope without a Cancel
  // button: a menu, a message box).
  bool escaped() const { return escaped_; }
  // What lies under this scope's items (the focus mark picks its colours by it).
  void surface(SurfaceColor colour_at);

 private:
  bool escaped_ = false;
  ImGuiID key_ = 0;
};

enum class FocusKind : std::uint8_t { Field, Button, Toggle, Choice };

// What the keyboard did to an item this frame.
struct KeyAction {
  bool activate = false;
  bool menu = false;
  int step = 0;  // -1 or +1: Up or Down on a focused choice
};

// Joins the last item drawn to the current scope (custom widgets; the widgets above do it
// themselves). `empty`: a text field that holds nothing yet.
KeyAction keyboard_item(std::string_view label, FocusKind kind, bool empty = false);
// The same for an item given by its id and screen rectangle, for items drawn in another
// order than they are read (or not drawn at all while scrolled away).
KeyAction keyboard_item(ImGuiID id, ImVec2 min, ImVec2 max, std::string_view label, FocusKind kind,
                        bool empty = false);
// The item has the focus of the scope owning the keyboard.
bool keyboard_focused(ImGuiID id);
// The Up/Down step given to the last choice item joined in this frame (0 for none).
int last_choice_step();
// Moves `field` `step` entries on in `values` (to the first or the last entry when it holds
// none of them), staying at the ends; true when it changed. For the combos whose entries
// the caller draws (begin_combo), with last_choice_step().
template <class T, class Range>
bool step_choice(T& field, const Range& values, int step) {
  const long n = static_cast<long>(std::size(values));
  if (step == 0 || n == 0) return false;
  long at = -1;
  for (long i = 0; i < n; ++i)
    if (*(std::begin(values) + i) == field) at = i;
  long next = at < 0 ? (step > 0 ? 0 : n - 1) : std::clamp(at + step, 0L, n - 1);
  if (next == at) return false;
  field = *(std::begin(values) + next);
  return true;
}
// The last item joined was activated as the default button by an Enter given to another
// item of its scope (a field), not by its own click or key.
bool last_item_entered();

// Escape went down in this frame (for a box above everything, which answers at once).
bool escape_pressed();
// Enter went down in this frame (for a screen that answers it at once, not through the
// default button in the next frame).
bool enter_pressed();
// A box or question closed by itself: keys pressed in the moment after it were meant for
// it, and act on nothing beneath (a second power-on, a dialog reopened).
inline constexpr double key_hold_after_close = 0.6;  // seconds of the toolkit's clock
void hold_keys_after_close();
// The focus mark drawn in the last frame (kind "focus"), if any.
std::optional<RecordedItem> focus_mark();

// Frame loop hooks: keyboard_new_frame stands for ImGui::NewFrame (the toolkit itself never
// sees Tab, Enter or Escape, so it neither moves its own focus nor reverts a field);
// keyboard_end_frame runs after the frame's drawing and before Render.
void keyboard_new_frame();
void keyboard_end_frame();
// A key's effect, or a scope's first focus, still waits for a frame.
bool keyboard_settling();
// Forgets every scope (a new toolkit context).
void keyboard_reset();

}  // namespace kelta_gui::ui
// ---- end of the keyboard model -----------------------------------------------------------
