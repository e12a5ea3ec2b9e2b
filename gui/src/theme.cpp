#include "kelta/gui/theme.hpp"

#include <imgui.h>

#include <algorithm>
#include <cstdint>

namespace kelta_gui {

void install_theme() {
  ImGui::StyleColorsLight();
  // The toolkit draws no window or popup shadows; the light theme's borders stay as they are.
}

Image background_gradient_image() {
  Image image;
  image.width = 1;
  image.height = 256;
  image.rgba.reserve(256 * 4);
  auto channel = [](float top, float bottom, float t) {
    float v = (1.0f - t) * top + t * bottom;
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
  };
  for (int i = 0; i < 256; ++i) {
    float t = static_cast<float>(i) / 255.0f;
    image.rgba.push_back(channel(50, 240, t));
    image.rgba.push_back(channel(85, 245, t));
    image.rgba.push_back(channel(150, 250, t));
    image.rgba.push_back(255);
  }
  return image;
}

}  // namespace kelta_gui
