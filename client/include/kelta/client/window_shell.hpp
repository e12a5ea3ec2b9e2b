// The window shell: an SDL2 window with an OpenGL 3 context, the toolkit's backends, and a
// frame loop that sleeps until input, a wake-up or the earliest requested repaint.
#pragma once

#include <SDL_events.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kelta/client/app.hpp"
#include "kelta/client/startup.hpp"

namespace kelta_client {

// The icon handed to the window system: halved until it is at most this size, since a
// 512-pixel icon exceeds what an X server takes in one property request.
inline constexpr int max_window_icon_size = 128;
WindowIcon window_system_icon(const WindowIcon& icon);

// Hands `first`, then the events already queued, to `handle`, until the queue is empty or
// `handle` got a key press or release or a mouse-button press or release. The toolkit sees a key only as held or not at each
// frame, so a press and its release in one batch (a quick tap on a slow frame) would be lost:
// the caller draws a frame after each batch, and the rest waits in the queue for the next.
void take_event_batch(const SDL_Event& first, const std::function<void(const SDL_Event&)>& handle);

// Puts the running shell's window into full screen or back into a window of its windowed
// size, keeping its minimum size; nothing when no shell runs. Main thread only.
void set_shell_fullscreen(bool on);

using AppCreator = std::function<std::unique_ptr<MainApp>()>;

// Returns when the window was closed (or the process was asked to end); an error text
// when no window or GL context could be made.
std::expected<void, std::string> run_window_shell(std::string_view app_name,
                                                  const WindowOptions& options, AppCreator creator);

}  // namespace kelta_client
