#include "kelta/sdk/system/dpi.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/support.hpp"
#include "kelta/testing/virtual_display.hpp"

using kelta_testing::ScopedEnv;
using kelta_testing::TempDir;
using kelta_testing::write_script;
namespace fs = std::filesystem;

namespace {

const std::string kXrdbCommand = "xrdb -query 2>/dev/null | grep -i 'dpi' | awk '{print $2}'";
const std::string kXdpyinfoCommand =
    "xdpyinfo 2>/dev/null | grep 'resolution' | head -1 | awk '{print $2}' | cut -dx -f1";

// The "[kelta_system]" lines of captured output, each from the tag on.
std::vector<std::string> system_lines(const std::string& captured) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < captured.size()) {
    std::size_t end = captured.find('\n', start);
    if (end == std::string::npos) end = captured.size();
    std::string line = captured.substr(start, end - start);
    if (line.find("[kelta_system]") != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// detect_dpi with the log at DEBUG; the DPI and the system module's log lines.
std::pair<std::uint32_t, std::vector<std::string>> detect_logged() {
  kelta_log::set_log_level(kelta_log::LogLevel::Debug);
  std::uint32_t dpi = 0;
  std::string out = kelta_testing::capture_stdout([&] { dpi = kelta_system::detect_dpi(); });
  return {dpi, system_lines(out)};
}

void expect_one_debug_line(const std::vector<std::string>& lines, const std::string& message) {
  ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "no line" : lines[0]);
  EXPECT_TRUE(lines[0].starts_with("[DEBUG] [")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("] [kelta_system] " + message)) << lines[0];
}

// A PATH of one directory: the real bash, text tools and sleep linked in, plus whatever fakes a
// case writes. A tool a case does not write is simply not installed.
struct ToolBox {
  TempDir dir;
  ToolBox() {
    for (const char* tool : {"bash", "grep", "awk", "head", "cut", "cat", "sleep"}) {
      auto real = kelta_process::find_executable(tool);
      if (!real) throw std::runtime_error(std::string("missing system tool ") + tool);
      fs::create_symlink(fs::canonical(*real), dir.path() / tool);
    }
    path.emplace("PATH", dir.path().string());
  }
  std::optional<ScopedEnv> path;
};

// Shell single-quoted text (the cases hold no single quote of their own).
std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

TEST(DetectDpi, ResourceDatabaseThenDisplayInfoThenDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> xrdb;      // what `xrdb -query` prints; nullopt: not installed
    std::optional<std::string> xdpyinfo;  // what `xdpyinfo` prints; nullopt: not installed
    std::uint32_t dpi;
    std::string line;
  };
  const std::string res96 = "screen #0:\n  dimensions:    1920x1080 pixels\n"
                            "  resolution:    96x96 dots per inch\n";
  const std::string res110 = "  resolution:    110x110 dots per inch\n";
  const Case cases[] = {
      {"xrdb entry", "Xft.antialias:\t1\nXft.dpi:\t120\n", res96, 120,
       "Detected DPI from xrdb: 120"},
      {"entry name in another case", "Xft.DPI:\t132\n", std::nullopt, 132,
       "Detected DPI from xrdb: 132"},
      {"leading plus", "Xft.dpi:\t+144\n", res96, 144, "Detected DPI from xrdb: 144"},
      {"no upper bound", "Xft.dpi:\t4294967295\n", res96, 4294967295u,
       "Detected DPI from xrdb: 4294967295"},
      {"white space after the number", "Xft.dpi:\t120\xC2\xA0\n", res96, 120,
       "Detected DPI from xrdb: 120"},
      {"no dpi entry", "Xft.antialias:\t1\nXft.hinting:\t1\n", res96, 96,
       "Detected DPI from xdpyinfo: 96"},
      {"xrdb missing", std::nullopt, res110, 110, "Detected DPI from xdpyinfo: 110"},
      {"dpi 0", "Xft.dpi:\t0\n", res110, 110, "Detected DPI from xdpyinfo: 110"},
      {"two dpi lines", "Xft.dpi:\t120\nfoo.dpi:\t144\n", res110, 110,
       "Detected DPI from xdpyinfo: 110"},
      {"above 32 bits", "Xft.dpi:\t4294967296\n", res110, 110, "Detected DPI from xdpyinfo: 110"},
      {"not a number", "Xft.dpi:\tlarge\n", res110, 110, "Detected DPI from xdpyinfo: 110"},
      {"invalid UTF-8", "Xft.dpi:\t120\xFF\n", res110, 110, "Detected DPI from xdpyinfo: 110"},
      {"first screen wins", std::nullopt,
       "screen #0:\n  resolution:    144x120 dots per inch\nscreen #1:\n"
       "  resolution:    72x72 dots per inch\n",
       144, "Detected DPI from xdpyinfo: 144"},
      {"neither tool", std::nullopt, std::nullopt, 96, "Using default DPI: 96"},
      {"neither gives a number", "Xft.dpi:\t0\n", "  resolution:    0x0 dots per inch\n", 96,
       "Using default DPI: 96"},
      {"both empty", "", "", 96, "Using default DPI: 96"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolBox box;
    // The fakes answer only the invocation the queries make, and write noise to standard
    // error, which the command lines discard.
    if (c.xrdb)
      write_script(box.dir.path(), "xrdb",
                   "echo noise >&2\n[ \"$*\" = -query ] && printf '%s' " + quoted(*c.xrdb));
    if (c.xdpyinfo)
      write_script(box.dir.path(), "xdpyinfo",
                   "echo noise >&2\n[ $# -eq 0 ] && printf '%s' " + quoted(*c.xdpyinfo));
    auto [dpi, lines] = detect_logged();
    EXPECT_EQ(dpi, c.dpi);
    expect_one_debug_line(lines, c.line);
  }
}

TEST(DetectDpi, RunsTheTwoCommandLinesThroughBashAndNeedsExitStatusZero) {
  struct Case {
    const char* name;
    std::string output;
    int exit_code;
    std::uint32_t dpi;
    std::string line;
    std::size_t commands_run;
  };
  const Case cases[] = {
      {"first answers", "  77 \n", 0, 77, "Detected DPI from xrdb: 77", 1},
      {"number with a failure status", "120\n", 1, 96, "Using default DPI: 96", 2},
      {"nothing printed", "", 0, 96, "Using default DPI: 96", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto record = dir.path() / "record";
    write_script(dir.path(), "bash",
                 "printf '%s\\0' \"$@\" >> " + quoted(record.string()) + "\nprintf '%s' " +
                     quoted(c.output) + "\nexit " + std::to_string(c.exit_code));
    ScopedEnv path("PATH", dir.path().string());
    auto [dpi, lines] = detect_logged();
    EXPECT_EQ(dpi, c.dpi);
    expect_one_debug_line(lines, c.line);
    std::string expected = "-c" + std::string(1, '\0') + kXrdbCommand + '\0';
    if (c.commands_run == 2) expected += "-c" + std::string(1, '\0') + kXdpyinfoCommand + '\0';
    EXPECT_EQ(kelta_testing::read_file(record), expected);
  }
}

TEST(DetectDpi, WithoutBashFallsBackToTheDefault) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  auto [dpi, lines] = detect_logged();
  EXPECT_EQ(dpi, 96u);
  expect_one_debug_line(lines, "Using default DPI: 96");
}

// The DPI asked on a worker and kept, and what a session start reads of it.
namespace {

// A refresh, waited for, then the kept value; the DPI and the log lines of both.
std::pair<std::uint32_t, std::vector<std::string>> refreshed() {
  kelta_log::set_log_level(kelta_log::LogLevel::Debug);
  std::uint32_t dpi = 0;
  std::string out = kelta_testing::capture_stdout([&] {
    auto answer = kelta_system::refresh_dpi();
    EXPECT_TRUE(answer.valid());
    if (answer.valid()) answer.wait();
    dpi = kelta_system::known_dpi();
  });
  return {dpi, system_lines(out)};
}

// An xrdb that counts its runs in `count` (a byte appended per run, so that a reader never
// sees the file half written) and answers 100 plus that number.
void counting_xrdb(const fs::path& dir) {
  write_script(dir, "xrdb",
               "f=" + quoted((dir / "count").string()) +
                   "\nprintf x >> \"$f\"\nIFS= read -r s < \"$f\" || :\n"
                   "printf 'Xft.dpi:\\t%s\\n' $((100 + ${#s}))");
}

int runs_counted(const fs::path& dir) {
  std::error_code ec;
  auto size = fs::file_size(dir / "count", ec);
  return ec ? 0 : static_cast<int>(size);
}

}  // namespace

TEST(KeptDpi, AnswersAsDetectDpiWould) {
  struct Case {
    const char* name;
    std::optional<std::string> xrdb, xdpyinfo;
    std::uint32_t dpi;
    std::string line;
  };
  const std::string res110 = "  resolution:    110x110 dots per inch\n";
  const Case cases[] = {
      {"xrdb entry", "Xft.dpi:\t120\n", res110, 120, "Detected DPI from xrdb: 120"},
      {"no dpi entry", "Xft.antialias:\t1\n", res110, 110, "Detected DPI from xdpyinfo: 110"},
      {"two dpi lines", "Xft.dpi:\t120\nfoo.dpi:\t144\n", res110, 110,
       "Detected DPI from xdpyinfo: 110"},
      {"neither tool", std::nullopt, std::nullopt, 96, "Using default DPI: 96"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolBox box;
    if (c.xrdb)
      write_script(box.dir.path(), "xrdb", "[ \"$*\" = -query ] && printf '%s' " + quoted(*c.xrdb));
    if (c.xdpyinfo)
      write_script(box.dir.path(), "xdpyinfo", "[ $# -eq 0 ] && printf '%s' " + quoted(*c.xdpyinfo));
    auto [dpi, lines] = refreshed();
    EXPECT_EQ(dpi, c.dpi);
    expect_one_debug_line(lines, c.line);
  }
}

TEST(KeptDpi, TheTwoQueriesRunAtOnce) {
  // xrdb answers only once xdpyinfo has started: one after the other, xdpyinfo (110) would
  // decide after xrdb gave up.
  ToolBox box;
  const std::string started = quoted((box.dir.path() / "xdpyinfo-started").string());
  write_script(box.dir.path(), "xdpyinfo",
               ": > " + started + "\nprintf '  resolution:    110x110 dots per inch\\n'");
  write_script(box.dir.path(), "xrdb",
               "n=0\nwhile [ ! -e " + started + " ] && [ $n -lt 300 ]; do sleep 0.01; n=$((n + 1)); done\n"
               "[ -e " + started + " ] && printf 'Xft.dpi:\\t120\\n'\nexit 0");
  auto [dpi, lines] = refreshed();
  EXPECT_EQ(dpi, 120u);
  expect_one_debug_line(lines, "Detected DPI from xrdb: 120");
}

TEST(KeptDpi, ReadingRunsNoQueryAndARefreshUnderWayHoldsNoReaderUp) {
  ToolBox box;
  counting_xrdb(box.dir.path());
  EXPECT_EQ(refreshed().first, 101u);
  // Read as often as sessions start: nothing more is asked.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kelta_system::known_dpi(), 101u);
  EXPECT_EQ(runs_counted(box.dir.path()), 1);

  // An xrdb that answers only once released: while it runs the kept value is read at once,
  // and asking again starts no second query.
  const fs::path release = box.dir.path() / "release";
  write_script(box.dir.path(), "xrdb",
               "while [ ! -e " + quoted(release.string()) + " ]; do sleep 0.01; done\n"
               "printf 'Xft.dpi:\\t130\\n'\nprintf x >> " + quoted((box.dir.path() / "count").string()));
  auto first = kelta_system::refresh_dpi();
  auto second = kelta_system::refresh_dpi();
  ASSERT_TRUE(first.valid());
  EXPECT_EQ(kelta_system::known_dpi(), 101u);
  kelta_testing::write_file(release, "");
  first.wait();
  EXPECT_EQ(kelta_system::known_dpi(), 130u);
  EXPECT_TRUE(second.valid());
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the same refresh";
  EXPECT_EQ(runs_counted(box.dir.path()), 2);
}

// A real X server started for the test, on a display number it picks itself.
class RealXServer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xrdb", "xdpyinfo"})
      if (!kelta_process::find_executable(tool))
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
    // The resources merged by one command must still be there for the next: the server
    // must not reset when a client leaves (xvfb_command asks for that).
    auto argv = kelta_testing::xvfb_command("800x600x24");
    argv.insert(argv.end(), {"-dpi", "144"});
    server_.emplace(argv);
    ASSERT_FALSE(server_->name().empty());
    display_.emplace("DISPLAY", server_->name());
  }

  void TearDown() override {
    display_.reset();
    server_.reset();
  }

  std::optional<kelta_testing::VirtualDisplay> server_;
  std::optional<ScopedEnv> display_;
};

TEST_F(RealXServer, DisplayResolutionThenResourceDatabase) {
  // A fresh server has no resources loaded: the display's resolution decides.
  auto [dpi, lines] = detect_logged();
  EXPECT_EQ(dpi, 144u);
  expect_one_debug_line(lines, "Detected DPI from xdpyinfo: 144");

  kelta_process::RunOptions merge;
  merge.input = "Xft.dpi: 120\n";
  auto merged = kelta_process::run_capture({"xrdb", "-nocpp", "-merge"}, merge);
  ASSERT_TRUE(merged) << merged.error();
  ASSERT_TRUE(merged->status.success()) << merged->stderr_bytes;

  auto [dpi2, lines2] = detect_logged();
  EXPECT_EQ(dpi2, 120u);
  expect_one_debug_line(lines2, "Detected DPI from xrdb: 120");
  // Asked on a worker and kept, the same answer.
  auto [dpi3, lines3] = refreshed();
  EXPECT_EQ(dpi3, 120u);
  expect_one_debug_line(lines3, "Detected DPI from xrdb: 120");
}

TEST_F(RealXServer, RefreshedTheDisplaysResolution) {
  auto [dpi, lines] = refreshed();
  EXPECT_EQ(dpi, 144u);
  expect_one_debug_line(lines, "Detected DPI from xdpyinfo: 144");
}
