// The fonts inside the GUI toolkit: the discovered families baked per size into one atlas,
// holding only the characters the program needs, grown when a text brings a new one.
//
// The toolkit keeps characters in 16 bits, so the few emoji the program draws (above
// U+FFFF) are mapped to stand-in code points whose glyphs are atlas rectangles painted
// from the emoji font, or from the program's own pictures when there is none.
//
// Each baked font holds a lookup table over every code point up to its highest glyph (6
// bytes each), so the stand-ins and the replacement character's glyph sit on control codes
// no drawn text holds: a Latin text's fonts then index a few thousand code points, not
// 65,534 (3 MB over the eight fonts).
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kelta/fonts/fonts.hpp"
#include "kelta/sdk/util/work_ahead.hpp"

struct ImFont;
struct ImFontAtlas;

namespace kelta_gui {

enum class FontFamily { Proportional, Monospace };

// Sizes baked for each family (the sizes the screens draw).
inline constexpr float body_font_size = 16.0f;
inline constexpr float heading_font_size = 20.0f;
inline constexpr float proportional_font_sizes[] = {body_font_size, 11.0f, 12.0f, 14.0f, 18.0f,
                                                   heading_font_size, 24.0f};
inline constexpr float monospace_font_sizes[] = {11.0f};

// An emoji the program draws, with the picture (PNG or WebP bytes, kept in place by the
// program) painted for it when no emoji font is installed.
struct EmojiPicture {
  char32_t emoji;
  std::span<const std::uint8_t> picture;
};
// Each stand-in sits on a control code below replacement_glyph_slot.
inline constexpr std::size_t max_mapped_emoji = 6;
// The program's emoji, each with the control code standing in for it (the first
// max_mapped_emoji are mapped). Set once, before the first text is prepared or a font set is
// baked: the bakes read it on their workers.
void set_mapped_emoji(std::span<const EmojiPicture> emoji);
struct MappedEmoji {
  char32_t emoji;
  char16_t stand_in;
  std::span<const std::uint8_t> picture;
};
const std::vector<MappedEmoji>& mapped_emoji();

// The most characters of one text handed to the toolkit. Dear ImGui 1.86 indexes a window's
// vertices in 16 bits (65,536) and a glyph takes four: a text this long takes an eighth of
// that, so a window holding a few of them (strong text draws twice) stays under the limit.
inline constexpr std::size_t max_shown_chars = 2048;

// `text` cut to max_shown_chars characters ending in "…", for texts from outside before they
// are kept for drawing. A short "##id" suffix at the end survives the cut, so a label keeps
// its identity. Costs O(max_shown_chars) whatever the text's size.
std::string bounded_shown_text(std::string_view text);

// Text ready for drawing, cut by bounded_shown_text first: each mapped emoji (with a following U+FE0F dropped) becomes its
// stand-in, and the characters are noted so a missing one gets baked before the next frame.
// Any other character above U+FFFF, which the toolkit cannot hold, becomes
// replacement_character, and so does a control code other than tab, line feed and carriage
// return (the toolkit drew those with that glyph anyway; left in, they would draw a
// stand-in). Text without such characters comes back unchanged.
std::string prepare_text(std::string_view utf8);
inline constexpr char32_t replacement_character = 0xFFFD;
// Where each baked font keeps the replacement character's glyph, its fallback for every
// character it lacks (U+FFFD itself included, which lies past its lookup table).
inline constexpr char16_t replacement_glyph_slot = 0x07;

// Something worked out from a text for a width (a name cut to fit, a button's label), kept
// until the text, the width or the baked fonts change: fitting measures the text many times,
// far too slow for every frame.
template <class T>
class FitCache;

// What the fonts ask of the renderer that draws them (GuiFonts::set_renderer).
class FontRenderer {
 public:
  virtual ~FontRenderer() = default;
  // GUI thread: the atlas in place holds new pixels; they go into the font texture.
  virtual void atlas_rebuilt() = 0;
  // A background build's worker: its atlas can be swapped in now (the frame loop wakes).
  virtual void atlas_ready() = 0;
  // A background build's worker: a texture holding all of the new atlas's pixels, or 0 for
  // none (atlas_rebuilt then uploads them in the frame that swaps the atlas in). A texture
  // made here comes in place with its atlas, in one frame, and the atlas's pixels go on the
  // worker.
  virtual std::uintptr_t make_texture(const unsigned char* rgba, int width, int height) = 0;
  // GUI thread: frees a texture made by make_texture, or the one drawn until a made one took
  // its place.
  virtual void release_texture(std::uintptr_t texture) = 0;
};

class GuiFonts {
 public:
  GuiFonts();
  ~GuiFonts();
  GuiFonts(const GuiFonts&) = delete;
  GuiFonts& operator=(const GuiFonts&) = delete;

  // Takes the definitions and the baked sizes; the base ranges and the texts of the current
  // locale form the first character set (another locale's texts are added once it becomes
  // current). Does not build yet.
  void configure(kelta_fonts::FontDefinitions defs, std::vector<float> proportional_sizes,
                 std::vector<float> monospace_sizes);

  // Notes the characters of a text (typed or about to be drawn); true when one was new.
  bool note_text(std::string_view utf8);
  bool note_char(char32_t c);
  // Notes the texts of the current locale when it changed since the last call.
  bool note_current_locale();
  bool wants(char32_t c) const;
  bool needs_rebuild() const { return dirty_; }

  // The renderer the atlases are drawn with (none: they are only baked). Set once by the
  // window shell when its renderer exists, and cleared before the renderer goes: a bake
  // running meanwhile calls it from its worker.
  void set_renderer(FontRenderer* renderer) { renderer_ = renderer; }

  // Builds the atlas again when a new character was noted (or it was never built). Call
  // between frames. True when it was rebuilt; the renderer is then told (atlas_rebuilt).
  bool rebuild_if_needed(ImFontAtlas& atlas);

  // For a window that must not stall a frame on new characters: once an atlas is built,
  // start_background_build() bakes the wanted set into a fresh atlas on a worker thread (the
  // renderer's atlas_ready runs there once the atlas can be swapped in), and swap_if_built()
  // puts a finished one in place of `atlas` between frames and frees the old one (the
  // renderer's atlas_rebuilt runs, or its texture made on the worker comes in place). Before
  // the first build both do nothing.
  // The build is work ahead: one still running when a later one replaces it (configure,
  // rebuild_if_needed, drop_background_build) or the program ends stops at its next step.
  void start_background_build();
  bool swap_if_built(ImFontAtlas*& atlas);
  bool building() const { return building_.pending(); }

  // Stops a running background build, waits for it and drops it (its texture released), for
  // a renderer going away.
  void drop_background_build();

  // For start-up, on a worker before the GUI exists: bakes the first atlas of a configured
  // set into an atlas of its own (false, and nothing baked, when `stop` cut it short).
  // take_prebuilt() then moves such a set's state and atlas into this one, in place of
  // `atlas`, when it baked for the current locale; false (and nothing taken) otherwise.
  bool bake_own_atlas(std::stop_token stop = {});
  bool take_prebuilt(GuiFonts& ahead, ImFontAtlas*& atlas);
  bool built() const { return built_; }
  // Counts the atlases put in place: a measure taken before a rebuild may be stale.
  unsigned builds() const { return builds_; }

  // The baked font nearest to `size` of a family; the atlas default when nothing is built.
  ImFont* font(FontFamily family, float size) const;

  // The emoji pictures of every baked size, kept across builds (so the emoji font's bytes
  // can go once they are painted).
  struct EmojiCache;

 private:
  struct Baked {
    FontFamily family;
    float size;
    ImFont* font;
  };
  struct Built;
  struct Input;
  Input snapshot() const;
  void adopt(Built&& built);
  // `built`'s atlas in place of `atlas` (which is freed), then the renderer told.
  void put_in_place(std::unique_ptr<Built> built, ImFontAtlas*& atlas);

  FontRenderer* renderer_ = nullptr;
  kelta_fonts::FontDefinitions defs_;
  std::vector<float> prop_sizes_, mono_sizes_;
  std::bitset<65536> wanted_;
  bool dirty_ = true;
  bool built_ = false;
  unsigned builds_ = 0;
  std::string noted_locale_;
  std::shared_ptr<EmojiCache> emoji_;
  unsigned generation_ = 0;  // a configure() makes a running background build stale
  kelta_util::WorkAhead<std::unique_ptr<Built>> building_{"a font build"};
  std::unique_ptr<Built> own_;  // bake_own_atlas()'s, until taken
  std::vector<std::uint16_t> ranges_;  // kept alive while the atlas refers to it
  std::vector<Baked> baked_;
};

// The process-wide font set of the GUI thread.
GuiFonts& gui_fonts();

// Texts a screen draws whatever the language, from outside the catalogue (the language
// chooser's own names): every configure() notes them beside the current locale's texts, so
// the first atlas holds them and none shows a missing-glyph box while a later build bakes
// it. Thread-safe; true, for a registration at namespace scope.
bool note_fixed_texts(std::span<const std::string_view> texts);

// Discovers the system fonts, configures gui_fonts() with the sizes the screens use and
// builds the atlas of the current GUI context.
void install_fonts(const std::filesystem::path& font_root = kelta_fonts::default_font_root);
// Starts discovering and reading the system fonts and baking their first atlas on a worker
// thread, so that start-up does it while the window is being made; the next install_fonts()
// of the same root takes that atlas. Work ahead: a preload no install_fonts() took is stopped
// at the program's end (settle_work_ahead).
void preload_fonts(const std::filesystem::path& font_root = kelta_fonts::default_font_root);
// Whether an atlas build hands the font files' pages it read back to the system's file cache
// (on unless turned off; set before the first build).
void set_font_file_pages_released(bool on);

// Pushes the baked font nearest to `size` for the lifetime of the object.
class ScopedFont {
 public:
  explicit ScopedFont(float size, FontFamily family = FontFamily::Proportional);
  ~ScopedFont();
  ScopedFont(const ScopedFont&) = delete;
  ScopedFont& operator=(const ScopedFont&) = delete;

 private:
  bool pushed_ = false;
};

template <class T>
class FitCache {
 public:
  template <class Fit>
  const T& get(std::string_view text, float width, Fit&& fit) {
    const unsigned builds = gui_fonts().builds();
    if (!value_ || width != width_ || builds != builds_ || text != text_) {
      value_ = fit(text, width);
      text_ = std::string(text);
      width_ = width;
      builds_ = builds;
    }
    return *value_;
  }

 private:
  std::optional<T> value_;
  std::string text_;
  float width_ = 0;
  unsigned builds_ = 0;
};

}  // namespace kelta_gui
