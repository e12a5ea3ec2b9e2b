// The picture decoder (background and logo files, the QR code's data URL).
#include "harness.hpp"
#include "kelta/client/resources.hpp"

KELTA_FUZZ_ENTRY {
  std::span<const std::uint8_t> bytes(data, size);
  auto header = kelta_client::image_dimensions(bytes);
  auto image = kelta_client::decode_image(bytes);
  if (image) {
    kelta_fuzz::require(image->width > 0 && image->height > 0);
    kelta_fuzz::require(image->width <= kelta_client::kMaxImageSide && image->height <= kelta_client::kMaxImageSide);
    kelta_fuzz::require(image->rgba.size() == static_cast<std::size_t>(image->width) * image->height * 4);
    kelta_fuzz::require(header && header->first == image->width && header->second == image->height);
  }
  return 0;
}
