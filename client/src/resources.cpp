/*
 * Turns encoded pictures into textures: bytes are decoded to RGBA pixels, the backend uploads
 * them, and the id it returns is wrapped in a shared Texture. Embedded resources and files on disk
 * both join that path at load_texture_from_bytes(). A backend must be set before loading, or every
 * upload fails with "no renderer". Each Texture is listed in a registry while it exists, so
 * release_all_textures() can free the ids even though handles are still held. The load functions
 * log a failure and return an empty optional.
 */
#include "kelta/client/resources.hpp"

#include <stb_image.h>
#include <webp/decode.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <set>

#include "kelta/sdk/log.hpp"

namespace kelta_client {
namespace {

constexpr std::string_view tag = "ui_resources";

// Textures are made and dropped on the GUI thread only; the registry lets the shell free
// the GPU side of the survivors before the context goes.
TextureBackend* backend = nullptr;
std::set<Texture*>& live_textures() {
  // Allocated once and never deleted, so a Texture destroyed during static destruction still finds
  // the set.
  static auto* s = new std::set<Texture*>;
  return *s;
}

bool is_webp(std::span<const std::uint8_t> b) {
  // The length test comes first because the comparisons read up to byte 11. Bytes 4 to 7 hold the
  // RIFF size and are skipped; the second comparison tells WebP from other RIFF files such as WAV.
  return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
         std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}

}  // namespace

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
  return "Unknown";
}

// Both decoders yield tightly packed rows of four bytes per pixel, so a 32 by 32 picture fills
// 4096 bytes of rgba. WebP is recognised by its header and everything else is left to stb_image.
std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(std::string("no image data"));
  Image image;
  if (is_webp(bytes)) {
    int w = 0, h = 0;
    std::uint8_t* px = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
    if (!px) return std::unexpected(std::string("invalid WebP data"));
    image.width = w;
    image.height = h;
    image.rgba.assign(px, px + static_cast<std::size_t>(w) * h * 4);
    // The pixels have been copied by now, and each decoder's buffer must go back through its own
    // free function.
    WebPFree(px);
    return image;
  }
  // stb_image takes the length as an int, which a larger size would not fit.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
    return std::unexpected(std::string("image data too large"));
  int w = 0, h = 0, channels = 0;
  // The final 4 forces RGBA output whatever the file holds; channels receives the file's own count
  // and is not used.
  stbi_uc* px = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h,
                                      &channels, 4);
  if (!px) {
    const char* why = stbi_failure_reason();
    return std::unexpected(std::string(why ? why : "unknown image format"));
  }
  image.width = w;
  image.height = h;
  image.rgba.assign(px, px + static_cast<std::size_t>(w) * h * 4);
  stbi_image_free(px);
  return image;
}

// Reads the size from the header without decoding pixels, so a result here does not promise that
// decode_image() will succeed.
std::optional<std::pair<int, int>> image_dimensions(std::span<const std::uint8_t> bytes) {
  int w = 0, h = 0;
  if (is_webp(bytes)) {
    if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return std::nullopt;
    return std::pair(w, h);
  }
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  int channels = 0;
  if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels))
    return std::nullopt;
  return std::pair(w, h);
}

Texture::Texture(std::string name, int width, int height, std::uintptr_t id)
    : name_(std::move(name)), width_(width), height_(height), id_(id) {
  // The registry keeps this address, so the object must stay in place until its destructor removes
  // it.
  live_textures().insert(this);
}

Texture::~Texture() {
  live_textures().erase(this);
  // An id of 0 means release_all_textures() has already given it back, so it is not released
  // twice.
  if (id_ != 0 && backend) backend->release(id_);
}

// Only the pointer is kept: the backend must outlive its use here or be detached by
// release_all_textures().
void set_texture_backend(TextureBackend* b) { backend = b; }

void release_all_textures() {
  // The entries stay in the set, as the objects still exist and remove themselves later. Zeroing
  // each id and dropping the backend turns those later destructors into plain bookkeeping.
  for (Texture* t : live_textures()) {
    if (t->id_ != 0 && backend) backend->release(t->id_);
    t->id_ = 0;
  }
  backend = nullptr;
}

std::optional<TextureHandle> load_texture_from_bytes(std::span<const std::uint8_t> bytes,
                                                     std::string_view name) {
  auto image = decode_image(bytes);
  if (!image) {
    kelta_log::log_fmt(kelta_log::LogLevel::Error, tag, "Failed to decode image {}: {}", name,
                       image.error());
    return std::nullopt;
  }
  std::expected<std::uintptr_t, std::string> id =
      backend ? backend->upload(*image) : std::unexpected(std::string("no renderer"));
  if (!id) {
    kelta_log::log_fmt(kelta_log::LogLevel::Error, tag, "Failed to upload texture {}: {}", name,
                       id.error());
    return std::nullopt;
  }
  return std::make_shared<Texture>(std::string(name), image->width, image->height, *id);
}

// For pixels that are already decoded; apart from the missing decode step it behaves like
// load_texture_from_bytes().
std::optional<TextureHandle> load_texture_from_image(const Image& image, std::string_view name) {
  std::expected<std::uintptr_t, std::string> id =
      backend ? backend->upload(image) : std::unexpected(std::string("no renderer"));
  if (!id) {
    kelta_log::log_fmt(kelta_log::LogLevel::Error, tag, "Failed to upload texture {}: {}", name,
                       id.error());
    return std::nullopt;
  }
  return std::make_shared<Texture>(std::string(name), image.width, image.height, *id);
}

std::optional<TextureHandle> load_resource_texture(ResourceId id, std::string_view name) {
  auto texture = load_texture_from_bytes(resource_bytes(id), name);
  // The lines logged below this call give the cause under the caller's name; this one adds which
  // resource it was.
  if (!texture)
    kelta_log::log_fmt(kelta_log::LogLevel::Error, tag, "Failed to load embedded image {}",
                       resource_name(id));
  return texture;
}

std::optional<TextureHandle> load_texture_from_file(const std::filesystem::path& path,
                                                    std::string_view name) {
  // Every failure before decoding is stored in problem instead of returning at once, so the
  // descriptor is closed in one place.
  std::vector<std::uint8_t> bytes;
  std::string problem;
  // Non-blocking, so that a FIFO or a device at the path cannot hold up the GUI thread; only
  // a regular file of a picture's size is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  if (fd < 0) {
    problem = std::strerror(errno);
  } else if (::fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (st.st_size > static_cast<off_t>(max_picture_file_bytes)) {
    problem = fmt::format("larger than {} bytes", max_picture_file_bytes);
  } else {
    std::uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal is repeated and does not count as a failure.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = std::strerror(errno);
      // Zero is the end of the file and leaves problem empty; an error has set it just above.
      if (n <= 0) break;
      bytes.insert(bytes.end(), buf, buf + n);
      if (bytes.size() > max_picture_file_bytes) {  // it grew while being read
        problem = fmt::format("larger than {} bytes", max_picture_file_bytes);
        break;
      }
    }
  }
  if (fd >= 0) ::close(fd);
  if (!problem.empty()) {
    kelta_log::log_fmt(kelta_log::LogLevel::Warn, tag, "Failed to read image file {}: {}",
                       path.string(), problem);
    return std::nullopt;
  }
  // An empty file gets this far and is turned down by decode_image() with "no image data".
  return load_texture_from_bytes(bytes, name);
}

}  // namespace kelta_client
