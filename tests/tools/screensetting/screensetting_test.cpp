// The layout tool's stand-in: the xrandr command it builds, and the program end to end with a
// fake xrandr on PATH.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelta/screensetting/layout_command.hpp"
#include "kelta/sdk/system/display.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/support.hpp"

using kelta_screensetting::xrandr_arguments;
using kelta_testing::read_file;
using kelta_testing::TempDir;
using kelta_testing::write_script;
using Args = std::vector<std::string>;

namespace {

// Two outputs, the second rotated and placed against the first. The tests compare the kept file
// with this text byte for byte, so keeping must not reformat it.
const char* kExample =
    R"({"monitors":[{"name":"HDMI-1","mode":"1920x1080","rate":"60","rotation":"normal","primary":true,"enabled":true},)"
    R"({"name":"DP-1","mode":"1280x1024","rate":"60","rotation":"left","primary":false,"enabled":true,"placement":"right-of","relative_to":"HDMI-1"}]})";

// The members go in as they are, so a caller can close the object and open another: text holding
// "},{" yields a list of two entries.
std::string one(const std::string& members) { return R"({"monitors":[{)" + members + "}]}"; }

}  // namespace

// Compares the complete argument list, since xrandr ties each option to the --output before it: an
// option in the wrong place would change another monitor.
TEST(ScreensettingArguments, OneXrandrCommandForTheWholeLayout) {
  struct Case {
    std::string json;
    Args argv;
  };
  // Ends in a comma, so that each case appends the members it is about.
  const std::string base = R"("name":"A","mode":"800x600",)";
  // What the cases pin down: a disabled output gets --off and nothing else, even when marked
  // primary. A rate of "0", "0.00" or "" leaves out --rate, and an empty mode becomes --auto. A
  // placement without relative_to, or relative to the output itself, is dropped. The name "-A b"
  // stays one argument despite its dash and space.
  const Case cases[] = {
      {kExample,
       {"xrandr", "--output", "HDMI-1", "--mode", "1920x1080", "--rate", "60", "--rotate", "normal",
        "--primary", "--output", "DP-1", "--mode", "1280x1024", "--rate", "60", "--rotate", "left",
        "--right-of", "HDMI-1"}},
      {R"({"monitors":[]})", {"xrandr"}},
      {one(base + R"("rate":"60","rotation":"inverted","primary":true,"enabled":false)"),
       {"xrandr", "--output", "A", "--off"}},
      {one(base + R"("rate":"0","rotation":"right","primary":false,"enabled":true)"),
       {"xrandr", "--output", "A", "--mode", "800x600", "--rotate", "right"}},
      {one(base + R"("rate":"0.00","rotation":"normal","primary":false,"enabled":true,"placement":"below")"),
       {"xrandr", "--output", "A", "--mode", "800x600", "--rotate", "normal"}},
      {one(base + R"("rate":"75","rotation":"normal","primary":false,"enabled":true,"placement":"same-as","relative_to":"A")"),
       {"xrandr", "--output", "A", "--mode", "800x600", "--rate", "75", "--rotate", "normal"}},
      {one(R"("name":"-A b","mode":"","rate":"","rotation":"normal","primary":false,"enabled":true,"placement":"above","relative_to":"B")"),
       {"xrandr", "--output", "-A b", "--auto", "--rotate", "normal", "--above", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto argv = xrandr_arguments(c.json);
    // Stops the test here on an error, since the next line reads the value.
    ASSERT_TRUE(argv.has_value()) << argv.error();
    EXPECT_EQ(*argv, c.argv);
  }
}

// Each message says which entry is at fault, counted from 0, and which member, telling a missing
// one from one of the wrong type or with an unknown value.
TEST(ScreensettingArguments, RefusesDescriptionsItCannotRead) {
  // A complete, valid entry left open at its end, so a case can add a bad member or a second entry
  // to it.
  const std::string ok = R"("name":"A","mode":"800x600","rate":"60","rotation":"normal","primary":false,"enabled":true)";
  // A list at the top level and a "monitors" that is an object get the same message. The case with
  // "B" closes a valid entry and opens a second that lacks "enabled", so its error names entry 1.
  const std::pair<std::string, std::string> cases[] = {
      {"{", "not valid JSON"},
      {"[]", "no \"monitors\" list"},
      {R"({"monitors":{}})", "no \"monitors\" list"},
      {R"({"monitors":[1]})", "entry 0: not an object"},
      {one(R"("mode":"800x600","rate":"60","rotation":"normal","primary":false,"enabled":true)"), "entry 0: \"name\" is missing"},
      {one(R"("name":"","mode":"800x600","rate":"60","rotation":"normal","primary":false,"enabled":true)"), "entry 0: empty output name"},
      {one(R"("name":"A","mode":800,"rate":"60","rotation":"normal","primary":false,"enabled":true)"), "entry 0: \"mode\" is not a string"},
      {one(R"("name":"A","mode":"800x600","rate":"60","rotation":"sideways","primary":false,"enabled":true)"), "entry 0: unknown rotation \"sideways\""},
      {one(R"("name":"A","mode":"800x600","rate":"60","rotation":"normal","primary":"yes","enabled":true)"), "entry 0: \"primary\" is not true or false"},
      {one(ok + R"(},{"name":"B","mode":"800x600","rate":"60","rotation":"normal","primary":false)"), "entry 1: \"enabled\" is missing"},
      {one(ok + R"(,"placement":"behind")"), "entry 0: unknown placement \"behind\""},
  };
  for (const auto& [json, error] : cases) {
    SCOPED_TRACE(json);
    auto argv = xrandr_arguments(json);
    // The error may be read only when there is no value.
    ASSERT_FALSE(argv.has_value());
    EXPECT_EQ(argv.error(), error);
  }
}

namespace {

// One private home and one private PATH folder for the tool. Runs of the same ToolRun share them,
// which is how a keep finds what an earlier apply left; a new one starts with nothing applied or
// kept.
struct ToolRun {
  TempDir home;
  TempDir bin;

  // A fake xrandr that writes each argument on a line of its own.
  void fake_xrandr(const std::string& rest) {
    // The shell's printf repeats its format for each argument. The record is overwritten by each
    // call, so it holds the last one only. The given rest runs after the recording and decides the
    // exit status, so even a refused call leaves its arguments behind.
    write_script(bin.path(), "xrandr",
                 "printf '%s\\n' \"$@\" > '" + bin.path().string() + "/args'\n" + rest);
  }
  // Throws when the fake has not been called, since the record is then missing.
  std::string recorded() const { return read_file(bin.path() / "args"); }

  // Changes in env come after the defaults, so that a case can replace one of them, as the
  // XDG_CONFIG_HOME case does.
  kelta_process::Output run(const Args& args, std::vector<kelta_process::EnvChange> env = {}) {
    Args argv{KELTA_SCREENSETTING_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    kelta_process::RunOptions options;
    // PATH holds the bin folder alone, so the machine's real xrandr cannot be reached.
    // XDG_CONFIG_HOME is unset, or a value from the tester's session would move the kept layout
    // out of the temporary home.
    options.env = {{"PATH", bin.path().string()}, {"HOME", home.path().string()},
                   {"XDG_CONFIG_HOME", std::nullopt}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    auto out = kelta_process::run_capture(argv, options);
    EXPECT_TRUE(out.has_value()) << out.error();
    // A tool that could not be run has already failed the test above; the empty Output lets the
    // caller go on without reading a missing value.
    return out.value_or(kelta_process::Output{});
  }
  // Where the layout is kept when XDG_CONFIG_HOME is not set.
  std::filesystem::path stored() const { return home.path() / ".config/screensetting/layout.json"; }
};

}  // namespace

// An applied layout awaits the user's word: only `keep` makes it the one a start of X brings
// back, so a client that dies during the confirmation leaves the kept layout as it was.
TEST(ScreensettingProgram, AppliesWithXrandrAndKeepsTheLayoutOnlyWhenAskedTo) {
  ToolRun t;
  t.fake_xrandr("exit 0\n");
  auto out = t.run({"apply", kExample});
  EXPECT_EQ(out.status, kelta_process::ExitStatus::exited(0)) << out.stderr_bytes;
  // The record starts at --output because the script's arguments do not include the command's own
  // name.
  EXPECT_EQ(t.recorded(),
            "--output\nHDMI-1\n--mode\n1920x1080\n--rate\n60\n--rotate\nnormal\n--primary\n"
            "--output\nDP-1\n--mode\n1280x1024\n--rate\n60\n--rotate\nleft\n--right-of\nHDMI-1\n");
  EXPECT_FALSE(std::filesystem::exists(t.stored())) << "applied, not yet kept";

  // Cleared so that a record found after the keep could only come from the keep itself.
  std::filesystem::remove(t.bin.path() / "args");
  out = t.run({"keep"});
  EXPECT_EQ(out.status, kelta_process::ExitStatus::exited(0)) << out.stderr_bytes;
  EXPECT_EQ(read_file(t.stored()), kExample);
  EXPECT_FALSE(std::filesystem::exists(t.bin.path() / "args")) << "keeping runs no xrandr";
  // What was kept is kept once; a second keep has nothing left to keep.
  out = t.run({"keep"});
  EXPECT_EQ(out.status, kelta_process::ExitStatus::exited(1));
  EXPECT_EQ(out.stderr_bytes, "screensetting: no applied layout awaits keeping\n");
  EXPECT_EQ(read_file(t.stored()), kExample);

  // A later apply that is never kept leaves the kept layout alone.
  ASSERT_EQ(t.run({"apply", R"({"monitors":[]})"}).status, kelta_process::ExitStatus::exited(0));
  // The layout applied last is the empty one, so an apply that wrote to the kept file would show
  // here.
  EXPECT_EQ(read_file(t.stored()), kExample);

  // An absolute XDG_CONFIG_HOME is where the layout goes instead.
  TempDir config;
  // Passed to the apply and the keep alike, so both work in the same folder. The checks after them
  // look at both places: the new one has the empty layout, the one under HOME still has the
  // example.
  const std::vector<kelta_process::EnvChange> elsewhere{{"XDG_CONFIG_HOME", config.path().string()}};
  out = t.run({"apply", R"({"monitors":[]})"}, elsewhere);
  EXPECT_EQ(out.status, kelta_process::ExitStatus::exited(0)) << out.stderr_bytes;
  out = t.run({"keep"}, elsewhere);
  EXPECT_EQ(out.status, kelta_process::ExitStatus::exited(0)) << out.stderr_bytes;
  EXPECT_EQ(read_file(config.path() / "screensetting/layout.json"), R"({"monitors":[]})");
  EXPECT_EQ(read_file(t.stored()), kExample);
}

// Exit status 1 stands for a request that failed and 2 for a wrong command line, which is answered
// with the usage text.
TEST(ScreensettingProgram, FailuresExitNonZeroAndKeepNothing) {
  struct Case {
    const char* what;
    const char* xrandr;  // nullptr: no xrandr on PATH
    Args args;
    int status;
    std::string err;
  };
  // When xrandr writes an error, that text comes through unchanged. When it fails silently, the
  // tool reports the exit code itself: xrandr's 3 appears in the message while the tool exits with
  // 1. Messages of the tool's own carry its name in front.
  const Case cases[] = {
      {"xrandr refuses", "echo 'xrandr: cannot find mode 1x1' >&2\nexit 1\n", {"apply", kExample}, 1,
       "xrandr: cannot find mode 1x1\n"},
      {"xrandr silent", "exit 3\n", {"apply", kExample}, 1, "xrandr ended with exit code 3\n"},
      {"xrandr missing", nullptr, {"apply", kExample}, 1,
       "screensetting: failed to run xrandr: No such file or directory\n"},
      {"bad layout", "exit 0\n", {"apply", "{}"}, 1, "screensetting: invalid layout: no \"monitors\" list\n"},
      {"nothing applied to keep", "exit 0\n", {"keep"}, 1, "screensetting: no applied layout awaits keeping\n"},
      {"keep with an argument", "exit 0\n", {"keep", kExample}, 2,
       "usage: screensetting apply JSON | screensetting keep | screensetting restore\n"},
      {"no arguments", "exit 0\n", {}, 2, "usage: screensetting apply JSON | screensetting keep | screensetting restore\n"},
      {"other command", "exit 0\n", {"show", kExample}, 2, "usage: screensetting apply JSON | screensetting keep | screensetting restore\n"},
      {"extra argument", "exit 0\n", {"apply", kExample, "x"}, 2, "usage: screensetting apply JSON | screensetting keep | screensetting restore\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so that a layout applied in one cannot be kept by another.
    ToolRun t;
    // Without the script the PATH folder is empty, which gives the "No such file or directory"
    // case.
    if (c.xrandr) t.fake_xrandr(c.xrandr);
    auto out = t.run(c.args);
    EXPECT_EQ(out.status, kelta_process::ExitStatus::exited(c.status));
    EXPECT_EQ(out.stderr_bytes, c.err);
    EXPECT_FALSE(std::filesystem::exists(t.stored()));
  }
}

// Goes through the library call that starts the tool, to show that xrandr's words survive both
// steps.
TEST(ScreensettingProgram, ItsRefusalReachesTheApplyMessage) {
  ToolRun t;
  t.fake_xrandr("echo 'xrandr: cannot find mode 1x1' >&2\nexit 1\n");
  // The tool is started by the library here, not by ToolRun::run, so the test changes its own
  // environment for it. Both variables are put back when the test ends.
  kelta_testing::ScopedEnv path("PATH", t.bin.path().string());
  kelta_testing::ScopedEnv home("HOME", t.home.path().string());
  kelta_system::MonitorConfig c{"A", "1x1", "60", kelta_system::Rotation::Normal, true, true, {}, {}};
  auto outcome = kelta_system::apply_monitor_layout(kelta_system::MonitorLayout{{c}},
                                                    KELTA_SCREENSETTING_BIN);
  EXPECT_FALSE(outcome.success);
  // The tool's stderr ends in a newline, which the message must not carry.
  EXPECT_EQ(outcome.message, "Apply failed: xrandr: cannot find mode 1x1");
}

namespace {

// The two outputs side by side: 1920 and 1280 pixels make the current width of 3200.
const char* kBothConnected =
    "Screen 0: minimum 320 x 200, current 3200 x 1080, maximum 16384 x 16384\n"
    "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
    "   1920x1080     60.00*+\n"
    "DP-1 connected 1280x1024+1920+0 (normal left inverted right x axis y axis) 340mm x 190mm\n"
    "   1280x1024     60.02*+\n";
// The same machine with DP-1 unplugged: still listed, but as disconnected and without modes.
const char* kDpGone =
    "Screen 0: minimum 320 x 200, current 1920 x 1080, maximum 16384 x 16384\n"
    "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
    "   1920x1080     60.00*+\n"
    "DP-1 disconnected (normal left inverted right x axis y axis)\n";

// A fake xrandr that lists `listing` when called without arguments and records any other call
// (shell built-ins only: PATH holds nothing but the fake).
void listing_xrandr(ToolRun& t, const std::string& listing, const std::string& list_status = "0") {
  // Calling this again on the same ToolRun replaces the listing and the script, so a test can
  // unplug an output halfway.
  kelta_testing::write_file(t.bin.path() / "listing", listing);
  // The empty IFS and read -r keep leading spaces and backslashes, so the indented mode lines
  // arrive as written. list_status affects only the listing; a call with arguments is recorded and
  // succeeds.
  write_script(t.bin.path(), "xrandr",
               "if [ $# -eq 0 ]; then\n"
               "  while IFS= read -r line; do printf '%s\\n' \"$line\"; done < '" + t.bin.path().string() + "/listing'\n"
               "  exit " + list_status + "\nfi\n"
                   "printf '%s\\n' \"$@\" > '" + t.bin.path().string() + "/args'\n");
}

// Tells whether xrandr was called with arguments; plain listing leaves no record. The record
// outlasts the call, so a test must remove it before the step it wants to judge.
bool applied(const ToolRun& t) { return std::filesystem::exists(t.bin.path() / "args"); }

}  // namespace

// At the start of an X session the kept layout comes back while its outputs are connected.
TEST(ScreensettingRestore, AppliesTheKeptLayoutWhileItsOutputsAreConnected) {
  ToolRun t;
  listing_xrandr(t, kBothConnected);
  auto out = t.run({"restore"});
  EXPECT_EQ(out.status, kelta_process::ExitStatus::exited(0)) << out.stderr_bytes;
  EXPECT_FALSE(applied(t)) << "nothing kept yet, nothing applied";

  // Applied and never kept (the client died during the confirmation): nothing comes back.
  ASSERT_EQ(t.run({"apply", kExample}).status, kelta_process::ExitStatus::exited(0));
  // Saved for comparison: a restore has to issue the same command as the apply did.
  const std::string example_args = t.recorded();
  std::filesystem::remove(t.bin.path() / "args");
  out = t.run({"restore"});
  EXPECT_EQ(out.status, kelta_process::ExitStatus::exited(0)) << out.stderr_bytes;
  EXPECT_FALSE(applied(t));

  // A layout kept the way earlier versions kept every applied one, the file alone.
  std::filesystem::create_directories(t.stored().parent_path());
  // Written directly, with no apply or keep before it, so the restore has only this file to go by.
  kelta_testing::write_file(t.stored(), kExample);
  out = t.run({"restore"});
  EXPECT_EQ(out.status, kelta_process::ExitStatus::exited(0)) << out.stderr_bytes;
  ASSERT_TRUE(applied(t));
  EXPECT_EQ(t.recorded(), example_args);

  // Kept, then another one applied and not kept: the kept one still comes back.
  const std::string other = one(R"("name":"HDMI-1","mode":"1280x720","rate":"60","rotation":"normal","primary":true,"enabled":true)");
  ASSERT_EQ(t.run({"apply", kExample}).status, kelta_process::ExitStatus::exited(0));
  ASSERT_EQ(t.run({"keep"}).status, kelta_process::ExitStatus::exited(0));
  ASSERT_EQ(t.run({"apply", other}).status, kelta_process::ExitStatus::exited(0));
  // The apply of the other layout left its own record, which would be taken for the restore's.
  std::filesystem::remove(t.bin.path() / "args");
  out = t.run({"restore"});
  EXPECT_EQ(out.status, kelta_process::ExitStatus::exited(0)) << out.stderr_bytes;
  ASSERT_TRUE(applied(t));
  EXPECT_EQ(t.recorded(), example_args);
  EXPECT_EQ(read_file(t.stored()), kExample);

  // One of its outputs gone: the X server's own set-up stays.
  std::filesystem::remove(t.bin.path() / "args");
  // The example needs DP-1, which this listing shows as disconnected.
  listing_xrandr(t, kDpGone);
  out = t.run({"restore"});
  // An absent output is no failure: the restore exits with 0 and says on stdout which one is
  // missing.
  EXPECT_EQ(out.status, kelta_process::ExitStatus::exited(0)) << out.stderr_bytes;
  EXPECT_FALSE(applied(t));
  EXPECT_NE(out.stdout_bytes.find("DP-1 is not connected"), std::string::npos) << out.stdout_bytes;
  EXPECT_EQ(read_file(t.stored()), kExample) << "the kept layout stays for a later start";
}

// Run at the start of X: a FIFO as the kept layout used to hold the session's start for good,
// a link to /dev/zero was read until memory ran out. Each is a read error now.
TEST(ScreensettingRestore, AKeptLayoutThatIsNotWhatItSeemsIsAReadError) {
  // Every kind gets its own home, as the unusable thing takes the place of the kept layout file.
  for (auto kind : kelta_testing::kUnusableFiles) {
    SCOPED_TRACE(kelta_testing::unusable_name(kind));
    ToolRun t;
    // Both outputs are connected, so a refusal can only come from the kept file.
    listing_xrandr(t, kBothConnected);
    // The limit is the tool's own constant, so the oversized file is one byte over what the tool
    // accepts. The reason returned completes the message expected below.
    const std::string reason =
        kelta_testing::put_unusable(kind, t.stored(), kelta_screensetting::max_layout_file_bytes);
    auto out = t.run({"restore"});
    EXPECT_EQ(out.status, kelta_process::ExitStatus::exited(1));
    EXPECT_EQ(out.stderr_bytes, "screensetting: could not read " + t.stored().string() + ": " + reason + "\n");
    EXPECT_FALSE(applied(t));
  }
}

// A restore that cannot read its layout or the list of outputs must say so and change nothing.
TEST(ScreensettingRestore, FailuresExitNonZero) {
  struct Case {
    const char* what;
    // The text put in the kept layout file.
    const char* kept;
    // The exit status of the fake xrandr when it is asked for its list.
    const char* list_status;
    std::string err;
  };
  // The first layout is cut off after "monitors", so it fails to parse. In the second case the
  // layout is good and the fake still prints the whole listing before it exits with 1: the status
  // decides, not the text.
  const Case cases[] = {
      {"unreadable kept layout", "{\"monitors\":", "0", "screensetting: invalid kept layout: not valid JSON\n"},
      {"xrandr cannot list", kExample, "1", "xrandr ended with exit code 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolRun t;
    listing_xrandr(t, kBothConnected, c.list_status);
    std::filesystem::create_directories(t.stored().parent_path());
    kelta_testing::write_file(t.stored(), c.kept);
    auto out = t.run({"restore"});
    EXPECT_EQ(out.status, kelta_process::ExitStatus::exited(1));
    EXPECT_EQ(out.stderr_bytes, c.err);
    // Both cases must fail before xrandr is called with any arguments.
    EXPECT_FALSE(applied(t));
  }
}
