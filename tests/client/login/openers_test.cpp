// The windows a click on the login screen opens are drawn in the frames that follow the click
// itself: the window shell's event batches and frame pacing are run over a headless context,
// with no timer tick to rescue a window the toolkit kept hidden in its first frame.
#include <SDL.h>
#include <imgui_internal.h>

#include "kelta/gui/window_shell.hpp"
#include "login_fixture.hpp"

using namespace kelta_login;
using namespace kelta_gui;
using namespace login_testing;

namespace {

SDL_Event mouse_event(Uint32 type, ImVec2 pos) {
  SDL_Event e{};
  e.type = type;
  if (type == SDL_MOUSEMOTION) {
    e.motion.x = static_cast<Sint32>(pos.x);
    e.motion.y = static_cast<Sint32>(pos.y);
  } else {
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = static_cast<Sint32>(pos.x);
    e.button.y = static_cast<Sint32>(pos.y);
  }
  return e;
}

// The window shell's loop without a window: events from SDL's queue in the shell's batches,
// fed to the toolkit as its SDL backend does (a press is held for the next frame even when
// its release came in the same batch), frames as the shell's pacer asks for them.
class ShellLoop {
 public:
  ShellLoop(HeadlessUi& ui, std::function<void()> draw) : ui_(ui), draw_(std::move(draw)) {}

  // A click at `pos`: motion, press and release queued at once, as a quick click arrives.
  void click(ImVec2 pos) {
    for (Uint32 type : {Uint32(SDL_MOUSEMOTION), Uint32(SDL_MOUSEBUTTONDOWN), Uint32(SDL_MOUSEBUTTONUP)}) {
      SDL_Event e = mouse_event(type, pos);
      ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    }
    SDL_Event first;
    while (SDL_PollEvent(&first)) {
      take_event_batch(first, [&](const SDL_Event& e) { apply(e); });
      pacer_.input();
      do {
        ui_.frame(draw_);
        ++frames;
        press_unseen_ = false;
        if (release_after_frame_) {
          ui_.set_mouse_down(false);
          release_after_frame_ = false;
        }
      } while (pacer_.after_frame(window_settling(), false));
    }
  }

  int frames = 0;

 private:
  void apply(const SDL_Event& e) {
    if (e.type == SDL_MOUSEMOTION) ui_.move_mouse(ImVec2(float(e.motion.x), float(e.motion.y)));
    if (e.type == SDL_MOUSEBUTTONDOWN) {
      ui_.set_mouse_down(true);
      press_unseen_ = true;
    }
    if (e.type == SDL_MOUSEBUTTONUP) {
      if (press_unseen_) release_after_frame_ = true;
      else ui_.set_mouse_down(false);
    }
  }

  HeadlessUi& ui_;
  std::function<void()> draw_;
  FramePacer pacer_;
  bool press_unseen_ = false;
  bool release_after_frame_ = false;
};

// The shown window whose name ends with `suffix`, when it was drawn (not hidden) in the last frame.
ImGuiWindow* shown_window(std::string_view suffix) {
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if (std::string_view(w->Name).ends_with(suffix) && w->Active && !w->Hidden) return w;
  return nullptr;
}

}  // namespace

TEST(LoginOpeners, WindowIsDrawnRightAfterTheClick) {
  ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
  struct Case {
    const char* name;
    bool macmode;
    const char* link;
    const char* window;
  } cases[] = {
      {"direct connect", false, "Direct", "###direct_connect_window"},
      {"QR login", false, "QR Login", "###qr_login_window"},
      {"registration", false, "Register", "###registration_dialog"},
      {"registration in MAC mode", true, "Register", "###registration_dialog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessUi ui;
    reset_config({{"macmode", c.macmode}, {"server", "https://127.0.0.1:9/"}});
    FakeHost host;
    auto parts = host.parts();
    parts.qr_options.repaint = [] {};
    auto app = LoginView::create(parts);
    auto draw = [&] { app->update(); };
    ui.frames(3, draw);
    auto link = ui.items().find(c.link);
    ASSERT_TRUE(link);
    ShellLoop loop(ui, draw);
    loop.click(ImVec2(link->x + link->w / 2, link->y + link->h / 2));
    ImGuiWindow* w = shown_window(c.window);
    ASSERT_NE(w, nullptr) << "not drawn after " << loop.frames << " frames";
    bool has_items = false;
    for (const auto& i : ui.items().items())
      if (i.window == w->Name) has_items = true;
    EXPECT_TRUE(has_items);
    EXPECT_LE(loop.frames, 8);
    app->flow().qr().stop_polling();
  }
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  SDL_Quit();
}
