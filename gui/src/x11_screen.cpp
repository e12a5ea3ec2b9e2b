/*
 * Reaches past SDL to the X server for window class, position, screen size and window-manager
 * presence. Public calls that take a window first turn it into a display and window pair through
 * handles and fall back to a neutral answer when that fails. The watch calls select events on the
 * root window, and screen_resized and window_manager_may_have_changed then interpret what SDL
 * passes on, so a watch call has to come first. The manager watch keeps its state in
 * watched_check, which both setup and event handling write. Builds without SDL's X11 driver get
 * stubs with the same neutral answers.
 */
#include "x11_screen.hpp"

#include <SDL_syswm.h>

#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace kelta_gui::x11 {

#if defined(SDL_VIDEO_DRIVER_X11)
namespace {

struct Handles {
  ::Display* display = nullptr;
  ::Window window = 0;
};

std::optional<Handles> handles(SDL_Window* window) {
  if (!window) return std::nullopt;
  SDL_SysWMinfo info;
  // SDL reads this version to learn the struct layout the caller was built with, so it must be set
  // before the query.
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
  return Handles{info.info.x11.display, info.info.x11.window};
}

::Window root_of(const Handles& h) {
  XWindowAttributes a{};
  // A display can have several screens, so the window's own root is preferred; the default
  // screen's root is only the fallback.
  if (XGetWindowAttributes(h.display, h.window, &a) && a.root) return a.root;
  return DefaultRootWindow(h.display);
}

// Xlib's default handler ends the process on a protocol error; returning from this one lets the
// failed call report failure instead.
int ignore_error(::Display*, XErrorEvent*) { return 0; }

// The window named by `w`'s _NET_SUPPORTING_WM_CHECK, if it has one.
std::optional<::Window> check_window(::Display* d, ::Window w, Atom check) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Offset and length count 32-bit units, so 0 and 1 read a single window id. A missing property
  // still returns Success, with type None, and is rejected by the type test below.
  if (XGetWindowProperty(d, w, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<::Window> out;
  // Format 32 comes back as an array of long.
  if (data && type == XA_WINDOW && format == 32 && count == 1)
    out = static_cast<::Window>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return out;
}

}  // namespace

bool is_x11(SDL_Window* window) { return handles(window).has_value(); }

void set_window_class(SDL_Window* window, const std::string& name) {
  auto h = handles(window);
  if (!h) return;
  XClassHint* hint = XAllocClassHint();
  if (!hint) return;
  // XClassHint wants mutable char pointers, hence the copies. They own the text, so XFree releases
  // just the struct.
  std::string instance = name, klass = name;
  hint->res_name = instance.data();
  hint->res_class = klass.data();
  XSetClassHint(h->display, h->window, hint);
  XFree(hint);
  XFlush(h->display);
}

bool window_manager_running(SDL_Window* window) {
  auto h = handles(window);
  if (!h) return true;
  ::Display* d = h->display;
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  // The named window may be gone: its BadWindow is expected here, not fatal.
  XSync(d, False);
  auto previous = XSetErrorHandler(ignore_error);
  auto named = check_window(d, root_of(*h), check);
  // A stale root property may name a dead window or a reused id. If the root names 0x40, window
  // 0x40 must itself name 0x40; an empty second answer never equals the engaged first one.
  bool running = named && check_window(d, *named, check) == named;
  XSync(d, False);
  XSetErrorHandler(previous);
  return running;
}

void move_to_origin(SDL_Window* window) {
  auto h = handles(window);
  if (!h) return;
  XMoveWindow(h->display, h->window, 0, 0);
  XFlush(h->display);
}

std::optional<std::pair<int, int>> screen_size(SDL_Window* window) {
  auto h = handles(window);
  if (!h) return std::nullopt;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(h->display, root_of(*h), &a) || a.width <= 0 || a.height <= 0) return std::nullopt;
  return std::pair{a.width, a.height};
}

namespace {
// Adds `mask` to the root window's events this connection asked for, keeping those it asked
// for already, and lets SDL pass X events on. The root, or nothing when it cannot be read.
std::optional<::Window> watch_root(const Handles& h, long mask) {
  ::Window root = root_of(h);
  XWindowAttributes a{};
  if (!XGetWindowAttributes(h.display, root, &a)) return std::nullopt;
  // XSelectInput replaces this connection's mask on the window. Without the OR,
  // watch_window_manager would cancel the StructureNotifyMask chosen by watch_screen_size.
  XSelectInput(h.display, root, a.your_event_mask | mask);
  XFlush(h.display);
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  return root;
}
}  // namespace

void watch_screen_size(SDL_Window* window) {
  if (auto h = handles(window)) watch_root(*h, StructureNotifyMask);
}

std::optional<std::pair<int, int>> screen_resized(const SDL_Event& event) {
  if (event.type != SDL_SYSWMEVENT || !event.syswm.msg || event.syswm.msg->subsystem != SDL_SYSWM_X11)
    return std::nullopt;
  const XEvent& x = event.syswm.msg->msg.x11.event;
  if (x.type != ConfigureNotify) return std::nullopt;
  const XConfigureEvent& c = x.xconfigure;
  // The two differ when a parent reports a child's change; a root reports its own, with both
  // equal.
  if (c.window != c.event) return std::nullopt;
  for (int i = 0; i < ScreenCount(c.display); ++i)
    if (RootWindow(c.display, i) == c.window) return std::pair{c.width, c.height};
  return std::nullopt;
}

namespace {
::Window watched_check = 0;  // the manager's check window being watched (main thread only)

// Watches the manager's check window named on the root, if any, for its end.
void watch_check_window(::Display* d, ::Window root) {
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  XSync(d, False);
  auto previous = XSetErrorHandler(ignore_error);
  auto named = check_window(d, root, check);
  watched_check = named ? *named : 0;
  // XSelectInput returns without waiting, so a BadWindow for a window that just ended arrives at
  // the XSync below, while ignore_error is still installed.
  if (watched_check) XSelectInput(d, watched_check, StructureNotifyMask);
  XSync(d, False);
  XSetErrorHandler(previous);
}
}  // namespace

void watch_window_manager(SDL_Window* window) {
  auto h = handles(window);
  if (!h) return;
  // The root is watched before its property is read, so a manager that starts in between still
  // produces an event.
  if (auto root = watch_root(*h, PropertyChangeMask)) watch_check_window(h->display, *root);
}

// More than a test: it also clears or renews watched_check, so events must pass through here for
// the watch to follow a new manager.
bool window_manager_may_have_changed(const SDL_Event& event, SDL_Window* window) {
  if (event.type != SDL_SYSWMEVENT || !event.syswm.msg || event.syswm.msg->subsystem != SDL_SYSWM_X11)
    return false;
  const XEvent& x = event.syswm.msg->msg.x11.event;
  auto h = handles(window);
  if (!h) return false;
  if (x.type == DestroyNotify && watched_check && x.xdestroywindow.window == watched_check) {
    watched_check = 0;
    return true;
  }
  // Given back to the root: its manager let it go, even one whose check window ended
  // before this connection watched it.
  if (x.type == ReparentNotify && x.xreparent.window == h->window && x.xreparent.parent == root_of(*h))
    return true;
  // Deleting the property also raises PropertyNotify; the re-read then finds no window, sets
  // watched_check to 0, and the change is still reported.
  if (x.type == PropertyNotify && x.xproperty.window == root_of(*h) &&
      x.xproperty.atom == XInternAtom(h->display, "_NET_SUPPORTING_WM_CHECK", False)) {
    watch_check_window(h->display, x.xproperty.window);
    return true;
  }
  return false;
}

#else

bool is_x11(SDL_Window*) { return false; }
void set_window_class(SDL_Window*, const std::string&) {}
bool window_manager_running(SDL_Window*) { return true; }
void move_to_origin(SDL_Window*) {}
std::optional<std::pair<int, int>> screen_size(SDL_Window*) { return std::nullopt; }
void watch_screen_size(SDL_Window*) {}
std::optional<std::pair<int, int>> screen_resized(const SDL_Event&) { return std::nullopt; }
void watch_window_manager(SDL_Window*) {}
bool window_manager_may_have_changed(const SDL_Event&, SDL_Window*) { return false; }

#endif

}  // namespace kelta_gui::x11
