#include "kelta/gui/resources.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stop_token>

#include "kelta/gui/headless.hpp"
#include "kelta/testing/support.hpp"
#include "test_pictures.hpp"

using namespace kelta_gui;
using gui_testing::png_of;

namespace {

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
  const auto bytes = png_of(64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 77));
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

TEST(Resources, FailedUploadGivesNoTextureAndReleasedBeforeShutdown) {
  HeadlessUi ui;
  const auto picture = png_of(3, 2, std::vector<std::uint8_t>(3 * 2 * 4, 200));
  ui.textures().fail_uploads = true;
  std::optional<TextureHandle> tex;
  auto out = kelta_testing::capture_stdout([&] { tex = load_texture_from_bytes(picture, "logo"); });
  EXPECT_FALSE(tex);
  EXPECT_NE(out.find("Failed to upload texture logo: upload refused"), std::string::npos);

  ui.textures().fail_uploads = false;
  auto kept = load_texture_from_bytes(picture, "logo");
  ASSERT_TRUE(kept);
  {
    auto dropped = load_texture_from_bytes(picture, "icon");
    EXPECT_EQ(ui.textures().live.size(), 2u);
  }
  EXPECT_EQ(ui.textures().live.size(), 1u);
  release_all_textures();  // what the shell does before the GL context goes
  EXPECT_TRUE(ui.textures().live.empty());
  kept->reset();  // a later drop touches no renderer
}

// Start-up decodes the program's first pictures on workers while the window is made: the
// loads of those bytes take them, each once, and anything else decodes as before.
TEST(Resources, PicturesDecodedAheadAreTakenOnceByTheirBytes) {
  HeadlessUi ui;
  static const auto wide = png_of(6, 2, std::vector<std::uint8_t>(6 * 2 * 4, 9));
  static const auto tall = png_of(2, 5, std::vector<std::uint8_t>(2 * 5 * 4, 90));
  const std::span<const std::uint8_t> ahead[] = {wide, tall, {}};  // nothing to decode in the last
  predecode_pictures(ahead);
  std::optional<TextureHandle> first, second, again;
  auto out = kelta_testing::capture_stdout([&] {
    first = load_texture_from_bytes(wide, "wide");
    second = load_texture_from_bytes(tall, "tall");
    again = load_texture_from_bytes(wide, "wide again");  // decoded anew
  });
  EXPECT_EQ(out, "");
  ASSERT_TRUE(first && second && again);
  const std::vector<std::pair<int, int>> sizes = {{6, 2}, {2, 5}, {6, 2}};
  EXPECT_EQ(ui.textures().uploaded_sizes, sizes);

  // What no load took is dropped; a load then decodes as it would have.
  predecode_pictures(ahead);
  forget_predecoded_pictures();
  auto image = take_decoded_picture(tall);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->height, 5);

  // A picture taken ahead and refused by the renderer is reported like any other.
  predecode_pictures(ahead);
  ui.textures().fail_uploads = true;
  out = kelta_testing::capture_stdout([&] { first = load_texture_from_bytes(wide, "wide"); });
  EXPECT_FALSE(first);
  EXPECT_NE(out.find("Failed to upload texture wide: upload refused"), std::string::npos);
  forget_predecoded_pictures();
}
