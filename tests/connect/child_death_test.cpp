// Every place either program starts a child, through the one start path: each child carries
// the parent-death signal (SIGTERM, so it may clean up), except the sessions kelta-client
// hands over, which outlive it by design.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "kelta/connect/app.hpp"
#include "kelta/connect/moonlight_process.hpp"
#include "kelta/connect/rdp_process.hpp"
#include "kelta/connection/launch_common.hpp"
#include "kelta/connection/option_probe.hpp"
#include "kelta/sdk/system/display.hpp"
#include "kelta/sdk/system/dpi.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/sdk/system/wifi.hpp"
#include "kelta/testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using kelta_testing::ScopedEnv;
using kelta_testing::TempDir;

// The reporter's lines: program name to its parent-death signal; waits (bounded) for `name`
// when the start does not wait for its child.
std::map<std::string, int> reported(const fs::path& log, const std::string& name) {
  std::map<std::string, int> seen;
  for (int i = 0; i < 200; ++i) {
    seen.clear();
    if (fs::exists(log)) {
      std::istringstream in(kelta_testing::read_file(log));
      std::string program;
      int signal = 0;
      while (in >> program >> signal) seen[program] = signal;
    }
    if (seen.count(name)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return seen;
}

TEST(ChildDeath, EveryStartPathGivesItsChildTheParentDeathSignal) {
  struct Case {
    const char* what;
    const char* program;  // the name the reporter is started by
    int signal;
    std::function<void(const fs::path& bin)> start;
  };
  const Case cases[] = {
      {"spawn", "plain", SIGTERM,
       [](const fs::path& bin) {
         auto child = kelta_process::spawn({(bin / "plain").string()});
         ASSERT_TRUE(child.has_value()) << child.error();
         ASSERT_TRUE(child->wait().has_value());
       }},
      {"run_capture", "captured", SIGTERM,
       [](const fs::path&) { ASSERT_TRUE(kelta_process::run_capture({"captured"}).has_value()); }},
      {"Wi-Fi list (nmcli)", "nmcli", SIGTERM,
       [](const fs::path&) { (void)kelta_system::scan_wifi("wlan0"); }},
      {"monitor query (xrandr)", "xrandr", SIGTERM,
       [](const fs::path&) { (void)kelta_system::query_monitors(); }},
      {"display DPI (bash pipelines)", "bash", SIGTERM,
       [](const fs::path&) { (void)kelta_system::detect_dpi(); }},
      {"layout tool (screensetting apply)", "screensetting", SIGTERM,
       [](const fs::path& bin) {
         (void)kelta_system::apply_monitor_layout(kelta_system::MonitorLayout{}, bin / "screensetting");
       }},
      {"RDP client (kelta-connect)", "xfreerdp", SIGTERM,
       [](const fs::path& bin) {
         kelta_connect::RdpProcess process;
         ASSERT_TRUE(process.spawn((bin / "xfreerdp").string(), {}, {}));
         for (int i = 0; i < 200 && process.state() != kelta_connect::RdpRunState::Exited; ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(25));
       }},
      {"Moonlight client (kelta-connect)", "moonlight", SIGTERM,
       [](const fs::path& bin) {
         kelta_connect::MoonlightProcess process;
         ASSERT_TRUE(process.spawn((bin / "moonlight").string(), {}));
         // The process object ends its client when it goes: not before the client reported
         // (a fixed 50 ms was too short for a loaded machine under the sanitizers).
         (void)reported(bin.parent_path() / "reported", "moonlight");
       }},
      // A "/version" run has nothing to clean up: it goes at once, even one that ignores SIGTERM.
      {"option probe (both programs)", "probed", SIGKILL,
       [](const fs::path& bin) { (void)kelta_connection::probe_ipc_option((bin / "probed").string(), "/tmp/s"); }},
      // A session kelta-client starts goes on when it ends or restarts.
      {"session launch (kelta-client)", "remote-viewer", 0,
       [](const fs::path& bin) {
         ASSERT_TRUE(kelta_connection::start_detached({(bin / "remote-viewer").string()}, std::nullopt));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(KELTA_DEATH_REPORTER, bin / c.program);
    const fs::path log = dir.path() / "reported";
    ScopedEnv path("PATH", bin.string());
    ScopedEnv report("KELTA_TEST_DEATH_LOG", log.string());
    ScopedEnv display("DISPLAY", ":0");
    kelta_testing::capture_stdout([&] { c.start(bin); });
    auto seen = reported(log, c.program);
    ASSERT_EQ(seen.count(c.program), 1u) << (fs::exists(log) ? kelta_testing::read_file(log) : "nothing reported");
    EXPECT_EQ(seen[c.program], c.signal);
  }
}

}  // namespace
