// The program's pictures, assembled into the read-only data of the executable.
#include <cstdint>
#include <span>
#include <string_view>

#include "kelta/client/pictures.hpp"

// Puts the file's bytes into .rodata between two labels, sym on the first byte and sym_end just
// past the last. .previous returns to the section the compiler was filling; without it the code
// that follows would land in .rodata. extern "C" keeps the declared names equal to the assembler
// labels, and KELTA_ASSET_DIR has to be a string literal to join with the path.
#define KELTA_EMBED(sym, file)                                                         \
  __asm__(".section .rodata\n.balign 16\n.global " #sym "\n" #sym ":\n.incbin \"" \
          KELTA_ASSET_DIR "/" file "\"\n.global " #sym "_end\n" #sym "_end:\n.previous\n"); \
  extern "C" const std::uint8_t sym[];                                               \
  extern "C" const std::uint8_t sym##_end[];

// Used outside any function and namespace, since a linkage specification is allowed only at
// namespace scope.
KELTA_EMBED(kelta_asset_background, "background.png")
KELTA_EMBED(kelta_asset_logo, "logo.png")
KELTA_EMBED(kelta_asset_quarvine_logo, "quarvine_logo.webp")
KELTA_EMBED(kelta_asset_linux, "linux.png")
KELTA_EMBED(kelta_asset_app_icon, "app_icon.png")
KELTA_EMBED(kelta_asset_icon_desktop, "icons/desktop.png")
KELTA_EMBED(kelta_asset_icon_user, "icons/user.png")
KELTA_EMBED(kelta_asset_icon_green_circle, "icons/green_circle.png")
KELTA_EMBED(kelta_asset_icon_red_circle, "icons/red_circle.png")
KELTA_EMBED(kelta_asset_icon_lock, "icons/lock.png")
KELTA_EMBED(kelta_asset_icon_unlock, "icons/unlock.png")

namespace kelta_client {
namespace {
// The end label is one past the last byte, so the difference is the file's size. Nothing is
// copied, and the span holds for the whole run.
std::span<const std::uint8_t> between(const std::uint8_t* begin, const std::uint8_t* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}
}  // namespace

// Gives the encoded file, not pixels. An id without a case here yields an empty span.
std::span<const std::uint8_t> resource_bytes(ResourceId id) {
  switch (id) {
    case ResourceId::Background: return between(kelta_asset_background, kelta_asset_background_end);
    case ResourceId::Logo: return between(kelta_asset_logo, kelta_asset_logo_end);
    case ResourceId::QuarvineLogo:
      return between(kelta_asset_quarvine_logo, kelta_asset_quarvine_logo_end);
    case ResourceId::Linux: return between(kelta_asset_linux, kelta_asset_linux_end);
    case ResourceId::AppIcon: return between(kelta_asset_app_icon, kelta_asset_app_icon_end);
    default: return {};
  }
}

// These names have to match the icon names in mapped_emoji(), whose pictures are looked up here;
// an unknown name gives an empty span.
std::span<const std::uint8_t> embedded_icon(std::string_view name) {
  if (name == "desktop") return between(kelta_asset_icon_desktop, kelta_asset_icon_desktop_end);
  if (name == "user") return between(kelta_asset_icon_user, kelta_asset_icon_user_end);
  if (name == "green_circle")
    return between(kelta_asset_icon_green_circle, kelta_asset_icon_green_circle_end);
  if (name == "red_circle")
    return between(kelta_asset_icon_red_circle, kelta_asset_icon_red_circle_end);
  if (name == "lock") return between(kelta_asset_icon_lock, kelta_asset_icon_lock_end);
  if (name == "unlock") return between(kelta_asset_icon_unlock, kelta_asset_icon_unlock_end);
  return {};
}

}  // namespace kelta_client
