// The display-layout page inside the settings window, over a simulated display server: the
// Monitor tab draws the page, the window's Apply button applies, and the question's keep and
// revert buttons end the confirmation with the page's boxes drawn after the window.
#include <gtest/gtest.h>

#include <imgui.h>

#include "kelta/i18n/translate.hpp"
#include "kelta/settings/settings_window.hpp"
#include "kelta/testing/fake_display.hpp"
#include "settings_support.hpp"

using namespace kelta_settings;
using namespace kelta_monitor;
using namespace kelta_gui;
using kelta_testing::current_of;
using kelta_testing::FakeSystem;
using kelta_testing::output;
using settings_testing::FakeHost;
using settings_testing::in_fresh_home;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

std::string confirm_text(int seconds) {
  return "Is everything OK? Settings will revert in " + std::to_string(seconds) + " seconds.";
}

struct Fixture {
  Fixture() : ui(HeadlessUi::Options{{1200, 1000}, std::nullopt}) {
    kelta_i18n::set_current_locale("en-US");
    sys.outputs = {output("HDMI-1", "1920x1080", true), output("DP-1", "1280x1024")};
    SettingsParts s = host.parts();
    s.monitor = [this](std::function<void(const MonitorMessage&)> show) {
      MonitorParts m = sys.parts();
      // The pause lets the clock run, as it would.
      m.sleep = [this](milliseconds d) { sys.now += d; };
      m.show_message = std::move(show);
      return m;
    };
    window.emplace(SettingsWindow::create(std::move(s)));
    window->open = true;
  }
  std::function<void()> draw() {
    return [this] { window->show(); };
  }
  void frame() { ui.frame(draw()); }
  // Clicks after two frames: the page area follows its content's height one frame late, so
  // the button row settles after a click that changed the page.
  bool click(std::string_view label) {
    ui.frames(2, draw());
    return ui.click(label, draw());
  }
  bool drawn(std::string_view kind, std::string_view label) const {
    for (const auto& i : ui.items().items())
      if (i.kind == kind && i.label == label) return true;
    return false;
  }
  // The box of the display page the window shows now.
  std::optional<MessageBox> page_box() const { return window->monitor_window.message_boxes.current; }

  FakeHost host;
  FakeSystem sys;
  HeadlessUi ui;
  std::optional<SettingsWindow> window;
};

}  // namespace

TEST(MonitorTab, ShowsThePageOfTheDetectedOutputs) {
  in_fresh_home([](const auto&) {
    Fixture f;
    f.frame();
    ASSERT_TRUE(f.click("Monitor"));
    EXPECT_EQ(f.sys.queries, 1);
    f.frame();
    EXPECT_TRUE(f.drawn("label", "HDMI-1 (Primary)"));
    EXPECT_TRUE(f.drawn("label", "DP-1"));
    EXPECT_TRUE(f.drawn("button", "Refresh"));
    EXPECT_TRUE(f.drawn("combo", "res_0"));
    EXPECT_TRUE(f.drawn("combo", "pos_1"));

    // Another tab draws none of it; coming back through the tab reads the outputs again.
    ASSERT_TRUE(f.click("General Settings"));
    f.frame();
    EXPECT_FALSE(f.drawn("combo", "res_0"));
    ASSERT_TRUE(f.click("Monitor"));
    EXPECT_EQ(f.sys.queries, 2);
  });
}

TEST(MonitorTab, ApplyAsksAndKeepEndsTheQuestion) {
  in_fresh_home([](const auto&) {
    Fixture f;
    f.window->current_tab = SettingsTab::Monitor;
    f.window->monitor_window.refresh();
    f.frame();
    ASSERT_TRUE(f.click("External Only"));
    ASSERT_TRUE(f.click("Apply"));
    ASSERT_EQ(f.sys.applied.size(), 1u);
    EXPECT_EQ(current_of(f.sys, 0), "off");
    EXPECT_EQ(current_of(f.sys, 1), "1280x1024");
    f.frame();  // the question's first frame: its countdown starts here, at 15
    EXPECT_TRUE(f.drawn("label", confirm_text(15)));

    ASSERT_TRUE(f.click("Keep Settings"));
    f.frame();
    EXPECT_FALSE(f.window->monitor_window.state.confirm_pending);
    EXPECT_FALSE(f.drawn("button", "Keep Settings"));
    ASSERT_TRUE(f.page_box());
    EXPECT_EQ(f.page_box()->message, "Monitor settings applied and saved");
    EXPECT_EQ(f.page_box()->kind, MessageBoxKind::Success);
    EXPECT_EQ(f.sys.applied.size(), 1u);
    EXPECT_EQ(current_of(f.sys, 0), "off");
  });
}

TEST(MonitorTab, RevertButtonBringsTheDetectedLayoutBack) {
  in_fresh_home([](const auto&) {
    Fixture f;
    f.window->current_tab = SettingsTab::Monitor;
    f.window->monitor_window.refresh();
    f.frame();
    ASSERT_TRUE(f.click("External Only"));
    ASSERT_TRUE(f.click("Apply"));
    f.frame();
    ASSERT_TRUE(f.click("Revert"));
    f.frame();
    EXPECT_FALSE(f.window->monitor_window.state.confirm_pending);
    ASSERT_EQ(f.sys.applied.size(), 2u);
    EXPECT_EQ(current_of(f.sys, 0), "1920x1080");
    EXPECT_EQ(current_of(f.sys, 1), "1280x1024");
    ASSERT_TRUE(f.page_box());
    EXPECT_EQ(f.page_box()->message, "Settings reverted to previous configuration");
    EXPECT_TRUE(f.drawn("label", "HDMI-1 (Primary)"));  // drawn from the refreshed outputs
  });
}

TEST(MonitorTab, ARefusedApplyIsShownByTheWindow) {
  in_fresh_home([](const auto&) {
    Fixture f;
    f.window->current_tab = SettingsTab::Monitor;
    f.window->monitor_window.refresh();
    f.sys.outcomes.push_back({false, "Apply failed: xrandr: cannot find mode 1x1"});
    f.frame();
    ASSERT_TRUE(f.click("Apply"));
    f.frame();
    EXPECT_FALSE(f.window->monitor_window.state.confirm_pending);
    ASSERT_TRUE(f.page_box());
    EXPECT_EQ(f.page_box()->kind, MessageBoxKind::Error);
    EXPECT_EQ(f.page_box()->message, "Apply failed: xrandr: cannot find mode 1x1");
  });
}

// A page whose parts bring no clock or repaint (the real ones bring neither) counts down
// on the screens' clock and asks the screens' repaint for its frames.
TEST(MonitorTab, TheCountdownRunsOnTheContextsClockAndRepaint) {
  in_fresh_home([](const auto&) {
    HeadlessUi ui(HeadlessUi::Options{{1200, 1000}, std::nullopt});
    kelta_i18n::set_current_locale("en-US");
    FakeHost host;
    FakeSystem sys;
    sys.outputs = {output("HDMI-1", "1920x1080", true), output("DP-1", "1280x1024")};
    SettingsParts s = host.parts();
    s.monitor = [&sys](std::function<void(const MonitorMessage&)> show) {
      MonitorParts m = sys.parts();
      m.now = nullptr;
      m.sleep = [](milliseconds) {};
      m.show_message = std::move(show);
      return m;
    };
    Clock::time_point now{seconds(500)};
    int repaints = 0;
    s.context.clock = [&now] { return now; };
    s.context.repaint = [&repaints] { ++repaints; };
    SettingsWindow window = SettingsWindow::create(std::move(s));
    window.open = true;
    window.current_tab = SettingsTab::Monitor;
    window.monitor_window.refresh();
    window.monitor_window.apply();
    ui.frame([&] { window.show(); });
    EXPECT_EQ(window.monitor_window.state.confirm_deadline, now + seconds(15));
    EXPECT_GT(repaints, 0);
    now += seconds(15);
    ui.frame([&] { window.show(); });
    EXPECT_FALSE(window.monitor_window.state.confirm_pending);  // reverted at the context's deadline
  });
}
