// The keyboard model: one for every screen and dialog. The widgets (widgets.hpp) join the key
// scope drawn around them (a screen, a dialog, a menu); the scope that appeared or was clicked
// last owns the keyboard. When a scope appears, its first empty text field has the focus (else
// its default button, else its first field or item); Tab and Shift+Tab move through its items
// in the order they are drawn; Enter activates the focused button or link, else the scope's
// default button; Space activates the focused button, link or box; Escape activates its Cancel
// button and marks the scope escaped; Up and Down step a focused choice; the Menu key or
// Shift+F10 asks the focused item for its menu; in a menu Up and Down move like Shift+Tab and
// Tab. The focused item of the owning scope is framed, the frame drawn outside the item so
// nothing moves (focus_mark and the item dump's first line name it), and an item the keyboard
// moves to is scrolled into view in every scrolling area it lies in.
// Keys act at the end of the frame that saw them, on the items of that frame; the item answers
// in the next frame, which the frame loop draws at once (keyboard_settling).
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include <imgui.h>

#include "kelta/gui/focus_mark.hpp"
#include "kelta/gui/recorder.hpp"

namespace kelta_gui::ui {

enum class KeyRole : std::uint8_t { None, Default, Cancel };
// The role of the next widget drawn.
void next_item_role(KeyRole role);
// The next widget drawn ends the session or the terminal (log out, reboot, power off): the
// keyboard reaches it only by a step towards it, never as a scope's first focus and never
// by Tab or an arrow wrapping round the end of the order.
void next_item_ends_session();

enum class ScopeKind : std::uint8_t { Plain, Menu };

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

// Joins the last item drawn to the current scope (custom widgets; the toolkit's widgets do it
// themselves). `empty`: a text field that holds nothing yet.
KeyAction keyboard_item(std::string_view label, FocusKind kind, bool empty = false);
// An item given by its id and screen rectangle, for items drawn in another order than they
// are read (or not drawn at all while scrolled away).
struct KeyItem {
  ImGuiID id = 0;
  ImVec2 min, max;
  std::string_view label;
  FocusKind kind = FocusKind::Button;
  bool empty = false;
};
// The same for such an item.
KeyAction keyboard_item(const KeyItem& item);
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
// Seconds of the toolkit's clock the keys are still held for (0 when they act).
double keys_held_for();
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
