// Repaint scheduling: the frame loop sleeps until the earliest requested repaint, input, or
// a wake-up from another thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kelta_gui {

using Clock = std::chrono::steady_clock;

class RepaintScheduler {
 public:
  // Any thread. The earliest request wins; the waker runs after every request so a
  // sleeping frame loop notices it.
  void request_repaint();
  void request_repaint_after(Clock::duration delay);

  // Frame loop only. A frame serves every earlier request: the requests made during it
  // (and after it began) decide when the next one is drawn.
  void begin_frame();
  std::optional<Clock::time_point> next_deadline() const;
  // True when the earliest request is due at `now`.
  bool due(Clock::time_point now) const;

  // Any thread. No frame is drawn before `until` (a later hold extends it): what the frames
  // would take from the processor goes to a start that runs meanwhile. Input and requests
  // are kept and served by the first frame after it. Releasing ends it at once.
  void hold_frames_until(Clock::time_point until);
  void release_frames();
  // Frame loop only. The end of the hold in force at `now`, if any.
  std::optional<Clock::time_point> held_until(Clock::time_point now) const;

  // Installed by the frame loop on its own thread; requests from that thread do not wake.
  void set_waker(std::function<void()> waker);

 private:
  void request_at(Clock::time_point when);
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> hold_end_;
  std::function<void()> waker_;
  std::thread::id loop_thread_;
};

// The process-wide scheduler of the window (never destroyed).
RepaintScheduler& repaint_scheduler();
void request_repaint();
void request_repaint_after(Clock::duration delay);

// Whether a window of the current GUI context is in its first frames: the toolkit keeps a
// new auto-sizing window (and a popup) hidden in its first frame, so it is seen only when
// another frame follows.
bool window_settling();

// A screen that places something by a size it measures while drawing it (a panel centred
// by its height) says so when that size changed: the frame is laid out once more before it
// is presented, so no presented frame shows a guessed place. GUI thread only.
void layout_changed();

// One presented frame of the window: `pass` (a whole toolkit frame, NewFrame to Render)
// runs, and runs again while what it drew was placed by a size not known before it: a
// size a screen measured anew (layout_changed) or a toolkit window in its hidden measuring
// frame. The first frame of a window, every dialog's first frame and a panel that grew are
// thus presented settled. `again` is true for the passes after the first (their input was
// already taken). At most max_layout_passes passes; a layout still unsettled then asks for
// another frame.
inline constexpr int max_layout_passes = 4;
// The toolkit's time step of such a pass (it must move forward, by as little as may be).
inline constexpr float layout_pass_delta = 1e-5f;
void run_laid_out_frame(const std::function<void(bool again)>& pass);

// The frame loop's choice of drawing again at once, without waiting for input or a
// repaint request: the frames after an input batch, the frames a window needs to appear
// (a few at most, so a window that never shows cannot spin the loop) and a new glyph.
class FramePacer {
 public:
  static constexpr int frames_after_input = 2;
  static constexpr int max_settling_frames = 3;

  // An input batch was handed to the toolkit.
  void input();
  // After a frame: true when another one follows at once.
  bool after_frame(bool settling, bool glyphs_pending);

 private:
  int extra_frames_ = 0;
  int settling_frames_ = 0;
};

// Whether the window has the input focus, as the window shell last saw it (true until
// told otherwise). Any thread may read it.
bool window_focused();
void set_window_focused(bool focused);

}  // namespace kelta_gui
