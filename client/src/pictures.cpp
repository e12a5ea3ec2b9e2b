/*
 * Ties the embedded resources to the GUI library's picture functions by turning a ResourceId into
 * its bytes. Decoding ahead and collecting the result are separate calls: predecode_resources()
 * hands over the bytes, and take_decoded_resource() later asks with the bytes of the same id. The
 * emoji pictures must be installed before the fonts are preloaded, because the preload bakes them
 * in.
 */
#include "kelta/client/pictures.hpp"

#include <vector>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/theme.hpp"
#include "kelta/sdk/log/log.hpp"

namespace kelta_client {

std::string_view resource_name(ResourceId id) {
  switch (id) {
    case ResourceId::Background: return "Background";
    case ResourceId::Logo: return "Logo";
    case ResourceId::QuarvineLogo: return "QuarvineLogo";
    case ResourceId::Linux: return "Linux";
    case ResourceId::Setting: return "Setting";
    case ResourceId::Reboot: return "Reboot";
    case ResourceId::Close: return "Close";
    case ResourceId::AppIcon: return "AppIcon";
    case ResourceId::FontZhdh: return "FontZhdh";
  }
  // Reached only by a value that matches no enumerator; without a default label the compiler can
  // warn when a new one has no case.
  return "Unknown";
}

std::optional<kelta_gui::TextureHandle> load_resource_texture(ResourceId id, std::string_view name) {
  auto texture = kelta_gui::load_texture_from_bytes(resource_bytes(id), name);
  // Adds which resource failed to the log; the empty result still goes to the caller, who must do
  // without the picture.
  if (!texture)
    kelta_log::log_fmt(kelta_log::LogLevel::Error, "ui_resources", "Failed to load embedded image {}",
                       resource_name(id));
  return texture;
}

void predecode_resources(std::span<const ResourceId> ids) {
  std::vector<std::span<const std::uint8_t>> pictures;
  for (ResourceId id : ids) pictures.push_back(resource_bytes(id));
  kelta_gui::predecode_pictures(pictures);
}

std::expected<kelta_gui::Image, std::string> take_decoded_resource(ResourceId id) {
  return kelta_gui::take_decoded_picture(resource_bytes(id));
}

void install_screen_emoji() {
  // Each picture is keyed by one code point, so a sequence of several cannot be mapped here.
  const kelta_gui::EmojiPicture emoji[] = {
      {U'\U0001F5A5', embedded_icon("desktop")},      {U'\U0001F464', embedded_icon("user")},
      {U'\U0001F7E2', embedded_icon("green_circle")}, {U'\U0001F534', embedded_icon("red_circle")},
      {U'\U0001F512', embedded_icon("lock")},         {U'\U0001F513', embedded_icon("unlock")},
  };
  kelta_gui::set_mapped_emoji(emoji);
}

kelta_gui::Image background_gradient_image() { return kelta_gui::vertical_gradient_image({50, 85, 150}, {240, 245, 250}); }

}  // namespace kelta_client
