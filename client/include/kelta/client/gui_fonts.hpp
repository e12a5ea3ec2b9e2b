// The fonts inside the GUI toolkit: the discovered families baked per size into one atlas,
// holding only the characters the program needs, grown when a text brings a new one.
//
// The toolkit keeps characters in 16 bits, so the few emoji the screens draw (above
// U+FFFF) are mapped to private-use code points whose glyphs are atlas rectangles painted
// from the emoji font, or from the program's own icon pictures when there is none.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelta/fonts/fonts.hpp"

struct ImFont;
struct ImFontAtlas;

namespace kelta_client {

enum class FontFamily { Proportional, Monospace };

// Sizes baked for each family (the sizes the screens draw).
inline constexpr float body_font_size = 16.0f;
inline constexpr float heading_font_size = 20.0f;

// The emoji the screens draw and the private-use code point standing in for each.
struct MappedEmoji {
  char32_t emoji;
  char16_t stand_in;
  std::string_view icon;  // name of the fallback picture
};
const std::vector<MappedEmoji>& mapped_emoji();

// Text ready for drawing: each mapped emoji (with a following U+FE0F dropped) becomes its
// stand-in, and the characters are noted so a missing one gets baked before the next frame.
// Any other character above U+FFFF, which the toolkit cannot hold, becomes
// replacement_character. Text without such characters comes back unchanged.
std::string prepare_text(std::string_view utf8);
inline constexpr char32_t replacement_character = 0xFFFD;

class GuiFonts {
 public:
  // Where a painted emoji glyph came from (for the log and for tests).
  enum class EmojiSource { None, Font, Picture };

  // Takes the definitions and the baked sizes; the catalogue's texts and the base ranges
  // form the first character set. Does not build yet.
  void configure(kelta_fonts::FontDefinitions defs, std::vector<float> proportional_sizes,
                 std::vector<float> monospace_sizes);

  // Notes the characters of a text (typed or about to be drawn); true when one was new.
  bool note_text(std::string_view utf8);
  bool note_char(char32_t c);
  bool wants(char32_t c) const;
  bool needs_rebuild() const { return dirty_; }

  // Builds the atlas again when a new character was noted (or it was never built). Call
  // between frames. True when it was rebuilt; `on_rebuilt` then runs (the renderer uploads
  // the new font texture).
  bool rebuild_if_needed(ImFontAtlas& atlas);
  std::function<void()> on_rebuilt;

  // The baked font nearest to `size` of a family; the atlas default when nothing is built.
  ImFont* font(FontFamily family, float size) const;
  EmojiSource emoji_source(char32_t emoji) const;
  const kelta_fonts::FontDefinitions& definitions() const { return defs_; }

 private:
  bool build(ImFontAtlas& atlas, bool with_files);
  struct Baked {
    FontFamily family;
    float size;
    ImFont* font;
  };
  kelta_fonts::FontDefinitions defs_;
  std::vector<float> prop_sizes_, mono_sizes_;
  std::bitset<65536> wanted_;
  bool dirty_ = true;
  std::vector<std::uint16_t> ranges_;  // kept alive while the atlas refers to it
  std::vector<Baked> baked_;
  std::vector<std::pair<char32_t, EmojiSource>> emoji_sources_;
};

// The process-wide font set of the GUI thread.
GuiFonts& gui_fonts();

// Discovers the system fonts, configures gui_fonts() with the sizes the screens use and
// builds the atlas of the current GUI context.
void install_fonts(const std::filesystem::path& font_root = kelta_fonts::default_font_root);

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

}  // namespace kelta_client
