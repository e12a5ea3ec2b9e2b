// The picture decoder (background and logo files, the QR code's data URL).
#include "harness.hpp"
#include "kelta/gui/resources.hpp"

// Reads the dimensions and decodes the pixels in two separate calls on the same bytes, then checks
// a decoded image against both.
KELTA_FUZZ_ENTRY {
  std::span<const std::uint8_t> bytes(data, size);
  auto header = kelta_gui::image_dimensions(bytes);
  auto image = kelta_gui::decode_image(bytes);
  if (image) {
    kelta_fuzz::require(image->width > 0 && image->height > 0);
    kelta_fuzz::require(image->width <= kelta_gui::kMaxImageSide && image->height <= kelta_gui::kMaxImageSide);
    // The cast makes the product std::size_t; a 3 by 2 image must hold 3 * 2 * 4 = 24 bytes.
    kelta_fuzz::require(image->rgba.size() == static_cast<std::size_t>(image->width) * image->height * 4);
    kelta_fuzz::require(header && header->first == image->width && header->second == image->height);
  }
  return 0;
}
