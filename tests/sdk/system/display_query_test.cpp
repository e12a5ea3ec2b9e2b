// query_monitors against fake xrandr programs on PATH: what is listed, what is logged.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/stat.h>

#include "kelta/sdk/system/display.hpp"
#include "kelta/testing/support.hpp"

using kelta_testing::capture_stdout;
using kelta_testing::ScopedEnv;
using kelta_testing::TempDir;
using kelta_testing::TempHome;
using kelta_testing::write_script;

namespace {

// The log lines with the time stamp replaced by T, after checking its form.
std::string without_time(const std::string& out) {
  static const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\])");
  return std::regex_replace(out, stamp, "[T]");
}

struct Fixture {
  TempHome home;
  TempDir bin;
  std::optional<ScopedEnv> path;

  // PATH holds only the fake's folder, so a real xrandr elsewhere is never found.
  Fixture() { path.emplace("PATH", bin.path().string()); }

  std::pair<std::vector<kelta_system::MonitorInfo>, std::string> query() {
    std::vector<kelta_system::MonitorInfo> result;
    std::string out = capture_stdout([&] { result = kelta_system::query_monitors(); });
    return {result, without_time(out)};
  }
};

}  // namespace

TEST(QueryMonitors, ParsesTheProgramsOutputAndLogsNothing) {
  Fixture f;
  write_script(f.bin.path(), "xrandr",
               "[ $# -eq 0 ] || { echo \"unexpected arguments: $*\" >&2; exit 3; }\n"
               "read -r line && exit 4\n"  // standard input is empty
               "printf 'warning: noise\\n' >&2\n"
               "printf 'Screen 0: minimum 8 x 8\\nHDMI-1 connected primary 1920x1080+0+0 527mm x 296mm\\n"
               "   1920x1080     60.00*+\\nDP-\\377 connected\\n'\n");
  auto [outputs, log] = f.query();
  EXPECT_EQ(log, "");
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].name, "HDMI-1");
  ASSERT_TRUE(outputs[0].current_mode.has_value());
  EXPECT_EQ(outputs[0].current_mode->resolution.fmt(), "1920x1080");
  // An invalid byte in the output becomes U+FFFD and parsing goes on.
  EXPECT_EQ(outputs[1].name, "DP-\xef\xbf\xbd");
}

TEST(QueryMonitors, FailuresAreLoggedAndGiveNoOutputs) {
  struct Case {
    const char* what;
    const char* script;  // nullptr: no xrandr at all
    bool executable;
    const char* log;
  };
  const Case cases[] = {
      {"missing", nullptr, true, "[ERROR] [T] [kelta_system] Failed to run xrandr: No such file or directory\n"},
      {"not executable", "exit 0\n", false,
       "[ERROR] [T] [kelta_system] Failed to run xrandr: No such file or directory\n"},
      {"exit status 1",
       "echo 'HDMI-1 connected 800x600+0+0'\necho \"Can't open display\" >&2\nexit 1\n", true,
       // The error output's closing line break does not leave an empty log line.
       "[ERROR] [T] [kelta_system] xrandr failed: Can't open display\n"},
      {"exit status 1, silent", "exit 1\n", true, "[ERROR] [T] [kelta_system] xrandr failed: \n"},
      {"killed by a signal", "printf 'half \\377' >&2\nkill -9 $$\n", true,
       "[ERROR] [T] [kelta_system] xrandr failed: half \xef\xbf\xbd\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    if (c.script) {
      auto p = write_script(f.bin.path(), "xrandr", c.script);
      if (!c.executable) ::chmod(p.c_str(), 0644);
    }
    auto [outputs, log] = f.query();
    EXPECT_TRUE(outputs.empty());
    EXPECT_EQ(log, c.log);
  }
}
