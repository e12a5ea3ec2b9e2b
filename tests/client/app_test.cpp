#include "kelta/client/app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "kelta/gui/headless.hpp"
#include "kelta/testing/support.hpp"
#include "kelta/testing/test_context.hpp"

using namespace kelta_client;
using namespace kelta_gui;

namespace {

struct Log {
  int login_updates = 0, vm_updates = 0;
  // The screens the shell holds now.
  int logins_alive = 0, vms_alive = 0;
  std::vector<bool> autologin_set;
  std::vector<std::pair<std::string, std::string>> vm_names;
};

class FakeLogin : public LoginScreen {
 public:
  explicit FakeLogin(Log& log) : log_(log) { ++log_.logins_alive; }
  ~FakeLogin() override { --log_.logins_alive; }
  void update() override { ++log_.login_updates; }
  bool login_succeeded() const override { return succeeded; }
  std::string logged_in_username() const override { return "alice@kelta"; }
  std::string logged_in_display_name() const override { return "Alice A."; }
  void set_autologin(bool on) override { log_.autologin_set.push_back(on); }
  bool succeeded = false;

 private:
  Log& log_;
};

class FakeVm : public VmScreen {
 public:
  explicit FakeVm(Log& log) : log_(log) { ++log_.vms_alive; }
  ~FakeVm() override { --log_.vms_alive; }
  void update() override { ++log_.vm_updates; }
  bool logout_requested() const override { return logout; }
  bool logout = false;

 private:
  Log& log_;
};

// Whether the last frame drew the footer's bar.
bool footer_drawn(const HeadlessUi& ui) {
  return std::ranges::any_of(ui.items().items(), [](const RecordedItem& i) { return i.window == "##kelta_footer"; });
}

}  // namespace

TEST(MainApp, LoginAndLogoutSwitchScreens) {
  kelta_testing::TempHome home;
  HeadlessUi ui;
  Log log;
  FakeLogin* login = nullptr;
  FakeVm* vm = nullptr;
  MainApp::Parts parts;
  parts.context = kelta_testing::test_context();
  parts.install_fonts = false;
  parts.make_footer = [] {
    return Footer::create({.roots = {std::nullopt, "/nonexistent"}, .host_info = [] {
                             return HostInfo{"h", "1.2.3.4"};
                           }});
  };
  parts.screens.login_with_textures = [&] { auto p = std::make_unique<FakeLogin>(log); login = p.get(); return p; };
  parts.screens.login = parts.screens.login_with_textures;
  parts.screens.vm = [&](const std::string& u, const std::string& d) {
    log.vm_names.emplace_back(u, d);
    auto p = std::make_unique<FakeVm>(log);
    vm = p.get();
    return p;
  };
  auto app = MainApp::create(parts);
  auto frame = [&] { ui.frame([&] { app->update(); }); };

  // A presented frame may lay the screen out more than once (the footer's first frame is
  // measured first): the counts compare frames, not passes.
  frame();
  EXPECT_GE(log.login_updates, 1);
  EXPECT_TRUE(footer_drawn(ui));
  const int login_before = log.login_updates;

  login->succeeded = true;
  frame();  // hand-over frame: the login screen is not updated again, the VM screen is drawn
  EXPECT_EQ(log.login_updates, login_before);
  EXPECT_EQ(log.logins_alive, 0);
  EXPECT_EQ(log.vms_alive, 1);
  ASSERT_EQ(log.vm_names.size(), 1u);
  EXPECT_EQ(log.vm_names[0], (std::pair<std::string, std::string>{"alice@kelta", "Alice A."}));
  // Its first list may be in already: a frame without the screen would hold the cards back.
  EXPECT_EQ(log.vm_updates, 1);
  frame();
  EXPECT_EQ(log.vm_updates, 2);

  vm->logout = true;
  frame();  // logout frame: neither screen nor footer
  EXPECT_FALSE(footer_drawn(ui));
  EXPECT_EQ(log.vms_alive, 0);
  EXPECT_EQ(log.logins_alive, 1);
  EXPECT_EQ(log.autologin_set, std::vector<bool>{false});
  EXPECT_EQ(log.login_updates, login_before);
  frame();
  EXPECT_GT(log.login_updates, login_before);
  EXPECT_EQ(log.vm_updates, 2);  // the dropped VM screen is not drawn again
  EXPECT_TRUE(footer_drawn(ui));
}

TEST(MainApp, LoggedInWithoutVmScreenWarnsAndDrawsFooter) {
  kelta_testing::TempHome home;
  HeadlessUi ui;
  Log log;
  MainApp::Parts parts;
  parts.context = kelta_testing::test_context();
  parts.install_fonts = false;
  parts.make_footer = [] {
    return Footer::create({.roots = {std::nullopt, "/nonexistent"}, .host_info = [] { return HostInfo{"h", ""}; }});
  };
  parts.screens.login_with_textures = [&] {
    auto p = std::make_unique<FakeLogin>(log);
    p->succeeded = true;
    return p;
  };
  parts.screens.login = parts.screens.login_with_textures;
  parts.screens.vm = [](const std::string&, const std::string&) { return std::unique_ptr<VmScreen>(); };
  auto app = MainApp::create(parts);
  ui.frame([&] { app->update(); });  // the login's hand-over, to no VM screen
  auto out = kelta_testing::capture_stdout([&] { ui.frame([&] { app->update(); }); });
  EXPECT_NE(out.find("VM app does not exist!"), std::string::npos);
  EXPECT_TRUE(footer_drawn(ui));
}

TEST(MainApp, RepaintScheduleFollowsSampledFocus) {
  kelta_testing::TempHome home;
  HeadlessUi ui;
  Clock::time_point now = Clock::now();
  MainApp::Parts parts;
  parts.context = kelta_testing::test_context();
  parts.install_fonts = false;
  parts.context.clock = [&] { return now; };
  parts.make_footer = [] {
    return Footer::create({.roots = {std::nullopt, "/nonexistent"}, .host_info = [] { return HostInfo{"h", ""}; }});
  };
  parts.screens.login_with_textures = [] { return std::unique_ptr<LoginScreen>(); };
  auto app = MainApp::create(parts);
  auto delay = [&] {
    ui.frame([&] { app->update(); });
    return *repaint_scheduler().next_deadline() - Clock::now();
  };
  EXPECT_LE(delay(), std::chrono::seconds(3));
  kelta_testing::set_test_focused(false);
  now += std::chrono::milliseconds(500);  // not strictly more than 0.5 s: not sampled yet
  EXPECT_LE(delay(), std::chrono::seconds(3));
  now += std::chrono::milliseconds(1);
  auto d = delay();
  EXPECT_GT(d, std::chrono::seconds(9));
  EXPECT_LE(d, std::chrono::seconds(10));
  kelta_testing::set_test_focused(true);
}

// A hold keeps every frame back until its end: the loop waits for the hold's end when a frame
// or a request is pending, a later hold extends an earlier one and never shortens it, and a
// release from another thread ends it at once and wakes the loop.
TEST(RepaintScheduler, HoldKeepsFramesBackUntilItsEndOrRelease) {
  using std::chrono::milliseconds;
  const Clock::time_point t = Clock::now();
  struct Case {
    const char* name;
    std::vector<milliseconds> holds;  // each from t
    milliseconds end;                 // the hold's end after them all
  };
  const Case cases[] = {{"one hold", {milliseconds(100)}, milliseconds(100)},
                        {"a later hold extends it", {milliseconds(100), milliseconds(250)}, milliseconds(250)},
                        {"an earlier hold leaves it", {milliseconds(250), milliseconds(100)}, milliseconds(250)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepaintScheduler s;
    EXPECT_FALSE(s.held_until(t));
    for (auto h : c.holds) s.hold_frames_until(t + h);
    ASSERT_TRUE(s.held_until(t));
    EXPECT_EQ(*s.held_until(t), t + c.end);
    EXPECT_EQ(*s.held_until(t + c.end - milliseconds(1)), t + c.end);
    EXPECT_FALSE(s.held_until(t + c.end));  // over at its end, without a release
  }

  RepaintScheduler s;
  std::atomic<int> wakes{0};
  s.set_waker([&] { ++wakes; });
  s.release_frames();
  EXPECT_EQ(wakes, 0);  // nothing was held: nothing to wake for
  s.hold_frames_until(Clock::now() + std::chrono::seconds(60));
  EXPECT_EQ(wakes, 0);  // a hold never wakes the loop
  ASSERT_TRUE(s.held_until(Clock::now()));
  std::thread([&] { s.release_frames(); }).join();
  EXPECT_EQ(wakes, 1);  // the frame held back is drawn now
  EXPECT_FALSE(s.held_until(Clock::now()));
}

TEST(RepaintScheduler, OnlyOtherThreadsWakeTheLoop) {
  RepaintScheduler s;
  std::atomic<int> wakes{0};
  s.set_waker([&] { ++wakes; });
  s.request_repaint_after(std::chrono::seconds(3));
  EXPECT_EQ(wakes, 0);
  std::thread([&] { s.request_repaint_after(std::chrono::seconds(1)); }).join();
  EXPECT_EQ(wakes, 1);
  auto d = s.next_deadline();
  ASSERT_TRUE(d);
  EXPECT_LE(*d - Clock::now(), std::chrono::seconds(1));  // the earliest request wins
  EXPECT_FALSE(s.due(Clock::now()));
  s.begin_frame();
  EXPECT_FALSE(s.next_deadline());
}
