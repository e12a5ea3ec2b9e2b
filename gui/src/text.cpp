/*
 * Draws, measures and breaks text, and reports what it draws as items to the recorder. Text goes
 * through prepare_text before it is measured or drawn, so that a width found here belongs to the
 * characters that appear. Columns are made in two steps, wrap_lines cutting the text and
 * text_lines placing the result, while fit_line shortens a single line. Sizes other than the
 * current one go through font_near or a scoped font.
 */
#include "kelta/gui/text.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/recorder.hpp"

namespace kelta_gui::ui {

// The recorder gets the caller's text, not the prepared one, and must be told before another item
// is submitted, as it reads the last item's rectangle.
void text(std::string_view s) {
  auto t = prepare_text(s);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  record_item(s, "text");
}

void text_colored(const ImVec4& color, std::string_view s) {
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  text(s);
  ImGui::PopStyleColor();
}

void text_wrapped(std::string_view s) {
  ImGui::PushTextWrapPos(0.0f);
  text(s);
  ImGui::PopTextWrapPos();
}

float text_width(std::string_view s) {
  auto t = prepare_text(s);
  return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x;
}

namespace {

// The byte length of the character at `s` (at least 1, so a scan always moves on).
std::size_t char_length(const char* s, const char* end) {
  unsigned int c = 0;
  return static_cast<std::size_t>(std::max(1, ImTextCharFromUtf8(&c, s, end)));
}

// A font at the size it is measured in.
struct SizedFont {
  ImFont* font = nullptr;
  float size = 0.0f;
};

// The end of the longest run of whole characters from the start of `text` that, followed by
// `tail`, is at most `width` wide (at least one character, so a line always holds something).
const char* fitting_end(SizedFont sized, std::string_view text, float width, float tail) {
  ImFont* font = sized.font;
  const float scale = sized.size / font->FontSize;
  const char* s = text.data();
  const char* end = s + text.size();
  float used = 0;
  const char* at = s;
  while (at < end) {
    unsigned int c = 0;
    const int n = std::max(1, ImTextCharFromUtf8(&c, at, end));
    const float advance = font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
    // With characters 30 wide, a width of 100 and a tail of 15, two fit: a third would need 90 +
    // 15. The first character is taken even when it is too wide, or the caller's loop would not
    // move on.
    if (used + advance + tail > width && at > s) break;
    used += advance;
    at += n;
  }
  return at;
}

}  // namespace

// The lines returned are already prepared, as text_lines draws them unchanged. A `max_lines` of 0
// sets no limit, and empty prepared text gives no lines. Each pass takes one line from `s`, at
// most up to the next line feed.
std::vector<std::string> wrap_lines(std::string_view text, float width, std::size_t max_lines) {
  const std::string t = prepare_text(text);
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  width = std::max(width, 1.0f);
  std::vector<std::string> lines;
  const char* s = t.data();
  const char* end = t.data() + t.size();
  while (s < end) {
    const char* stop = std::find(s, end, '\n');
    if (max_lines != 0 && lines.size() + 1 == max_lines) {
      // The last line allowed: what does not fit is left out, marked by the ellipsis.
      const bool rest = stop + 1 < end || font->CalcTextSizeA(size, FLT_MAX, 0.0f, s, stop).x > width;
      if (rest) {
        gui_fonts().note_text(kelta_util::kEllipsis);
        const float tail = font->CalcTextSizeA(size, FLT_MAX, 0.0f, kelta_util::kEllipsis.data(),
                                               kelta_util::kEllipsis.data() + kelta_util::kEllipsis.size()).x;
        // The ellipsis width is set aside here, so the cut line and its mark fit together. If only
        // later lines are left out, a short line keeps all its characters and still gets the mark.
        const char* cut = fitting_end({font, size}, std::string_view(s, stop), width, tail);
        while (cut > s && cut[-1] == ' ') --cut;
        lines.emplace_back(std::string(s, cut) + std::string(kelta_util::kEllipsis));
        return lines;
      }
    }
    // What fits is one line (the toolkit's word wrap breaks a little early); a line feed
    // always ends one.
    const char* line_end = stop;
    if (font->CalcTextSizeA(size, FLT_MAX, 0.0f, s, stop).x > width) {
      line_end = font->CalcWordWrapPositionA(size / font->FontSize, s, stop, width);
      // A word longer than the column is cut where the column ends.
      if (line_end == s || font->CalcTextSizeA(size, FLT_MAX, 0.0f, s, line_end).x > width)
        line_end = fitting_end({font, size}, std::string_view(s, stop), width, 0.0f);
    }
    if (line_end == s && s < stop) line_end = s + char_length(s, end);
    const char* shown_end = line_end;
    while (shown_end > s && shown_end[-1] == ' ') --shown_end;
    lines.emplace_back(s, shown_end);
    // Spaces at a break belong to neither line. The line feed is passed only once everything
    // before it is used: "a\n\nb" gives "a", an empty line and "b", while "a\n" gives just "a".
    const char* next = line_end;
    while (next < stop && *next == ' ') ++next;
    if (next == stop && stop < end) ++next;  // past the line feed
    s = next;
  }
  return lines;
}

void wrapped_text(std::string_view text, const TextColumn& column) {
  text_lines(wrap_lines(text, column.width, column.max_lines), column.color, column.width, column.centred);
}

// `left` is kept because the toolkit moves the cursor back to the window's own line start after
// each item. In a column 200 wide, a centred line of 120 starts 40 further right; one wider than
// the column starts at `left`.
void text_lines(const std::vector<std::string>& lines, const ImVec4& color, float width, bool centred) {
  const float left = ImGui::GetCursorPosX();
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  for (const std::string& line : lines) {
    const float w = ImGui::CalcTextSize(line.data(), line.data() + line.size()).x;
    ImGui::SetCursorPosX(centred ? left + std::max(0.0f, (width - w) * 0.5f) : left);
    ImGui::TextUnformatted(line.data(), line.data() + line.size());
    record_item(line, "label");
  }
  ImGui::PopStyleColor();
}

// Unlike wrap_lines, this returns text that is not yet prepared, though it measures the prepared
// form. `cut.end` is kept whether or not the text is cut; the mark is added only when it is. A
// size of 0 or less means the current font and size.
std::string fit_line(std::string_view text, float width, float size, const LineCut& cut) {
  ImFont* font = size > 0 ? font_near(size) : ImGui::GetFont();
  if (size <= 0) size = ImGui::GetFontSize();
  auto measure = [&](std::string_view s) {
    const std::string t = prepare_text(s);
    return font->CalcTextSizeA(size, FLT_MAX, 0.0f, t.data(), t.data() + t.size()).x;
  };
  const std::string whole = bounded_shown_text(text);
  if (std::string line = whole + std::string(cut.end); measure(line) <= width) return line;
  // The most whole characters that fit with the mark (at least none).
  auto prefix = [&](std::size_t chars) {
    return whole.substr(0, kelta_util::utf8_prefix_size(whole, chars)) + std::string(cut.mark) + std::string(cut.end);
  };
  // A binary search on the number of characters; the byte count is a sure upper bound. `mid`
  // rounds up because `lo = mid` would otherwise stand still: with 3 and 4 it tries 4, not 3
  // again. If nothing fits, the mark and the end are returned alone.
  std::size_t lo = 0, hi = whole.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (measure(prefix(mid)) <= width) lo = mid;
    else hi = mid - 1;
  }
  return prefix(lo);
}

ImFont* font_near(float size) {
  if (ImFont* f = gui_fonts().font(FontFamily::Proportional, size)) return f;
  return ImGui::GetFont();
}

float text_width_at(std::string_view s, float size) {
  auto t = prepare_text(s);
  return font_near(size)->CalcTextSizeA(size, FLT_MAX, 0.0f, t.data(), t.data() + t.size()).x;
}

// Goes straight to the draw list: the cursor does not move and no item is recorded.
void draw_text_at(ImDrawList* list, const TextAt& at, std::string_view s) {
  auto t = prepare_text(s);
  list->AddText(font_near(at.size), at.size, at.pos, at.color, t.data(), t.data() + t.size(), 0.0f, at.clip);
}

ScopedFontSize::ScopedFontSize(float size) {
  if (ImFont* f = gui_fonts().font(FontFamily::Proportional, size)) {
    ImGui::PushFont(f);
    pushed_ = true;
  }
  // The window scale multiplies the baked size, so widgets come out at exactly `size`.
  saved_scale_ = ImGui::GetCurrentWindow()->FontWindowScale;
  float baked = ImGui::GetFont()->FontSize;
  // A font baked at 15 with 18 asked for gets a scale of 1.2. Without a font of its own for the
  // size, the current one is scaled instead.
  if (baked > 0) ImGui::SetWindowFontScale(size / baked);
}

// The scale belongs to the current window, so the scope must end in the window it began in.
ScopedFontSize::~ScopedFontSize() {
  ImGui::SetWindowFontScale(saved_scale_);
  if (pushed_) ImGui::PopFont();
}

void label(std::string_view s, const LabelStyle& style) {
  std::optional<ScopedFont> font;
  if (style.size) font.emplace(*style.size);
  if (style.color) ImGui::PushStyleColor(ImGuiCol_Text, *style.color);
  auto t = prepare_text(s);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Marks where this label's vertices begin, so the slant below leaves earlier text in the same
  // list alone.
  int first_vertex = dl->VtxBuffer.Size;
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  if (style.strong)
    dl->AddText(ImVec2(min.x + 1.0f, min.y), ImGui::GetColorU32(ImGuiCol_Text), t.data(), t.data() + t.size());
  if (style.italic) {
    for (int i = first_vertex; i < dl->VtxBuffer.Size; ++i) {
      ImDrawVert& v = dl->VtxBuffer[i];
      // Each vertex moves right by a fifth of its height above the bottom edge: in a label 20 high
      // the top shifts by 4 and the bottom stays. The strong copy is slanted too, as it was added
      // after `first_vertex`.
      v.pos.x += (max.y - v.pos.y) * 0.2f;
    }
  }
  if (style.color) ImGui::PopStyleColor();
  record_rect(s, "label", min, max);
}

void strong_text(std::string_view s) {
  // Read before the text is submitted, which moves the cursor. The second copy, one pixel to the
  // right, is no item, so record_item still sees the first one's rectangle.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  auto t = prepare_text(s);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  ImGui::GetWindowDrawList()->AddText(ImVec2(pos.x + 1, pos.y), ImGui::GetColorU32(ImGuiCol_Text),
                                      t.data(), t.data() + t.size());
  record_item(s, "strong");
}

}  // namespace kelta_gui::ui
