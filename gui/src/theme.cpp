/*
 * Sets the toolkit's light colours, builds a one-pixel-wide gradient picture, and averages the
 * colour a drawn picture shows around a screen point. Pictures are packed four bytes a pixel, rows
 * from the top; install_theme needs a current toolkit context.
 */
#include "kelta/gui/theme.hpp"

#include <imgui.h>

#include <algorithm>
#include <cstdint>

namespace kelta_gui {

void install_theme() {
  ImGui::StyleColorsLight();
  // The toolkit draws no window or popup shadows; the light theme's borders stay as they are.
}

Image vertical_gradient_image(Rgb top, Rgb bottom) {
  Image image;
  image.width = 1;
  image.height = 256;
  image.rgba.reserve(256 * 4);
  auto channel = [](float from, float to, float t) {
    float v = (1.0f - t) * from + t * to;
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
  };
  for (int i = 0; i < 256; ++i) {
    // Dividing by 255, the last index, gives the first row t = 0 and the last t = 1, the pure end
    // colours.
    float t = static_cast<float>(i) / 255.0f;
    for (int c = 0; c < 3; ++c) image.rgba.push_back(channel(top[c], bottom[c], t));
    image.rgba.push_back(255);
  }
  return image;
}

ImU32 image_colour_at(const Image& image, ImVec2 min, ImVec2 max, ImVec2 at) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return IM_COL32_BLACK;
  auto pixel_of = [](float p, float lo, float hi, int n) {
    const float t = hi > lo ? (p - lo) / (hi - lo) : 0.0f;
    // A point on the far edge has t = 1 and would give n, one past the end: with 256 rows it is
    // clamped to 255.
    return std::clamp(static_cast<int>(t * static_cast<float>(n)), 0, n - 1);
  };
  const int cx = pixel_of(at.x, min.x, max.x, image.width), cy = pixel_of(at.y, min.y, max.y, image.height);
  // A block of about 8 screen points, in the picture's pixels.
  const int rx = std::clamp(static_cast<int>(4.0f * static_cast<float>(image.width) / std::max(max.x - min.x, 1.0f)), 0, 16);
  const int ry = std::clamp(static_cast<int>(4.0f * static_cast<float>(image.height) / std::max(max.y - min.y, 1.0f)), 0, 16);
  unsigned sum[3] = {}, count = 0;
  // Clipped at the picture's edges, the block still holds its centre pixel, so `count` is at least
  // 1 for the division.
  for (int y = std::max(cy - ry, 0); y <= std::min(cy + ry, image.height - 1); ++y)
    for (int x = std::max(cx - rx, 0); x <= std::min(cx + rx, image.width - 1); ++x) {
      const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + x) * 4];
      for (int c = 0; c < 3; ++c) sum[c] += p[c];
      ++count;
    }
  return IM_COL32(sum[0] / count, sum[1] / count, sum[2] / count, 255);
}

}  // namespace kelta_gui
