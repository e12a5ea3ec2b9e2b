// Checks of a drawn screen's layout over the recorded items: every item inside the inner
// rectangle of the window it was drawn in, and items of one line apart from each other.
// Header-only: it needs the toolkit and the client's widgets, which kelta-test-support
// does not link.
#pragma once

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelta/client/gui_fonts.hpp"
#include "kelta/client/headless.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/util.hpp"

namespace kelta_testing {

// The languages every screen is checked in.
inline constexpr const char* ui_locales[] = {"en-US", "zh-CN", "ja-JP", "ko-KR", "ru-RU"};

// The first language whose characters the fonts of `ui` (made with a font root) cannot draw,
// judged by the login button's first character; none when all of them can. Leaves en-US current.
inline std::optional<std::string> locale_without_font(kelta_client::HeadlessUi& ui) {
  std::optional<std::string> missing;
  for (const char* locale : ui_locales) {
    kelta_i18n::set_current_locale(locale);
    ui.frames(2, [] {});
    auto text = kelta_util::utf8_decode(kelta_i18n::tr("login.login_button"));
    ImFont* body = kelta_client::gui_fonts().font(kelta_client::FontFamily::Proportional,
                                                  kelta_client::body_font_size);
    if (!text || text->empty() || !body ||
        !body->FindGlyphNoFallback(static_cast<ImWchar>(text->front()))) {
      missing = locale;
      break;
    }
  }
  kelta_i18n::set_current_locale("en-US");
  return missing;
}

// Tolerance for sub-point rounding of the toolkit's positions.
inline constexpr float layout_slack = 1.0f;

// Every recorded item of the last frame lies inside what holds it: the smallest frame (kind
// "panel", or a "card") of its window that holds the item's top-left corner, else the inner
// rectangle of the window as it was at the end of that frame (a window that scrolls
// vertically only across). Items of one line keep at least `gap` between them, unless one
// holds the other (a combo and its text, a card and its star). A title ("title") lies across
// inside its window's title bar; a selectable is taken without the item spacing the toolkit
// adds around it. Windows in `skip` are left out.
inline void expect_items_inside_their_windows(const kelta_client::ItemRecorder& recorder,
                                              const std::vector<std::string>& skip = {},
                                              float gap = 4.0f) {
  using kelta_client::RecordedItem;
  std::map<std::string, std::vector<RecordedItem>> by_window;
  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  for (auto i : recorder.items()) {
    if (std::find(skip.begin(), skip.end(), i.window) != skip.end() || i.kind == "separator") continue;
    if (i.kind == "selectable") {
      // The toolkit widens a selectable by half the item spacing on each side, into the gaps.
      i.x += spacing.x * 0.5f;
      i.w -= spacing.x;
      i.y += spacing.y * 0.5f;
      i.h -= spacing.y;
    }
    by_window[i.window].push_back(i);
  }
  auto holds = [](const RecordedItem& a, const RecordedItem& b) {
    return a.x <= b.x + layout_slack && a.y <= b.y + layout_slack &&
           a.x + a.w >= b.x + b.w - layout_slack && a.y + a.h >= b.y + b.h - layout_slack;
  };
  for (const auto& [name, items] : by_window) {
    SCOPED_TRACE("window " + name);
    ImGuiWindow* window = ImGui::FindWindowByName(name.c_str());
    ASSERT_NE(window, nullptr);
    const ImRect inner = window->InnerRect;
    const bool scrolls = window->ScrollMax.y > 0;
    for (const auto& i : items) {
      SCOPED_TRACE(i.kind + " " + i.label);
      if (i.kind == "title") {  // a window's title, in its title bar
        const ImRect bar = window->TitleBarRect();
        EXPECT_GE(i.x, bar.Min.x - layout_slack);
        EXPECT_LE(i.x + i.w, bar.Max.x + layout_slack);
        continue;
      }
      const RecordedItem* frame = nullptr;
      for (const auto& f : items) {
        bool is_frame = f.kind == "panel" || f.kind == "card";
        bool corner_in = f.x <= i.x && i.x < f.x + f.w && f.y <= i.y && i.y < f.y + f.h;
        if (!is_frame || &f == &i || !corner_in || (f.w >= i.w && f.h >= i.h && holds(i, f))) continue;
        if (!frame || f.w * f.h < frame->w * frame->h) frame = &f;
      }
      if (frame) {
        SCOPED_TRACE("in " + frame->kind + " " + frame->label);
        EXPECT_TRUE(holds(*frame, i)) << i.x << "," << i.y << " " << i.w << "x" << i.h << " in " << frame->x
                                      << "," << frame->y << " " << frame->w << "x" << frame->h;
        continue;
      }
      EXPECT_GE(i.x, inner.Min.x - layout_slack);
      EXPECT_LE(i.x + i.w, inner.Max.x + layout_slack);
      if (scrolls) continue;
      EXPECT_GE(i.y, inner.Min.y - layout_slack);
      EXPECT_LE(i.y + i.h, inner.Max.y + layout_slack);
    }
    for (std::size_t a = 0; a < items.size(); ++a)
      for (std::size_t b = a + 1; b < items.size(); ++b) {
        const auto& l = items[a].x <= items[b].x ? items[a] : items[b];
        const auto& r = items[a].x <= items[b].x ? items[b] : items[a];
        bool same_line = l.y < r.y + r.h && r.y < l.y + l.h;
        if (!same_line || l.w <= 0 || r.w <= 0 || holds(l, r) || holds(r, l)) continue;
        EXPECT_GE(r.x - (l.x + l.w), gap) << l.kind << " " << l.label << " | " << r.kind << " " << r.label;
      }
  }
}

}  // namespace kelta_testing
