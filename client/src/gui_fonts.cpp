/*
 * Builds the ImGui font atlas from just the characters the program needs and paints emoji into it
 * as pictures. GuiFonts keeps the set of wanted characters: configure() seeds it, prepare_text()
 * adds what the screens show, and a new character marks the atlas dirty until rebuild_if_needed()
 * bakes it again. The toolkit's characters are 16 bits wide, so prepare_text() swaps each mapped
 * emoji for a private-use code, and build() reserves a glyph under that code and copies the pixels
 * in. Text that skips prepare_text() gets neither step.
 */
#include "kelta/client/gui_fonts.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "kelta/client/resources.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/log.hpp"
#include "kelta/sdk/util.hpp"

namespace kelta_client {
namespace {

constexpr std::string_view tag = "ui";
// Follows an emoji to ask for its picture form and has no shape of its own, so it is neither baked
// nor passed on after a mapped emoji.
constexpr char32_t variation_selector = 0xFE0F;

// Ranges every build holds: ASCII, Latin-1, Latin Extended-A, Cyrillic, general
// punctuation and the symbol blocks the screens draw from.
constexpr std::pair<char32_t, char32_t> base_ranges[] = {
    {0x0020, 0x007E}, {0x00A0, 0x00FF}, {0x0100, 0x017F}, {0x0400, 0x04FF},
    {0x2000, 0x206F}, {0x2100, 0x214F}, {0x2190, 0x21FF}, {0x2212, 0x2212},
    {0x2260, 0x2265}, {0x25A0, 0x25FF}, {0x2600, 0x26FF}, {0x2700, 0x27BF},
    {0xFFFD, 0xFFFD},
};

const MappedEmoji* find_mapped(char32_t c) {
  for (const auto& m : mapped_emoji())
    if (m.emoji == c) return &m;
  return nullptr;
}

// Tells the private-use codes that build() paints itself, so that note_char() does not request
// them from the font files.
bool is_stand_in(char32_t c) {
  for (const auto& m : mapped_emoji())
    if (m.stand_in == c) return true;
  return false;
}

// Opened on first use. A failed start is remembered as null and not tried again, so callers test
// for null.
FT_Library freetype() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) l = nullptr;
    return l;  // kept for the whole run
  }();
  return lib;
}

// Whether the toolkit's builder can take the font: it must open and be scalable (a
// bitmap-only colour font such as the emoji font cannot be sized by it and would fail the
// whole atlas).
bool toolkit_can_use(const kelta_fonts::FontData& data) {
  // Must come before the bytes are touched: the built-in font is added by ImGui itself, not from
  // bytes held here.
  if (data.builtin()) return true;
  if (!freetype()) return false;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(freetype(), data.bytes->data(), static_cast<FT_Long>(data.bytes->size()),
                         0, &face) != 0)
    return false;
  bool ok = FT_IS_SCALABLE(face);
  FT_Done_Face(face);
  return ok;
}

// An RGBA picture of `size` x `size` pixels, not premultiplied.
struct Pixels {
  int size = 0;
  std::vector<std::uint8_t> rgba;
  // False means white pixels with coverage in alpha, which the text colour tints; true means the
  // picture keeps its own colours.
  bool colored = true;
};

// Box-filters a premultiplied RGBA source into a square of `size`, keeping the aspect ratio
// and centring it, then undoes the premultiplication.
Pixels fit_square(const std::vector<float>& src, int w, int h, int size, bool colored) {
  Pixels out{size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 0), colored};
  // The longer side fills the square. A 40x20 source in 16 pixels scales by 0.4 to 16x8 and starts
  // at row 4, leaving four clear rows above and below.
  float scale = static_cast<float>(size) / static_cast<float>(std::max(w, h));
  int dw = std::max(1, static_cast<int>(std::lround(w * scale)));
  int dh = std::max(1, static_cast<int>(std::lround(h * scale)));
  int ox = (size - dw) / 2, oy = (size - dh) / 2;
  for (int y = 0; y < dh; ++y) {
    // Source rows covered by this target row. With 20 rows going to 8, row 0 averages rows 0 and
    // 1, row 1 averages 2 to 4. The max keeps one source row when enlarging, so n is never zero.
    int sy0 = y * h / dh, sy1 = std::max(sy0 + 1, (y + 1) * h / dh);
    for (int x = 0; x < dw; ++x) {
      int sx0 = x * w / dw, sx1 = std::max(sx0 + 1, (x + 1) * w / dw);
      float acc[4] = {0, 0, 0, 0};
      int n = 0;
      for (int sy = sy0; sy < sy1; ++sy)
        for (int sx = sx0; sx < sx1; ++sx, ++n)
          for (int k = 0; k < 4; ++k) acc[k] += src[(static_cast<std::size_t>(sy) * w + sx) * 4 + k];
      // Averaging premultiplied values keeps clear pixels from darkening the edge: one solid red
      // and one clear pixel give alpha 0.5 and red 0.5, and 0.5 / 0.5 is full red again. Alpha
      // zero skips the division.
      float a = acc[3] / n;
      auto* px = &out.rgba[(static_cast<std::size_t>(y + oy) * size + (x + ox)) * 4];
      for (int k = 0; k < 3; ++k)
        px[k] = a > 0 ? static_cast<std::uint8_t>(std::clamp(acc[k] / n / a * 255.0f, 0.0f, 255.0f)) : 0;
      px[3] = static_cast<std::uint8_t>(std::clamp(a * 255.0f, 0.0f, 255.0f));
    }
  }
  return out;
}

// Returns nothing when the font cannot be opened, lacks the character or cannot render it; build()
// then turns to the embedded picture.
std::optional<Pixels> emoji_from_font(const kelta_fonts::FontData& data, char32_t c, int size) {
  if (data.builtin() || !freetype()) return std::nullopt;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(freetype(), data.bytes->data(), static_cast<FT_Long>(data.bytes->size()),
                         0, &face) != 0)
    return std::nullopt;
  std::optional<Pixels> result;
  // Index 0 is the missing-glyph box, which must not be taken for the emoji.
  FT_UInt index = FT_Get_Char_Index(face, c);
  bool sized = false;
  if (index != 0) {
    if (FT_IS_SCALABLE(face)) {
      sized = FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size)) == 0;
    } else if (face->num_fixed_sizes > 0) {
      sized = FT_Select_Size(face, 0) == 0;  // colour bitmap fonts carry one strike
    }
  }
  if (sized && FT_Load_Glyph(face, index, FT_LOAD_COLOR | FT_LOAD_RENDER) == 0) {
    const FT_Bitmap& bm = face->glyph->bitmap;
    int w = static_cast<int>(bm.width), h = static_cast<int>(bm.rows);
    if (w > 0 && h > 0) {
      std::vector<float> src(static_cast<std::size_t>(w) * h * 4);
      bool colored = bm.pixel_mode == FT_PIXEL_MODE_BGRA;
      for (int y = 0; y < h; ++y) {
        // Rows are stepped by pitch, not by w, because a row may carry padding bytes.
        const unsigned char* row = bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch;
        for (int x = 0; x < w; ++x) {
          float* px = &src[(static_cast<std::size_t>(y) * w + x) * 4];
          if (colored) {  // premultiplied BGRA
            px[0] = row[x * 4 + 2] / 255.0f;
            px[1] = row[x * 4 + 1] / 255.0f;
            px[2] = row[x * 4 + 0] / 255.0f;
            px[3] = row[x * 4 + 3] / 255.0f;
          } else {
            // Gray bitmaps hold a byte per pixel, the others are read as one bit per pixel with
            // the leftmost in the high bit: x = 10 is bit 5 of byte 1.
            float a = bm.pixel_mode == FT_PIXEL_MODE_GRAY ? row[x] / 255.0f
                                                          : ((row[x / 8] >> (7 - x % 8)) & 1);
            px[0] = px[1] = px[2] = px[3] = a;  // white, tinted by the text colour
          }
        }
      }
      result = fit_square(src, w, h, size, colored);
    }
  }
  FT_Done_Face(face);
  return result;
}

std::optional<Pixels> emoji_from_picture(std::string_view icon, int size) {
  auto image = decode_image(embedded_icon(icon));
  if (!image) return std::nullopt;
  std::vector<float> src(image->rgba.size());
  for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
    float a = image->rgba[i + 3] / 255.0f;
    // Decoded pictures are multiplied by alpha here because fit_square() expects that and divides
    // it out again.
    for (int k = 0; k < 3; ++k) src[i + k] = image->rgba[i + k] / 255.0f * a;
    src[i + 3] = a;
  }
  return fit_square(src, image->width, image->height, size, true);
}

}  // namespace

// Each code in the middle column is what ImGui sees in place of the emoji; the name picks the
// embedded icon. Codes must stay unique and within 16 bits.
const std::vector<MappedEmoji>& mapped_emoji() {
  static const std::vector<MappedEmoji> table = {
      {U'\U0001F5A5', u'\uE000', "desktop"},      {U'\U0001F464', u'\uE001', "user"},
      {U'\U0001F7E2', u'\uE002', "green_circle"}, {U'\U0001F534', u'\uE003', "red_circle"},
      {U'\U0001F512', u'\uE004', "lock"},         {U'\U0001F513', u'\uE005', "unlock"},
  };
  return table;
}

std::string prepare_text(std::string_view utf8) {
  // Noted even when the text goes back unchanged. A character seen for the first time has a glyph
  // only after the next rebuild.
  gui_fonts().note_text(utf8);
  bool any = false;
  for (unsigned char ch : utf8)
    if (ch >= 0xF0) any = true;  // a four-byte sequence: above U+FFFF
  if (!any) return std::string(utf8);
  auto decoded = kelta_util::utf8_decode(utf8);
  // Text that is not valid UTF-8 is returned as it came.
  if (!decoded) return std::string(utf8);
  std::u32string out;
  out.reserve(decoded->size());
  for (std::size_t i = 0; i < decoded->size(); ++i) {
    if (const auto* m = find_mapped((*decoded)[i])) {
      out.push_back(m->stand_in);
      // Drops the selector along with its emoji: U+1F512 U+FE0F becomes U+E004 alone.
      if (i + 1 < decoded->size() && (*decoded)[i + 1] == variation_selector) ++i;
    } else if ((*decoded)[i] > 0xFFFF) {
      // The toolkit holds 16 bits: anything else up there shows as the replacement
      // character, never as a look-alike such as '?'.
      out.push_back(replacement_character);
      gui_fonts().note_char(replacement_character);
    } else {
      out.push_back((*decoded)[i]);
    }
  }
  return kelta_util::utf8_encode(out);
}

void GuiFonts::configure(kelta_fonts::FontDefinitions defs, std::vector<float> proportional_sizes,
                         std::vector<float> monospace_sizes) {
  defs_ = std::move(defs);
  prop_sizes_ = std::move(proportional_sizes);
  mono_sizes_ = std::move(monospace_sizes);
  // Starts the set afresh, so characters noted before this call are forgotten until they are shown
  // again.
  wanted_.reset();
  for (auto [lo, hi] : base_ranges)
    for (char32_t c = lo; c <= hi; ++c) wanted_.set(c);
  // Notes the texts of every language, not just the current one, so a change of language brings no
  // new characters from the tables.
  const auto& store = kelta_i18n::translation_store();
  for (auto locale : store.locales())
    if (const auto* table = store.table(locale))
      for (const auto& [key, text] : *table) note_text(text);
  // Set by hand because new fonts or sizes need a build even when no character is new.
  dirty_ = true;
}

// Returns true only for a character that was not wanted yet. Control characters, those above 16
// bits and the painted private-use codes are refused, so they never cause a rebuild.
bool GuiFonts::note_char(char32_t c) {
  if (c < 0x20 || c > 0xFFFF || is_stand_in(c) || c == variation_selector) return false;
  if (wanted_.test(c)) return false;
  wanted_.set(c);
  dirty_ = true;
  return true;
}

bool GuiFonts::note_text(std::string_view utf8) {
  bool added = false;
  std::size_t i = 0;
  while (i < utf8.size()) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {  // the common case: nothing to decode
      if (b >= 0x20 && !wanted_.test(b)) added |= note_char(b);
      ++i;
      continue;
    }
    // The lead byte gives the length. A stray continuation byte counts as 1, so the loop always
    // moves on, and substr cuts a sequence broken off at the end of the text.
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    auto cps = kelta_util::utf8_decode(utf8.substr(i, len));
    if (cps && cps->size() == 1) added |= note_char((*cps)[0]);
    i += len;
  }
  return added;
}

bool GuiFonts::wants(char32_t c) const { return c <= 0xFFFF && wanted_.test(c); }

// Replaces the whole atlas, so each ImFont pointer handed out before is dead. With with_files
// false, only the built-in font and the embedded pictures are used.
bool GuiFonts::build(ImFontAtlas& atlas, bool with_files) {
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = 0;
  baked_.clear();
  emoji_sources_.clear();

  ranges_.clear();
  // Folds the wanted set into inclusive first/last pairs: 00A0-00FF and 0100-017F touch and become
  // one pair. It starts at 1 because 0 ends the list.
  for (char32_t c = 1; c <= 0xFFFF; ++c) {
    if (!wanted_.test(c)) continue;
    char32_t end = c;
    while (end < 0xFFFF && wanted_.test(end + 1)) ++end;
    ranges_.push_back(static_cast<std::uint16_t>(c));
    ranges_.push_back(static_cast<std::uint16_t>(end));
    c = end;
  }
  ranges_.push_back(0);

  // Chains the named fonts into one ImFont: the first usable one creates it, later ones merge in
  // and supply only glyphs still lacking, so the order of names is the order of preference. ImGui
  // merges into the font added last, so one family and size must be finished before the next
  // begins.
  auto add_family = [&](FontFamily family, const std::vector<std::string>& names, float size) {
    ImFont* first = nullptr;
    for (const auto& name : names) {
      const auto* data = defs_.find(name);
      if (!data || (!with_files && !data->builtin()) || !toolkit_can_use(*data)) continue;
      ImFontConfig cfg;
      cfg.SizePixels = size;
      cfg.MergeMode = first != nullptr;
      // ImGui keeps this pointer until the build instead of copying the list, which is why ranges_
      // is a member.
      cfg.GlyphRanges = reinterpret_cast<const ImWchar*>(ranges_.data());
      cfg.FontNo = 0;
      cfg.OversampleH = 1;
      ImFont* f = nullptr;
      if (data->builtin()) {
        f = atlas.AddFontDefault(&cfg);
      } else {
        cfg.FontDataOwnedByAtlas = false;  // the bytes stay with the definitions
        f = atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(data->bytes->data()),
                                       static_cast<int>(data->bytes->size()), size, &cfg,
                                       cfg.GlyphRanges);
      }
      if (!first) first = f;
    }
    if (first) baked_.push_back({family, size, first});
  };
  for (float s : prop_sizes_) add_family(FontFamily::Proportional, defs_.proportional, s);
  for (float s : mono_sizes_) add_family(FontFamily::Monospace, defs_.monospace, s);

  // One painted rectangle per emoji and baked font; the pixels are written after the build.
  struct Pending {
    int rect;
    char32_t emoji;
    std::string_view icon;
    int size;
    ImFont* font;
    char16_t stand_in;
  };
  std::vector<Pending> pending;
  for (const auto& b : baked_) {
    int px = static_cast<int>(std::lround(b.size));
    for (const auto& m : mapped_emoji()) {
      // Reserved before Build, which packs the rectangles together with the glyphs. The advance is
      // one pixel wider than the picture, so neighbours do not touch.
      int id = atlas.AddCustomRectFontGlyph(b.font, static_cast<ImWchar>(m.stand_in), px, px,
                                            static_cast<float>(px + 1), ImVec2(0.5f, 0.0f));
      pending.push_back({id, m.emoji, m.icon, px, b.font, m.stand_in});
    }
  }
  if (!atlas.Build()) return false;

  unsigned char* tex = nullptr;
  int tw = 0, th = 0;
  // The pixels returned belong to the atlas, so what is written below is part of the texture that
  // is later uploaded from it.
  atlas.GetTexDataAsRGBA32(&tex, &tw, &th);
  const auto* emoji_font = defs_.find("emoji");
  // Keyed by emoji and pixel size, so two families baked at 11 share one picture. A failed lookup
  // is stored too and not repeated.
  std::map<std::pair<char32_t, int>, std::optional<Pixels>> cache;
  for (const auto& p : pending) {
    auto key = std::pair{p.emoji, p.size};
    if (!cache.contains(key)) {
      std::optional<Pixels> pixels;
      EmojiSource source = EmojiSource::None;
      if (with_files && emoji_font) pixels = emoji_from_font(*emoji_font, p.emoji, p.size);
      if (pixels) {
        source = EmojiSource::Font;
      } else if ((pixels = emoji_from_picture(p.icon, p.size))) {
        source = EmojiSource::Picture;
      }
      // Records one source per emoji, that of the first size handled.
      if (std::none_of(emoji_sources_.begin(), emoji_sources_.end(),
                       [&](auto& e) { return e.first == p.emoji; }))
        emoji_sources_.emplace_back(p.emoji, source);
      cache[key] = std::move(pixels);
    }
    const auto& pixels = cache[key];
    const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(p.rect);
    if (!pixels || !rect || !rect->IsPacked()) continue;
    for (int y = 0; y < p.size && y < rect->Height; ++y)
      for (int x = 0; x < p.size && x < rect->Width; ++x) {
        const auto* s = &pixels->rgba[(static_cast<std::size_t>(y) * p.size + x) * 4];
        auto* d = tex + (static_cast<std::size_t>(rect->Y + y) * tw + rect->X + x) * 4;
        std::copy(s, s + 4, d);
      }
    // A coloured glyph ignores the tint of the text colour; an uncoloured one stays white and
    // takes it.
    if (pixels->colored)
      if (auto* g = const_cast<ImFontGlyph*>(p.font->FindGlyphNoFallback(p.stand_in))) g->Colored = 1;
  }
  return true;
}

// Must run between frames, as ImGui locks the atlas while a frame is open. Returns true when a
// build ran, even if only the built-in font came out of it.
bool GuiFonts::rebuild_if_needed(ImFontAtlas& atlas) {
  if (!dirty_) return false;
  // Cleared before the build, so a font that fails is not tried again on every call, only after
  // something new is noted.
  dirty_ = false;
  if (!build(atlas, true)) {
    // A font the builder rejects must not leave the program without any font.
    kelta_log::log_message(kelta_log::LogLevel::Error, tag,
                           "Font atlas build failed; using the built-in font only");
    build(atlas, false);
  }
  if (on_rebuilt) on_rebuilt();
  return true;
}

// Picks the nearest baked size and does not scale it. On a tie the earlier one stays: with 11 and
// 14 baked in that order, 12.5 gives 11. Null means nothing is baked for the family.
ImFont* GuiFonts::font(FontFamily family, float size) const {
  ImFont* best = nullptr;
  float best_diff = 0;
  for (const auto& b : baked_) {
    if (b.family != family) continue;
    float diff = std::fabs(b.size - size);
    if (!best || diff < best_diff) best = b.font, best_diff = diff;
  }
  // Recurses once at most, since the second call asks for the proportional family.
  if (!best && family == FontFamily::Monospace) return font(FontFamily::Proportional, size);
  return best;
}

GuiFonts::EmojiSource GuiFonts::emoji_source(char32_t emoji) const {
  for (auto& [e, s] : emoji_sources_)
    if (e == emoji) return s;
  return EmojiSource::None;
}

// Never deleted, so text prepared while the program shuts down still finds it.
GuiFonts& gui_fonts() {
  static auto* f = new GuiFonts;
  return *f;
}

void install_fonts(const std::filesystem::path& font_root) {
  auto& fonts = gui_fonts();
  // Body text first: the first baked font is the toolkit's default for every window.
  fonts.configure(kelta_fonts::load_font_definitions(font_root),
                  {body_font_size, 11.0f, 14.0f, heading_font_size, 24.0f}, {11.0f});
  // configure() has just marked the atlas dirty, so this builds at once. It needs a live ImGui
  // context.
  fonts.rebuild_if_needed(*ImGui::GetIO().Fonts);
}

// Without a baked font nothing is pushed and the current font stays. pushed_ tells the destructor,
// because an unmatched PopFont would upset ImGui's font stack; scopes have to nest for the same
// reason.
ScopedFont::ScopedFont(float size, FontFamily family) {
  if (ImFont* f = gui_fonts().font(family, size)) {
    ImGui::PushFont(f);
    pushed_ = true;
  }
}

ScopedFont::~ScopedFont() {
  if (pushed_) ImGui::PopFont();
}

}  // namespace kelta_client
