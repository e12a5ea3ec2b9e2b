// The few X11 calls the window shell needs beyond SDL: the window class, whether a window
// manager runs, and the screen's size and its changes. Kept apart so that Xlib's macros stay
// out of the shell's code. Every call is a no-op (or answers "not X11") for a window of
// another video driver.
#pragma once

#include <SDL_events.h>
#include <SDL_video.h>

#include <optional>
#include <string>
#include <utility>

namespace kelta_gui::x11 {

// The window is on an X server.
bool is_x11(SDL_Window* window);

// WM_CLASS (instance and class both `name`), so window-manager rules can match it; set it
// before the window is first shown.
void set_window_class(SDL_Window* window, const std::string& name);

// An EWMH window manager runs: the root window's _NET_SUPPORTING_WM_CHECK names a live
// window that carries the same property naming itself (a manager that ended leaves the
// root's property behind). True for a window that is not on X11.
bool window_manager_running(SDL_Window* window);

// Puts the window's top left corner at the root's origin. SDL places the inside of a window
// by the frame its last manager told, which a manager that was killed leaves behind.
void move_to_origin(SDL_Window* window);

// The size of the window's root window (the whole X screen, every monitor).
std::optional<std::pair<int, int>> screen_size(SDL_Window* window);

// Asks for the root window's structure events (its size changes with RandR), keeping the
// events this connection selected there already, and lets SDL pass X events on.
void watch_screen_size(SDL_Window* window);

// The new screen size, when `event` is the root window's ConfigureNotify.
std::optional<std::pair<int, int>> screen_resized(const SDL_Event& event);

// Asks for the root window's property changes and the end of the window manager's check
// window, and lets SDL pass X events on.
void watch_window_manager(SDL_Window* window);

// True when `event` may mean that a window manager started or ended (the root's
// _NET_SUPPORTING_WM_CHECK changed, the window it named went away, or the window was given
// back to the root).
bool window_manager_may_have_changed(const SDL_Event& event, SDL_Window* window);

}  // namespace kelta_gui::x11
