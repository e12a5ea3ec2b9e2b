#include "kelta/gui/resources.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stop_token>

#include "kelta/gui/headless.hpp"
#include "kelta/gui/theme.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_gui;

// Both screens draw it when pictures are off; row 128 is t = 128/255, truncated.
TEST(Resources, TheBackgroundGradientRunsFromBlueToWhite) {
  Image g = background_gradient_image();
  ASSERT_EQ(g.width, 1);
  ASSERT_EQ(g.height, 256);
  ASSERT_EQ(g.rgba.size(), 256u * 4);
  auto row = [&](int i) {
    const auto* p = &g.rgba[static_cast<std::size_t>(i) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(row(0), (std::vector<int>{50, 85, 150, 255}));
  EXPECT_EQ(row(128), (std::vector<int>{145, 165, 200, 255}));
  EXPECT_EQ(row(255), (std::vector<int>{240, 245, 250, 255}));
}

TEST(Resources, EmbeddedPicturesDecodeToTheirSizes) {
  struct Case {
    ResourceId id;
    int w, h;
  };
  const Case cases[] = {{ResourceId::Background, 1920, 1080}, {ResourceId::Logo, 85, 82},
                        {ResourceId::QuarvineLogo, 187, 91},  {ResourceId::Linux, 197, 231},
                        {ResourceId::AppIcon, 512, 512}};
  for (const auto& c : cases) {
    auto image = decode_image(resource_bytes(c.id));
    ASSERT_TRUE(image) << resource_name(c.id) << ": " << image.error();
    EXPECT_EQ(image->width, c.w) << resource_name(c.id);
    EXPECT_EQ(image->height, c.h) << resource_name(c.id);
    EXPECT_EQ(image->rgba.size(), static_cast<std::size_t>(c.w) * c.h * 4);
  }
  for (auto name : {"desktop", "user", "green_circle", "red_circle", "lock", "unlock"})
    EXPECT_TRUE(decode_image(embedded_icon(name))) << name;
}

// 16 bits per channel buy nothing on an 8-bit texture and take six times as long to decode.
TEST(Resources, EmbeddedPngsCarryEightBitsPerChannel) {
  std::vector<std::pair<std::string, std::span<const std::uint8_t>>> pngs;
  for (ResourceId id : all_resources) pngs.emplace_back(std::string(resource_name(id)), resource_bytes(id));
  for (auto name : {"desktop", "user", "green_circle", "red_circle", "lock", "unlock"})
    pngs.emplace_back(name, embedded_icon(name));
  for (const auto& [name, bytes] : pngs) {
    if (bytes.size() < 29 || bytes[1] != 'P' || bytes[2] != 'N' || bytes[3] != 'G') continue;
    EXPECT_LE(bytes[24], 8) << name << " has " << int(bytes[24]) << " bits per channel";  // IHDR bit depth
  }
}

TEST(Resources, LoadersGiveTexturesOrOneLogLine) {
  kelta_testing::TempDir dir;
  kelta_testing::write_file(dir.path() / "notes.png", "just some text");
  HeadlessUi ui;
  std::optional<TextureHandle> tex;
  auto out = kelta_testing::capture_stdout([&] { tex = load_resource_texture(ResourceId::QuarvineLogo, "logo-oem"); });
  ASSERT_TRUE(tex);
  EXPECT_EQ((*tex)->width(), 187);
  EXPECT_EQ((*tex)->height(), 91);
  EXPECT_EQ((*tex)->name(), "logo-oem");
  EXPECT_EQ(out, "");

  out = kelta_testing::capture_stdout([&] { tex = load_texture_from_file(dir.path() / "missing.png", "logo-custom"); });
  EXPECT_FALSE(tex);
  EXPECT_NE(out.find("[WARN]"), std::string::npos);
  EXPECT_NE(out.find("Failed to read image file " + (dir.path() / "missing.png").string()), std::string::npos);

  out = kelta_testing::capture_stdout([&] { tex = load_texture_from_file(dir.path() / "notes.png", "logo-custom"); });
  EXPECT_FALSE(tex);
  EXPECT_NE(out.find("[ERROR]"), std::string::npos);
  EXPECT_NE(out.find("Failed to decode image logo-custom: "), std::string::npos);

  out = kelta_testing::capture_stdout([&] { tex = load_resource_texture(ResourceId::Setting, "setting"); });
  EXPECT_FALSE(tex);
  EXPECT_NE(out.find("Failed to load embedded image Setting"), std::string::npos);
}

TEST(Resources, FailedUploadGivesNoTextureAndReleasedBeforeShutdown) {
  HeadlessUi ui;
  ui.textures().fail_uploads = true;
  std::optional<TextureHandle> tex;
  auto out = kelta_testing::capture_stdout([&] { tex = load_resource_texture(ResourceId::Logo, "logo"); });
  EXPECT_FALSE(tex);
  EXPECT_NE(out.find("Failed to upload texture logo: upload refused"), std::string::npos);

  ui.textures().fail_uploads = false;
  auto kept = load_resource_texture(ResourceId::Logo, "logo");
  ASSERT_TRUE(kept);
  {
    auto dropped = load_resource_texture(ResourceId::Linux, "vm_linux_icon");
    EXPECT_EQ(ui.textures().live.size(), 2u);
  }
  EXPECT_EQ(ui.textures().live.size(), 1u);
  release_all_textures();  // what the shell does before the GL context goes
  EXPECT_TRUE(ui.textures().live.empty());
  kept->reset();  // a later drop touches no renderer
}

namespace {

std::vector<std::uint8_t> png_of(int w, int h, const std::vector<std::uint8_t>& rgba) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(w);
  png.height = static_cast<png_uint_32>(h);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(PictureDecoder, PngPixelsComeBackExactly) {
  const std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 128, 255, 64, 1, 2, 3, 0, 9, 9, 9, 9};
  auto image = decode_image(png_of(2, 2, rgba));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(image->height, 2);
  EXPECT_EQ(image->rgba, rgba);
  EXPECT_EQ(image_dimensions(png_of(2, 2, rgba)), std::optional(std::pair(2, 2)));
}

TEST(PictureDecoder, OtherFormatsNeverReachADecoder) {
  // BMP with a negative height (a huge allocation), a JPEG that wrote out of bounds, PNM
  // headers: all refused by their signature, none decoded.
  const std::filesystem::path corpus = KELTA_FUZZ_CORPUS;
  for (auto name : {"crash_bmp_int_min.bin", "crash_bmp_negative_height.bin", "crash_jpeg_huffman_oob.bin",
                    "crash_pnm_empty.bin", "crash_pnm_int_overflow.bin"}) {
    auto bytes = file_bytes(corpus / "picture" / name);
    ASSERT_FALSE(bytes.empty()) << name;
    auto image = decode_image(bytes);
    ASSERT_FALSE(image) << name;
    EXPECT_EQ(image.error(), "not a PNG or WebP picture") << name;
    EXPECT_EQ(image_dimensions(bytes), std::nullopt) << name;
  }
  const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
  EXPECT_FALSE(decode_image({reinterpret_cast<const std::uint8_t*>(gif.data()), gif.size()}));
}

TEST(PictureDecoder, BrokenAndOversizedPngAreRefused) {
  auto bytes = file_bytes(std::filesystem::path(KELTA_FUZZ_CORPUS) / "picture" / "crash_png_memcpy_null.bin");
  EXPECT_FALSE(decode_image(bytes));

  auto good = png_of(1, 1, {1, 2, 3, 4});
  auto cut = good;
  cut.resize(cut.size() - 20);  // the pixel data and the end cut off
  auto truncated = decode_image(cut);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().starts_with("invalid PNG data")) << truncated.error();

  // Wider than any picture may be: the header tells, nothing is unpacked.
  auto wide = png_of(kMaxImageSide + 1, 1, std::vector<std::uint8_t>((kMaxImageSide + 1) * 4, 7));
  EXPECT_EQ(image_dimensions(wide), std::optional(std::pair(kMaxImageSide + 1, 1)));
  auto refused = decode_image(wide);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "picture size out of range");
  EXPECT_TRUE(decode_image(png_of(kMaxImageSide, 1, std::vector<std::uint8_t>(kMaxImageSide * 4, 7))));
}

// A PNG decode done ahead and no longer wanted ends at its next piece of input, without its
// pixels; one that may be stopped but is not reads the same pixels as any other.
TEST(Resources, APngDecodeAskedToStopEndsWithoutItsPixels) {
  const auto bytes = resource_bytes(ResourceId::Background);
  const auto whole = decode_image(bytes);
  ASSERT_TRUE(whole) << whole.error();
  std::stop_source wanted, unwanted;
  unwanted.request_stop();
  const auto same = decode_image(bytes, wanted.get_token());
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->width, whole->width);
  EXPECT_EQ(same->height, whole->height);
  EXPECT_TRUE(same->rgba == whole->rgba);
  EXPECT_FALSE(decode_image(bytes, unwanted.get_token()));
}

// Start-up decodes its first pictures on workers while the window is made: the loads take
// those, each once, and anything else decodes as before.
TEST(Resources, PicturesDecodedAheadAreTakenOnceByTheirLoads) {
  HeadlessUi ui;
  static constexpr ResourceId ahead[] = {ResourceId::Background, ResourceId::Logo, ResourceId::Setting};
  predecode_resources(ahead);  // Setting carries no bytes: nothing to decode
  std::optional<TextureHandle> background, logo, again;
  auto out = kelta_testing::capture_stdout([&] {
    background = load_resource_texture(ResourceId::Background, "background");
    logo = load_resource_texture(ResourceId::Logo, "logo");
    again = load_resource_texture(ResourceId::Background, "vm_background");  // decoded anew
  });
  EXPECT_EQ(out, "");
  ASSERT_TRUE(background && logo && again);
  EXPECT_EQ((*background)->width(), 1920);
  EXPECT_EQ((*background)->height(), 1080);
  EXPECT_EQ((*logo)->width(), 85);
  EXPECT_EQ((*again)->height(), 1080);
  const std::vector<std::pair<int, int>> sizes = {{1920, 1080}, {85, 82}, {1920, 1080}};
  EXPECT_EQ(ui.textures().uploaded_sizes, sizes);

  // What no load took is dropped; a load then decodes as it would have.
  predecode_resources(ahead);
  forget_predecoded_resources();
  logo = load_resource_texture(ResourceId::Logo, "logo");
  ASSERT_TRUE(logo);
  EXPECT_EQ((*logo)->width(), 85);

  // A picture taken ahead and refused by the renderer is reported like any other.
  predecode_resources(ahead);
  ui.textures().fail_uploads = true;
  out = kelta_testing::capture_stdout([&] { logo = load_resource_texture(ResourceId::Logo, "logo"); });
  EXPECT_FALSE(logo);
  EXPECT_NE(out.find("Failed to upload texture logo: upload refused"), std::string::npos);
  EXPECT_NE(out.find("Failed to load embedded image Logo"), std::string::npos);
  forget_predecoded_resources();
}
