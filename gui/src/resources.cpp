#include "kelta/gui/resources.hpp"

#include <png.h>
#include <webp/decode.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>

#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/safe_file.hpp"
#include "kelta/sdk/util/work_ahead.hpp"

namespace kelta_gui {
namespace {

constexpr std::string_view tag = "ui_resources";

// Textures are made and dropped on the GUI thread only; the registry lets the shell free
// the GPU side of the survivors before the context goes.
TextureBackend* backend = nullptr;
std::set<Texture*>& live_textures() {
  static auto* s = new std::set<Texture*>;
  return *s;
}

// Pictures being decoded ahead, by the bytes they come from (GUI thread only; the decoding
// runs on the workers).
using Decoding = kelta_util::WorkAhead<std::expected<Image, std::string>>;
using PictureKey = std::pair<const std::uint8_t*, std::size_t>;
PictureKey key_of(std::span<const std::uint8_t> bytes) { return {bytes.data(), bytes.size()}; }
std::map<PictureKey, Decoding>& predecoded() {
  static auto* m = new std::map<PictureKey, Decoding>;
  return *m;
}

bool is_webp(std::span<const std::uint8_t> b) {
  return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
         std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}

bool is_png(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return b.size() >= sizeof signature && std::memcmp(b.data(), signature, sizeof signature) == 0;
}

bool usable_size(int w, int h) { return w > 0 && h > 0 && w <= kMaxImageSide && h <= kMaxImageSide; }

// The picture's bytes as a stream whose next read fails once `stop` is asked to stop: the
// PNG reader takes its input a piece at a time while it unpacks, so a decode no longer
// wanted ends at its next piece (a full-screen background takes tens of milliseconds).
struct StoppableInput {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  std::stop_token stop;
};
constexpr std::size_t stoppable_input_piece = 1024;

ssize_t read_stoppable(void* cookie, char* out, std::size_t size) {
  auto& in = *static_cast<StoppableInput*>(cookie);
  if (in.stop.stop_requested()) {
    errno = ECANCELED;
    return -1;
  }
  const std::size_t n = std::min(size, in.bytes.size() - in.at);
  std::memcpy(out, in.bytes.data() + in.at, n);
  in.at += n;
  return static_cast<ssize_t>(n);
}

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using StoppableStream = std::unique_ptr<FILE, FileClose>;

// Null when the system gives no stream: the decode then reads from memory, unstoppable.
StoppableStream stoppable_stream(StoppableInput& input) {
  StoppableStream file(::fopencookie(&input, "r", cookie_io_functions_t{read_stoppable, nullptr, nullptr, nullptr}));
  if (file) std::setvbuf(file.get(), nullptr, _IOFBF, stoppable_input_piece);
  return file;
}

// The PNG reader's header, read from `bytes` or, when given, from `stream`; the caller frees
// it with png_image_free.
bool begin_png(std::span<const std::uint8_t> bytes, png_image& png, FILE* stream = nullptr) {
  png = {};
  png.version = PNG_IMAGE_VERSION;
  if (stream) return png_image_begin_read_from_stdio(&png, stream) != 0;
  return png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) != 0;
}

std::string png_failure(const png_image& png) {
  return png.message[0] != '\0' ? std::string("invalid PNG data: ") + png.message : std::string("invalid PNG data");
}

std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> bytes, std::stop_token stop) {
  StoppableInput input{bytes, 0, std::move(stop)};
  // Closed after the reader is freed, on every way out.
  StoppableStream file = input.stop.stop_possible() ? stoppable_stream(input) : nullptr;
  png_image png;
  if (!begin_png(bytes, png, file.get())) {
    std::string why = png_failure(png);
    png_image_free(&png);
    return std::unexpected(std::move(why));
  }
  if (png.width > static_cast<png_uint_32>(kMaxImageSide) || png.height > static_cast<png_uint_32>(kMaxImageSide) ||
      png.width == 0 || png.height == 0) {
    png_image_free(&png);
    return std::unexpected(std::string("picture size out of range"));
  }
  png.format = PNG_FORMAT_RGBA;
  Image image;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    std::string why = png_failure(png);
    png_image_free(&png);
    return std::unexpected(std::move(why));
  }
  png_image_free(&png);
  return image;
}

std::expected<Image, std::string> decode_webp(std::span<const std::uint8_t> bytes) {
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return std::unexpected(std::string("invalid WebP data"));
  if (!usable_size(w, h)) return std::unexpected(std::string("picture size out of range"));
  std::uint8_t* px = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
  if (!px) return std::unexpected(std::string("invalid WebP data"));
  Image image;
  image.width = w;
  image.height = h;
  image.rgba.assign(px, px + static_cast<std::size_t>(w) * h * 4);
  WebPFree(px);
  return image;
}

}  // namespace

std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes, std::stop_token stop) {
  if (bytes.empty()) return std::unexpected(std::string("no image data"));
  if (is_png(bytes)) return decode_png(bytes, std::move(stop));
  if (is_webp(bytes)) return decode_webp(bytes);
  return std::unexpected(std::string("not a PNG or WebP picture"));
}

std::optional<std::pair<int, int>> image_dimensions(std::span<const std::uint8_t> bytes) {
  int w = 0, h = 0;
  if (is_webp(bytes)) {
    if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return std::nullopt;
    return std::pair(w, h);
  }
  if (!is_png(bytes)) return std::nullopt;
  png_image png;
  const bool ok = begin_png(bytes, png);
  png_image_free(&png);
  if (!ok || png.width > static_cast<png_uint_32>(INT32_MAX) || png.height > static_cast<png_uint_32>(INT32_MAX))
    return std::nullopt;
  return std::pair(static_cast<int>(png.width), static_cast<int>(png.height));
}

Texture::Texture(std::string name, int width, int height, std::uintptr_t id)
    : name_(std::move(name)), width_(width), height_(height), id_(id) {
  live_textures().insert(this);
}

Texture::~Texture() {
  live_textures().erase(this);
  if (id_ != 0 && backend) backend->release(id_);
}

void set_texture_backend(TextureBackend* b) { backend = b; }

void release_all_textures() {
  for (Texture* t : live_textures()) {
    if (t->id_ != 0 && backend) backend->release(t->id_);
    t->id_ = 0;
  }
  backend = nullptr;
}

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

// A decoded picture's texture, or the decoder's failure in the log.
static std::optional<TextureHandle> texture_from_decoded(const std::expected<Image, std::string>& image,
                                                         std::string_view name) {
  if (!image) {
    kelta_log::log_fmt(kelta_log::LogLevel::Error, tag, "Failed to decode image {}: {}", name,
                       image.error());
    return std::nullopt;
  }
  return load_texture_from_image(*image, name);
}

std::optional<TextureHandle> load_texture_from_bytes(std::span<const std::uint8_t> bytes,
                                                     std::string_view name) {
  return texture_from_decoded(take_decoded_picture(bytes), name);
}

void predecode_pictures(std::span<const std::span<const std::uint8_t>> pictures) {
  for (std::span<const std::uint8_t> bytes : pictures) {
    if (bytes.empty() || predecoded().contains(key_of(bytes))) continue;
    auto entry = predecoded().try_emplace(key_of(bytes), "a picture decode").first;
    auto decode = [bytes](std::stop_token stop) { return decode_image(bytes, std::move(stop)); };
    // No thread to spare: the load decodes it as it would have.
    if (!entry->second.start(decode)) predecoded().erase(entry);
  }
}

void forget_predecoded_pictures() {
  // Asked to stop, not waited for: the program's end waits for what still runs.
  for (auto& [key, decoding] : predecoded()) decoding.cancel();
  predecoded().clear();
}

std::expected<Image, std::string> take_decoded_picture(std::span<const std::uint8_t> bytes) {
  if (auto ahead = predecoded().extract(key_of(bytes)))
    if (auto decoded = ahead.mapped().take()) return std::move(*decoded);
  return decode_image(bytes);
}

std::optional<TextureHandle> load_texture_from_file(const std::filesystem::path& path,
                                                    std::string_view name) {
  auto bytes = kelta_util::read_regular_file(path, max_picture_file_bytes);
  if (!bytes) {
    kelta_log::log_fmt(kelta_log::LogLevel::Warn, tag, "Failed to read image file {}: {}",
                       path.string(), bytes.error().text);
    return std::nullopt;
  }
  return load_texture_from_bytes({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()}, name);
}

}  // namespace kelta_gui
