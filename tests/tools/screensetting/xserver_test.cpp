// Against real X servers: Xvfb (one output with a single 0 Hz mode) and Xorg with the dummy
// video driver, which switches RandR modes for real. Each server picks a free display number
// itself (-displayfd) and is stopped when the case ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelta/monitor/monitor_state.hpp"
#include "kelta/sdk/system/display.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/support.hpp"
#include "kelta/testing/virtual_display.hpp"

using kelta_system::MonitorConfig;
using kelta_system::MonitorInfo;
using kelta_system::MonitorLayout;
using kelta_system::Rotation;
using kelta_testing::read_file;
using kelta_testing::ScopedEnv;
using kelta_testing::TempDir;
using kelta_testing::TempHome;
using kelta_testing::write_file;

namespace {

MonitorConfig config(std::string name, std::string mode, std::string rate,
                     Rotation rotation = Rotation::Normal) {
  return MonitorConfig{std::move(name), std::move(mode), std::move(rate), rotation, true, true, {}, {}};
}

kelta_system::ApplyOutcome apply(const MonitorConfig& c) {
  return kelta_system::apply_monitor_layout(MonitorLayout{{c}}, KELTA_SCREENSETTING_BIN);
}

// The page as the client runs it: real xrandr and the stand-in tool. Only the clock (and the
// pause) is the test's, so a deadline passes without waiting for it.
kelta_monitor::MonitorParts tool_services(const kelta_monitor::MonitorClock::time_point& now,
                                            std::vector<kelta_monitor::MonitorMessage>& messages) {
  kelta_monitor::MonitorParts parts;
  parts.query = [] { return kelta_system::query_monitors(); };
  parts.apply = [](const MonitorLayout& l) {
    return kelta_system::apply_monitor_layout(l, KELTA_SCREENSETTING_BIN);
  };
  parts.keep = [] { return kelta_system::keep_monitor_layout(KELTA_SCREENSETTING_BIN); };
  parts.sleep = [](std::chrono::milliseconds) {};
  parts.now = [&now] { return now; };
  parts.show_message = [&messages](const kelta_monitor::MonitorMessage& m) { messages.push_back(m); };
  return parts;
}

std::string current_size() {
  auto outputs = kelta_system::query_monitors();
  if (outputs.size() != 1 || !outputs[0].current_mode) return "?";
  return outputs[0].current_mode->resolution.fmt();
}

bool has_mode(const MonitorInfo& m, const std::string& size) {
  return std::any_of(m.modes.begin(), m.modes.end(),
                     [&](const auto& mode) { return mode.resolution.fmt() == size; });
}

}  // namespace

TEST(RealXServer, XvfbListsOneOutputWithAZeroHertzMode) {
  if (!kelta_process::find_executable("Xvfb") || !kelta_process::find_executable("xrandr")) {
    GTEST_SKIP() << "Xvfb or xrandr is not installed";
  }
  TempHome home;
  kelta_testing::VirtualDisplay server("1280x1024x24");
  ASSERT_FALSE(server.name().empty());
  ScopedEnv display("DISPLAY", server.name());

  auto outputs = kelta_system::query_monitors();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].name, "screen");
  EXPECT_TRUE(outputs[0].enabled);
  ASSERT_EQ(outputs[0].modes.size(), 1u);
  ASSERT_TRUE(outputs[0].current_mode.has_value());
  EXPECT_EQ(outputs[0].current_mode->resolution.fmt(), "1280x1024");
  EXPECT_EQ(outputs[0].current_mode->refresh_rate, 0.0f);

  auto outcome = apply(config("screen", "1280x1024", "0"));
  EXPECT_TRUE(outcome.success) << outcome.message;
  auto expected = outputs;
  expected[0].primary = true;  // the layout asks for it
  EXPECT_EQ(kelta_system::query_monitors(), expected);
}

namespace {

// Xorg with the dummy driver on a free display, or the reason it cannot run here.
struct DummyServer {
  TempDir dir;
  std::optional<kelta_testing::VirtualDisplay> server;
  std::string skip;

  DummyServer() {
    skip = kelta_testing::dummy_xorg_unavailable();
    if (!skip.empty()) return;
    server.emplace(kelta_testing::dummy_xorg_command(dir.path()));
  }
  std::string log() const {
    auto p = dir.path() / "xorg.log";
    return std::filesystem::exists(p) ? read_file(p) : std::string();
  }
};

}  // namespace

TEST(RealXServer, DummyDriverSwitchesModesAndRefusesWhatItCannotDo) {
  DummyServer xorg;
  if (!xorg.skip.empty()) GTEST_SKIP() << xorg.skip;
  TempHome home;
  ASSERT_FALSE(xorg.server->name().empty()) << xorg.log();
  ScopedEnv display("DISPLAY", xorg.server->name());

  auto outputs = kelta_system::query_monitors();
  ASSERT_EQ(outputs.size(), 1u);  // the other dummy outputs are disconnected
  const MonitorInfo dummy = outputs[0];  // a copy: outputs is read again below
  EXPECT_EQ(dummy.name, "DUMMY0");
  EXPECT_TRUE(dummy.enabled);
  ASSERT_TRUE(dummy.current_mode.has_value());
  EXPECT_EQ(dummy.current_mode->resolution.fmt(), "1280x1024");
  EXPECT_TRUE(has_mode(dummy, "1024x768"));
  EXPECT_TRUE(has_mode(dummy, "800x600"));

  auto outcome = apply(config("DUMMY0", "1024x768", "60"));
  ASSERT_TRUE(outcome.success) << outcome.message;
  EXPECT_EQ(outcome.message, "Settings applied and saved");
  outputs = kelta_system::query_monitors();
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_TRUE(outputs[0].current_mode.has_value());
  EXPECT_EQ(outputs[0].current_mode->resolution.fmt(), "1024x768");
  EXPECT_TRUE(outputs[0].primary);
  // The preferred mode, no longer the current one, is now marked apart from its rate
  // ("59.89 +") and is still read as preferred.
  ASSERT_TRUE(dummy.preferred_mode.has_value());
  ASSERT_TRUE(outputs[0].preferred_mode.has_value());
  EXPECT_EQ(outputs[0].preferred_mode->resolution, dummy.preferred_mode->resolution);
  EXPECT_FALSE(outputs[0].preferred_mode->is_current);

  // What the server refuses comes back with xrandr's words, and the mode stays.
  struct Refusal {
    MonitorConfig config;
    const char* message;
  };
  const Refusal refusals[] = {
      {config("DUMMY0", "1x1", "60"), "Apply failed: xrandr: cannot find mode 1x1"},
      {config("DUMMY0", "1024x768", "60", Rotation::Left),
       "Apply failed: xrandr: output DUMMY0 cannot use rotation \"left\" reflection \"none\""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    outcome = apply(r.config);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, r.message);
    outputs = kelta_system::query_monitors();
    ASSERT_EQ(outputs.size(), 1u);
    ASSERT_TRUE(outputs[0].current_mode.has_value());
    EXPECT_EQ(outputs[0].current_mode->resolution.fmt(), "1024x768");
  }
}

// A kept layout outlives the X server: the next server starts in its own mode, and the
// tool's restore, as an X session start runs it, brings the kept one back.
TEST(RealXServer, AKeptLayoutComesBackAtTheNextStartOfX) {
  TempHome home;
  {
    DummyServer xorg;
    if (!xorg.skip.empty()) GTEST_SKIP() << xorg.skip;
    ASSERT_FALSE(xorg.server->name().empty()) << xorg.log();
    ScopedEnv display("DISPLAY", xorg.server->name());
    auto outcome = apply(config("DUMMY0", "800x600", "60"));
    ASSERT_TRUE(outcome.success) << outcome.message;
    outcome = kelta_system::keep_monitor_layout(KELTA_SCREENSETTING_BIN);
    ASSERT_TRUE(outcome.success) << outcome.message;
  }
  DummyServer xorg;
  ASSERT_FALSE(xorg.server->name().empty()) << xorg.log();
  ScopedEnv display("DISPLAY", xorg.server->name());
  auto outputs = kelta_system::query_monitors();
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_TRUE(outputs[0].current_mode.has_value());
  ASSERT_EQ(outputs[0].current_mode->resolution.fmt(), "1280x1024") << "a new server starts in its own mode";

  auto restored = kelta_process::run_capture({KELTA_SCREENSETTING_BIN, "restore"});
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_TRUE(restored->status.success()) << restored->stderr_bytes;
  outputs = kelta_system::query_monitors();
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_TRUE(outputs[0].current_mode.has_value());
  EXPECT_EQ(outputs[0].current_mode->resolution.fmt(), "800x600");
}

TEST(RealXServer, PageRevertsAnUnconfirmedModeAtItsDeadline) {
  DummyServer xorg;
  if (!xorg.skip.empty()) GTEST_SKIP() << xorg.skip;
  TempHome home;
  ASSERT_FALSE(xorg.server->name().empty()) << xorg.log();
  ScopedEnv display("DISPLAY", xorg.server->name());

  auto now = kelta_monitor::MonitorClock::now();
  std::vector<kelta_monitor::MonitorMessage> messages;
  kelta_monitor::MonitorWindow page(tool_services(now, messages));

  page.refresh();
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0].resolution, "1280x1024");
  page.rows[0].resolution = "800x600";
  page.apply();
  ASSERT_TRUE(messages.empty()) << messages[0].message;
  ASSERT_TRUE(page.confirm_pending);
  EXPECT_EQ(page.rows[0].resolution, "800x600");
  EXPECT_FALSE(page.check_deadline());  // the frame after the apply starts the countdown

  now += std::chrono::seconds(14);
  EXPECT_FALSE(page.check_deadline());
  now += std::chrono::milliseconds(500);
  EXPECT_TRUE(page.check_deadline());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].message, "Settings reverted to previous configuration");
  auto outputs = kelta_system::query_monitors();
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_TRUE(outputs[0].current_mode.has_value());
  EXPECT_EQ(outputs[0].current_mode->resolution.fmt(), "1280x1024");
  EXPECT_EQ(page.rows[0].resolution, "1280x1024");
}

// A client that dies while it asks whether to keep a new layout (a power cut, the plug pulled
// on a black screen) must not have that layout come back at every later start of X: restore
// brings the one the user kept before.
TEST(RealXServer, ALayoutAppliedByAClientKilledWhileItAsksIsNotRestored) {
  TempHome home;
  {
    DummyServer xorg;
    if (!xorg.skip.empty()) GTEST_SKIP() << xorg.skip;
    ASSERT_FALSE(xorg.server->name().empty()) << xorg.log();
    ScopedEnv display("DISPLAY", xorg.server->name());

    // Kept before, as every version of the tool keeps a layout: the file alone.
    auto kept = kelta_system::monitor_layout_json(MonitorLayout{{config("DUMMY0", "800x600", "60")}});
    ASSERT_TRUE(kept.has_value());
    write_file(home.path() / ".config/screensetting/layout.json", *kept);

    int asking[2];
    ASSERT_EQ(::pipe(asking), 0);
    const pid_t client = ::fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
      // The client: applies 1024x768 and says so while the question is up. It never returns
      // into the test; each failure has its own status.
      ::close(asking[0]);
      auto now = kelta_monitor::MonitorClock::now();
      std::vector<kelta_monitor::MonitorMessage> messages;
      kelta_monitor::MonitorWindow page(tool_services(now, messages));
      page.refresh();
      if (page.rows.size() != 1) ::_exit(10);
      page.rows[0].resolution = "1024x768";
      page.apply();
      if (!page.confirm_pending) ::_exit(13);
      if (::write(asking[1], "?", 1) != 1) ::_exit(14);
      for (;;) ::pause();
    }
    ::close(asking[1]);
    char said = 0;
    const bool asked = ::read(asking[0], &said, 1) == 1;
    ::close(asking[0]);
    if (asked) {
      EXPECT_EQ(current_size(), "1024x768") << "the unconfirmed layout is on screen";
      ::kill(client, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(client, &status, 0), client);
    ASSERT_TRUE(asked) << "the client ended before it asked, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  DummyServer xorg;
  ASSERT_FALSE(xorg.server->name().empty()) << xorg.log();
  ScopedEnv display("DISPLAY", xorg.server->name());
  ASSERT_EQ(current_size(), "1280x1024") << "a new server starts in its own mode";
  auto restored = kelta_process::run_capture({KELTA_SCREENSETTING_BIN, "restore"});
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_TRUE(restored->status.success()) << restored->stderr_bytes;
  EXPECT_EQ(current_size(), "800x600");
}
