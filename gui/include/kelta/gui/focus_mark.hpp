// The ring the keyboard's focus is shown by, and how its colours are chosen against what lies
// beneath it.
#pragma once

#include <functional>

#include <imgui.h>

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

// The colour painted at a screen point under the scope's items where no window of theirs
// has a background of its own (a screen's picture, a panel painted on the draw list).
using SurfaceColor = std::function<ImU32(ImVec2)>;

}  // namespace kelta_gui::ui
