// Frames of a headless screen until what a test waits for holds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "kelta/gui/headless.hpp"

namespace kelta_testing {

// Frames of `draw` until `done` holds, false when it never did (a generous bound for a hang,
// not a timing check).
inline bool frames_until(kelta_gui::HeadlessUi& ui, const std::function<void()>& draw,
                         const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    ui.frame(draw);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace kelta_testing
