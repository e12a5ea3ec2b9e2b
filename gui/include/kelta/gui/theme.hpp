// The toolkit's look, the same in both programs' windows.
#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>

#include "kelta/gui/resources.hpp"

namespace kelta_gui {

// The light theme without window or popup shadows.
void install_theme();

// A background painted stretched over an area: 1 x 256 opaque RGBA, from `top` in the first
// row to `bottom` in the last, each channel cut towards zero.
using Rgb = std::array<std::uint8_t, 3>;
Image vertical_gradient_image(Rgb top, Rgb bottom);

// The colour `image` shows at the screen point `at` when painted stretched over [min, max]
// (averaged over the few pixels around it; a point outside takes the nearest edge). What a
// screen tells the focus mark lies under its items (KeyScope::surface).
ImU32 image_colour_at(const Image& image, ImVec2 min, ImVec2 max, ImVec2 at);

}  // namespace kelta_gui
