// The toolkit's look, the same in both programs' windows.
#pragma once

#include <imgui.h>

#include "kelta/gui/resources.hpp"

namespace kelta_gui {

// The light theme without window or popup shadows.
void install_theme();

// The screens' background when pictures are switched off: 1 x 256 RGBA, from (50, 85, 150)
// at the top to (240, 245, 250) at the bottom.
Image background_gradient_image();

// The colour `image` shows at the screen point `at` when painted stretched over [min, max]
// (averaged over the few pixels around it; a point outside takes the nearest edge). What a
// screen tells the focus mark lies under its items (KeyScope::surface).
ImU32 image_colour_at(const Image& image, ImVec2 min, ImVec2 max, ImVec2 at);

}  // namespace kelta_gui
