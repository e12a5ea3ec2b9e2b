#include "kelta/gui/window_shell.hpp"

#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <time.h>
#include <fmt/format.h>

#include "font_texture_maker.hpp"
#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/repaint.hpp"
#include "kelta/gui/resources.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/sdk/log/log.hpp"
#include "x11_screen.hpp"

namespace kelta_gui {
namespace {

class GlTextureBackend final : public TextureBackend {
 public:
  std::expected<std::uintptr_t, std::string> upload(const Image& image) override {
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    if (image.width <= 0 || image.height <= 0 || image.width > max_size || image.height > max_size)
      return std::unexpected(fmt::format("size {}x{} not supported (maximum {})", image.width,
                                         image.height, max_size));
    while (glGetError() != GL_NO_ERROR) {
    }
    GLuint id = 0;
    glGenTextures(1, &id);
    if (id == 0) return std::unexpected(std::string("no texture name"));
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, image.rgba.data());
    GLenum err = glGetError();
    if (err != GL_NO_ERROR) {
      glDeleteTextures(1, &id);
      return std::unexpected(fmt::format("OpenGL error 0x{:x}", err));
    }
    return static_cast<std::uintptr_t>(id);
  }
  void release(std::uintptr_t id) override {
    GLuint name = static_cast<GLuint>(id);
    glDeleteTextures(1, &name);
  }
};

bool is_input_event(const SDL_Event& e) {
  switch (e.type) {
    case SDL_KEYDOWN: case SDL_KEYUP: case SDL_TEXTINPUT: case SDL_TEXTEDITING:
    case SDL_MOUSEMOTION: case SDL_MOUSEBUTTONDOWN: case SDL_MOUSEBUTTONUP: case SDL_MOUSEWHEEL:
    case SDL_WINDOWEVENT:
      return true;
    default:
      return false;
  }
}

// Characters typed this frame must be in the atlas before they are drawn.
void note_typed_characters() {
  auto& q = ImGui::GetIO().InputQueueCharacters;
  for (int i = 0; i < q.Size; ++i) gui_fonts().note_char(q[i]);
}

using Size = std::pair<int, int>;

// Full screen by the window manager, through SDL's request; or, where no manager runs to carry
// that request out (a kiosk's bare X server), by the shell itself: borderless over the whole
// screen at its origin, raised and focused, and again whenever the screen changes size. A
// manager that starts or ends later (a reparenting one frames the window, or lets it go)
// changes which of the two holds, so full screen is asked for again then.
// Not full screen, the window takes its preferred size where the work area has room for it
// and the manager's frame, and what there is otherwise.
class ScreenMode {
 public:
  ScreenMode(SDL_Window* window, Size windowed, std::optional<Size> min)
      : window_(window), windowed_(windowed), min_(min) {}

  // `manager`: whether a window manager runs, when the caller knows better than the root
  // window's properties (a manager that is ending still has them).
  void set_fullscreen(bool on, std::optional<bool> manager = std::nullopt) {
    wants_full_ = on;
    manager_check_ = false;
    bool full = covering_ || (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN);
    if (on && !full) SDL_GetWindowSize(window_, &windowed_.first, &windowed_.second);
    if (on && x11::is_x11(window_) && !watching_manager_) {
      x11::watch_window_manager(window_);
      watching_manager_ = true;
    }
    manager_ = manager.value_or(x11::window_manager_running(window_));
    if (on && x11::is_x11(window_) && !manager_) {
      if (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN) SDL_SetWindowFullscreen(window_, 0);
      covering_ = true;
      if (!watching_) x11::watch_screen_size(window_);
      watching_ = true;
      SDL_SetWindowBordered(window_, SDL_FALSE);
      cover(x11::screen_size(window_));
      return;
    }
    if (covering_) {
      covering_ = false;
      SDL_SetWindowBordered(window_, SDL_TRUE);
    }
    SDL_SetWindowFullscreen(window_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    if (on || !full) return;
    // Back to the windowed size and minimum: a window that was mapped full screen has no
    // earlier size for the window manager to restore, and the manager may have dropped the
    // size hints meanwhile.
    fit_pending_ = true;
    fitted_unframed_ = false;
    fit_window();
  }

  // A window that starts out of full screen fits the work area once it is shown, and again
  // when a window manager starts later: that one frames it where it likes (at its frame's
  // offset from the corner), which would push its bottom rows off the screen.
  void start_windowed() {
    fit_pending_ = true;
    fitted_unframed_ = false;
    if (x11::is_x11(window_) && !watching_manager_) {
      x11::watch_window_manager(window_);
      watching_manager_ = true;
    }
  }

  // After the window was first shown: the focus needs a mapped window.
  void shown() {
    if (covering_) take_focus();
    fit_window();
  }

  // An X event or a window event passed on by SDL; true when it moved the window (the
  // screen changed size, a window manager came or went).
  bool follow_screen(const SDL_Event& e) {
    if (e.type == SDL_WINDOWEVENT) {
      fit_window();  // the manager's frame may only now be known
      // A manager that started has taken the window now (framed it somewhere): only now
      // does it hear a request for full screen.
      const bool placed = e.window.event == SDL_WINDOWEVENT_MOVED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED;
      if (placed && manager_check_ && wants_full_) return recheck_manager();
      return false;
    }
    if (x11::window_manager_may_have_changed(e, window_)) {
      if (!wants_full_) {
        // One that started fits the window again once its frame is known (the window
        // events that follow its framing); one that ended leaves it where it is.
        if (x11::window_manager_running(window_)) {
          fit_pending_ = true;
          fitted_unframed_ = false;
          // It takes the focus from the window it frames and gives it back to nobody: the
          // window had it before (a screen may paint its background only then).
          refocus_ = true;
          fit_window();
          return true;
        }
        return false;
      }
      // One that ended leaves the window to the shell at once; one that starts is waited for.
      if (!x11::window_manager_running(window_)) return recheck_manager();
      manager_check_ = !manager_;
      return false;
    }
    auto size = x11::screen_resized(e);
    if (!size || !covering_) return false;
    kelta_log::log_fmt(kelta_log::LogLevel::Info, "ui", "Screen size changed to {}x{}", size->first,
                       size->second);
    cover(size);
    return true;
  }

 private:
  // The windowed size within the work area, the manager's frame included, and centred on
  // it; the minimum size no larger than that. While a running manager has not told its
  // frame yet, the first call fits without it and the one that finds it known fits again.
  void fit_window() {
    if (!fit_pending_ || wants_full_) return;
    int top = 0, left = 0, bottom = 0, right = 0;
    // A manager publishes its frame once it has taken the window; until then SDL reports
    // none (or nothing at all).
    const bool framed = SDL_GetWindowBordersSize(window_, &top, &left, &bottom, &right) == 0 &&
                        (top | left | bottom | right) != 0;
    if (!framed) top = left = bottom = right = 0;
    const bool frame_to_come = !framed && x11::is_x11(window_) && x11::window_manager_running(window_);
    if (frame_to_come && fitted_unframed_) return;
    fitted_unframed_ = frame_to_come;
    fit_pending_ = frame_to_come;
    SDL_Rect area;
    const int display = std::max(0, SDL_GetWindowDisplayIndex(window_));
    if (SDL_GetDisplayUsableBounds(display, &area) != 0 || area.w <= 0 || area.h <= 0) {
      apply_minimum(windowed_);
      SDL_SetWindowSize(window_, windowed_.first, windowed_.second);
      SDL_SetWindowPosition(window_, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
      return;
    }
    Size size = fit_window_size(windowed_, {area.w, area.h}, {left + right, top + bottom});
    apply_minimum(size);
    SDL_SetWindowSize(window_, size.first, size.second);
    // SDL places the inside of the window; the frame goes around it.
    SDL_SetWindowPosition(window_, area.x + left + (area.w - left - right - size.first) / 2,
                          area.y + top + (area.h - top - bottom - size.second) / 2);
    if (refocus_ && !fit_pending_) {
      refocus_ = false;
      take_focus();
    }
  }

  bool recheck_manager() {
    manager_check_ = false;
    const bool running = x11::window_manager_running(window_);
    if (running == manager_) {
      // One that came and went before its events were read left the window where its frame
      // had it: cover the screen again.
      if (running || !covering_) return false;
      kelta_log::log_message(kelta_log::LogLevel::Info, "ui", "Window manager gone: covering the screen");
      cover(x11::screen_size(window_));
      return true;
    }
    kelta_log::log_message(kelta_log::LogLevel::Info, "ui",
                           running ? "Window manager started: asking it for full screen"
                                   : "Window manager gone: covering the screen");
    set_fullscreen(true, running);
    return true;
  }

  void apply_minimum(Size room) {
    if (min_)
      SDL_SetWindowMinimumSize(window_, std::min(min_->first, room.first), std::min(min_->second, room.second));
  }

  void cover(std::optional<Size> size) {
    if (!size) {
      SDL_DisplayMode mode;
      if (SDL_GetDesktopDisplayMode(SDL_GetWindowDisplayIndex(window_), &mode) != 0) return;
      size = Size{mode.w, mode.h};
    }
    // The screen may be smaller than the windowed minimum.
    SDL_SetWindowMinimumSize(window_, 1, 1);
    SDL_SetWindowPosition(window_, 0, 0);
    x11::move_to_origin(window_);
    SDL_SetWindowSize(window_, size->first, size->second);
    if (SDL_GetWindowFlags(window_) & SDL_WINDOW_SHOWN) take_focus();
  }

  void take_focus() {
    SDL_RaiseWindow(window_);
    SDL_SetWindowInputFocus(window_);
  }

  SDL_Window* window_;
  Size windowed_;
  std::optional<Size> min_;
  bool covering_ = false;
  bool watching_ = false;
  bool wants_full_ = false;
  bool fit_pending_ = false;
  bool fitted_unframed_ = false;  // fitted once before the manager told its frame
  bool manager_ = true;           // a window manager ran at the last request
  bool manager_check_ = false;    // one may have started: look again once it places the window
  bool watching_manager_ = false;
  bool refocus_ = false;          // a manager came: focus the window once it is framed
};

long long clock_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}
long long thread_cpu_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }
long long monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

// The running shell's window mode (main thread only).
ScreenMode* current_screen_mode = nullptr;

// The renderer's own font texture (0 once a texture made off the GUI thread replaced it), and
// the running shell's maker of those (main thread only).
GLuint renderer_font_texture = 0;
FontTextureMaker* font_texture_maker = nullptr;

GLuint texture_name(ImTextureID id) { return static_cast<GLuint>(reinterpret_cast<std::intptr_t>(id)); }

void note_drawn_font_texture(const ImFontAtlas& atlas) {
  if (font_texture_maker) font_texture_maker->set_drawn_size(atlas.TexWidth, atlas.TexHeight);
}

// A font texture no atlas draws from any more: a made one is deleted, the renderer's own
// goes through its device objects (which would otherwise delete it again at shut-down).
void release_font_texture(std::uintptr_t texture) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  auto name = static_cast<GLuint>(texture);
  if (name != renderer_font_texture) {
    glDeleteTextures(1, &name);
  } else {
    const ImTextureID in_place = atlas->TexID;
    ImGui_ImplOpenGL3_DestroyFontsTexture();  // forgets the atlas's texture too
    atlas->SetTexID(in_place);
    renderer_font_texture = 0;
  }
  note_drawn_font_texture(*atlas);
}

}  // namespace

void upload_font_atlas() {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
  const GLuint texture = texture_name(atlas->TexID);
  if (texture != 0 && pixels) {
    GLint bound = 0, had_width = 0, had_height = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &had_width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &had_height);
    const bool same_size = had_width == width && had_height == height;
    if (same_size) {
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    }
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    if (same_size) return;
  }
  if (texture != 0 && texture != renderer_font_texture) release_font_texture(texture);
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
  renderer_font_texture = texture_name(atlas->TexID);
  note_drawn_font_texture(*atlas);
}

void set_shell_fullscreen(bool on) {
  if (current_screen_mode) current_screen_mode->set_fullscreen(on);
}

std::pair<int, int> fit_window_size(std::pair<int, int> preferred, std::pair<int, int> work_area,
                                    std::pair<int, int> frame) {
  auto fit = [](int want, int room, int border) { return std::max(1, std::min(want, room - border)); };
  return {fit(preferred.first, work_area.first, frame.first), fit(preferred.second, work_area.second, frame.second)};
}

WindowIcon window_system_icon(const WindowIcon& icon) {
  int factor = 1;
  while (std::max(icon.width, icon.height) / factor > max_window_icon_size &&
         std::min(icon.width, icon.height) / (factor * 2) > 0)
    factor *= 2;
  if (factor == 1 || icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return icon;
  WindowIcon out{icon.width / factor, icon.height / factor, {}};
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      unsigned sum[4] = {0, 0, 0, 0};
      for (int dy = 0; dy < factor; ++dy)
        for (int dx = 0; dx < factor; ++dx) {
          const auto* p = &icon.rgba[(static_cast<std::size_t>(y * factor + dy) * icon.width +
                                      (x * factor + dx)) * 4];
          for (int k = 0; k < 4; ++k) sum[k] += p[k];
        }
      for (int k = 0; k < 4; ++k)
        out.rgba[(static_cast<std::size_t>(y) * out.width + x) * 4 + k] =
            static_cast<std::uint8_t>(sum[k] / (factor * factor));
    }
  return out;
}

void take_event_batch(const SDL_Event& first, const std::function<void(const SDL_Event&)>& handle) {
  SDL_Event e = first;
  do {
    handle(e);
    if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) return;
    // A press and its release in one frame fire the click only in the frame after: a frame
    // of its own each keeps what the click opens from landing in the batch's last frame.
    if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) return;
  } while (SDL_PollEvent(&e));
}

void InputInOrder::note(const SDL_Event& e) {
  switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      keys_seen_ = true;
      mods_ = e.key.keysym.mod;  // the modifiers with this key's own change applied
      break;
    case SDL_MOUSEMOTION:
      pointer_seen_ = pointer_inside_ = true;
      x_ = static_cast<float>(e.motion.x);
      y_ = static_cast<float>(e.motion.y);
      buttons_ = e.motion.state;
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      pointer_seen_ = pointer_inside_ = true;
      x_ = static_cast<float>(e.button.x);
      y_ = static_cast<float>(e.button.y);
      const std::uint32_t bit = SDL_BUTTON(e.button.button);
      if (e.type == SDL_MOUSEBUTTONDOWN) {
        buttons_ |= bit;
        pressed_ |= bit;
      } else {
        buttons_ &= ~bit;
      }
      break;
    }
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_LEAVE && !buttons_) pointer_inside_ = false;
      break;
    default:
      break;
  }
}

void InputInOrder::apply(ImGuiIO& io) {
  if (keys_seen_) {
    io.KeyShift = (mods_ & KMOD_SHIFT) != 0;
    io.KeyCtrl = (mods_ & KMOD_CTRL) != 0;
    io.KeyAlt = (mods_ & KMOD_ALT) != 0;
    io.KeySuper = (mods_ & KMOD_GUI) != 0;
  }
  if (!pointer_seen_) return;
  // The backend leaves the position unset when the window neither has the focus nor the
  // pointer; that stays.
  if (io.MousePos.x != -FLT_MAX || io.MousePos.y != -FLT_MAX)
    io.MousePos = pointer_inside_ || buttons_ ? ImVec2(x_, y_) : ImVec2(-FLT_MAX, -FLT_MAX);
  const std::uint32_t masks[] = {SDL_BUTTON_LMASK, SDL_BUTTON_RMASK, SDL_BUTTON_MMASK};
  for (int i = 0; i < 3; ++i) io.MouseDown[i] = ((buttons_ | pressed_) & masks[i]) != 0;
  pressed_ = 0;
}

std::expected<void, std::string> start_video_system(std::string_view app_name) {
  constexpr Uint32 systems = SDL_INIT_VIDEO | SDL_INIT_EVENTS;
  if (SDL_WasInit(systems) == systems) return {};
  SDL_SetHint(SDL_HINT_APP_NAME, std::string(app_name).c_str());
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  if (SDL_Init(systems) != 0)
    return std::unexpected(fmt::format("cannot initialise the video system: {}", SDL_GetError()));
  return {};
}

namespace {

// The fonts' side of the GL renderer. The font texture is made by the renderer's device
// objects once the program built its fonts, and replaced after each rebuild; the atlas's
// pixels go once uploaded (the GL driver keeps its own copy). New characters are baked off
// the frame and the finished atlas wakes the loop. An atlas that changed size comes with its
// texture made and filled on the worker, so the frame that swaps it in allocates none; until
// then the frames draw from the old atlas and texture.
class GlFontRenderer final : public FontRenderer {
 public:
  explicit GlFontRenderer(FontTextureMaker& maker) : maker_(maker) {}
  void atlas_rebuilt() override {
    if (!device_ready) return;
    upload_font_atlas();
    ImGui::GetIO().Fonts->ClearTexData();
  }
  void atlas_ready() override { request_repaint(); }
  std::uintptr_t make_texture(const unsigned char* rgba, int width, int height) override {
    return maker_.make(rgba, width, height);
  }
  void release_texture(std::uintptr_t texture) override { release_font_texture(texture); }

  bool device_ready = false;  // the renderer's device objects exist

 private:
  FontTextureMaker& maker_;
};

// What the running shell holds from its set-up to its teardown (main thread only).
struct Shell {
  explicit Shell(const WindowOptions& window_options) : options(window_options) {}
  const WindowOptions& options;
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  std::optional<ScreenMode> screen_mode;
  std::unique_ptr<FontTextureMaker> texture_maker;
  std::optional<GlFontRenderer> font_renderer;
  std::unique_ptr<ShellApp> app;
  // KELTA_FRAME_TIMES names a file that gets a line per frame (for the benchmarks): its
  // duration in milliseconds, 1 when it put a newly baked font atlas in place (else 0), the
  // GUI thread's CPU time in it in milliseconds, and the monotonic clock in nanoseconds when
  // it was presented.
  FILE* frame_times = nullptr;
  std::filesystem::path dump_path;  // KELTA_UI_DUMP: the recorded items after each frame
};

void request_gl_context() {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
}

void set_window_icon(SDL_Window* window, const WindowOptions& options) {
  WindowIcon icon_pixels = window_system_icon(options.icon ? options.icon() : WindowIcon{});
  if (icon_pixels.rgba.empty()) return;
  SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(
      icon_pixels.rgba.data(), icon_pixels.width, icon_pixels.height, 32,
      icon_pixels.width * 4, SDL_PIXELFORMAT_RGBA32);
  if (icon) {
    SDL_SetWindowIcon(window, icon);
    SDL_FreeSurface(icon);
  }
}

// The window, in its screen mode, with a current GL context, shown; the video system ends
// again when it cannot be made.
std::expected<void, std::string> open_window(Shell& shell, std::string_view app_name) {
  const WindowOptions& options = shell.options;
  request_gl_context();
  // Hidden until its class and place are set: window-manager rules match at the first map.
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
  if (options.resizable) flags |= SDL_WINDOW_RESIZABLE;
  if (options.always_on_top) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
  auto [w, h] = options.inner_size.value_or(std::pair{1200, 800});
  SDL_Window* window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED,
                                        SDL_WINDOWPOS_CENTERED, w, h, flags);
  if (!window) {
    std::string why = SDL_GetError();
    SDL_Quit();
    return std::unexpected(fmt::format("cannot create the window: {}", why));
  }
  x11::set_window_class(window, std::string(app_name));
  if (options.min_inner_size)
    SDL_SetWindowMinimumSize(window, options.min_inner_size->first, options.min_inner_size->second);
  set_window_icon(window, options);
  // The window takes its size before the GL context exists: the driver sizes its buffers
  // when the context is first made current, and a size changed after that makes it replace
  // them in the next frame (on the software renderer 60-90 ms of the GUI thread zero-filling
  // fresh pages, and as long again in the swap that follows).
  ScreenMode& screen_mode = shell.screen_mode.emplace(window, Size{w, h}, options.min_inner_size);
  if (options.fullscreen) {
    screen_mode.set_fullscreen(true);
  } else {
    screen_mode.start_windowed();
  }
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  if (!gl) {
    std::string why = SDL_GetError();
    shell.screen_mode.reset();
    SDL_DestroyWindow(window);
    SDL_Quit();
    return std::unexpected(fmt::format("cannot create an OpenGL 3 context: {}", why));
  }
  SDL_GL_MakeCurrent(window, gl);
  SDL_GL_SetSwapInterval(1);
  shell.window = window;
  shell.gl = gl;
  shell.texture_maker = std::make_unique<FontTextureMaker>(window, gl);
  SDL_ShowWindow(window);
  screen_mode.shown();
  current_screen_mode = &screen_mode;
  return {};
}

// The toolkit's context and backends on the window, its textures, the waker of the loop and
// the fonts' hand-over to the renderer.
void start_toolkit(Shell& shell) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing is persisted between runs
  io.LogFilename = nullptr;
  ImGui_ImplSDL2_InitForOpenGL(shell.window, shell.gl);
  ImGui_ImplOpenGL3_Init("#version 150");

  static GlTextureBackend gl_textures;
  set_texture_backend(&gl_textures);

  // Another thread's repaint request wakes the sleeping loop through an SDL event.
  static Uint32 wake_event = SDL_RegisterEvents(1);
  repaint_scheduler().set_waker([] {
    SDL_Event e{};
    e.type = wake_event;
    SDL_PushEvent(&e);
  });

  font_texture_maker = shell.texture_maker.get();
  gui_fonts().set_renderer(&shell.font_renderer.emplace(*shell.texture_maker));
}

// The program, then the renderer's device objects with the fonts it built.
void create_app(Shell& shell, const AppCreator& creator) {
  shell.app = creator();
  ImGuiIO& io = ImGui::GetIO();
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  shell.font_renderer->device_ready = true;
  renderer_font_texture = texture_name(io.Fonts->TexID);
  note_drawn_font_texture(*io.Fonts);
  io.Fonts->ClearTexData();
}

void open_frame_outputs(Shell& shell) {
  if (const char* path = std::getenv("KELTA_FRAME_TIMES"); path && *path)
    shell.frame_times = std::fopen(path, "we");
  const char* dump = std::getenv("KELTA_UI_DUMP");
  shell.dump_path = dump && *dump ? dump : "";
}

// Everything up to the first frame: the video system, the window and its GL context, the
// toolkit on them and the program. Nothing is left to tear down when it fails.
std::expected<void, std::string> set_up_shell(Shell& shell, std::string_view app_name, const AppCreator& creator) {
  if (auto started = start_video_system(app_name); !started) return started;
  if (auto opened = open_window(shell, app_name); !opened) return opened;
  start_toolkit(shell);
  create_app(shell, creator);
  open_frame_outputs(shell);
  return {};
}

// Where the loop stands between frames.
struct LoopState {
  bool running = true;
  bool draw = true;  // the first frame
  bool first_frame = true;
  FramePacer pacer;
  InputInOrder input_in_order;
};

// Sleeps until input, a wake-up or the earliest requested repaint, and hands the events to
// the toolkit; sets `loop.draw` when a frame is due, clears `loop.running` when the window
// closed or the process was asked to end.
void wait_for_frame(Shell& shell, LoopState& loop) {
  ScreenMode& screen_mode = *shell.screen_mode;
  auto deadline = repaint_scheduler().next_deadline();
  // A frame held back is drawn when the hold ends; a request due meanwhile waits for it too.
  if (auto held = repaint_scheduler().held_until(Clock::now()); held && (loop.draw || deadline))
    deadline = loop.draw ? *held : std::max(*deadline, *held);
  SDL_Event e;
  int got = 0;
  if (!deadline) {
    got = SDL_WaitEvent(&e);
  } else {
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    got = wait <= 0 ? SDL_PollEvent(&e) : SDL_WaitEventTimeout(&e, static_cast<int>(std::min<long long>(wait, INT32_MAX)));
  }
  if (got) {
    bool redraw = false;
    take_event_batch(e, [&](const SDL_Event& ev) {
      // Raw X events come only to follow the screen's size; the rest need no frame.
      if (ev.type == SDL_SYSWMEVENT) {
        if (screen_mode.follow_screen(ev)) redraw = true;
        return;
      }
      if (ev.type == SDL_WINDOWEVENT) screen_mode.follow_screen(ev);
      redraw = true;
      ImGui_ImplSDL2_ProcessEvent(&ev);
      loop.input_in_order.note(ev);
      if (ev.type == SDL_QUIT) loop.running = false;
      if (ev.type == SDL_WINDOWEVENT) {
        if (ev.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) set_window_focused(true);
        if (ev.window.event == SDL_WINDOWEVENT_FOCUS_LOST) set_window_focused(false);
        if (ev.window.event == SDL_WINDOWEVENT_CLOSE) loop.running = false;
      }
      if (is_input_event(ev)) loop.pacer.input();
    });
    if (redraw) loop.draw = true;  // input and wake-ups both redraw
  }
  if (repaint_scheduler().due(Clock::now())) loop.draw = true;
}

// One frame of the program, laid out, drawn and presented; then what follows a frame (its
// figures, the first frame's clean-up, the bake of new characters, whether to draw again).
void draw_frame(Shell& shell, LoopState& loop) {
  ImGuiIO& io = ImGui::GetIO();
  const auto frame_start = Clock::now();
  const auto frame_cpu_start = thread_cpu_ns();
  repaint_scheduler().begin_frame();
  note_typed_characters();
  const bool swapped = gui_fonts().swap_if_built(io.Fonts);
  if (!swapped && !gui_fonts().built()) gui_fonts().rebuild_if_needed(*io.Fonts);
  run_laid_out_frame([&](bool again) {
    if (again) {
      // The same moment laid out again: no input is taken twice, no time passes.
      io.DeltaTime = layout_pass_delta;
    } else {
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplSDL2_NewFrame();
      loop.input_in_order.apply(io);
    }
    ui::keyboard_new_frame();
    item_recorder().begin_frame();
    shell.app->update();
    ui::keyboard_end_frame();
    ImGui::Render();
  });
  int fw = 0, fh = 0;
  SDL_GL_GetDrawableSize(shell.window, &fw, &fh);
  glViewport(0, 0, fw, fh);
  const auto& clear = shell.options.clear_color;
  glClearColor(clear[0], clear[1], clear[2], clear[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  SDL_GL_SwapWindow(shell.window);
  // The frame's figures end where it was presented; the UI dump after it is the tests' own
  // reading of the frame, and a reader that sees the dump finds the frame's line written.
  if (shell.frame_times) {
    std::fprintf(shell.frame_times, "%.2f %d %.2f %lld\n",
                 std::chrono::duration<double, std::milli>(Clock::now() - frame_start).count(),
                 swapped ? 1 : 0, static_cast<double>(thread_cpu_ns() - frame_cpu_start) / 1e6,
                 monotonic_ns());
    std::fflush(shell.frame_times);
  }
  if (!shell.dump_path.empty()) dump_recorded_items(shell.dump_path);
  if (loop.first_frame) {
    loop.first_frame = false;
    forget_predecoded_pictures();  // what the first frame did not take is not shown
    // The start-up workers' pictures and atlas pixels were freed into their own heaps
    // once uploaded: hand those pages back.
    malloc_trim(0);
  }
  // Characters first drawn in this frame are baked on a worker; the frame after it
  // finishes shows them (the worker wakes the loop).
  gui_fonts().start_background_build();
  // Drawn again at once while input settles or a window opened in this frame is still
  // hidden; glyphs only before the first atlas exists, which is built in the frame.
  // A key's effect shows in the frame after it, before the next input is taken.
  if (loop.pacer.after_frame(window_settling() || ui::keyboard_settling(),
                             gui_fonts().needs_rebuild() && !gui_fonts().built()))
    loop.draw = true;
}

bool frames_held() { return repaint_scheduler().held_until(Clock::now()).has_value(); }

// Until the window closes, the process is asked to end or the program is finished: a frame
// whenever one is due and not held back, asleep in between.
void run_frame_loop(Shell& shell) {
  LoopState loop;
  while (loop.running) {
    if (shell.app->finished()) break;
    if (!loop.draw || frames_held()) {
      wait_for_frame(shell, loop);
      if (!loop.running) break;
      if (!loop.draw || frames_held()) continue;
    }
    loop.draw = false;
    draw_frame(shell, loop);
  }
}

// Everything set_up_shell made, in the order that lets each part go while what it uses
// still exists.
void tear_down_shell(Shell& shell) {
  if (shell.frame_times) std::fclose(shell.frame_times);
  ImGuiIO& io = ImGui::GetIO();
  // A build still running ends before the contexts go, and a made font texture with them.
  gui_fonts().drop_background_build();
  if (texture_name(io.Fonts->TexID) != renderer_font_texture)
    release_font_texture(reinterpret_cast<std::uintptr_t>(io.Fonts->TexID));
  gui_fonts().set_renderer(nullptr);
  shell.font_renderer.reset();
  font_texture_maker = nullptr;
  shell.texture_maker.reset();
  current_screen_mode = nullptr;
  forget_predecoded_pictures();
  shell.app.reset();       // the program drops its textures while the context exists
  release_all_textures();  // and anything still held elsewhere
  repaint_scheduler().set_waker({});
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  SDL_GL_DeleteContext(shell.gl);
  shell.screen_mode.reset();
  SDL_DestroyWindow(shell.window);
  SDL_Quit();
}

}  // namespace

std::expected<void, std::string> run_window_shell(std::string_view app_name,
                                                  const WindowOptions& options, AppCreator creator) {
  auto shell = std::make_unique<Shell>(options);
  if (auto ready = set_up_shell(*shell, app_name, creator); !ready) return ready;
  run_frame_loop(*shell);
  tear_down_shell(*shell);
  return {};
}

}  // namespace kelta_gui
