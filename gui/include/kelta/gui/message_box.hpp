// Modal message boxes: any thread queues a box; the owning screen draws one box at a time,
// in queue order, above everything else.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "kelta/gui/repaint.hpp"

namespace kelta_gui {

enum class MessageBoxKind : std::uint8_t { Info = 0, Warning = 1, Error = 2, Success = 3 };

struct MessageBox {
  std::string title;
  std::string message;
  std::string ok_text;
  Clock::time_point created;
  std::optional<Clock::duration> auto_close;
  MessageBoxKind kind = MessageBoxKind::Info;
};

// Result codes of render.
inline constexpr std::uint8_t message_box_ok = 0;
inline constexpr std::uint8_t message_box_cancelled = 1;
inline constexpr std::uint8_t message_box_none = 2;

inline constexpr auto message_box_auto_close = std::chrono::seconds(3);

// The icon glyph and colour of a kind.
std::string_view message_box_icon(MessageBoxKind kind);
ImU32 message_box_color(MessageBoxKind kind);

class MessageBoxManager {
 public:
  using ClockFn = std::function<Clock::time_point()>;
  MessageBoxManager();
  // A clock of the caller's (a screen's boxes close by the clock of its context).
  explicit MessageBoxManager(ClockFn clock);

  // Any thread. The OK label is looked up in the current locale now.
  void show(MessageBoxKind kind, std::string_view title, std::string_view message,
            bool auto_close) const;

  // GUI thread, once per frame: 0 OK or auto-closed, 1 cancelled, 2 nothing closed.
  std::uint8_t render();

  // A copy shares the queue; the current box and the last result are the copy's own.
  std::optional<MessageBox> current;
  std::uint8_t last_result = message_box_none;

  std::size_t queued() const;

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<MessageBox> boxes;
  };
  std::shared_ptr<Queue> queue_;
  ClockFn clock_;
  std::uint64_t shown_ = 0;  // boxes made current by this copy, naming each box's key scope
};

// An area showing one invisible click-sensing region of `size` at `pos`; true when it was
// clicked with the primary button this frame.
bool show_sized_area(const char* id, const ImVec2& pos, const ImVec2& size);

}  // namespace kelta_gui
