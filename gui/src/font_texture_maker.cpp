/*
 * Fills a new GL texture from RGBA pixels on the calling thread, through a second GLX context that
 * shares objects with the window's, so the returned name is also valid in the window's context.
 * The constructor only records the display and window context; the second context waits for the
 * first make() that passes its size check. That check reads two atomics written by
 * set_drawn_size(), while a mutex guards the context. Built without X11, make() always returns 0.
 */
#include "font_texture_maker.hpp"

#include <SDL_syswm.h>
#include <SDL_opengl.h>

#include "kelta/sdk/log/log.hpp"

#if defined(SDL_VIDEO_DRIVER_X11)
#include <GL/glx.h>
#include <GL/glxext.h>
#endif

namespace kelta_gui {

namespace {
constexpr const char* tag = "gui";
}

#if defined(SDL_VIDEO_DRIVER_X11)

// The window's display and context, and the context of the maker's own, made on its first
// use with the window's frame-buffer configuration, sharing the window context's objects and
// made current without a drawable (a 3.2 core context needs none).
struct FontTextureMaker::Glx {
  ::Display* display = nullptr;
  GLXContext shared = nullptr;
  GLXContext own = nullptr;
  bool failed = false;

  bool ensure_context() {
    if (own || failed) return own != nullptr;
    // Set before the attempt, so the early returns below leave it true and later calls give up at
    // once instead of retrying.
    failed = true;
    auto create = reinterpret_cast<PFNGLXCREATECONTEXTATTRIBSARBPROC>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
    int config_id = 0, screen = 0;
    // Configuration and screen are read back from the window's context, because GLX can refuse to
    // share objects between contexts that do not match.
    if (!create || glXQueryContext(display, shared, GLX_FBCONFIG_ID, &config_id) != Success ||
        glXQueryContext(display, shared, GLX_SCREEN, &screen) != Success)
      return false;
    const int wanted[] = {GLX_FBCONFIG_ID, config_id, None};
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, screen, wanted, &count);
    if (!configs) return false;
    const int attributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, 3, GLX_CONTEXT_MINOR_VERSION_ARB, 2,
                              GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_CORE_PROFILE_BIT_ARB, None};
    if (count > 0) own = create(display, configs[0], shared, True, attributes);
    XFree(configs);
    failed = own == nullptr;
    if (failed)
      kelta_log::log_message(kelta_log::LogLevel::Debug, tag,
                             "No shared GL context for font textures; grown atlases upload in the frame");
    return own != nullptr;
  }
};

FontTextureMaker::FontTextureMaker(SDL_Window* window, SDL_GLContext context) {
  SDL_SysWMinfo info;
  // SDL reads this version to learn the struct's layout, and the query fails if it is not filled
  // in.
  SDL_VERSION(&info.version);
  if (!window || !context || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
    return;
  glx_ = std::make_unique<Glx>();
  glx_->display = info.info.x11.display;
  glx_->shared = static_cast<GLXContext>(context);
}

FontTextureMaker::~FontTextureMaker() {
  if (glx_ && glx_->own) glXDestroyContext(glx_->display, glx_->own);
}

std::uintptr_t FontTextureMaker::make(const unsigned char* rgba, int width, int height) {
  if (!glx_ || !rgba || width <= 0 || height <= 0) return 0;
  // With 1024x1024 drawn, a 1024x1024 atlas returns 0 here and a 1024x2048 one goes on to get a
  // texture.
  if (width == drawn_width_.load() && height == drawn_height_.load()) return 0;
  std::lock_guard lock(mutex_);
  if (!glx_->ensure_context() || !glXMakeContextCurrent(glx_->display, None, None, glx_->own)) return 0;
  // Drains errors left from earlier, so the check after the upload reports only on this texture.
  while (glGetError() != GL_NO_ERROR) {
  }
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  const bool filled = glGetError() == GL_NO_ERROR;
  glBindTexture(GL_TEXTURE_2D, 0);
  if (!filled) glDeleteTextures(1, &texture);
  // Complete before the window's context draws from it.
  glFinish();
  // A context can be current on one thread only, so it is let go before the lock is, and the next
  // call may come from another thread.
  glXMakeContextCurrent(glx_->display, None, None, nullptr);
  return filled ? texture : 0;
}

#else

struct FontTextureMaker::Glx {};
FontTextureMaker::FontTextureMaker(SDL_Window*, SDL_GLContext) {}
FontTextureMaker::~FontTextureMaker() = default;
std::uintptr_t FontTextureMaker::make(const unsigned char*, int, int) { return 0; }

#endif

void FontTextureMaker::set_drawn_size(int width, int height) {
  drawn_width_.store(width);
  drawn_height_.store(height);
}

}  // namespace kelta_gui
