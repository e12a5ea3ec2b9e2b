// Shared by the harnesses that draw outside text through a real screen in a headless frame.
#pragma once

#include <string_view>

#include "harness.hpp"
#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/headless.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_fuzz {

// One toolkit context for the whole process.
inline kelta_gui::HeadlessUi& headless_ui() {
  static auto* ui = new kelta_gui::HeadlessUi;
  return *ui;
}

// True when `text` holds no more than the toolkit is handed of one text, with its "…".
inline bool within_shown_bound(std::string_view text) {
  return kelta_util::utf8_prefix_size(text, kelta_gui::max_shown_chars + 1 + 64) == text.size();
}

// The frame just drawn stayed within the toolkit's 16-bit vertex indices, and recorded no
// more of any text than it could draw.
inline void require_bounded_frame() {
  auto& ui = headless_ui();
  require(ui.largest_draw_list() < 65536);
  for (const auto& item : ui.items().items()) require(within_shown_bound(item.label));
}

}  // namespace kelta_fuzz
