/*
 * Places items on ImGui rows in screen coordinates: against the right edge, wrapped to a new line
 * when they do not fit, or inside drawn frames. The two wrapping functions share one fit test,
 * which leaves the cursor on the line it chose, and then set x themselves. Open framed groups form
 * a stack, whose top narrows the right edge that separators and right-aligned items use, so begin
 * and end calls must be paired and nested.
 */
#include "kelta/gui/layout.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "kelta/gui/focus_mark.hpp"
#include "kelta/gui/recorder.hpp"

namespace kelta_gui::ui {

// Does not move left of the cursor. In a row from 0 to 200, an item 50 wide goes to 150 with the
// cursor at 120, but stays at 170 with the cursor there and overruns the row.
void align_right(float item_width, float row_x, float row_width, bool same_line) {
  if (same_line) ImGui::SameLine(0, 0);
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(std::max(p.x, row_x + row_width - item_width), p.y));
}

namespace {
// The current line's end (screen x) when an item `item_width` wide fits `gap` after it within
// a row from `row_x` `row_width` wide; when not, none, and the cursor goes to the next line.
std::optional<float> fits_on_line_or_wrap(float item_width, float row_x, float row_width, float gap) {
  ImGui::SameLine(0, 0);
  const float line_end = ImGui::GetCursorScreenPos().x;
  // The half pixel absorbs rounding. With the line ending at 100, a gap of 10 and a row from 0 to
  // 200, an item 90 wide fits and one 91 wide wraps.
  if (line_end + gap + item_width <= row_x + row_width + 0.5f) return line_end;
  wrap_row(row_x);
  return std::nullopt;
}
}  // namespace

void wrap_row(float row_x) {
  // Expects the cursor still on the line, as after SameLine; on a fresh line NewLine would add an
  // empty one.
  ImGui::NewLine();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(row_x, p.y + wrapped_line_gap()));
}

// The focus mark reaches outside its item, so wrapped lines are kept apart by that reach.
float wrapped_line_gap() { return focus_mark_reach; }

bool align_right_or_wrap(float item_width, float row_x, float row_width, float gap) {
  const std::optional<float> line_end = fits_on_line_or_wrap(item_width, row_x, row_width, gap);
  float right = row_x + row_width - item_width;
  // After a wrap, an item wider than the row starts at row_x instead of left of it.
  ImGui::SetCursorScreenPos(ImVec2(line_end ? std::max(*line_end + gap, right) : std::max(row_x, right),
                                   ImGui::GetCursorScreenPos().y));
  return line_end.has_value();
}

bool same_line_or_wrap(float item_width, float row_x, float row_width, float gap) {
  const std::optional<float> line_end = fits_on_line_or_wrap(item_width, row_x, row_width, gap);
  ImGui::SetCursorScreenPos(ImVec2(line_end ? *line_end + gap : row_x, ImGui::GetCursorScreenPos().y));
  return line_end.has_value();
}

namespace {

struct FramedGroup {
  ImVec2 outer_min;
  float outer_right;
  float margin;
};

// GUI thread only; never destroyed.
std::vector<FramedGroup>& framed_groups() {
  static auto* stack = new std::vector<FramedGroup>;
  return *stack;
}

}  // namespace

void vertical_separator() { ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical); }

void separator() {
  ImVec2 start = ImGui::GetCursorScreenPos();
  float end = line_right_edge();
  // Lines in the draw list take up no layout space, so the dummy reserves it; its width stays
  // positive even with the cursor past the edge.
  ImGui::Dummy(ImVec2(std::max(end - start.x, 1.0f), 1.0f));
  float y = ImGui::GetItemRectMin().y;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(start.x, y), ImVec2(end, y), ImGui::GetColorU32(ImGuiCol_Separator));
  record_item("", "separator");
}

void vertical_space(float height) { ImGui::Dummy(ImVec2(0.0f, height)); }

void begin_framed_group(float margin) {
  ImVec2 outer = ImGui::GetCursorScreenPos();
  // The edge is read before the push, so a nested group gets its parent's inner edge: with an edge
  // of 300 and margins of 8, the outer frame ends at 300, the nested one at 292 and its content at
  // 284.
  framed_groups().push_back({outer, line_right_edge(), margin});
  ImGui::SetCursorScreenPos(ImVec2(outer.x + margin, outer.y + margin));
  ImGui::BeginGroup();
}

void end_framed_group() {
  ImGui::EndGroup();
  IM_ASSERT(!framed_groups().empty());
  FramedGroup g = framed_groups().back();
  framed_groups().pop_back();
  // After EndGroup the last item is the whole group, so this is the corner of all its content.
  // Content wider than the line pushes the frame outwards.
  ImVec2 inner_max = ImGui::GetItemRectMax();
  ImVec2 outer_max(std::max(g.outer_right, inner_max.x + g.margin), inner_max.y + g.margin);
  const ImGuiStyle& style = ImGui::GetStyle();
  ImGui::GetWindowDrawList()->AddRect(g.outer_min, outer_max, ImGui::GetColorU32(ImGuiCol_Border),
                                      style.FrameRounding);
  record_rect("framed_group", "panel", g.outer_min, outer_max);
  // One item covering the frame, so the layout continues below it.
  ImGui::SetCursorScreenPos(g.outer_min);
  ImGui::Dummy(ImVec2(outer_max.x - g.outer_min.x, outer_max.y - g.outer_min.y));
}

float line_right_edge() {
  if (!framed_groups().empty()) {
    const FramedGroup& g = framed_groups().back();
    return g.outer_right - g.margin;
  }
  return ImGui::GetContentRegionMaxAbs().x;
}

void same_line_right_aligned(float width) {
  ImGui::SameLine();
  ImVec2 cursor = ImGui::GetCursorScreenPos();
  float x = line_right_edge() - width;
  // An item too wide for the rest of the line stays right after the previous one.
  if (x > cursor.x) ImGui::SetCursorScreenPos(ImVec2(x, cursor.y));
}

}  // namespace kelta_gui::ui
