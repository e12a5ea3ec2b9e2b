#include "kelta/gui/repaint.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <thread>

namespace kelta_gui {

void RepaintScheduler::request_at(Clock::time_point when) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    if (!deadline_ || when < *deadline_) deadline_ = when;
    // The frame loop's own requests need no wake-up: it looks at the deadline after the
    // frame. Waking itself would turn every frame into the cause of the next one.
    if (std::this_thread::get_id() != loop_thread_) waker = waker_;
  }
  if (waker) waker();
}

void RepaintScheduler::request_repaint() { request_at(Clock::now()); }

void RepaintScheduler::request_repaint_after(Clock::duration delay) {
  request_at(Clock::now() + delay);
}

void RepaintScheduler::begin_frame() {
  std::lock_guard lock(mutex_);
  deadline_.reset();
}

std::optional<Clock::time_point> RepaintScheduler::next_deadline() const {
  std::lock_guard lock(mutex_);
  return deadline_;
}

bool RepaintScheduler::due(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return deadline_ && *deadline_ <= now;
}

void RepaintScheduler::hold_frames_until(Clock::time_point until) {
  std::lock_guard lock(mutex_);
  if (!hold_end_ || until > *hold_end_) hold_end_ = until;
}

void RepaintScheduler::release_frames() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    if (!hold_end_) return;
    hold_end_.reset();
    if (std::this_thread::get_id() != loop_thread_) waker = waker_;
  }
  if (waker) waker();  // a frame held back is drawn now
}

std::optional<Clock::time_point> RepaintScheduler::held_until(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (hold_end_ && now < *hold_end_) return hold_end_;
  return std::nullopt;
}

void RepaintScheduler::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
  loop_thread_ = std::this_thread::get_id();
}

RepaintScheduler& repaint_scheduler() {
  static auto* s = new RepaintScheduler;  // worker threads may request repaints at exit
  return *s;
}

void request_repaint() { repaint_scheduler().request_repaint(); }
void request_repaint_after(Clock::duration delay) { repaint_scheduler().request_repaint_after(delay); }

bool window_settling() {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g) return false;
  for (ImGuiWindow* w : g->Windows)
    if (w->Active && (w->Appearing || w->Hidden)) return true;
  return false;
}

namespace {
bool layout_unsettled = false;  // GUI thread only
}

void layout_changed() { layout_unsettled = true; }

void run_laid_out_frame(const std::function<void(bool again)>& pass) {
  for (int i = 0; i < max_layout_passes; ++i) {
    layout_unsettled = false;
    pass(i > 0);
    if (!layout_unsettled && !window_settling()) return;
  }
  // A window that stays hidden is the frame pacer's to bound; a measured size still moving
  // gets one more frame.
  if (layout_unsettled) request_repaint();
}

void FramePacer::input() {
  extra_frames_ = frames_after_input;
  settling_frames_ = 0;
}

bool FramePacer::after_frame(bool settling, bool glyphs_pending) {
  if (extra_frames_ > 0 && --extra_frames_ > 0) return true;
  if (settling && settling_frames_ < max_settling_frames) {
    ++settling_frames_;
    return true;
  }
  if (!settling) settling_frames_ = 0;
  return glyphs_pending;
}

namespace {
std::atomic<bool> focused{true};
}
bool window_focused() { return focused.load(std::memory_order_relaxed); }
void set_window_focused(bool f) { focused.store(f, std::memory_order_relaxed); }

}  // namespace kelta_gui
