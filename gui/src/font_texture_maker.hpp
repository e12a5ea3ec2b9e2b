// The font texture of a grown atlas, made off the GUI thread: a new, larger texture's
// storage is allocated and faulted in by the driver when it is first filled, which would
// cost a frame many milliseconds on a software renderer.
#pragma once

#include <SDL_video.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kelta_gui {

class FontTextureMaker {
 public:
  // GUI thread, with `context` (the window's) current: the texture objects are shared with
  // it. On a window of another video driver than X11, make() makes nothing.
  FontTextureMaker(SDL_Window* window, SDL_GLContext context);
  // GUI thread, once no make() runs.
  ~FontTextureMaker();
  FontTextureMaker(const FontTextureMaker&) = delete;
  FontTextureMaker& operator=(const FontTextureMaker&) = delete;

  // The size of the font texture the frames draw from (GUI thread).
  void set_drawn_size(int width, int height);

  // Any thread but the GUI thread: a new texture holding the pixels, complete once this
  // returns, when their size differs from the drawn texture's; 0 when it is the same (the
  // frame's re-upload into the drawn texture allocates nothing) or no context of its own
  // could be made. Its first call makes that context.
  std::uintptr_t make(const unsigned char* rgba, int width, int height);

 private:
  struct Glx;
  std::unique_ptr<Glx> glx_;
  std::mutex mutex_;  // one context, current on one thread at a time
  std::atomic<int> drawn_width_{0}, drawn_height_{0};
};

}  // namespace kelta_gui
