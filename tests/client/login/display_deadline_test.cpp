// The display-layout confirmation as the login screen runs it: the layout tool applies
// through a fake xrandr on PATH, and an unconfirmed layout is reverted at its deadline by the
// login screen's frame while the settings window is closed or shows another tab.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "kelta/i18n/translate.hpp"
#include "login_fixture.hpp"

using namespace kelta_login;
using namespace kelta_client;
using namespace kelta_monitor;
using namespace kelta_settings;
using namespace kelta_gui;
using namespace login_testing;
using kelta_testing::read_file;
using kelta_testing::ScopedEnv;
using kelta_testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const char* kHeader = "Screen 0: minimum 8 x 8, current 1920 x 1080, maximum 32767 x 32767\n";
// The output at its full size, and switched to 1024x768.
const std::string kFull = std::string(kHeader) +
                          "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right) 527mm x 296mm\n"
                          "   1920x1080     60.00*+\n"
                          "   1024x768      60.00  \n";
const std::string kSmall = std::string(kHeader) +
                           "HDMI-1 connected primary 1024x768+0+0 (normal left inverted right) 527mm x 296mm\n"
                           "   1920x1080     60.00 +\n"
                           "   1024x768      60.00* \n";

// A display server behind a fake xrandr: without arguments it prints the outputs; with
// arguments (the layout tool's one call) it records them and switches to the mode asked for.
struct FakeXrandr {
  FakeXrandr()
      : path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"),
        config_home("XDG_CONFIG_HOME", std::nullopt) {
    std::filesystem::create_directories(dir.path() / "bin");
    kelta_testing::write_file(dir.path() / "full", kFull);
    kelta_testing::write_file(dir.path() / "small", kSmall);
    kelta_testing::write_file(dir.path() / "state", kFull);
    const std::string d = dir.path().string();
    kelta_testing::write_script(dir.path() / "bin", "xrandr",
                                "d='" + d + "'\n"
                                "if [ $# -eq 0 ]; then cat \"$d/state\"; exit 0; fi\n"
                                "echo \"$*\" >> \"$d/calls\"\n"
                                "case \" $* \" in\n"
                                "  *' --mode 1024x768 '*) cp \"$d/small\" \"$d/state\";;\n"
                                "  *' --mode 1920x1080 '*) cp \"$d/full\" \"$d/state\";;\n"
                                "  *) echo 'xrandr: cannot find mode' >&2; exit 1;;\n"
                                "esac\n");
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    auto p = dir.path() / "calls";
    if (!std::filesystem::exists(p)) return out;
    std::string text = read_file(p);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  }
  std::string current() const { return read_file(dir.path() / "state") == kSmall ? "1024x768" : "1920x1080"; }

  TempDir dir;
  ScopedEnv path;
  ScopedEnv config_home;  // the tool keeps its layout under the test's HOME
};

class DisplayDeadline : public ::testing::Test {
 protected:
  void SetUp() override {
    kelta_i18n::set_current_locale("en-US");
    reset_config();
    LoginView::Parts parts = host.parts();
    parts.settings_parts = [this] {
      SettingsParts s = SettingsParts::system();
      s.list_serial_ports = [] { return std::string("[]"); };
      s.set_window_fullscreen = [](bool) {};
      // The real xrandr query and layout tool (at the build's path); only the clock and the
      // pauses are the test's, so the deadline passes without waiting for it.
      s.monitor = [this](std::function<void(const MonitorMessage&)> show) {
        MonitorParts m = MonitorParts::system(std::move(show));
        m.apply = [](const MonitorLayout& l) { return kelta_system::apply_monitor_layout(l, KELTA_SCREENSETTING_BIN); };
        m.sleep = [this](milliseconds d) { now += d; };
        m.now = [this] { return now; };
        return m;
      };
      return s;
    };
    app = LoginView::create(std::move(parts));
  }

  std::function<void()> draw() {
    return [this] { app->update(); };
  }
  void frame() { ui.frame(draw()); }
  // Clicks after two frames: the settings window's page area follows its content's height
  // one frame late, so its button row settles after a click that changed the page.
  bool click(std::string_view label) {
    ui.frames(2, draw());
    return ui.click(label, draw());
  }
  MonitorWindow& page() { return app->settings().monitor_window.state; }
  MessageBoxManager& page_boxes() { return app->settings().monitor_window.message_boxes; }

  // Opens the settings window on the Monitor tab, picks 1024x768 and applies it.
  void apply_small_mode() {
    app->settings().open = true;
    frame();
    ASSERT_TRUE(click("Monitor"));
    ASSERT_EQ(page().rows.size(), 1u);
    page().rows[0].resolution = "1024x768";
    frame();
    ASSERT_TRUE(click("Apply"));
    ASSERT_TRUE(page().confirm_pending);
    ASSERT_EQ(display.current(), "1024x768");
    ASSERT_EQ(page().rows[0].resolution, "1024x768");  // read back after the apply
    frame();  // the question's first frame starts its countdown
    ASSERT_TRUE(page().confirm_deadline.has_value());
  }

  FakeXrandr display;
  MonitorClock::time_point now{seconds(5000)};
  FakeHost host;
  HeadlessUi ui;
  std::unique_ptr<LoginView> app;
};

}  // namespace

TEST_F(DisplayDeadline, RevertsWithTheWindowClosed) {
  apply_small_mode();
  const auto deadline = *page().confirm_deadline;
  ASSERT_TRUE(click("Close"));
  ASSERT_FALSE(app->settings().open);

  host.repaints.clear();
  now = deadline - seconds(5);
  frame();
  EXPECT_TRUE(page().confirm_pending);
  EXPECT_EQ(display.current(), "1024x768");
  // The screen asks for a frame by the moment the revert is due, not only at its usual pace.
  ASSERT_FALSE(host.repaints.empty());
  auto soonest = *std::min_element(host.repaints.begin(), host.repaints.end());
  EXPECT_LE(soonest, seconds(5) - seconds(1) + milliseconds(1));
  EXPECT_GT(soonest, seconds(3));

  now = deadline - milliseconds(999);
  frame();
  EXPECT_FALSE(page().confirm_pending);
  EXPECT_EQ(display.current(), "1920x1080");
  EXPECT_EQ(display.calls().size(), 2u);
  EXPECT_FALSE(app->settings().open);
  // The box waits for the window.
  EXPECT_EQ(page_boxes().queued(), 1u);
  EXPECT_FALSE(page_boxes().current);

  now += seconds(30);
  frame();
  EXPECT_EQ(display.calls().size(), 2u);  // once only

  app->settings().open = true;
  frame();
  ASSERT_TRUE(page_boxes().current);
  EXPECT_EQ(page_boxes().current->message, "Settings reverted to previous configuration");
  EXPECT_EQ(page().rows[0].resolution, "1920x1080");
}

TEST_F(DisplayDeadline, RevertsWhileAnotherTabIsShown) {
  apply_small_mode();
  const auto deadline = *page().confirm_deadline;
  ASSERT_TRUE(click("General Settings"));
  now = deadline - milliseconds(999);
  frame();
  EXPECT_FALSE(page().confirm_pending);
  EXPECT_EQ(display.current(), "1920x1080");
  EXPECT_EQ(app->settings().current_tab, SettingsTab::General);
  ASSERT_TRUE(page_boxes().current);  // the window is open: shown at once
  EXPECT_EQ(page_boxes().current->message, "Settings reverted to previous configuration");
}

TEST_F(DisplayDeadline, AKeptLayoutStaysAfterTheDeadline) {
  apply_small_mode();
  const auto deadline = *page().confirm_deadline;
  frame();
  ASSERT_TRUE(click("Keep Settings"));
  ASSERT_TRUE(click("Close"));
  host.repaints.clear();
  now = deadline + seconds(60);
  frame();
  EXPECT_EQ(display.current(), "1024x768");
  EXPECT_EQ(display.calls().size(), 1u);
  // Nothing pending: the screen keeps its usual pace.
  for (auto d : host.repaints) EXPECT_GE(d, seconds(10));
}

TEST_F(DisplayDeadline, ARevertTheToolRefusesIsReportedOnce) {
  apply_small_mode();
  const auto deadline = *page().confirm_deadline;
  ASSERT_TRUE(click("Close"));
  // The display server no longer takes the earlier mode.
  kelta_testing::write_script(display.dir.path() / "bin", "xrandr",
                              "[ $# -eq 0 ] && { cat '" + (display.dir.path() / "state").string() +
                                  "'; exit 0; }\necho 'xrandr: Configure crtc 0 failed' >&2\nexit 1\n");
  now = deadline;
  frame();
  EXPECT_FALSE(page().confirm_pending);
  EXPECT_FALSE(page().restore_layout.has_value());
  EXPECT_EQ(display.current(), "1024x768");
  now += seconds(30);
  frame();
  app->settings().open = true;
  frame();
  ASSERT_TRUE(page_boxes().current);
  EXPECT_EQ(page_boxes().current->kind, MessageBoxKind::Error);
  EXPECT_EQ(page_boxes().current->message, "Apply failed: xrandr: Configure crtc 0 failed");
  EXPECT_EQ(page_boxes().queued(), 0u);
}

// Logging in while a layout awaits confirmation takes the login screen, and with it the
// page that would revert the layout, away: the layout is reverted at once instead of
// staying for good.
TEST_F(DisplayDeadline, LoggingInRevertsAnUnconfirmedLayoutAtOnce) {
  apply_small_mode();
  ASSERT_TRUE(click("Close"));
  ASSERT_EQ(display.calls().size(), 1u);

  LoginTaskRecord& record = app->flow().task_record();  // the shell keeps the screen
  MainApp::Parts parts;
  parts.context = kelta_testing::test_context();
  parts.install_fonts = false;
  parts.make_footer = [] {
    return Footer::create({.roots = {std::nullopt, "/nonexistent"}, .host_info = [] {
                             return HostInfo{"h", "1.2.3.4"};
                           }});
  };
  parts.screens.login_with_textures = [this]() -> std::unique_ptr<LoginScreen> { return std::move(app); };
  struct Vm : VmScreen {
    void update() override {}
    bool logout_requested() const override { return false; }
  };
  bool vm_built = false;
  parts.screens.vm = [&vm_built](const std::string&, const std::string&) -> std::unique_ptr<VmScreen> {
    vm_built = true;
    return std::make_unique<Vm>();
  };
  auto shell = MainApp::create(std::move(parts));
  record.succeed("alice@kelta", "");
  ui.frame([&] { shell->update(); });
  ASSERT_TRUE(vm_built);
  EXPECT_EQ(display.current(), "1920x1080") << "reverted when the login screen went";
  EXPECT_EQ(display.calls().size(), 2u);

  ui.frame([&] { shell->update(); });
  EXPECT_EQ(display.calls().size(), 2u) << "once only";
}
