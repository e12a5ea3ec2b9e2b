// Image decoding and the toolkit textures made from pictures the program hands over as
// bytes. The loaders log their failures and give no texture instead of failing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelta_gui {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // 8-bit RGBA, not premultiplied
};

// The largest width or height a picture may have, whatever its source.
inline constexpr int kMaxImageSide = 8192;

// PNG or WebP, recognised by its signature; nothing else reaches a decoder. A side of 0 or
// above kMaxImageSide is refused before any pixel is unpacked. A PNG decode asked to stop
// (`stop`) fails at its next piece of input; a WebP one is a single step.
std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes, std::stop_token stop = {});
// Width and height read from a PNG or WebP header alone (nothing is unpacked); none when the
// bytes are neither.
std::optional<std::pair<int, int>> image_dimensions(std::span<const std::uint8_t> bytes);

// A GPU texture of the toolkit; the GPU memory goes with the last handle.
class Texture {
 public:
  Texture(std::string name, int width, int height, std::uintptr_t id);
  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;
  const std::string& name() const { return name_; }
  int width() const { return width_; }
  int height() const { return height_; }
  void* texture_id() const { return reinterpret_cast<void*>(id_); }

 private:
  friend void release_all_textures();
  std::string name_;
  int width_, height_;
  std::uintptr_t id_;  // 0 once released
};
using TextureHandle = std::shared_ptr<Texture>;

// Uploads pixels to the renderer. The window shell installs the OpenGL one; headless runs
// install their own. Without a backend every upload fails.
class TextureBackend {
 public:
  virtual ~TextureBackend() = default;
  // Linear filtering, clamp to edge, no mipmaps. The error text on failure.
  virtual std::expected<std::uintptr_t, std::string> upload(const Image& image) = 0;
  virtual void release(std::uintptr_t id) = 0;
};
void set_texture_backend(TextureBackend* backend);

// Releases the GPU memory of every texture still alive and detaches the backend; the
// window shell calls it before the GL context goes. Handles dropped later release nothing.
void release_all_textures();

// Takes the picture decoded ahead from these bytes when there is one (predecode_pictures).
std::optional<TextureHandle> load_texture_from_bytes(std::span<const std::uint8_t> bytes,
                                                     std::string_view name);
// Uploads pixels made by the program; logs and gives none when the renderer refuses.
std::optional<TextureHandle> load_texture_from_image(const Image& image, std::string_view name);
// Decodes pictures on worker threads ahead of their first load, so that start-up decodes them
// while the window is being made: a load of the same bytes (the same block, not a copy of it)
// then takes such a picture (waiting for it if need be) instead of decoding it again. Each is
// taken once; forget_predecoded_pictures() drops what no load took (a decode not yet begun
// does not begin; the program's end, settle_work_ahead, waits for one under way). The bytes
// stay in place until then (the program's own, carried inside it).
void predecode_pictures(std::span<const std::span<const std::uint8_t>> pictures);
void forget_predecoded_pictures();
// The picture decoded ahead from these bytes (taken once, waiting for it if need be), else
// decoded now.
std::expected<Image, std::string> take_decoded_picture(std::span<const std::uint8_t> bytes);
// The largest picture file read from disk (one the configuration names); a larger one, or anything but a regular
// file, is refused before it is read.
inline constexpr std::size_t max_picture_file_bytes = 16u << 20;
std::optional<TextureHandle> load_texture_from_file(const std::filesystem::path& path,
                                                    std::string_view name);

}  // namespace kelta_gui
