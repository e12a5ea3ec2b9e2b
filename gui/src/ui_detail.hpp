// What the toolkit's ui files share among themselves and with no program.
#pragma once

#include <string_view>

#include <imgui.h>

#include "kelta/gui/focus_mark.hpp"
#include "kelta/gui/recorder.hpp"

namespace kelta_gui::ui::detail {

// Before a text field: the field the keyboard moved to becomes the toolkit's active item.
void field_focus_before(const char* imgui_label);

// Draws the keyboard's focus mark around [min, max] of the current window and returns its
// record (kind "focus", or "focus_light" for the light ring). Its colours are chosen by what
// lies under it: the nearest window with a background of its own, else `surface`.
RecordedItem draw_focus_mark(const SurfaceColor& surface, ImVec2 min, ImVec2 max, std::string_view label);

}  // namespace kelta_gui::ui::detail
