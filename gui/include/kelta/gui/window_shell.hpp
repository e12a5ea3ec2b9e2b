// The window shell: an SDL2 window with an OpenGL 3 context, the toolkit's backends, and a
// frame loop that sleeps until input, a wake-up or the earliest requested repaint.
#pragma once

#include <SDL_events.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ImGuiIO;

namespace kelta_gui {

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct WindowOptions {
  std::string title;
  // Asked for once the window exists, so that its decoding can still run on a worker while
  // the video system starts and the window is made.
  std::function<WindowIcon()> icon;
  bool fullscreen = false;
  // Inner size (not used in full screen) and minimum inner size (kept for leaving it).
  std::optional<std::pair<int, int>> inner_size;
  std::optional<std::pair<int, int>> min_inner_size;
  // A dialog's window keeps its inner size and stays above the other windows.
  bool resizable = true;
  bool always_on_top = false;
  // Behind the toolkit's windows, RGBA.
  std::array<float, 4> clear_color{12 / 255.0f, 12 / 255.0f, 12 / 255.0f, 180 / 255.0f};
};

// What the shell runs: one frame of the program's drawing per call, on the GUI thread.
class ShellApp {
 public:
  virtual ~ShellApp() = default;
  virtual void update() = 0;
  // True once the program is done with the window: the loop ends before it draws again, and
  // run_window_shell returns as when the window was closed.
  virtual bool finished() const { return false; }
};

// The icon handed to the window system: halved until it is at most this size, since a
// 512-pixel icon exceeds what an X server takes in one property request.
inline constexpr int max_window_icon_size = 128;
WindowIcon window_system_icon(const WindowIcon& icon);

// Hands `first`, then the events already queued, to `handle`, until the queue is empty or
// `handle` got a key press or release or a mouse-button press or release. The toolkit sees a key only as held or not at each
// frame, so a press and its release in one batch (a quick tap on a slow frame) would be lost:
// the caller draws a frame after each batch, and the rest waits in the queue for the next.
void take_event_batch(const SDL_Event& first, const std::function<void(const SDL_Event&)>& handle);

// The toolkit's SDL backend reads the modifier keys, the pointer and its buttons from SDL's
// current state, which already holds every event SDL has queued. When frames fall behind
// that queue (a loaded machine), a Shift or a click still waiting there would act before
// the keys typed ahead of it: a Tab becomes Shift+Tab, a click moves the focus away from
// the field the rest of the typed text was meant for. This keeps that state as of the events
// handed to the toolkit so far; apply() puts it in place after the backend's frame start.
class InputInOrder {
 public:
  void note(const SDL_Event& e);
  void apply(ImGuiIO& io);

 private:
  bool keys_seen_ = false;
  std::uint16_t mods_ = 0;
  bool pointer_seen_ = false;
  bool pointer_inside_ = false;
  float x_ = 0, y_ = 0;
  std::uint32_t buttons_ = 0;  // SDL_BUTTON masks held
  std::uint32_t pressed_ = 0;  // pressed since the last frame, held or not
};

// The inner size of a window that is not full screen: `preferred`, cut to what the work area
// (the screen less the panels a window manager keeps) leaves once the manager's frame is
// drawn around it (`frame`: its left and right borders together, its top and bottom).
std::pair<int, int> fit_window_size(std::pair<int, int> preferred, std::pair<int, int> work_area,
                                    std::pair<int, int> frame = {0, 0});
// What the window shell prefers when the screen has room (and the settings ask nothing else).
inline constexpr std::pair<int, int> preferred_window_size{1200, 800};

// Puts the running shell's window into full screen or back into a window of its windowed
// size, keeping its minimum size; nothing when no shell runs. Main thread only.
void set_shell_fullscreen(bool on);

// Puts the current font atlas's pixels into the renderer's font texture (GUI thread, with
// the renderer's device objects made): into the texture it has when the atlas kept its
// size, so the driver allocates and faults in no new storage for a swap; whole into a new
// texture when the atlas grew.
void upload_font_atlas();

using AppCreator = std::function<std::unique_ptr<ShellApp>()>;

// Starts SDL's video system (and its events) for the program `app_name`, once; later calls,
// and run_window_shell after it, find it started. An error text when it cannot start.
std::expected<void, std::string> start_video_system(std::string_view app_name);

// Returns when the window was closed, the process was asked to end or the program finished;
// an error text when no window or GL context could be made.
std::expected<void, std::string> run_window_shell(std::string_view app_name,
                                                  const WindowOptions& options, AppCreator creator);

}  // namespace kelta_gui
