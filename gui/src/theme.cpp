#include "kelta/gui/theme.hpp"

#include <imgui.h>

namespace kelta_gui {

void install_theme() {
  ImGui::StyleColorsLight();
  // The toolkit draws no window or popup shadows; the light theme's borders stay as they are.
}

}  // namespace kelta_gui
