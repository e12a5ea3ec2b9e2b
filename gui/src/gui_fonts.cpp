#include "kelta/gui/gui_fonts.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "kelta/gui/resources.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_gui {
namespace {

constexpr std::string_view tag = "ui";
constexpr char32_t variation_selector = 0xFE0F;

// Ranges every build holds: ASCII, Latin-1 and the replacement character. Everything else
// (the current locale's texts, server texts, typed characters) is noted when it comes.
constexpr std::pair<char32_t, char32_t> base_ranges[] = {
    {0x0020, 0x007E}, {0x00A0, 0x00FF}, {0xFFFD, 0xFFFD},
};

struct FixedTexts {
  std::mutex mutex;
  std::vector<std::string> texts;
};
FixedTexts& fixed_texts() {
  static auto* f = new FixedTexts;
  return *f;
}

const MappedEmoji* find_mapped(char32_t c) {
  for (const auto& m : mapped_emoji())
    if (m.emoji == c) return &m;
  return nullptr;
}

bool is_stand_in(char32_t c) {
  for (const auto& m : mapped_emoji())
    if (m.stand_in == c) return true;
  return c == replacement_glyph_slot;
}

// A control code a drawn text may not carry: the stand-ins' own, and the rest the toolkit has
// no use for (it lays out tab, line feed and carriage return).
bool is_stand_in_control(unsigned char c) { return c != 0 && c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Our own FreeType library (face checks and emoji painting) is used from the GUI thread and
// from a background build; FreeType wants one user at a time.
std::mutex& freetype_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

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
  if (data.builtin()) return true;
  std::lock_guard lock(freetype_mutex());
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
  bool colored = true;
};

// One emoji's glyph as drawn by the font (or its picture), premultiplied RGBA, before it is
// fitted to a size: loaded once and scaled to every baked size (a colour font carries one
// large strike).
struct EmojiBitmap {
  std::vector<float> src;
  int w = 0, h = 0;
  bool colored = false;
};

// Box-filters the bitmap into a square of `size`, keeping the aspect ratio and centring it,
// then undoes the premultiplication.
Pixels fit_square(const EmojiBitmap& bitmap, int size) {
  const std::vector<float>& src = bitmap.src;
  const int w = bitmap.w, h = bitmap.h;
  Pixels out{size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 0), bitmap.colored};
  float scale = static_cast<float>(size) / static_cast<float>(std::max(w, h));
  int dw = std::max(1, static_cast<int>(std::lround(w * scale)));
  int dh = std::max(1, static_cast<int>(std::lround(h * scale)));
  int ox = (size - dw) / 2, oy = (size - dh) / 2;
  for (int y = 0; y < dh; ++y) {
    int sy0 = y * h / dh, sy1 = std::max(sy0 + 1, (y + 1) * h / dh);
    for (int x = 0; x < dw; ++x) {
      int sx0 = x * w / dw, sx1 = std::max(sx0 + 1, (x + 1) * w / dw);
      float acc[4] = {0, 0, 0, 0};
      int n = 0;
      for (int sy = sy0; sy < sy1; ++sy)
        for (int sx = sx0; sx < sx1; ++sx, ++n)
          for (int k = 0; k < 4; ++k) acc[k] += src[(static_cast<std::size_t>(sy) * w + sx) * 4 + k];
      float a = acc[3] / n;
      auto* px = &out.rgba[(static_cast<std::size_t>(y + oy) * size + (x + ox)) * 4];
      for (int k = 0; k < 3; ++k)
        px[k] = a > 0 ? static_cast<std::uint8_t>(std::clamp(acc[k] / n / a * 255.0f, 0.0f, 255.0f)) : 0;
      px[3] = static_cast<std::uint8_t>(std::clamp(a * 255.0f, 0.0f, 255.0f));
    }
  }
  return out;
}

constexpr int emoji_render_size = 64;

std::optional<EmojiBitmap> emoji_from_font(const kelta_fonts::FontData& data, char32_t c) {
  const int size = emoji_render_size;
  std::lock_guard lock(freetype_mutex());
  if (data.builtin() || !freetype()) return std::nullopt;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(freetype(), data.bytes->data(), static_cast<FT_Long>(data.bytes->size()),
                         0, &face) != 0)
    return std::nullopt;
  std::optional<EmojiBitmap> result;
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
        const unsigned char* row = bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch;
        for (int x = 0; x < w; ++x) {
          float* px = &src[(static_cast<std::size_t>(y) * w + x) * 4];
          if (colored) {  // premultiplied BGRA
            px[0] = row[x * 4 + 2] / 255.0f;
            px[1] = row[x * 4 + 1] / 255.0f;
            px[2] = row[x * 4 + 0] / 255.0f;
            px[3] = row[x * 4 + 3] / 255.0f;
          } else {
            float a = bm.pixel_mode == FT_PIXEL_MODE_GRAY ? row[x] / 255.0f
                                                          : ((row[x / 8] >> (7 - x % 8)) & 1);
            px[0] = px[1] = px[2] = px[3] = a;  // white, tinted by the text colour
          }
        }
      }
      result = EmojiBitmap{std::move(src), w, h, colored};
    }
  }
  FT_Done_Face(face);
  return result;
}

std::optional<Pixels> emoji_from_picture(std::span<const std::uint8_t> picture, int size) {
  auto image = decode_image(picture);
  if (!image) return std::nullopt;
  std::vector<float> src(image->rgba.size());
  for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
    float a = image->rgba[i + 3] / 255.0f;
    for (int k = 0; k < 3; ++k) src[i + k] = image->rgba[i + k] / 255.0f * a;
    src[i + 3] = a;
  }
  return fit_square({std::move(src), image->width, image->height, true}, size);
}

}  // namespace

bool note_fixed_texts(std::span<const std::string_view> texts) {
  auto& f = fixed_texts();
  std::lock_guard lock(f.mutex);
  for (auto t : texts) f.texts.emplace_back(t);
  return true;
}

namespace {
std::vector<MappedEmoji>& emoji_table() {
  static auto* table = new std::vector<MappedEmoji>;
  return *table;
}
}  // namespace

void set_mapped_emoji(std::span<const EmojiPicture> emoji) {
  static_assert(max_mapped_emoji < replacement_glyph_slot);
  auto& table = emoji_table();
  table.clear();
  for (const auto& e : emoji.first(std::min(emoji.size(), max_mapped_emoji)))
    table.push_back({e.emoji, static_cast<char16_t>(table.size() + 1), e.picture});
}

const std::vector<MappedEmoji>& mapped_emoji() { return emoji_table(); }

std::string bounded_shown_text(std::string_view text) {
  if (text.size() <= max_shown_chars) return std::string(text);
  // Ids are ours and short; a "##" further from the end belongs to the text.
  constexpr std::size_t max_id_suffix = 64;
  std::string_view id;
  const std::size_t near_end = text.size() - std::min(text.size(), max_id_suffix);
  if (auto at = text.rfind("##"); at != std::string_view::npos && at >= near_end) {
    id = text.substr(at);
    text = text.substr(0, at);
  }
  std::string out = kelta_util::cut_chars(text, max_shown_chars);
  out.append(id);
  return out;
}

std::string prepare_text(std::string_view whole) {
  // Every text reaches the toolkit through here: cut before any per-character work.
  std::string bounded;
  std::string_view utf8 = whole;
  if (whole.size() > max_shown_chars) {
    bounded = bounded_shown_text(whole);
    utf8 = bounded;
  }
  gui_fonts().note_text(utf8);
  bool wide = false, control = false;
  for (unsigned char ch : utf8) {
    if (ch >= 0xF0) wide = true;  // a four-byte sequence: above U+FFFF
    if (is_stand_in_control(ch)) control = true;
  }
  if (!wide && !control) return std::string(utf8);
  std::string kept;
  if (control) {
    // Byte by byte, so a text that is not valid UTF-8 loses its control codes too.
    kept.reserve(utf8.size() + 8);
    for (char ch : utf8) {
      if (is_stand_in_control(static_cast<unsigned char>(ch)))
        kept += "\xEF\xBF\xBD";  // replacement_character
      else
        kept += ch;
    }
    if (!wide) return kept;
    utf8 = kept;
  }
  auto decoded = kelta_util::utf8_decode(utf8);
  if (!decoded) return std::string(utf8);
  std::u32string out;
  out.reserve(decoded->size());
  for (std::size_t i = 0; i < decoded->size(); ++i) {
    if (const auto* m = find_mapped((*decoded)[i])) {
      out.push_back(m->stand_in);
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

struct GuiFonts::EmojiCache {
  std::mutex mutex;
  // The emoji font when the toolkit cannot size it (a colour bitmap font): only painted
  // from, and its bytes dropped once every emoji of every baked size is painted.
  std::optional<kelta_fonts::FontData> font;
  std::map<std::pair<char32_t, int>, std::optional<Pixels>> painted;
  std::map<char32_t, std::optional<EmojiBitmap>> drawn;  // by the font, before fitting
};

// What one build reads: copies, so a background build shares nothing mutable with the GUI
// thread (the font bytes are shared read-only).
struct GuiFonts::Input {
  kelta_fonts::FontDefinitions defs;
  std::vector<float> prop_sizes, mono_sizes;
  std::bitset<65536> wanted;
  std::shared_ptr<EmojiCache> emoji;
  unsigned generation = 0;
};

struct GuiFonts::Built {
  ImFontAtlas* atlas = nullptr;  // owned until adopted (background builds only)
  std::vector<std::uint16_t> ranges;
  std::vector<Baked> baked;
  unsigned generation = 0;
  std::uintptr_t texture = 0;  // made on the worker with the atlas's pixels, 0 for none
  ~Built() {
    if (atlas) IM_DELETE(atlas);
  }
};

namespace {

// The replacement character's glyph keyed under replacement_glyph_slot and made the font's
// fallback: the same pixels and advance for U+FFFD and for every missing character, and a
// lookup table that ends at the font's highest other glyph.
void move_replacement_glyph(ImFont& font) {
  bool moved = false;
  for (auto& glyph : font.Glyphs)
    if (glyph.Codepoint == replacement_character) {
      glyph.Codepoint = replacement_glyph_slot;
      moved = true;
    }
  if (!moved) return;  // a font without one keeps the toolkit's own choice of fallback
  font.FallbackChar = static_cast<ImWchar>(replacement_glyph_slot);
  font.BuildLookupTable();
}

// How build_atlas bakes: with the font files or the built-in font alone, and the stop of a
// bake that may no longer be wanted.
struct AtlasBake {
  bool with_files = true;
  std::stop_token stop;
};

// Builds `atlas` from `in` (with the font files, or the built-in font alone); false when the
// toolkit's builder failed. A bake asked to stop ends before the toolkit's build, or after it
// with no emoji painted (true: nobody uses what it made).
bool build_atlas(ImFontAtlas& atlas, const auto& in, auto& out, const AtlasBake& bake) {
  const bool with_files = bake.with_files;
  const std::stop_token& stop = bake.stop;
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = 0;
  // Glyphs are packed tightly; the texture grows only as far as they need.
  atlas.TexGlyphPadding = 1;
  out.baked.clear();

  auto& ranges = out.ranges;
  ranges.clear();
  for (char32_t c = 1; c <= 0xFFFF; ++c) {
    if (!in.wanted.test(c)) continue;
    char32_t end = c;
    while (end < 0xFFFF && in.wanted.test(end + 1)) ++end;
    ranges.push_back(static_cast<std::uint16_t>(c));
    ranges.push_back(static_cast<std::uint16_t>(end));
    c = end;
  }
  ranges.push_back(0);

  std::map<std::string, bool, std::less<>> usable;  // one check per font, not per size
  auto add_family = [&](FontFamily family, const std::vector<std::string>& names, float size) {
    ImFont* first = nullptr;
    for (const auto& name : names) {
      const auto* data = in.defs.find(name);
      if (!data || (!with_files && !data->builtin())) continue;
      auto known = usable.find(name);
      if (known == usable.end()) known = usable.emplace(name, toolkit_can_use(*data)).first;
      if (!known->second) continue;
      ImFontConfig cfg;
      cfg.SizePixels = size;
      cfg.MergeMode = first != nullptr;
      cfg.GlyphRanges = reinterpret_cast<const ImWchar*>(ranges.data());
      cfg.FontNo = 0;
      cfg.OversampleH = 1;
      ImFont* f = nullptr;
      if (data->builtin()) {
        f = atlas.AddFontDefault(&cfg);
      } else {
        // Handed over as owned, so the toolkit takes no copy of the file per size; marked
        // ours again at once, so it never frees bytes that stay with the definitions.
        cfg.FontDataOwnedByAtlas = true;
        f = atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(data->bytes->data()),
                                       static_cast<int>(data->bytes->size()), size, &cfg,
                                       cfg.GlyphRanges);
        atlas.ConfigData.back().FontDataOwnedByAtlas = false;
      }
      if (!first) first = f;
    }
    if (first) out.baked.push_back({family, size, first});
  };
  for (float s : in.prop_sizes) add_family(FontFamily::Proportional, in.defs.proportional, s);
  for (float s : in.mono_sizes) add_family(FontFamily::Monospace, in.defs.monospace, s);

  // One painted rectangle per emoji and baked font; the pixels are written after the build.
  struct Pending {
    int rect;
    const MappedEmoji* emoji;
    int size;
    ImFont* font;
  };
  std::vector<Pending> pending;
  for (const auto& b : out.baked) {
    int px = static_cast<int>(std::lround(b.size));
    for (const auto& m : mapped_emoji()) {
      int id = atlas.AddCustomRectFontGlyph(b.font, static_cast<ImWchar>(m.stand_in), px, px,
                                            static_cast<float>(px + 1), ImVec2(0.5f, 0.0f));
      pending.push_back({id, &m, px, b.font});
    }
  }
  if (stop.stop_requested()) return true;
  if (!atlas.Build()) return false;
  if (stop.stop_requested()) return true;

  unsigned char* tex = nullptr;
  int tw = 0, th = 0;
  atlas.GetTexDataAsRGBA32(&tex, &tw, &th);
  auto& cache = *in.emoji;
  std::lock_guard lock(cache.mutex);
  const auto* emoji_font = cache.font && !cache.font->builtin() ? &*cache.font : in.defs.find("emoji");
  for (const auto& p : pending) {
    auto key = std::pair{p.emoji->emoji, p.size};
    auto it = cache.painted.find(key);
    if (it == cache.painted.end()) {
      std::optional<Pixels> pixels;
      if (with_files && emoji_font) {
        auto drawn = cache.drawn.find(p.emoji->emoji);
        if (drawn == cache.drawn.end())
          drawn = cache.drawn.emplace(p.emoji->emoji, emoji_from_font(*emoji_font, p.emoji->emoji)).first;
        if (const auto& bm = drawn->second) pixels = fit_square(*bm, p.size);
      }
      if (!pixels) pixels = emoji_from_picture(p.emoji->picture, p.size);
      it = cache.painted.emplace(key, std::move(pixels)).first;
    }
    const auto& pixels = it->second;
    const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(p.rect);
    if (!pixels || !rect || !rect->IsPacked()) continue;
    for (int y = 0; y < p.size && y < rect->Height; ++y)
      for (int x = 0; x < p.size && x < rect->Width; ++x) {
        const auto* s = &pixels->rgba[(static_cast<std::size_t>(y) * p.size + x) * 4];
        auto* d = tex + (static_cast<std::size_t>(rect->Y + y) * tw + rect->X + x) * 4;
        std::copy(s, s + 4, d);
      }
    if (pixels->colored)
      if (auto* g = const_cast<ImFontGlyph*>(p.font->FindGlyphNoFallback(p.emoji->stand_in))) g->Colored = 1;
  }
  // Every emoji of every size is painted now: the bitmap emoji font is not needed again.
  if (with_files && cache.font) {
    cache.font.reset();
    cache.drawn.clear();
  }
  for (const auto& b : out.baked) move_replacement_glyph(*b.font);
  return true;
}

std::atomic<bool> font_file_pages_released{true};  // set before any build, read on the builders

// The font files' pages that the build read are handed back: they stay in the system's file
// cache, and a later build reads them from there.
void release_font_file_pages(const kelta_fonts::FontDefinitions& defs) {
  if (!font_file_pages_released.load(std::memory_order_relaxed)) return;
  for (const auto& [name, data] : defs.font_data)
    if (data.bytes && data.bytes->mapped())
      ::madvise(const_cast<std::uint8_t*>(data.bytes->data()), data.bytes->size(), MADV_DONTNEED);
}

// A build with the font files, falling back to the built-in font when the builder fails.
void build_with_fallback(ImFontAtlas& atlas, const auto& in, auto& out, const std::stop_token& stop = {}) {
  const auto start = std::chrono::steady_clock::now();
  if (!build_atlas(atlas, in, out, {.with_files = true, .stop = stop})) {
    // A font the builder rejects must not leave the program without any font.
    kelta_log::log_message(kelta_log::LogLevel::Error, tag,
                           "Font atlas build failed; using the built-in font only");
    build_atlas(atlas, in, out, {.with_files = false, .stop = stop});
  }
  release_font_file_pages(in.defs);
  if (stop.stop_requested()) {
    kelta_log::log_message(kelta_log::LogLevel::Debug, tag, "Font atlas build stopped: not wanted any more");
    return;
  }
  int glyphs = 0;
  for (const auto& b : out.baked) glyphs += b.font->Glyphs.Size;
  kelta_log::log_fmt(kelta_log::LogLevel::Debug, tag, "Font atlas built: {}x{}, {} glyphs in {} fonts, {:.1f} ms",
                     atlas.TexWidth, atlas.TexHeight, glyphs, out.baked.size(),
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

GuiFonts::GuiFonts() : emoji_(std::make_shared<EmojiCache>()) {}

GuiFonts::~GuiFonts() = default;  // a build still running is stopped and waited for

void GuiFonts::drop_background_build() {
  auto built = building_.stop_and_take();
  if (built && *built && (*built)->texture && renderer_) renderer_->release_texture((*built)->texture);
}

void GuiFonts::configure(kelta_fonts::FontDefinitions defs, std::vector<float> proportional_sizes,
                         std::vector<float> monospace_sizes) {
  drop_background_build();
  ++generation_;
  emoji_ = std::make_shared<EmojiCache>();
  // A colour bitmap emoji font serves the painted stand-ins only: it leaves the families
  // (the toolkit would skip it anyway) and is kept until they are painted.
  if (const auto* emoji = defs.find("emoji"); emoji && !toolkit_can_use(*emoji)) {
    emoji_->font = *emoji;
    std::erase_if(defs.font_data, [](const auto& d) { return d.first == "emoji"; });
    std::erase(defs.proportional, "emoji");
    std::erase(defs.monospace, "emoji");
  }
  defs_ = std::move(defs);
  prop_sizes_ = std::move(proportional_sizes);
  mono_sizes_ = std::move(monospace_sizes);
  wanted_.reset();
  for (auto [lo, hi] : base_ranges)
    for (char32_t c = lo; c <= hi; ++c) wanted_.set(c);
  {
    auto& fixed = fixed_texts();
    std::lock_guard lock(fixed.mutex);
    for (const auto& t : fixed.texts) note_text(t);
  }
  noted_locale_.clear();
  note_current_locale();
  built_ = false;
  dirty_ = true;
}

bool GuiFonts::note_current_locale() {
  std::string locale = kelta_i18n::current_locale();
  if (locale == noted_locale_) return false;
  noted_locale_ = locale;
  // The tables a lookup may fall back to: the same language in any region, and en-US.
  auto language = [](std::string_view code) { return code.substr(0, code.find('-')); };
  bool added = false;
  const auto& store = kelta_i18n::translation_store();
  for (auto code : store.locales()) {
    if (code != "en-US" && language(code) != language(locale)) continue;
    if (const auto* table = store.table(code))
      for (const auto& [key, text] : *table) added |= note_text(text);
  }
  return added;
}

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
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    auto cps = kelta_util::utf8_decode(utf8.substr(i, len));
    if (cps && cps->size() == 1) added |= note_char((*cps)[0]);
    i += len;
  }
  return added;
}

bool GuiFonts::wants(char32_t c) const { return c <= 0xFFFF && wanted_.test(c); }

GuiFonts::Input GuiFonts::snapshot() const {
  return Input{defs_, prop_sizes_, mono_sizes_, wanted_, emoji_, generation_};
}

void GuiFonts::adopt(Built&& built) {
  ranges_ = std::move(built.ranges);
  baked_ = std::move(built.baked);
  built_ = true;
  ++builds_;
}

bool GuiFonts::rebuild_if_needed(ImFontAtlas& atlas) {
  note_current_locale();
  if (!dirty_) return false;
  dirty_ = false;
  drop_background_build();  // this build holds every character the pending one would
  Built built;
  build_with_fallback(atlas, snapshot(), built);
  adopt(std::move(built));
  if (renderer_) renderer_->atlas_rebuilt();
  return true;
}

void GuiFonts::start_background_build() {
  note_current_locale();
  if (!built_ || !dirty_ || building_.pending()) return;
  dirty_ = false;
  auto bake = [in = snapshot(), renderer = renderer_](std::stop_token stop) -> std::unique_ptr<Built> {
    auto built = std::make_unique<Built>();
    built->atlas = IM_NEW(ImFontAtlas);
    built->generation = in.generation;
    build_with_fallback(*built->atlas, in, *built, stop);
    if (stop.stop_requested()) return nullptr;
    if (renderer) {
      unsigned char* pixels = nullptr;
      int width = 0, height = 0;
      built->atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
      built->texture = renderer->make_texture(pixels, width, height);
      if (built->texture) built->atlas->ClearTexData();
    }
    return built;
  };
  // Handed over before the wake-up: a loop woken first finds nothing to swap in, draws its
  // frame with the missing-glyph boxes and sleeps until its next timed repaint.
  std::function<void()> ready;
  if (renderer_) ready = [renderer = renderer_] { renderer->atlas_ready(); };
  if (!building_.start(bake, std::move(ready)))
    building_.start_here(bake);  // no thread to spare: baked here, this frame waits for it
}

void GuiFonts::put_in_place(std::unique_ptr<Built> built, ImFontAtlas*& atlas) {
  ImFontAtlas* old = atlas;
  atlas = built->atlas;
  built->atlas = nullptr;
  const ImTextureID drawn = old->TexID;
  const std::uintptr_t made = built->texture;
  // Otherwise the renderer's font texture stays: the new pixels go into it when they fit.
  atlas->SetTexID(made ? reinterpret_cast<ImTextureID>(made) : drawn);
  adopt(std::move(*built));
  IM_DELETE(old);
  if (!renderer_) return;
  if (!made) {
    renderer_->atlas_rebuilt();
  } else {
    renderer_->release_texture(reinterpret_cast<std::uintptr_t>(drawn));
  }
}

bool GuiFonts::bake_own_atlas(std::stop_token stop) {
  note_current_locale();
  dirty_ = false;
  own_ = std::make_unique<Built>();
  own_->atlas = IM_NEW(ImFontAtlas);
  own_->generation = generation_;
  build_with_fallback(*own_->atlas, snapshot(), *own_, stop);
  if (!stop.stop_requested()) return true;
  own_.reset();
  dirty_ = true;
  return false;
}

bool GuiFonts::take_prebuilt(GuiFonts& ahead, ImFontAtlas*& atlas) {
  if (!ahead.own_ || ahead.noted_locale_ != kelta_i18n::current_locale()) return false;
  drop_background_build();
  ++generation_;
  defs_ = std::move(ahead.defs_);
  prop_sizes_ = std::move(ahead.prop_sizes_);
  mono_sizes_ = std::move(ahead.mono_sizes_);
  wanted_ = ahead.wanted_;
  noted_locale_ = std::move(ahead.noted_locale_);
  emoji_ = std::move(ahead.emoji_);  // the painted emoji, for later builds
  dirty_ = ahead.dirty_;
  put_in_place(std::move(ahead.own_), atlas);
  return true;
}

bool GuiFonts::swap_if_built(ImFontAtlas*& atlas) {
  auto taken = building_.take_if_ready();
  if (!taken || !*taken) return false;
  auto built = std::move(*taken);
  if (built->generation != generation_) {
    if (built->texture && renderer_) renderer_->release_texture(built->texture);
    return false;
  }
  put_in_place(std::move(built), atlas);
  return true;
}

ImFont* GuiFonts::font(FontFamily family, float size) const {
  ImFont* best = nullptr;
  float best_diff = 0;
  for (const auto& b : baked_) {
    if (b.family != family) continue;
    float diff = std::fabs(b.size - size);
    if (!best || diff < best_diff) best = b.font, best_diff = diff;
  }
  if (!best && family == FontFamily::Monospace) return font(FontFamily::Proportional, size);
  return best;
}

GuiFonts& gui_fonts() {
  static auto* f = new GuiFonts;
  return *f;
}

namespace {

// The fonts being baked ahead (GUI thread only; the baking runs on the worker).
struct PreloadedFonts {
  std::filesystem::path root;
  kelta_util::WorkAhead<std::unique_ptr<GuiFonts>> fonts{"the font preload"};
};
PreloadedFonts& preloaded_fonts() {
  static auto* p = new PreloadedFonts;
  return *p;
}

void configure_for_screens(GuiFonts& fonts, const std::filesystem::path& font_root) {
  // Body text first: the first baked font is the toolkit's default for every window.
  fonts.configure(kelta_fonts::load_font_definitions(font_root),
                  {std::begin(proportional_font_sizes), std::end(proportional_font_sizes)},
                  {std::begin(monospace_font_sizes), std::end(monospace_font_sizes)});
}

}  // namespace

void preload_fonts(const std::filesystem::path& font_root) {
  auto& ahead = preloaded_fonts();
  ahead.root = font_root;
  // No thread to spare: install_fonts() does it all itself.
  ahead.fonts.start([font_root](std::stop_token stop) -> std::unique_ptr<GuiFonts> {
    auto fonts = std::make_unique<GuiFonts>();
    configure_for_screens(*fonts, font_root);
    if (stop.stop_requested() || !fonts->bake_own_atlas(stop)) return nullptr;
    return fonts;
  });
}

void set_font_file_pages_released(bool on) { font_file_pages_released.store(on, std::memory_order_relaxed); }

void install_fonts(const std::filesystem::path& font_root) {
  auto& fonts = gui_fonts();
  auto& ahead = preloaded_fonts();
  if (ahead.root == font_root) {
    auto baked = ahead.fonts.take();
    if (baked && *baked && fonts.take_prebuilt(**baked, ImGui::GetIO().Fonts)) return;
  }
  ahead.fonts.cancel();  // another root's: not wanted
  configure_for_screens(fonts, font_root);
  fonts.rebuild_if_needed(*ImGui::GetIO().Fonts);
}

ScopedFont::ScopedFont(float size, FontFamily family) {
  if (ImFont* f = gui_fonts().font(family, size)) {
    ImGui::PushFont(f);
    pushed_ = true;
  }
}

ScopedFont::~ScopedFont() {
  if (pushed_) ImGui::PopFont();
}

}  // namespace kelta_gui
