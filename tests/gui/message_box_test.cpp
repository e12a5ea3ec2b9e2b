#include "kelta/gui/message_box.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <thread>

#include "kelta/gui/headless.hpp"
#include "kelta/i18n/translate.hpp"

using namespace kelta_gui;
using namespace std::chrono_literals;

namespace {

struct FakeClock {
  Clock::time_point now = Clock::time_point{} + 1000s;
  MessageBoxManager::ClockFn fn() {
    return [this] { return now; };
  }
};

}  // namespace

TEST(MessageBoxQueue, ShowsBoxesInOrderOneAtATime) {
  HeadlessUi ui;
  FakeClock clock;
  MessageBoxManager boxes(clock.fn());
  std::uint8_t result = 9;
  auto draw = [&] { result = boxes.render(); };

  ui.frame(draw);
  EXPECT_EQ(result, message_box_none);
  EXPECT_FALSE(boxes.current);

  kelta_i18n::set_current_locale("en-US");
  boxes.show(MessageBoxKind::Error, "First", "one", false);
  boxes.show(MessageBoxKind::Info, "Second", "two", false);
  ui.frame(draw);
  ASSERT_TRUE(boxes.current);
  EXPECT_EQ(boxes.current->title, "First");
  EXPECT_EQ(boxes.current->ok_text, kelta_i18n::tr("common.ok"));
  EXPECT_EQ(boxes.queued(), 1u);

  ASSERT_TRUE(ui.click(boxes.current->ok_text, draw));
  EXPECT_FALSE(boxes.current);  // closed in the release frame
  EXPECT_EQ(boxes.last_result, message_box_ok);
  ui.frame(draw);
  ASSERT_TRUE(boxes.current);
  EXPECT_EQ(boxes.current->title, "Second");
  EXPECT_EQ(boxes.last_result, message_box_none);
}

TEST(MessageBoxQueue, CopiesShareTheQueueAcrossThreads) {
  MessageBoxManager boxes;
  constexpr int per_thread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([copy = boxes, t] {
      for (int i = 0; i < per_thread; ++i)
        copy.show(MessageBoxKind::Info, std::to_string(t), std::to_string(i), false);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(boxes.queued(), 4u * per_thread);

  HeadlessUi ui;
  std::vector<int> next(4, 0);
  for (int n = 0; n < 4 * per_thread; ++n) {
    ui.frame([&] { boxes.render(); });
    ASSERT_TRUE(boxes.current);
    int t = std::stoi(boxes.current->title);
    // Each thread's boxes come out in the order that thread queued them.
    EXPECT_EQ(std::stoi(boxes.current->message), next[t]++);
    boxes.current.reset();
  }
}

TEST(MessageBoxRender, AutoCloseCountsFromQueuingTime) {
  HeadlessUi ui;
  FakeClock clock;
  MessageBoxManager boxes(clock.fn());
  std::uint8_t result = 9;
  // The first answer of a frame (a frame laid out again sees the box already closed).
  auto draw = [&] {
    if (auto r = boxes.render(); r != message_box_none || result == 9) result = r;
  };
  boxes.show(MessageBoxKind::Info, "Blocking", "first", false);
  boxes.show(MessageBoxKind::Success, "Auto", "second", true);
  ui.frame(draw);
  clock.now += 5s;  // the second box waited longer than its 3 s
  ASSERT_TRUE(ui.click(boxes.current->ok_text, draw));
  ui.frame(draw);  // the auto box becomes current and closes at once
  EXPECT_EQ(result, message_box_ok);
  EXPECT_FALSE(boxes.current);
}

// A self-closing box asks for a frame every 100 ms and at the moment it is due, and the
// frame that closes it asks for the next at once: the screen without it is drawn then, not
// at the next scheduled repaint.
TEST(MessageBoxRender, AutoCloseAsksForRepaintsUntilDueAndForTheFrameWithoutIt) {
  HeadlessUi ui;
  FakeClock clock;
  MessageBoxManager boxes(clock.fn());
  std::uint8_t result = 9;
  // Each frame serves the requests before it, as the window's loop does.
  auto draw = [&] {
    repaint_scheduler().begin_frame();
    result = boxes.render();
  };
  boxes.show(MessageBoxKind::Success, "Auto", "x", true);
  ui.frame(draw);
  EXPECT_EQ(result, message_box_none);
  auto deadline = repaint_scheduler().next_deadline();
  ASSERT_TRUE(deadline);
  EXPECT_LE(*deadline - Clock::now(), 100ms);
  clock.now += 2960ms;
  ui.frame(draw);
  deadline = repaint_scheduler().next_deadline();
  ASSERT_TRUE(deadline);
  EXPECT_LE(*deadline - Clock::now(), 40ms);  // the moment it is due, not 100 ms on
  clock.now += 39ms;
  ui.frame(draw);
  EXPECT_EQ(result, message_box_none);
  clock.now += 1ms;
  ui.frame(draw);
  EXPECT_EQ(result, message_box_ok);
  EXPECT_TRUE(repaint_scheduler().due(Clock::now()));
}

TEST(MessageBoxRender, BackdropCancelsAndWindowClickDoesNothing) {
  HeadlessUi ui;
  MessageBoxManager boxes;
  std::uint8_t result = 9;
  std::vector<std::uint8_t> results;
  auto draw = [&] {
    result = boxes.render();
    results.push_back(result);
  };
  boxes.show(MessageBoxKind::Warning, "Careful", "body text", false);
  ui.frame(draw);
  auto ok = ui.items().find(boxes.current->ok_text);
  ASSERT_TRUE(ok);
  // Inside the window, away from the button: nothing closes.
  results.clear();
  ui.click_at(ImVec2(600, ok->y - 40), draw);
  EXPECT_TRUE(boxes.current);
  EXPECT_EQ(std::count(results.begin(), results.end(), message_box_none), 3);
  // Outside the window: cancelled.
  ui.click_at(ImVec2(20, 20), draw);
  EXPECT_FALSE(boxes.current);
  EXPECT_EQ(boxes.last_result, message_box_cancelled);
}

TEST(MessageBoxRender, EscapeWinsOverExpiredAutoClose) {
  HeadlessUi ui;
  FakeClock clock;
  MessageBoxManager boxes(clock.fn());
  std::uint8_t result = 9;
  // The answer, from whichever layout pass of the frame gave it (the passes after it draw no
  // box).
  auto draw = [&] {
    if (auto r = boxes.render(); r != message_box_none) result = r;
  };
  boxes.show(MessageBoxKind::Info, "Auto", "x", true);
  ui.frame(draw);
  clock.now += 4s;
  ui.press_named_key(ImGuiKey_Escape);
  ui.frame(draw);
  EXPECT_EQ(result, message_box_cancelled);
}

TEST(MessageBoxRender, BoxIsAboveOtherWindows) {
  HeadlessUi ui;
  MessageBoxManager boxes;
  bool screen_clicked = false;
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 800));
    ImGui::Begin("screen");
    if (ImGui::Button("under", ImVec2(1100, 700))) screen_clicked = true;
    ImGui::End();
    boxes.render();
  };
  ui.frame(draw);
  boxes.show(MessageBoxKind::Error, "Top", "x", false);
  ui.frame(draw);
  ui.click_at(ImVec2(100, 100), draw);  // on the backdrop, over the screen's button
  EXPECT_FALSE(screen_clicked);
  EXPECT_EQ(boxes.last_result, message_box_cancelled);
}

namespace {

ImGuiWindow* box_window(const char* title) { return ImGui::FindWindowByName(title); }

std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i + 1) + "\n";
  return s;
}

}  // namespace

// A box is as tall as its message (a two-line message makes a small box, no empty space
// under OK), up to 400, and has no grip: the user cannot resize it. A message too long for
// that scrolls, and the keyboard's OK is scrolled into view.
TEST(MessageBoxRender, EachBoxIsAsTallAsItsMessageAndHasNoGrip) {
  HeadlessUi ui;
  MessageBoxManager boxes;
  auto draw = [&] { boxes.render(); };
  float last_height = 0;
  for (int n : {1, 2, 10, 60}) {
    SCOPED_TRACE(std::to_string(n) + " lines");
    boxes.show(MessageBoxKind::Error, "Error", lines(n), false);
    ui.frame(draw);
    ui.settle(draw);
    ImGuiWindow* w = box_window("Error");
    ASSERT_NE(w, nullptr);
    EXPECT_FLOAT_EQ(w->Size.x, 400);
    EXPECT_TRUE(w->Flags & ImGuiWindowFlags_NoResize);
    EXPECT_LE(w->Size.y, 400);
    if (n < 60) {
      EXPECT_GT(w->Size.y, last_height);
    }
    last_height = w->Size.y;
    auto ok = ui.items().find(boxes.current->ok_text);
    ASSERT_TRUE(ok);
    const float bottom = w->Pos.y + w->Size.y;
    EXPECT_LE(ok->y + ok->h, bottom);
    if (n <= 10) {
      EXPECT_LE(bottom - (ok->y + ok->h), ImGui::GetStyle().WindowPadding.y + 2) << "empty space under OK";
    }
    // A drag of the lower right corner changes nothing.
    const ImVec2 size = w->Size;
    ImVec2 corner(w->Pos.x + w->Size.x - 3, w->Pos.y + w->Size.y - 3);
    ui.move_mouse(corner);
    ui.frame(draw);
    ui.set_mouse_down(true);
    ui.frame(draw);
    for (int i = 1; i <= 4; ++i) {
      ui.move_mouse(ImVec2(corner.x + 20 * i, corner.y + 30 * i));
      ui.frame(draw);
    }
    ui.set_mouse_down(false);
    ui.frame(draw);
    ASSERT_TRUE(boxes.current);  // a press inside the box is no click on the backdrop
    EXPECT_FLOAT_EQ(box_window("Error")->Size.x, size.x);
    EXPECT_FLOAT_EQ(box_window("Error")->Size.y, size.y);
    ui.named_key(ImGuiKey_Enter, draw);
    ASSERT_FALSE(boxes.current);
  }
  EXPECT_FLOAT_EQ(last_height, 400);
}
