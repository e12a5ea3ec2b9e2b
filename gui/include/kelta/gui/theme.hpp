// The toolkit's look, the same in both programs' windows.
#pragma once

namespace kelta_gui {

// The light theme without window or popup shadows.
void install_theme();

}  // namespace kelta_gui
