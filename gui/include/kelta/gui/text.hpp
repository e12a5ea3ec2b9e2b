// Texts as every screen draws them: never as format strings, emoji through prepare_text,
// wrapped or cut to their column, at any size, in several styles; each recorded for the frame.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "kelta/sdk/util/util.hpp"

namespace kelta_gui::ui {

// A label (runtime text is always drawn unformatted); recorded as kind "text", the three of them.
void text(std::string_view s);
void text_colored(const ImVec4& color, std::string_view s);
void text_wrapped(std::string_view s);
// Text width of the current font without wrapping.
float text_width(std::string_view s);

// Every text that carries outside words (a server's reply, an error, a name) is drawn
// through one of these, so none runs past its column or off the screen.
//
// The lines `text` takes in the current font in a column `width` wide: broken at spaces, or
// anywhere in a word longer than the column, and at every line feed. With `max_lines` (0: no
// limit) the last line kept ends in "…" when text was left out. Lines are prepared text
// (prepare_text), ready for drawing as they are.
std::vector<std::string> wrap_lines(std::string_view text, float width, std::size_t max_lines = 0);
// The column wrapped_text draws in: `width` wide, in `color`, at most `max_lines` lines (0:
// no limit), each line left aligned or, when `centred`, centred in the column.
struct TextColumn {
  ImVec4 color;
  float width = 0.0f;
  std::size_t max_lines = 0;
  bool centred = false;
};
// Draws `text` in the lines of wrap_lines, starting at the current cursor. Recorded as kind
// "label", one item per line.
void wrapped_text(std::string_view text, const TextColumn& column);
// The same for lines wrap_lines gave (when their number decides where they go).
void text_lines(const std::vector<std::string>& lines, const ImVec4& color, float width, bool centred = false);
inline void centred_wrapped_text(std::string_view text, const ImVec4& color, float width,
                                 std::size_t max_lines = 0) {
  wrapped_text(text, {.color = color, .width = width, .max_lines = max_lines, .centred = true});
}
// How fit_line marks a cut: `mark` follows the characters kept, then `end`, which closes the
// line whether it was cut or not (a parenthesis around a name).
struct LineCut {
  std::string_view mark = kelta_util::kEllipsis;
  std::string_view end = {};
};
// `text` and the cut's end on one line at most `width` wide in the proportional font at
// `size` (0: the current font): whole when it fits, else cut after the most whole characters
// that fit with the mark (none when not even one does). Not prepared.
std::string fit_line(std::string_view text, float width, float size = 0.0f, const LineCut& cut = {});

// The baked proportional font nearest to `size` (drawn scaled to `size` by the helpers below).
ImFont* font_near(float size);
// Width of `s` in the proportional font at exactly `size`.
float text_width_at(std::string_view s, float size);
// Where draw_text_at paints: at `pos`, at exactly `size`, in `color`; with `clip`, only what
// lies inside that rectangle (min x, min y, max x, max y), cut on the CPU: the list's clip
// rectangle, and so its draw command, stays the same.
struct TextAt {
  ImVec2 pos;
  float size = 0.0f;
  ImU32 color = 0;
  const ImVec4* clip = nullptr;
};
// `s` painted on `list` (emoji mapped).
void draw_text_at(ImDrawList* list, const TextAt& at, std::string_view s);

// Widgets of the current window drawn at exactly `size` while the object lives.
class ScopedFontSize {
 public:
  explicit ScopedFontSize(float size);
  ~ScopedFontSize();
  ScopedFontSize(const ScopedFontSize&) = delete;
  ScopedFontSize& operator=(const ScopedFontSize&) = delete;

 private:
  bool pushed_ = false;
  float saved_scale_ = 1.0f;
};

// The grey of secondary texts, RGB 160, 160, 160.
inline const ImVec4 grey_color{160.0f / 255.0f, 160.0f / 255.0f, 160.0f / 255.0f, 1.0f};
// The size of the small text style.
inline constexpr float small_text_size = 11.0f;

struct LabelStyle {
  std::optional<ImVec4> color;
  bool strong = false;  // emphasised: drawn twice, a pixel apart
  bool italic = false;  // slanted by shearing the glyph quads
  std::optional<float> size;  // the baked font nearest to this size
};

// A label in the given style; recorded with kind "label", so tests can read what was shown.
void label(std::string_view text, const LabelStyle& style = {});

// A section label in strong text (drawn twice, one point apart: the fonts have no bold
// face). Recorded as kind "strong".
void strong_text(std::string_view s);

}  // namespace kelta_gui::ui
