// The toolkit's look, the same in both programs' windows.
#pragma once

#include "kelta/gui/resources.hpp"

namespace kelta_gui {

// The light theme without window or popup shadows.
void install_theme();

// The screens' background when pictures are switched off: 1 x 256 RGBA, from (50, 85, 150)
// at the top to (240, 245, 250) at the bottom.
Image background_gradient_image();

}  // namespace kelta_gui
