// The program's pictures, carried inside the executable: the screens' background and logos,
// the VM cards' icon, the window icon, the pictures painted for the emoji the screens draw,
// and the screens' gradient for when pictures are off. The toolkit decodes and uploads them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelta/gui/resources.hpp"

namespace kelta_client {

enum class ResourceId : std::uint8_t {
  Background = 0,
  Logo = 1,
  QuarvineLogo = 2,
  Linux = 3,
  Setting = 4,
  Reboot = 5,
  Close = 6,
  AppIcon = 7,
  FontZhdh = 8,
};

inline constexpr ResourceId all_resources[] = {
    ResourceId::Background, ResourceId::Logo,   ResourceId::QuarvineLogo,
    ResourceId::Linux,      ResourceId::Setting, ResourceId::Reboot,
    ResourceId::Close,      ResourceId::AppIcon, ResourceId::FontZhdh,
};

// The identifier's name as written in log lines ("Logo").
std::string_view resource_name(ResourceId id);

// The embedded bytes; empty for the identifiers nothing loads (the three small icons and
// the font are not carried).
std::span<const std::uint8_t> resource_bytes(ResourceId id);

// One of the small emoji stand-in pictures ("lock"); empty when there is none of that name.
std::span<const std::uint8_t> embedded_icon(std::string_view name);

// The embedded picture as a texture; a failure logs "Failed to load embedded image <name>"
// after the toolkit's own line.
std::optional<kelta_gui::TextureHandle> load_resource_texture(ResourceId id, std::string_view name);
// Decodes these embedded pictures on workers ahead of their first load (the toolkit's
// predecode_pictures); identifiers without bytes are left out.
void predecode_resources(std::span<const ResourceId> ids);
// The embedded picture decoded ahead (taken once, waiting for it if need be), else decoded
// now.
std::expected<kelta_gui::Image, std::string> take_decoded_resource(ResourceId id);

// Hands the toolkit the emoji the screens draw (the desktop, the user, the two state circles,
// the two locks) with their pictures; before the fonts are first baked.
void install_screen_emoji();

// The screens' background when pictures are switched off: 1 x 256 RGBA, from (50, 85, 150)
// at the top to (240, 245, 250) at the bottom.
kelta_gui::Image background_gradient_image();

}  // namespace kelta_client
