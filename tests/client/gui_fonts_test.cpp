#include "kelta/client/gui_fonts.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include "kelta/client/headless.hpp"
#include "kelta/client/widgets.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_client;

namespace {
const std::filesystem::path system_fonts = "/usr/share/fonts";
}

TEST(PrepareText, MapsOnlyTheScreensEmoji) {
  EXPECT_EQ(prepare_text("plain text, ÄÖ 中文"), "plain text, ÄÖ 中文");
  EXPECT_EQ(prepare_text("\U0001F5A5\uFE0F PC"), "\uE000 PC");
  EXPECT_EQ(prepare_text("\U0001F512\U0001F513\U0001F7E2\U0001F534\U0001F464"),
            "\uE004\uE005\uE002\uE003\uE001");
  // Other characters above U+FFFF do not fit the toolkit's 16 bits: a visible replacement
  // instead of whatever look-alike the font would fall back to.
  EXPECT_EQ(prepare_text("\U0001F600 smile"), "\uFFFD smile");
  EXPECT_EQ(prepare_text("\U00020BB7\u91CE\u5BB6"), "\uFFFD\u91CE\u5BB6");
  EXPECT_EQ(prepare_text("bad \xff bytes \U0001F512"), "bad \xff bytes \U0001F512");
}

TEST(GuiFonts, UnbakedCharacterIsAddedAndBakedBeforeTheNextFrame) {
  HeadlessUi ui({ImVec2(800, 600), system_fonts});
  const char32_t thai = 0x0E01;  // in no catalogue text and no base range
  ASSERT_FALSE(gui_fonts().wants(thai));
  EXPECT_FALSE(gui_fonts().needs_rebuild());
  ImFont* body = gui_fonts().font(FontFamily::Proportional, body_font_size);
  ASSERT_NE(body, nullptr);
  EXPECT_NE(body->FindGlyphNoFallback(0x4E2D), nullptr);  // 中, from the catalogue texts
  EXPECT_EQ(body->FindGlyphNoFallback(static_cast<ImWchar>(thai)), nullptr);

  ui.frame([] { ui::text("\u0E01"); });
  EXPECT_TRUE(gui_fonts().wants(thai));
  EXPECT_TRUE(gui_fonts().needs_rebuild());
  ui.frame([] {});
  EXPECT_FALSE(gui_fonts().needs_rebuild());
  body = gui_fonts().font(FontFamily::Proportional, body_font_size);
  // Present when the system has a font for it; wanted either way, so no rebuild loop.
  ui.frame([] { ui::text("\u0E01"); });
  EXPECT_FALSE(gui_fonts().needs_rebuild());
}

TEST(GuiFonts, TypedCharacterIsBaked) {
  HeadlessUi ui({ImVec2(800, 600), system_fonts});
  std::string value;
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::Begin("form");
    ui::input_text("Name", value);
    ImGui::End();
  };
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Name", draw));
  ui.type_text("\u0416\u0E02");  // Ж is baked already; ข is not
  ui.frame(draw);
  EXPECT_EQ(value, "\u0416\u0E02");
  EXPECT_TRUE(gui_fonts().wants(0x0E02));
}

TEST(GuiFonts, EmojiStandInsArePainted) {
  HeadlessUi ui({ImVec2(800, 600), system_fonts});
  ImFont* body = gui_fonts().font(FontFamily::Proportional, body_font_size);
  for (const auto& m : mapped_emoji()) {
    const ImFontGlyph* g = body->FindGlyphNoFallback(static_cast<ImWchar>(m.stand_in));
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(g->Colored);
    EXPECT_NE(gui_fonts().emoji_source(m.emoji), GuiFonts::EmojiSource::None);
  }
}

TEST(GuiFonts, PicturesStandInWithoutAnEmojiFont) {
  kelta_testing::TempDir empty;
  HeadlessUi ui({ImVec2(800, 600), empty.path()});
  for (const auto& m : mapped_emoji())
    EXPECT_EQ(gui_fonts().emoji_source(m.emoji), GuiFonts::EmojiSource::Picture);
  ImFont* body = gui_fonts().font(FontFamily::Proportional, body_font_size);
  ASSERT_NE(body, nullptr);
  EXPECT_NE(body->FindGlyphNoFallback(u'\uE004'), nullptr);
}
