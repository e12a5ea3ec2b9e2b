#include "kelta/gui/gui_fonts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "kelta/gui/headless.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/util.hpp"
#include "kelta/sdk/util/work_ahead.hpp"
#include "kelta/testing/support.hpp"
#include "test_pictures.hpp"

using namespace kelta_gui;

namespace {
const std::filesystem::path system_fonts = "/usr/share/fonts";

// A renderer that counts what the fonts ask of it, set on a font set (the GUI thread's, by
// default) while it lives; `on_ready` runs on the bake's worker. An atlas taken does not mean
// its worker has left atlas_ready: a case waits for that (woken_and_left) before the renderer
// and what on_ready holds go.
struct CountingRenderer final : FontRenderer {
  explicit CountingRenderer(GuiFonts& on = gui_fonts()) : fonts(on) { fonts.set_renderer(this); }
  ~CountingRenderer() override { fonts.set_renderer(nullptr); }
  void atlas_rebuilt() override { ++rebuilt; }
  void atlas_ready() override {
    ++ready;
    if (on_ready) on_ready();
    ++left;
  }
  bool woken_and_left(int n) const {
    return kelta_testing::wait_for([&] { return left.load() >= n; }, std::chrono::seconds(60));
  }
  std::uintptr_t make_texture(const unsigned char*, int, int) override {
    ++made;
    return 0;  // none: the pixels go up in the frame that swaps the atlas in
  }
  void release_texture(std::uintptr_t) override {}

  GuiFonts& fonts;
  std::atomic<int> rebuilt{0}, ready{0}, made{0}, left{0};
  std::function<void()> on_ready;
};

// The emoji a program draws, each with a picture of its own colour, handed over before any
// text is prepared.
constexpr char32_t program_emoji[] = {U'\U0001F5A5', U'\U0001F464', U'\U0001F7E2',
                                      U'\U0001F534', U'\U0001F512', U'\U0001F513'};
std::vector<EmojiPicture> test_emoji() {
  static auto* pictures = new std::vector<std::vector<std::uint8_t>>;
  pictures->reserve(std::size(program_emoji));
  std::vector<EmojiPicture> out;
  for (char32_t e : program_emoji) {
    const auto shade = static_cast<std::uint8_t>(40 * pictures->size());
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 16 * 16; ++i) rgba.insert(rgba.end(), {shade, 120, 200, 255});
    pictures->push_back(gui_testing::png_of(16, 16, rgba));
    out.push_back({e, pictures->back()});
  }
  return out;
}
const std::vector<EmojiPicture> emoji_pictures = test_emoji();
[[maybe_unused]] const bool emoji_installed = (set_mapped_emoji(emoji_pictures), true);

// The code point the toolkit draws `emoji` with.
ImWchar stand_in_of(char32_t emoji) {
  for (const auto& m : mapped_emoji())
    if (m.emoji == emoji) return static_cast<ImWchar>(m.stand_in);
  ADD_FAILURE() << "not a mapped emoji";
  return 0;
}
constexpr char32_t lock_emoji = U'\U0001F512', user_emoji = U'\U0001F464';

using Rgba = std::array<unsigned char, 4>;

// The colour of `emoji`'s test picture.
Rgba picture_colour(char32_t emoji) {
  for (std::size_t i = 0; i < std::size(program_emoji); ++i)
    if (program_emoji[i] == emoji) return {static_cast<unsigned char>(40 * i), 120, 200, 255};
  ADD_FAILURE() << "not a program emoji";
  return {};
}

// The pixels painted for `emoji`'s stand-in in the atlas of `font`, as the atlas's texture
// holds them; the transparent ones left out.
std::vector<Rgba> painted_pixels(ImFont* font, char32_t emoji) {
  std::vector<Rgba> out;
  const ImFontGlyph* g = font ? font->FindGlyphNoFallback(stand_in_of(emoji)) : nullptr;
  if (!g) return out;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  font->ContainerAtlas->GetTexDataAsRGBA32(&pixels, &width, &height);
  const int x0 = static_cast<int>(g->U0 * width), x1 = static_cast<int>(g->U1 * width);
  const int y0 = static_cast<int>(g->V0 * height), y1 = static_cast<int>(g->V1 * height);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const unsigned char* p = pixels + (static_cast<std::size_t>(y) * width + x) * 4;
      if (p[3] != 0) out.push_back({p[0], p[1], p[2], p[3]});
    }
  return out;
}

// The resident kilobytes of this process's mappings of files under `root`, by file.
std::map<std::string, long> resident_kb_of_files_under(const std::string& root) {
  std::map<std::string, long> out;
  std::ifstream smaps("/proc/self/smaps");
  std::string line, current;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
      std::string perms, offset, dev, inode, path;
      fields >> perms >> offset >> dev >> inode >> path;
      current = path.starts_with(root) ? path : std::string();
      if (!current.empty()) out[current] += 0;
    } else if (first == "Rss:" && !current.empty()) {
      long kb = 0;
      fields >> kb;
      out[current] += kb;
    }
  }
  return out;
}
}  // namespace

TEST(PrepareText, MapsOnlyTheScreensEmoji) {
  EXPECT_EQ(prepare_text("plain text, ÄÖ 中文"), "plain text, ÄÖ 中文");
  auto as_text = [](std::initializer_list<char32_t> emoji) {
    std::u32string out;
    for (char32_t e : emoji) out.push_back(stand_in_of(e));
    return kelta_util::utf8_encode(out);
  };
  EXPECT_EQ(prepare_text("\U0001F5A5\uFE0F PC"), as_text({U'\U0001F5A5'}) + " PC");
  EXPECT_EQ(prepare_text("\U0001F512\U0001F513\U0001F7E2\U0001F534\U0001F464"),
            as_text({U'\U0001F512', U'\U0001F513', U'\U0001F7E2', U'\U0001F534', U'\U0001F464'}));
  // Other characters above U+FFFF do not fit the toolkit's 16 bits: a visible replacement
  // instead of whatever look-alike the font would fall back to.
  EXPECT_EQ(prepare_text("\U0001F600 smile"), "\uFFFD smile");
  EXPECT_EQ(prepare_text("\U00020BB7\u91CE\u5BB6"), "\uFFFD\u91CE\u5BB6");
  EXPECT_EQ(prepare_text("bad \xff bytes \U0001F512"), "bad \xff bytes \U0001F512");
}

// The program's table is what is mapped, each emoji on a control code of its own below the
// replacement glyph's; one past the codes there are stays unmapped.
TEST(PrepareText, MapsTheProgramsEmojiOnTheCodesThereAre) {
  std::vector<EmojiPicture> more = emoji_pictures;
  more.push_back({U'\U0001F600', emoji_pictures.front().picture});
  ASSERT_GT(more.size(), max_mapped_emoji);
  set_mapped_emoji(more);
  std::set<char16_t> codes;
  for (const auto& m : mapped_emoji()) {
    EXPECT_GT(m.stand_in, 0);
    EXPECT_LT(m.stand_in, replacement_glyph_slot);
    codes.insert(m.stand_in);
  }
  EXPECT_EQ(codes.size(), max_mapped_emoji);
  EXPECT_EQ(prepare_text("\U0001F600"), "\uFFFD");

  const EmojiPicture smile[] = {{U'\U0001F600', emoji_pictures.front().picture}};
  set_mapped_emoji(smile);
  EXPECT_EQ(prepare_text("\U0001F600 \U0001F512"), "\x01 \uFFFD");
  set_mapped_emoji(emoji_pictures);
}

// The stand-ins sit on control codes, so a text from outside that carries one must not draw
// an emoji: it shows the replacement glyph the toolkit drew for it before. The codes the
// toolkit lays out stay, and so does a NUL, where the toolkit ends a text.
TEST(PrepareText, ControlCodesDrawTheReplacementGlyph) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\x01" "b", "a\uFFFD" "b"},
      {"vm\x05\x06\x07", "vm\uFFFD\uFFFD\uFFFD"},
      {"\x1b[1mbold", "\uFFFD[1mbold"},
      {"tab\there\nline\r", "tab\there\nline\r"},
      {std::string("nul\0end", 7), std::string("nul\0end", 7)},
      {"bad \xff\x02", "bad \xff\uFFFD"},  // not UTF-8: the control goes all the same
  };
  for (const auto& c : cases) EXPECT_EQ(prepare_text(c.in), c.out) << c.in;
  // With four-byte characters in the same text, mapped or not.
  EXPECT_EQ(prepare_text("\x03\U0001F600 \U0001F512"),
            "\uFFFD\uFFFD " + kelta_util::utf8_encode(std::u32string(1, stand_in_of(lock_emoji))));
}

TEST(GuiFonts, UnbakedCharacterIsAddedAndBakedBeforeTheNextFrame) {
  HeadlessUi ui({ImVec2(800, 600), system_fonts});
  const char32_t thai = 0x0E01;  // in no catalogue text and no base range
  ASSERT_FALSE(gui_fonts().wants(thai));
  EXPECT_FALSE(gui_fonts().needs_rebuild());
  ImFont* body = gui_fonts().font(FontFamily::Proportional, body_font_size);
  ASSERT_NE(body, nullptr);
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
    EXPECT_FALSE(painted_pixels(body, m.emoji).empty()) << "nothing painted";
  }
}

TEST(GuiFonts, PicturesStandInWithoutAnEmojiFont) {
  kelta_testing::TempDir empty;
  HeadlessUi ui({ImVec2(800, 600), empty.path()});
  ImFont* body = gui_fonts().font(FontFamily::Proportional, body_font_size);
  ASSERT_NE(body, nullptr);
  for (const auto& m : mapped_emoji()) {
    SCOPED_TRACE(static_cast<unsigned>(m.emoji));
    EXPECT_THAT(painted_pixels(body, m.emoji), ::testing::Contains(picture_colour(m.emoji)));
  }
  EXPECT_NE(body->FindGlyphNoFallback(stand_in_of(lock_emoji)), nullptr);
}

// Every baked font keeps the replacement character's glyph low in its lookup table, as its
// fallback: U+FFFD and every character the font lacks draw that glyph with its advance, and
// a Latin screen's table (6 bytes a code point, in each font) ends far before U+FFFD. The
// same holds for the atlas a later build brings.
TEST(GuiFonts, TheReplacementGlyphIsEveryFontsFallback) {
  HeadlessUi ui({ImVec2(800, 600), system_fonts});
  auto check = [](const char* when) {
    std::vector<ImFont*> fonts;
    for (float size : proportional_font_sizes) fonts.push_back(gui_fonts().font(FontFamily::Proportional, size));
    fonts.push_back(gui_fonts().font(FontFamily::Monospace, monospace_font_sizes[0]));
    for (ImFont* f : fonts) {
      ASSERT_NE(f, nullptr) << when;
      SCOPED_TRACE(std::string(when) + ", size " + std::to_string(f->FontSize));
      const ImFontGlyph* box = f->FindGlyphNoFallback(static_cast<ImWchar>(replacement_glyph_slot));
      ASSERT_NE(box, nullptr);
      EXPECT_TRUE(box->Visible);
      EXPECT_EQ(f->FallbackGlyph, box);
      EXPECT_EQ(f->FindGlyph(static_cast<ImWchar>(replacement_character)), box);
      EXPECT_EQ(f->FindGlyph(u'\u0E03'), box);  // a character no build here holds
      const char* text = "\uFFFD";
      EXPECT_FLOAT_EQ(f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, text).x, box->AdvanceX);
      EXPECT_NE(f->FindGlyphNoFallback(u'A'), nullptr);
      EXPECT_LT(f->IndexLookup.Size, 0x3000);
    }
  };
  check("first build");
  ui.frame([] { ui::text("\u0416 \u2603"); });
  ui.frame([] {});
  ASSERT_FALSE(gui_fonts().needs_rebuild());
  ASSERT_NE(gui_fonts().font(FontFamily::Proportional, body_font_size)->FindGlyphNoFallback(u'\u2603'), nullptr);
  check("after a later build");
}

TEST(GuiFonts, EverySizeTheScreensDrawIsBaked) {
  HeadlessUi ui({ImVec2(800, 600), system_fonts});
  for (float size : {11.0f, 12.0f, 14.0f, 16.0f, 18.0f, 20.0f, 24.0f}) {
    ImFont* f = gui_fonts().font(FontFamily::Proportional, size);
    ASSERT_NE(f, nullptr) << size;
    EXPECT_EQ(f->FontSize, size);
  }
  EXPECT_EQ(gui_fonts().font(FontFamily::Monospace, 11.0f)->FontSize, 11.0f);
}

// Only the current locale's characters are baked at start; another locale's come once it is
// current, and then none of its characters is missing (every one the system fonts hold).
TEST(GuiFonts, ALocaleGetsItsCharactersWhenItBecomesCurrent) {
  if (!std::filesystem::exists("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"))
    GTEST_SKIP() << "no CJK font installed";
  struct Restore {
    ~Restore() { kelta_i18n::set_current_locale("en-US"); }
  } restore;
  kelta_i18n::set_current_locale("en-US");
  HeadlessUi ui({ImVec2(800, 600), system_fonts});
  const char32_t ni = 0x4E2D;  // 中, in the Chinese texts only
  EXPECT_FALSE(gui_fonts().wants(ni));
  EXPECT_EQ(gui_fonts().font(FontFamily::Proportional, body_font_size)->FindGlyphNoFallback(ni), nullptr);
  const auto& store = kelta_i18n::translation_store();
  for (const char* locale : {"zh-CN", "ja-JP", "ko-KR", "ru-RU"}) {
    kelta_i18n::set_current_locale(locale);
    ui.frame([] {});
    std::set<char32_t> missing;
    for (const auto& [key, text] : *store.table(locale)) {
      auto cps = kelta_util::utf8_decode(text);
      ASSERT_TRUE(cps.has_value()) << key;
      for (char32_t c : *cps) {
        if (c < 0x20 || c > 0xFFFF || c == 0xFE0F) continue;
        if (c == replacement_character) c = replacement_glyph_slot;  // where its glyph is kept
        for (float size : {body_font_size, heading_font_size})
          if (!gui_fonts().font(FontFamily::Proportional, size)->FindGlyphNoFallback(static_cast<ImWchar>(c)))
            missing.insert(c);
      }
    }
    EXPECT_TRUE(missing.empty()) << locale << ": " << missing.size() << " characters missing, first U+"
                                 << std::hex << static_cast<unsigned>(*missing.begin());
  }
}

// A character noted while a window runs is baked off the frame into a fresh atlas, which
// takes the old one's place between frames.
TEST(GuiFonts, ANewCharacterIsBakedOffTheFrameAndSwappedIn) {
  HeadlessUi ui({ImVec2(800, 600), system_fonts});
  ASSERT_TRUE(gui_fonts().built());
  const char16_t zhe = u'\u0416';  // Ж: not baked for English
  ASSERT_FALSE(gui_fonts().wants(zhe));
  CountingRenderer renderer;

  ui.frame([] { ui::text("\u0416"); });
  gui_fonts().start_background_build();
  EXPECT_TRUE(gui_fonts().building());
  ui.frame([] { ui::text("\u0416"); });  // the frame builds nothing itself
  EXPECT_EQ(renderer.rebuilt.load(), 0);

  ImFontAtlas*& slot = ImGui::GetIO().Fonts;
  ImFontAtlas* before = slot;
  bool swapped = false;
  for (int i = 0; i < 1000 && !swapped; ++i) {
    swapped = gui_fonts().swap_if_built(slot);
    if (!swapped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(renderer.woken_and_left(1));
  EXPECT_EQ(renderer.ready.load(), 1);
  EXPECT_EQ(renderer.rebuilt.load(), 1);
  EXPECT_NE(slot, before);
  slot->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1)));
  ImFont* body = gui_fonts().font(FontFamily::Proportional, body_font_size);
  EXPECT_EQ(body->ContainerAtlas, slot);
  EXPECT_NE(body->FindGlyphNoFallback(static_cast<ImWchar>(zhe)), nullptr);
  EXPECT_NE(body->FindGlyphNoFallback(stand_in_of(lock_emoji)), nullptr);  // the painted emoji came along
  EXPECT_FALSE(gui_fonts().building());
  ui.frame([] { ui::text("\u0416"); });
  EXPECT_FALSE(gui_fonts().needs_rebuild());
}

// The wake-up a finished background bake sends finds its atlas ready: the frame loop it wakes
// swaps the atlas in at once. Woken before the result can be taken, the loop would draw that
// frame with the missing-glyph box and sleep until its next timed repaint.
TEST(GuiFonts, TheWakeUpOfABakeFindsItsAtlasReady) {
  HeadlessUi ui({ImVec2(800, 600), system_fonts});
  ASSERT_TRUE(gui_fonts().built());
  const char16_t circle = u'\u25CB';  // ○, which a network list brings after a scan
  ASSERT_FALSE(gui_fonts().wants(circle));
  std::promise<void> woken;
  std::promise<void> looked;
  std::shared_future<void> looked_at = looked.get_future().share();
  CountingRenderer renderer;
  renderer.on_ready = [&woken, looked_at] {
    woken.set_value();
    looked_at.wait();  // the worker goes no further until the loop has looked
  };
  ui.frame([] { ui::text("\u25CB"); });
  gui_fonts().start_background_build();
  ASSERT_TRUE(gui_fonts().building());
  woken.get_future().wait();
  ImFontAtlas*& slot = ImGui::GetIO().Fonts;
  const bool swapped = gui_fonts().swap_if_built(slot);
  looked.set_value();
  EXPECT_TRUE(swapped);
  for (int i = 0; i < 1000 && !swapped && !gui_fonts().swap_if_built(slot); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // only to finish cleanly
  ASSERT_TRUE(renderer.woken_and_left(1));
  slot->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1)));
  ImFont* body = gui_fonts().font(FontFamily::Proportional, body_font_size);
  EXPECT_NE(body->FindGlyphNoFallback(static_cast<ImWchar>(circle)), nullptr);
}

// A bake no longer wanted stops at its next step instead of running to its end: a background
// build that a later one replaces (or a renderer going away drops), and the start-up preload
// that the program's end settles. What a bake run to its end leaves: the log's "Font atlas
// built" line, and for a background build the texture made of its pixels.
TEST(GuiFonts, ABakeNoLongerWantedStopsAtItsNextStep) {
  kelta_log::set_log_level(kelta_log::LogLevel::Debug);
  HeadlessUi ui({ImVec2(800, 600), system_fonts});
  ASSERT_TRUE(gui_fonts().built());
  std::optional<CountingRenderer> renderer;
  renderer.emplace();
  struct Case {
    const char* name;
    char32_t first, last;  // characters new to the set, so that a bake has work to do
    bool wanted;
  } cases[] = {
      {"wanted: run to its end and swapped in", 0x0100, 0x024F, true},
      {"replaced at once", 0x0370, 0x052F, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renderer->made = 0;
    renderer->left = 0;
    for (char32_t ch = c.first; ch <= c.last; ++ch) gui_fonts().note_char(ch);
    const std::string log = kelta_testing::capture_stdout([&] {
      gui_fonts().start_background_build();
      ASSERT_TRUE(gui_fonts().building());
      if (c.wanted) {
        ImFontAtlas*& slot = ImGui::GetIO().Fonts;
        ASSERT_TRUE(kelta_testing::wait_for([&] { return gui_fonts().swap_if_built(slot); }, std::chrono::seconds(60)));
        ASSERT_TRUE(renderer->woken_and_left(1));
      } else {
        gui_fonts().drop_background_build();
      }
    });
    EXPECT_FALSE(gui_fonts().building());
    EXPECT_EQ(log.find("Font atlas built") != std::string::npos, c.wanted) << log;
    EXPECT_EQ(renderer->made.load(), c.wanted ? 1 : 0);
  }
  renderer.reset();

  // The start-up preload, settled by the program's end before it is taken.
  std::string log = kelta_testing::capture_stdout([] {
    preload_fonts(system_fonts);
    kelta_util::settle_work_ahead();
  });
  EXPECT_EQ(log.find("Font atlas built"), std::string::npos) << log;
  log = kelta_testing::capture_stdout([] { install_fonts(system_fonts); });
  EXPECT_NE(log.find("Font atlas built"), std::string::npos) << "nothing taken: the install bakes itself\n" << log;
  EXPECT_TRUE(gui_fonts().built());
}

// Start-up bakes the first atlas on a worker before the GUI exists; the GUI's font set takes
// it whole, painted emoji included, when it was baked for the current locale.
TEST(GuiFonts, AnAtlasBakedAheadIsTakenForItsLocaleOnly) {
  struct Restore {
    ~Restore() { kelta_i18n::set_current_locale("en-US"); }
  } restore;
  kelta_i18n::set_current_locale("en-US");
  auto bake = [] {
    auto ahead = std::make_unique<GuiFonts>();
    ahead->configure(kelta_fonts::load_font_definitions(system_fonts),
                     {std::begin(proportional_font_sizes), std::end(proportional_font_sizes)},
                     {std::begin(monospace_font_sizes), std::end(monospace_font_sizes)});
    std::async(std::launch::async, [&] { ahead->bake_own_atlas(); }).wait();
    return ahead;
  };
  ImFontAtlas* slot = IM_NEW(ImFontAtlas);
  ImFontAtlas* const empty = slot;
  GuiFonts fonts;
  CountingRenderer renderer(fonts);

  auto other_locale = bake();
  kelta_i18n::set_current_locale("ru-RU");
  EXPECT_FALSE(fonts.take_prebuilt(*other_locale, slot));
  EXPECT_EQ(slot, empty);
  EXPECT_FALSE(fonts.built());
  kelta_i18n::set_current_locale("en-US");

  auto ahead = bake();
  ASSERT_TRUE(fonts.take_prebuilt(*ahead, slot));
  EXPECT_NE(slot, empty);  // the empty one is gone, the baked one in its place
  EXPECT_TRUE(fonts.built());
  EXPECT_FALSE(fonts.needs_rebuild());
  EXPECT_EQ(renderer.rebuilt.load(), 1);
  EXPECT_FALSE(ahead->take_prebuilt(*ahead, slot)) << "an atlas is taken once";
  for (FontFamily family : {FontFamily::Proportional, FontFamily::Monospace}) {
    ImFont* body = fonts.font(family, body_font_size);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->ContainerAtlas, slot);
    EXPECT_NE(body->FindGlyphNoFallback(u'K'), nullptr);
  }
  ImFont* heading = fonts.font(FontFamily::Proportional, heading_font_size);
  EXPECT_NE(heading->FindGlyphNoFallback(stand_in_of(user_emoji)), nullptr);  // the painted user emoji

  // Later characters are baked into a fresh atlas as for any other set, the emoji with them.
  EXPECT_TRUE(fonts.note_char(0x0416));
  EXPECT_TRUE(fonts.rebuild_if_needed(*slot));
  EXPECT_NE(fonts.font(FontFamily::Proportional, body_font_size)->FindGlyphNoFallback(u'\u0416'), nullptr);
  EXPECT_NE(fonts.font(FontFamily::Proportional, heading_font_size)->FindGlyphNoFallback(stand_in_of(user_emoji)), nullptr);
  EXPECT_FALSE(painted_pixels(fonts.font(FontFamily::Proportional, heading_font_size), user_emoji).empty());
  IM_DELETE(slot);
}

// A build reads parts of the font files it maps (a CJK collection holds megabytes): once the
// atlas is built those pages are handed back rather than kept in the program's memory, and a
// later build, which reads them again, still bakes its new characters. Turned off, the
// pages the build read stay.
TEST(GuiFonts, NoFontFilePageStaysResidentAfterABuild) {
  if (!std::filesystem::exists("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"))
    GTEST_SKIP() << "no CJK font installed";
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "pages released" : "release turned off");
    set_font_file_pages_released(released);
    HeadlessUi ui({ImVec2(800, 600), system_fonts});
    ui.frame([] { ui::text("\u4E2D\u6587 text"); });
    ui.frame([] {});
    ASSERT_FALSE(gui_fonts().needs_rebuild());
    ImFont* body = gui_fonts().font(FontFamily::Proportional, body_font_size);
    ASSERT_NE(body, nullptr);
    EXPECT_NE(body->FindGlyphNoFallback(static_cast<ImWchar>(0x4E2D)), nullptr);
    const auto mapped = resident_kb_of_files_under(system_fonts.string());
    ASSERT_FALSE(mapped.empty()) << "no font file is mapped";
    long resident = 0;
    for (const auto& [path, kb] : mapped) {
      if (released) {
        EXPECT_EQ(kb, 0) << path;
      }
      resident += kb;
    }
    if (!released) {
      EXPECT_GT(resident, 0);
    }
  }
  set_font_file_pages_released(true);
}
