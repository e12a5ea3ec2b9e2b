// Checks of a drawn screen's layout over the recorded items, at every screen size a terminal
// commonly has, full screen and windowed: every item inside the frame or the inner rectangle
// of the window it was drawn in and on the screen, every title inside its title
// bar, items of one line apart from each other, every character drawn baked in the font, and
// the focus mark round the keyboard's ring in view and over no other item.
// Header-only: it needs the toolkit and the client's widgets, which kelta-test-support
// does not link.
#pragma once

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/headless.hpp"
#include "kelta/gui/theme.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/gui/window_shell.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_testing {

// The languages every screen is checked in.
inline constexpr const char* ui_locales[] = {"en-US", "zh-CN", "ja-JP", "ko-KR", "ru-RU"};

// A size a screen is drawn at: a common terminal screen, full screen, or the window the
// shell opens on it when not full screen.
struct LayoutSize {
  std::string name;
  ImVec2 size;
};

// The screens checked, smallest first, each full screen and windowed; a windowed size equal
// to one already listed is left out.
inline const std::vector<LayoutSize>& layout_sizes() {
  static const std::vector<LayoutSize> sizes = [] {
    const std::pair<int, int> screens[] = {{800, 600}, {1024, 768}, {1366, 768}, {1920, 1080}};
    std::vector<LayoutSize> out;
    auto add = [&](std::string name, std::pair<int, int> s) {
      ImVec2 size(static_cast<float>(s.first), static_cast<float>(s.second));
      if (std::none_of(out.begin(), out.end(), [&](const LayoutSize& l) { return l.size.x == size.x && l.size.y == size.y; }))
        out.push_back({std::move(name), size});
    };
    for (auto s : screens) {
      const std::string screen = std::to_string(s.first) + "x" + std::to_string(s.second);
      add(screen + " full screen", s);
      auto w = kelta_gui::fit_window_size(kelta_gui::preferred_window_size, s);
      add(std::to_string(w.first) + "x" + std::to_string(w.second) + " window on " + screen, w);
    }
    return out;
  }();
  return sizes;
}

// The first language whose characters the fonts of `ui` (made with a font root) cannot draw,
// judged by the login button's first character; none when all of them can. Leaves en-US current.
inline std::optional<std::string> locale_without_font(kelta_gui::HeadlessUi& ui) {
  std::optional<std::string> missing;
  for (const char* locale : ui_locales) {
    kelta_i18n::set_current_locale(locale);
    ui.frames(2, [] {});
    auto text = kelta_util::utf8_decode(kelta_i18n::tr("login.login_button"));
    ImFont* body = kelta_gui::gui_fonts().font(kelta_gui::FontFamily::Proportional,
                                                  kelta_gui::body_font_size);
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

namespace detail {

inline std::string describe(const kelta_gui::RecordedItem& i) {
  std::ostringstream out;
  out << i.kind << " \"" << i.label << "\" at " << i.x << "," << i.y << " " << i.w << "x" << i.h;
  return out.str();
}

// The characters of a recorded label as the font is asked for them: emoji by their
// stand-ins, other characters above U+FFFF as the replacement character.
inline std::vector<char32_t> drawn_characters(std::string_view label) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < label.size()) {
    unsigned char b = static_cast<unsigned char>(label[i]);
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    auto cps = kelta_util::utf8_decode(label.substr(i, len));
    i += len;
    if (!cps || cps->size() != 1) continue;
    char32_t c = (*cps)[0];
    if (c < 0x20 || c == 0xFE0F) continue;
    if (c > 0xFFFF) {
      auto& table = kelta_gui::mapped_emoji();
      auto m = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.emoji == c; });
      c = m != table.end() ? m->stand_in : kelta_gui::replacement_character;
    }
    if (c == kelta_gui::replacement_character) c = kelta_gui::replacement_glyph_slot;  // its glyph's key
    out.push_back(c);
  }
  return out;
}

}  // namespace detail

// What is wrong with the last frame's layout, one line per fault (empty when it is whole):
// - every recorded item lies inside what holds it: the smallest frame (kind "panel", or a
//   "card") of its window that holds the item's top-left corner, else the inner rectangle of
//   the window as it was at the end of that frame (a window that scrolls vertically only
//   across); a selectable is taken without the item spacing the toolkit adds around it;
// - a title ("title") ends inside its window's title bar, where the toolkit cuts it off;
// - every item lies on the screen;
// - items of one line keep at least `gap` between them, unless one holds the other (a combo
//   and its text, a card and its star) or is a plate painted over another;
// - every character of every label is in the baked font (else the missing-glyph box shows).
// Windows in `skip` are left out.
inline std::vector<std::string> layout_faults(const kelta_gui::ItemRecorder& recorder,
                                              const std::vector<std::string>& skip = {}, float gap = 4.0f) {
  using kelta_gui::RecordedItem;
  std::vector<std::string> faults;
  std::map<std::string, std::vector<RecordedItem>> by_window;
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 spacing = style.ItemSpacing;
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
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const ImFont* font = kelta_gui::gui_fonts().font(kelta_gui::FontFamily::Proportional,
                                                      kelta_gui::body_font_size);
  for (const auto& [name, items] : by_window) {
    const std::string where = "window " + name + ": ";
    ImGuiWindow* window = ImGui::FindWindowByName(name.c_str());
    if (!window) {
      faults.push_back(where + "not found");
      continue;
    }
    const ImRect inner = window->InnerRect;
    const bool scrolls = window->ScrollMax.y > 0;
    for (const auto& i : items) {
      if (i.x < -layout_slack || i.x + i.w > display.x + layout_slack ||
          (!scrolls && (i.y < -layout_slack || i.y + i.h > display.y + layout_slack))) {
        std::ostringstream out;
        out << where << detail::describe(i) << " runs off the " << display.x << "x" << display.y << " screen";
        faults.push_back(out.str());
      }
      if (font) {
        for (char32_t c : detail::drawn_characters(i.label))
          if (!font->FindGlyphNoFallback(static_cast<ImWchar>(c))) {
            std::ostringstream out;
            out << where << detail::describe(i) << " has no glyph for U+" << std::hex << std::uppercase
                << static_cast<unsigned>(c);
            faults.push_back(out.str());
            break;
          }
      }
      if (i.kind == "title") {  // a window's title, cut off at its title bar's end
        const ImRect bar = window->TitleBarRect();
        if (i.x < bar.Min.x - layout_slack || i.x + i.w > bar.Max.x - style.FramePadding.x + layout_slack)
          faults.push_back(where + detail::describe(i) + " is cut off by its title bar ending at " +
                           std::to_string(bar.Max.x - style.FramePadding.x));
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
        if (!holds(*frame, i)) faults.push_back(where + detail::describe(i) + " runs out of " + detail::describe(*frame));
        continue;
      }
      bool across = i.x >= inner.Min.x - layout_slack && i.x + i.w <= inner.Max.x + layout_slack;
      bool down = scrolls || (i.y >= inner.Min.y - layout_slack && i.y + i.h <= inner.Max.y + layout_slack);
      if (!across || !down) {
        std::ostringstream out;
        out << where << detail::describe(i) << " runs out of the window's inside " << inner.Min.x << ","
            << inner.Min.y << " to " << inner.Max.x << "," << inner.Max.y;
        faults.push_back(out.str());
      }
    }
    for (std::size_t a = 0; a < items.size(); ++a)
      for (std::size_t b = a + 1; b < items.size(); ++b) {
        const auto& l = items[a].x <= items[b].x ? items[a] : items[b];
        const auto& r = items[a].x <= items[b].x ? items[b] : items[a];
        bool same_line = l.y < r.y + r.h && r.y < l.y + l.h;
        // A title stands in the bar, a plate is painted over what it marks on purpose.
        auto apart = [](const RecordedItem& i) { return i.kind == "title" || i.kind == "plate"; };
        if (!same_line || l.w <= 0 || r.w <= 0 || apart(l) || apart(r) || holds(l, r) || holds(r, l)) continue;
        if (r.x - (l.x + l.w) < gap)
          faults.push_back(where + detail::describe(l) + " and " + detail::describe(r) + " are closer than " +
                           std::to_string(gap));
      }
  }
  return faults;
}

// A test failure for each fault of layout_faults.
inline void expect_layout_whole(const kelta_gui::ItemRecorder& recorder, const std::vector<std::string>& skip = {},
                                float gap = 4.0f) {
  for (const auto& fault : layout_faults(recorder, skip, gap)) ADD_FAILURE() << fault;
}

// The screen `draw` draws, at every size of layout_sizes(): `settle` frames at each size
// (windows that size themselves take a frame or two), then expect_layout_whole. Leaves the
// display at the size it found.
inline void expect_layout_whole_at_every_size(kelta_gui::HeadlessUi& ui, const std::function<void()>& draw,
                                              const std::vector<std::string>& skip = {}, int settle = 3) {
  const ImVec2 before = [&] {
    ImGui::SetCurrentContext(ui.context());
    return ImGui::GetIO().DisplaySize;
  }();
  for (const auto& size : layout_sizes()) {
    SCOPED_TRACE(size.name);
    ui.set_display_size(size.size);
    ui.frames(settle, draw);
    expect_layout_whole(ui.items(), skip);
  }
  ui.set_display_size(before);
  ui.frames(2, draw);
}

// The language whose texts run longest in the fonts (LayoutLanguages checks that it is):
// with the smallest screen, where every language's texts wrap soonest, it bounds the tables
// that cannot take every language at every size.
inline constexpr const char* longest_locale = "ru-RU";

// A language at a size.
struct LocaleAtSize {
  std::string locale;
  LayoutSize size;
};

// Every language at the smallest of `sizes` (the first), and the longest language at the others.
inline std::vector<LocaleAtSize> locales_at_sizes(const std::vector<LayoutSize>& sizes = layout_sizes()) {
  std::vector<LocaleAtSize> out;
  if (sizes.empty()) return out;
  for (const char* locale : ui_locales) out.push_back({locale, sizes.front()});
  for (std::size_t i = 1; i < sizes.size(); ++i) out.push_back({longest_locale, sizes[i]});
  return out;
}

// What is wrong with the focus mark `mark` of the last frame, one line per fault (empty when
// nothing is):
// - the mark lies on the screen, and the item it frames inside what its window, and every
//   window around it that scrolls, shows;
// - its ring lies over no other item of its window (an item beside it or on the line above
//   or below), save what holds the item framed (its panel, its card) or what that item holds.
inline std::vector<std::string> focus_mark_faults(const kelta_gui::ItemRecorder& recorder,
                                                  const kelta_gui::RecordedItem& mark) {
  using kelta_gui::RecordedItem;
  std::vector<std::string> faults;
  const std::string where = "window " + mark.window + ": mark " + detail::describe(mark);
  const float reach = mark.kind == "focus_light" ? kelta_gui::ui::focus_mark_reach : kelta_gui::ui::focus_mark_dark_reach;
  const ImRect ring(mark.x, mark.y, mark.x + mark.w, mark.y + mark.h);
  const ImRect framed(ring.Min.x + reach, ring.Min.y + reach, ring.Max.x - reach, ring.Max.y - reach);
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  if (ring.Min.x < 0 || ring.Min.y < 0 || ring.Max.x > display.x || ring.Max.y > display.y) {
    std::ostringstream out;
    out << where << " runs off the " << display.x << "x" << display.y << " screen";
    faults.push_back(out.str());
  }
  ImGuiWindow* window = ImGui::FindWindowByName(mark.window.c_str());
  if (!window) {
    faults.push_back(where + " is in a window not found");
    return faults;
  }
  ImRect view = window->InnerClipRect;
  for (ImGuiWindow* w = window; w && (w->Flags & ImGuiWindowFlags_ChildWindow); w = w->ParentWindow)
    view.ClipWith(w->ParentWindow->InnerClipRect);
  // The toolkit widens a selectable by half the item spacing on each side, into the gaps.
  ImRect shown = framed;
  if (std::any_of(recorder.items().begin(), recorder.items().end(), [&](const RecordedItem& i) {
        return i.window == mark.window && i.label == mark.label && i.kind == "selectable";
      }))
    shown.Expand(ImVec2(-ImGui::GetStyle().ItemSpacing.x * 0.5f, -ImGui::GetStyle().ItemSpacing.y * 0.5f));
  if (shown.Min.x < view.Min.x - layout_slack || shown.Min.y < view.Min.y - layout_slack ||
      shown.Max.x > view.Max.x + layout_slack || shown.Max.y > view.Max.y + layout_slack) {
    std::ostringstream out;
    out << where << " frames an item outside the view " << view.Min.x << "," << view.Min.y << " to " << view.Max.x
        << "," << view.Max.y;
    faults.push_back(out.str());
  }
  auto holds = [](const ImRect& a, const ImRect& b) {
    return a.Min.x <= b.Min.x + layout_slack && a.Min.y <= b.Min.y + layout_slack &&
           a.Max.x >= b.Max.x - layout_slack && a.Max.y >= b.Max.y - layout_slack;
  };
  for (const RecordedItem& i : recorder.items()) {
    if (i.window != mark.window || i.kind == "separator" || i.w <= 0 || i.h <= 0) continue;
    const ImRect item(i.x, i.y, i.x + i.w, i.y + i.h);
    if (holds(item, framed) || holds(framed, item)) continue;
    // Whole points apart: the ring is drawn on whole pixels around its item.
    const float across = std::min(item.Max.x, ring.Max.x) - std::max(item.Min.x, ring.Min.x);
    const float down = std::min(item.Max.y, ring.Max.y) - std::max(item.Min.y, ring.Min.y);
    if (across > 0.5f && down > 0.5f) faults.push_back(where + " lies over " + detail::describe(i));
  }
  return faults;
}

// Tab once round the ring of what owns the keyboard in the screen `draw` draws, from the item
// focused now (at most `most` steps), and the faults of focus_mark_faults at every item met.
inline std::vector<std::string> focus_ring_faults(kelta_gui::HeadlessUi& ui, const std::function<void()>& draw,
                                                  int most = 80) {
  std::vector<std::string> faults;
  ui.settle(draw);
  const auto first = kelta_gui::ui::focus_mark();
  if (!first) return {"no focus mark"};
  auto mark = first;
  for (int step = 0; step < most; ++step) {
    for (auto& fault : focus_mark_faults(ui.items(), *mark)) faults.push_back(std::move(fault));
    ui.named_key(ImGuiKey_Tab, draw);
    mark = kelta_gui::ui::focus_mark();
    if (!mark) {
      faults.push_back("no focus mark after " + std::to_string(step + 1) + " steps of Tab");
      break;
    }
    if (mark->window == first->window && mark->label == first->label) break;
  }
  return faults;
}

// A test failure for each fault of focus_ring_faults, the screen drawn at `size` for it in the
// client's theme (the ring's colours, and so its width, follow the surface it is drawn on).
inline void expect_focus_ring_clear(kelta_gui::HeadlessUi& ui, const std::function<void()>& draw,
                                    const LayoutSize& size, int settle = 3) {
  SCOPED_TRACE(size.name);
  kelta_gui::install_theme();
  ui.set_display_size(size.size);
  ui.frames(settle, draw);
  for (const auto& fault : focus_ring_faults(ui, draw)) ADD_FAILURE() << fault;
}

}  // namespace kelta_testing
