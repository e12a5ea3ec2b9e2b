#include "kelta/gui/focus_mark.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "kelta/gui/gui_fonts.hpp"
#include "ui_detail.hpp"

namespace kelta_gui::ui {

double contrast_ratio(ImU32 a, ImU32 b) {
  auto luminance = [](ImU32 c) {
    auto channel = [](unsigned v) {
      const double x = v / 255.0;
      return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel((c >> IM_COL32_R_SHIFT) & 0xFF) + 0.7152 * channel((c >> IM_COL32_G_SHIFT) & 0xFF) +
           0.0722 * channel((c >> IM_COL32_B_SHIFT) & 0xFF);
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

bool focus_mark_light_on(ImU32 surface) {
  return contrast_ratio(focus_mark_light_color, surface) > contrast_ratio(focus_mark_color, surface);
}

namespace {

// The background a window paints, if any (a window drawn without one shows what lies beneath).
std::optional<ImU32> window_background(const ImGuiWindow* w) {
  if (w->Flags & ImGuiWindowFlags_NoBackground) return std::nullopt;
  ImGuiCol col = ImGuiCol_WindowBg;
  if (w->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)) col = ImGuiCol_PopupBg;
  else if (w->Flags & ImGuiWindowFlags_ChildWindow) col = ImGuiCol_ChildBg;
  // The style's colour as the item is drawn: a window's own colour is pushed around it.
  const ImU32 c = ImGui::GetColorU32(col);
  if (((c >> IM_COL32_A_SHIFT) & 0xFF) < 0x80) return std::nullopt;
  return c | IM_COL32_A_MASK;
}

// Whether the mark around [min, max] is the light one: the surface is read just outside the
// ring, in the middle of each side, from the nearest window with a background of its own,
// else from the scope's surface, else the style's window colour.
bool mark_is_light(const SurfaceColor& surface, ImVec2 min, ImVec2 max) {
  std::optional<ImU32> flat;
  for (ImGuiWindow* w = ImGui::GetCurrentWindow(); w && !flat; w = w->ParentWindow) {
    flat = window_background(w);
    if (!(w->Flags & ImGuiWindowFlags_ChildWindow)) break;
  }
  if (flat || !surface) return focus_mark_light_on(flat.value_or(ImGui::GetColorU32(ImGuiCol_WindowBg) | IM_COL32_A_MASK));
  // The worse side decides: whichever ring keeps the higher least contrast all round, read
  // just outside the mark.
  const float out = focus_mark_reach + 1.0f;
  const float cx = (min.x + max.x) * 0.5f, cy = (min.y + max.y) * 0.5f;
  const ImVec2 points[] = {{cx, min.y - out}, {cx, max.y + out}, {min.x - out, cy}, {max.x + out, cy},
                           {min.x - out, min.y - out}, {max.x + out, max.y + out}};
  double dark = 21.0, light = 21.0;
  for (const ImVec2& p : points) {
    const ImU32 c = surface(p) | IM_COL32_A_MASK;
    dark = std::min(dark, contrast_ratio(focus_mark_color, c));
    light = std::min(light, contrast_ratio(focus_mark_light_color, c));
  }
  return light > dark;
}

// Moves a side of the rectangle a mark `reach` wide is drawn around inwards where the mark
// would otherwise lie on or past the edge of `root`, its window, when that window paints a
// border or a surface of its own: there it would merge with the border or with what lies
// beyond (the first of a row of selectable tabs stands at the window's edge, its rectangle
// taking in half the item spacing). The mark then covers that much of the item's edge. A
// window that paints neither lets the mark reach past it, up to the screen's edge. An item
// wholly outside keeps its rectangle.
void keep_mark_inside(const ImGuiWindow* root, float reach, ImVec2& min, ImVec2& max) {
  ImRect room;
  if (root->WindowBorderSize > 0.0f || !(root->Flags & ImGuiWindowFlags_NoBackground)) {
    const float inset = root->WindowBorderSize + 1.0f + reach;
    room = ImRect(root->InnerRect.Min.x + inset, root->InnerRect.Min.y + inset, root->InnerRect.Max.x - inset,
                  root->InnerRect.Max.y - inset);
  } else {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    room = ImRect(vp->Pos.x + reach, vp->Pos.y + reach, vp->Pos.x + vp->Size.x - reach, vp->Pos.y + vp->Size.y - reach);
  }
  auto side = [](float& lo, float& hi, float from, float to) {
    const float a = std::max(lo, from), b = std::min(hi, to);
    if (b - a >= 1.0f) lo = a, hi = b;
  };
  side(min.x, max.x, std::ceil(room.Min.x), std::floor(room.Max.x));
  side(min.y, max.y, std::ceil(room.Min.y), std::floor(room.Max.y));
}

}  // namespace

RecordedItem detail::draw_focus_mark(const SurfaceColor& surface, ImVec2 min, ImVec2 max,
                                     std::string_view label) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  // On whole pixels, so each band is solid and its soft edge ends at the mark's rectangle.
  min = ImVec2(std::floor(min.x), std::floor(min.y));
  max = ImVec2(std::ceil(max.x), std::ceil(max.y));
  // Outside the item, so it covers none of it and moves nothing.
  const bool light = mark_is_light(surface, min, max);
  const float reach = light ? focus_mark_reach : focus_mark_dark_reach;
  if (w) keep_mark_inside(w->RootWindow ? w->RootWindow : w, reach, min, max);
  if (w) dl->PushClipRect(ImVec2(w->ClipRect.Min.x - reach, w->ClipRect.Min.y - reach),
                          ImVec2(w->ClipRect.Max.x + reach, w->ClipRect.Max.y + reach), true);
  auto ring = [&](float from, float to, ImU32 colour) {
    // A stroke of the band's width along its middle line, so the band is solid between.
    const float mid = (from + to) * 0.5f;
    dl->AddRect(ImVec2(min.x - mid, min.y - mid), ImVec2(max.x + mid, max.y + mid), colour, 3.0f + mid, 0,
                to - from);
  };
  if (light) {
    ring(0.5f, 2.5f, focus_mark_color);          // the dark edge against the item
    ring(2.0f, reach, focus_mark_light_color);  // the light ring against the surface
  } else {
    ring(1.0f, reach, focus_mark_color);
  }
  if (w) dl->PopClipRect();
  // Beside the frame's items, not among them: the mark overlaps its item by design.
  const ImVec2 a(min.x - reach, min.y - reach), b(max.x + reach, max.y + reach);
  return RecordedItem{w ? w->Name : "", bounded_shown_text(label), light ? "focus_light" : "focus",
                      a.x, a.y, b.x - a.x, b.y - a.y};
}

}  // namespace kelta_gui::ui
