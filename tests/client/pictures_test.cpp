// The program's pictures: the embedded ones decode to their sizes, their loads log as the
// screens expect, start-up's decoding ahead is taken by the loads, and the emoji the screens
// draw reach the toolkit with their pictures.
#include "kelta/client/pictures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/headless.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_client;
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

// Start-up decodes its first pictures on workers while the window is made: the loads take
// those by their identifiers (one without bytes is left out), and a load that fails names
// the picture.
TEST(Resources, PicturesDecodedAheadAreTakenOnceByTheirLoads) {
  HeadlessUi ui;
  static constexpr ResourceId ahead[] = {ResourceId::Background, ResourceId::Logo, ResourceId::Setting};
  predecode_resources(ahead);  // Setting carries no bytes: nothing to decode
  std::optional<TextureHandle> background, logo;
  auto out = kelta_testing::capture_stdout([&] {
    background = load_resource_texture(ResourceId::Background, "background");
    logo = load_resource_texture(ResourceId::Logo, "logo");
  });
  EXPECT_EQ(out, "");
  ASSERT_TRUE(background && logo);
  const std::vector<std::pair<int, int>> sizes = {{1920, 1080}, {85, 82}};
  EXPECT_EQ(ui.textures().uploaded_sizes, sizes);

  // A picture taken ahead and refused by the renderer is reported like any other.
  predecode_resources(ahead);
  ui.textures().fail_uploads = true;
  out = kelta_testing::capture_stdout([&] { logo = load_resource_texture(ResourceId::Logo, "logo"); });
  EXPECT_FALSE(logo);
  EXPECT_NE(out.find("Failed to upload texture logo: upload refused"), std::string::npos);
  EXPECT_NE(out.find("Failed to load embedded image Logo"), std::string::npos);
  forget_predecoded_pictures();
}

// Without an emoji font the toolkit paints these pictures for the emoji the screens draw: each
// gets a stand-in of its own and a picture that decodes.
TEST(Resources, TheScreensEmojiReachTheToolkitWithTheirPictures) {
  install_screen_emoji();
  const char32_t drawn[] = {U'\U0001F5A5', U'\U0001F464', U'\U0001F7E2',
                            U'\U0001F534', U'\U0001F512', U'\U0001F513'};
  const auto& table = mapped_emoji();
  ASSERT_EQ(table.size(), std::size(drawn));
  std::set<char16_t> stand_ins;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].emoji, drawn[i]);
    stand_ins.insert(table[i].stand_in);
    auto picture = decode_image(table[i].picture);
    EXPECT_TRUE(picture) << i << ": " << (picture ? "" : picture.error());
  }
  EXPECT_EQ(stand_ins.size(), table.size());
}
