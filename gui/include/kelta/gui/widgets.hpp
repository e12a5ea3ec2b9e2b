// The small widget layer every screen draws with. Texts are never format strings, emoji go
// through prepare_text, and every interactive widget is recorded with its label and screen
// rectangle for the current frame (the headless harness and the end-to-end tests find
// widgets by label through it).
//
// The widgets are here; this header brings in the toolkit's other ui parts with them (the
// recorder, texts, layout, the focus mark and the keyboard model), so a screen includes it
// alone.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

#include "kelta/gui/focus_mark.hpp"
#include "kelta/gui/keyboard_model.hpp"
#include "kelta/gui/layout.hpp"
#include "kelta/gui/recorder.hpp"
#include "kelta/gui/text.hpp"

namespace kelta_gui::ui {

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

// A one-line field's size, the hint shown while it is empty and the toolkit's flags.
struct SizedField {
  ImVec2 size;
  std::string_view hint = {};
  ImGuiInputTextFlags flags = 0;
};
// A one-line field of a fixed size. A label without visible text (only "##id") is recorded
// under the hint.
bool input_text_sized(std::string_view label, std::string& value, const SizedField& field);
// A button of a fixed size in its own fill and text colours (hover and press a shade darker).
bool colored_button(std::string_view label, const ImVec2& size, ImU32 fill, ImU32 text_color);
// A link in the given colour, underlined while hovered.
bool link(std::string_view label, const ImVec4& color);
// The width a checkbox with this label takes.
float checkbox_width(std::string_view label);

// A filled button's size, fill, text colour and corner radius.
struct ButtonLook {
  ImVec2 size;
  ImU32 fill = 0;
  ImU32 text_color = 0;
  float rounding = 0.0f;
};
// A button in its own look (hover and press a shade lighter).
bool filled_button(std::string_view label, const ButtonLook& look);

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

}  // namespace kelta_gui::ui
