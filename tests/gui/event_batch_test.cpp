// The frame loops' event batches: a key or mouse-button press or release ends a batch, so a
// quick tap or click is seen by the toolkit in two frames, held and then released; other
// events are taken together. And the size of the window that is not full screen.
#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>

#include <string>
#include <vector>

#include "kelta/gui/window_shell.hpp"

namespace {

SDL_Event key(Uint32 type, SDL_Scancode code) {
  SDL_Event e{};
  e.type = type;
  e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = code;
  return e;
}

SDL_Event of_type(Uint32 type) {
  SDL_Event e{};
  e.type = type;
  return e;
}

std::string name(const SDL_Event& e) {
  switch (e.type) {
    case SDL_KEYDOWN: return std::string("down ") + SDL_GetScancodeName(e.key.keysym.scancode);
    case SDL_KEYUP: return std::string("up ") + SDL_GetScancodeName(e.key.keysym.scancode);
    case SDL_TEXTINPUT: return "text";
    case SDL_MOUSEMOTION: return "motion";
    case SDL_MOUSEBUTTONDOWN: return "button down";
    case SDL_MOUSEBUTTONUP: return "button up";
    case SDL_WINDOWEVENT: return "window";
    default: return "other";
  }
}

class EventBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The event queue alone: no video driver is needed to push and take events.
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
  void TearDown() override { SDL_Quit(); }

  // Queues `events`, then takes batches as a frame loop does until the queue is empty.
  static std::vector<std::vector<std::string>> batches_of(std::vector<SDL_Event> events) {
    for (auto& e : events) EXPECT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    std::vector<std::vector<std::string>> out;
    SDL_Event first;
    while (SDL_PollEvent(&first)) {
      out.emplace_back();
      kelta_gui::take_event_batch(first, [&](const SDL_Event& e) { out.back().push_back(name(e)); });
    }
    return out;
  }
};

TEST_F(EventBatchTest, AKeyOrButtonTransitionEndsTheBatch) {
  using Batches = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::vector<SDL_Event> events;
    Batches want;
  } cases[] = {
      {"a quick tap", {key(SDL_KEYDOWN, SDL_SCANCODE_RETURN), key(SDL_KEYUP, SDL_SCANCODE_RETURN)},
       Batches{{"down Return"}, {"up Return"}}},
      {"typing between other input",
       {of_type(SDL_MOUSEMOTION), of_type(SDL_WINDOWEVENT), key(SDL_KEYDOWN, SDL_SCANCODE_A),
        of_type(SDL_TEXTINPUT), key(SDL_KEYUP, SDL_SCANCODE_A), of_type(SDL_MOUSEMOTION)},
       Batches{{"motion", "window", "down A"}, {"text", "up A"}, {"motion"}}},
      {"two keys pressed together",
       {key(SDL_KEYDOWN, SDL_SCANCODE_LCTRL), key(SDL_KEYDOWN, SDL_SCANCODE_K),
        key(SDL_KEYUP, SDL_SCANCODE_K), key(SDL_KEYUP, SDL_SCANCODE_LCTRL)},
       Batches{{"down Left Ctrl"}, {"down K"}, {"up K"}, {"up Left Ctrl"}}},
      // A click's press and release get a frame each, so what the click opens is drawn in
      // the frames that follow the release rather than in the batch's last one.
      {"a click", {of_type(SDL_MOUSEMOTION), of_type(SDL_MOUSEBUTTONDOWN), of_type(SDL_MOUSEBUTTONUP),
                   of_type(SDL_MOUSEMOTION), of_type(SDL_MOUSEMOTION)},
       Batches{{"motion", "button down"}, {"button up"}, {"motion", "motion"}}},
      {"a double click",
       {of_type(SDL_MOUSEBUTTONDOWN), of_type(SDL_MOUSEBUTTONUP), of_type(SDL_MOUSEBUTTONDOWN),
        of_type(SDL_MOUSEBUTTONUP)},
       Batches{{"button down"}, {"button up"}, {"button down"}, {"button up"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(batches_of(c.events), c.want);
  }
}



// The toolkit's backend takes the modifiers, the pointer and its buttons from SDL's state,
// which already holds what is still queued; the frames must see them as of the events they
// took. Each case starts from the backend's values for a frame whose queue still holds a
// Shift and a click on (305, 639), and looks at what the frame is given.
class InputInOrderTest : public ::testing::Test {
 protected:
  void SetUp() override { ImGui::CreateContext(); }
  void TearDown() override { ImGui::DestroyContext(); }

  // A frame start: the backend's live values, then the events' own.
  ImGuiIO& frame(kelta_gui::InputInOrder& in, std::vector<SDL_Event> events) {
    for (const auto& e : events) in.note(e);
    ImGuiIO& io = ImGui::GetIO();
    io.KeyShift = true;
    io.KeyCtrl = io.KeyAlt = io.KeySuper = false;
    io.MousePos = ImVec2(305, 639);
    io.MouseDown[0] = true;
    in.apply(io);
    return io;
  }

  static SDL_Event key_with(Uint32 type, SDL_Scancode code, Uint16 mod) {
    SDL_Event e = key(type, code);
    e.key.keysym.mod = mod;
    return e;
  }
  static SDL_Event motion(int x, int y, Uint32 state = 0) {
    SDL_Event e = of_type(SDL_MOUSEMOTION);
    e.motion.x = x;
    e.motion.y = y;
    e.motion.state = state;
    return e;
  }
  static SDL_Event button(Uint32 type, int x, int y) {
    SDL_Event e = of_type(type);
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = x;
    e.button.y = y;
    return e;
  }
};

TEST_F(InputInOrderTest, ModifiersAreThoseOfTheKeysTaken) {
  kelta_gui::InputInOrder in;
  // Nothing taken yet: the backend's values stand.
  EXPECT_TRUE(frame(in, {}).KeyShift);

  // A Tab typed ahead of the queued Shift is a Tab, not Shift+Tab.
  ImGuiIO& io = frame(in, {key_with(SDL_KEYDOWN, SDL_SCANCODE_TAB, KMOD_NONE)});
  EXPECT_FALSE(io.KeyShift);
  frame(in, {key_with(SDL_KEYUP, SDL_SCANCODE_TAB, KMOD_NONE)});
  EXPECT_FALSE(io.KeyShift);

  struct Case {
    Uint16 mod;
    bool shift, ctrl, alt, super;
  };
  const Case cases[] = {{KMOD_LSHIFT, true, false, false, false},
                        {KMOD_RSHIFT | KMOD_CAPS, true, false, false, false},
                        {KMOD_LCTRL | KMOD_RALT, false, true, true, false},
                        {KMOD_LGUI, false, false, false, true},
                        {KMOD_NONE, false, false, false, false}};
  for (const auto& c : cases) {
    frame(in, {key_with(SDL_KEYDOWN, SDL_SCANCODE_A, c.mod)});
    EXPECT_EQ(io.KeyShift, c.shift) << c.mod;
    EXPECT_EQ(io.KeyCtrl, c.ctrl) << c.mod;
    EXPECT_EQ(io.KeyAlt, c.alt) << c.mod;
    EXPECT_EQ(io.KeySuper, c.super) << c.mod;
  }
}

TEST_F(InputInOrderTest, ThePointerAndItsButtonsAreThoseOfTheEventsTaken) {
  kelta_gui::InputInOrder in;
  ImGuiIO& io = frame(in, {});
  EXPECT_EQ(io.MousePos.x, 305);  // no pointer event yet: the backend's values stand
  EXPECT_TRUE(io.MouseDown[0]);

  // The pointer rests on the field being typed into; the queued click has not been taken.
  frame(in, {motion(554, 226)});
  EXPECT_EQ(io.MousePos.x, 554);
  EXPECT_EQ(io.MousePos.y, 226);
  EXPECT_FALSE(io.MouseDown[0]);
  frame(in, {key(SDL_KEYDOWN, SDL_SCANCODE_1)});
  EXPECT_FALSE(io.MouseDown[0]);

  // Taken now: held from its press until its release.
  frame(in, {motion(305, 639), button(SDL_MOUSEBUTTONDOWN, 305, 639)});
  EXPECT_EQ(io.MousePos.y, 639);
  EXPECT_TRUE(io.MouseDown[0]);
  EXPECT_FALSE(io.MouseDown[1]);
  frame(in, {motion(310, 640, SDL_BUTTON_LMASK)});
  EXPECT_TRUE(io.MouseDown[0]);
  frame(in, {button(SDL_MOUSEBUTTONUP, 310, 640)});
  EXPECT_FALSE(io.MouseDown[0]);

  // A press and its release taken in one frame still reach that frame as a press.
  frame(in, {button(SDL_MOUSEBUTTONDOWN, 20, 20), button(SDL_MOUSEBUTTONUP, 20, 20)});
  EXPECT_TRUE(io.MouseDown[0]);
  frame(in, {});
  EXPECT_FALSE(io.MouseDown[0]);

  // The pointer left the window: no position, like the backend's own; back on motion.
  SDL_Event leave = of_type(SDL_WINDOWEVENT);
  leave.window.event = SDL_WINDOWEVENT_LEAVE;
  frame(in, {leave});
  EXPECT_EQ(io.MousePos.x, -FLT_MAX);
  frame(in, {motion(40, 50)});
  EXPECT_EQ(io.MousePos.x, 40);

  // Where the backend gives no position (the window has neither focus nor pointer), none.
  in.note(motion(60, 70));
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  in.apply(io);
  EXPECT_EQ(io.MousePos.x, -FLT_MAX);
}

}  // namespace

// The window that is not full screen: its preferred size where the work area has room for
// it and the manager's frame, else what there is, never less than a point.
TEST(FitWindowSize, TheWorkAreaLessTheFrameHoldsTheWindow) {
  using kelta_gui::fit_window_size;
  struct Case {
    std::pair<int, int> work_area, frame, expected;
  } cases[] = {
      {{1920, 1080}, {0, 0}, {1200, 800}},  // room enough
      {{1366, 768}, {0, 0}, {1200, 768}},   // a 768-line screen, no manager
      {{1024, 768}, {2, 25}, {1022, 743}},  // with a manager's frame
      {{800, 600}, {2, 25}, {798, 575}},
      {{1200, 800}, {2, 25}, {1198, 775}},  // the preferred size exactly, but for the frame
      {{10, 10}, {20, 30}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.work_area) + " " + ::testing::PrintToString(c.frame));
    EXPECT_EQ(fit_window_size(kelta_gui::preferred_window_size, c.work_area, c.frame), c.expected);
  }
}
