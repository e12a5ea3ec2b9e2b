// The frame loops' event batches: a key or mouse-button press or release ends a batch, so a
// quick tap or click is seen by the toolkit in two frames, held and then released; other
// events are taken together.
#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelta/client/window_shell.hpp"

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
      kelta_client::take_event_batch(first, [&](const SDL_Event& e) { out.back().push_back(name(e)); });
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

}  // namespace
