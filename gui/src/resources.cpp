#include "kelta/gui/resources.hpp"

#include <png.h>
#include <unistd.h>
#include <webp/decode.h>

#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "kelta/sdk/log.hpp"
#include "kelta/sdk/safe_file.hpp"
#include "kelta/sdk/thread_start.hpp"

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

// Heap memory whose pages are in place, in pieces below malloc's mapping threshold.
struct FreeMemory {
  void operator()(void* p) const { std::free(p); }
};
using HeapRoom = std::vector<std::unique_ptr<unsigned char, FreeMemory>>;

// A picture decoded ahead, with room for the renderer's copy of it.
struct Decoded {
  std::expected<Image, std::string> image;
  HeapRoom room;
};

// The GL driver copies a picture into storage of its own, allocated with malloc and cleared.
// A block as large as the background (8 MB) is mapped afresh, and its first touches, page by
// page, cost the GUI thread 25-55 ms in the upload. The room for it is made on the decoding
// worker instead: pieces small enough to come from the heap, side by side, their pages
// touched there. Just before the upload (use_heap_room) the pieces are freed into one free
// block, and the driver's block is served from it. That takes one heap for every thread
// (client_main): a worker's own heap would take its pieces back. A picture taken as pixels
// (the window icon) frees its room unused.
constexpr std::size_t room_piece_bytes = 64u << 10;  // under glibc's smallest mapping threshold
constexpr std::size_t max_room_bytes = 32u << 20;    // the highest threshold it sets by itself
HeapRoom faulted_heap_room(std::size_t picture_bytes) {
  // Beyond the picture: the driver's alignment and whatever other threads take meanwhile;
  // and the last piece, held through the upload (use_heap_room), so no part of the room.
  const std::size_t bytes = picture_bytes + picture_bytes / 16 + room_piece_bytes;
  if (bytes > max_room_bytes) return {};
  // Pieces until enough of them lie side by side: the first ones may fill free gaps in the
  // heap, and another thread's memory may come between two. Those outside the run are freed.
  HeapRoom room, outside;
  std::size_t run_bytes = 0;
  for (std::size_t made = 0; run_bytes < bytes && made < 4 * bytes; made += room_piece_bytes) {
    HeapRoom::value_type piece(static_cast<unsigned char*>(std::malloc(room_piece_bytes)));
    if (!piece) return {};
    const auto at = reinterpret_cast<std::uintptr_t>(piece.get());
    const bool next = !room.empty() && at > reinterpret_cast<std::uintptr_t>(room.back().get()) &&
                      at - reinterpret_cast<std::uintptr_t>(room.back().get()) <= room_piece_bytes + 64;
    if (!next) {
      for (auto& p : room) outside.push_back(std::move(p));
      room.clear();
      run_bytes = 0;
    }
    room.push_back(std::move(piece));
    run_bytes += room_piece_bytes;
  }
  outside.clear();
  if (run_bytes < bytes) return {};
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (auto& piece : room) {
    volatile unsigned char* touch = piece.get();
    for (std::size_t at = 0; at < room_piece_bytes; at += page) touch[at] = 0;
  }
  return room;
}

// Frees the room for the allocation that comes next, but for its last piece, which the
// caller holds until then: the room is not joined to the heap's free end, which malloc would
// hand back to the system at once past its trim threshold. glibc serves a block as large as
// the room from the heap only once a mapped block of its size was freed (it raises its
// mapping threshold to that size, and its trim threshold to twice that, up to 32 MB): one
// is freed first. Freeing the picture after its upload raises them as much.
HeapRoom::value_type use_heap_room(HeapRoom& room) {
  if (room.empty()) return nullptr;
  void* volatile raise = std::malloc(room.size() * room_piece_bytes);  // volatile: kept
  std::free(raise);
  HeapRoom::value_type last = std::move(room.back());
  room.clear();
  return last;
}

// Read where a decode is started (GUI thread), so no worker reads it.
bool& heap_room_ahead() {
  static bool on = true;
  return on;
}

// Pictures being decoded ahead (GUI thread only; the decoding runs on the workers).
using Decoding = std::future<Decoded>;
std::map<ResourceId, Decoding>& predecoded() {
  static auto* m = new std::map<ResourceId, Decoding>;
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

// The PNG reader's header; the caller frees it with png_image_free.
bool begin_png(std::span<const std::uint8_t> bytes, png_image& png) {
  png = {};
  png.version = PNG_IMAGE_VERSION;
  return png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) != 0;
}

std::string png_failure(const png_image& png) {
  return png.message[0] != '\0' ? std::string("invalid PNG data: ") + png.message : std::string("invalid PNG data");
}

std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  png_image png;
  if (!begin_png(bytes, png)) {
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

std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(std::string("no image data"));
  if (is_png(bytes)) return decode_png(bytes);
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
  return texture_from_decoded(decode_image(bytes), name);
}

void predecode_resources(std::span<const ResourceId> ids) {
  for (ResourceId id : ids) {
    if (predecoded().contains(id) || resource_bytes(id).empty()) continue;
    // No thread to spare: the load decodes it as it would have.
    auto decode = [id, with_room = heap_room_ahead()] {
      Decoded d{decode_image(resource_bytes(id)), {}};
      if (d.image && with_room) d.room = faulted_heap_room(d.image->rgba.size());
      return d;
    };
    if (auto decoding = kelta_util::start_async("a picture decode", std::move(decode)))
      predecoded().emplace(id, std::move(*decoding));
  }
}

void set_heap_room_ahead(bool on) { heap_room_ahead() = on; }

void forget_predecoded_resources() { predecoded().clear(); }

namespace {
Decoded take_decoded(ResourceId id) {
  if (auto ahead = predecoded().extract(id)) return ahead.mapped().get();
  return {decode_image(resource_bytes(id)), {}};
}
}  // namespace

std::expected<Image, std::string> take_decoded_resource(ResourceId id) { return std::move(take_decoded(id).image); }

std::optional<TextureHandle> load_resource_texture(ResourceId id, std::string_view name) {
  Decoded decoded = take_decoded(id);
  auto held = use_heap_room(decoded.room);  // its pages go to the renderer's copy
  auto texture = texture_from_decoded(decoded.image, name);
  if (!texture)
    kelta_log::log_fmt(kelta_log::LogLevel::Error, tag, "Failed to load embedded image {}",
                       resource_name(id));
  return texture;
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
