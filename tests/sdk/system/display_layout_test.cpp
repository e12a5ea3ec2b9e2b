// The layout description and applying it through a fake layout tool.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/stat.h>

#include "kelta/sdk/system/display.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/testing/support.hpp"

using kelta_system::ApplyOutcome;
using kelta_system::monitor_layout_json;
using kelta_system::MonitorConfig;
using kelta_system::MonitorLayout;
using kelta_system::MonitorPlacement;
using kelta_system::Rotation;
using kelta_testing::capture_stdout;
using kelta_testing::read_file;
using kelta_testing::TempDir;
using kelta_testing::TempHome;
using kelta_testing::write_script;

namespace {

// Checks how monitor_layout_json writes a layout, and how apply_monitor_layout hands that text to
// an external tool and turns the result into an ApplyOutcome. The tests start from a plain
// 1920x1080 entry and change the members they care about. ToolFixture puts a shell script in the
// tool's place, which records its arguments in files before it behaves as the test asks. json_of
// links the two halves: the recorded second argument and the debug log line are compared with what
// it returns for the same layout.
MonitorConfig entry(std::string name) {
  MonitorConfig c;
  c.name = std::move(name);
  c.mode = "1920x1080";
  c.rate = "60";
  return c;
}

// The failure is not fatal: value_or lets the caller go on and compare an empty string. gtest
// evaluates the streamed error() only when the check fails, so it is not called on a result that
// holds a value.
std::string json_of(const MonitorLayout& layout) {
  auto json = monitor_layout_json(layout);
  EXPECT_TRUE(json.has_value()) << json.error();
  return json.value_or("");
}

}  // namespace

TEST(LayoutJson, TwoOutputsTurnedAndPlaced) {
  MonitorConfig hdmi = entry("HDMI-1");
  hdmi.primary = true;
  MonitorConfig dp = entry("DP-1");
  dp.mode = "1280x1024";
  dp.rotation = Rotation::Left;
  dp.placement = MonitorPlacement::RightOf;
  dp.relative_to = "HDMI-1";
  // The first output has neither placement nor relative_to, and both members are left out instead
  // of being written as null or empty.
  EXPECT_EQ(json_of(MonitorLayout{{hdmi, dp}}),
            R"({"monitors":[{"name":"HDMI-1","mode":"1920x1080","rate":"60","rotation":"normal","primary":true,"enabled":true},)"
            R"({"name":"DP-1","mode":"1280x1024","rate":"60","rotation":"left","primary":false,"enabled":true,"placement":"right-of","relative_to":"HDMI-1"}]})");
}

TEST(LayoutJson, EmptyLayoutAndOptionalMembers) {
  EXPECT_EQ(json_of(MonitorLayout{}), R"({"monitors":[]})");

  // A disabled output keeps its mode, rate and rotation in the text; only "enabled" changes.
  MonitorConfig off = entry("A");
  off.enabled = false;
  off.rotation = Rotation::Inverted;
  // Placement and relative_to are written independently: B has the first without the second, and C
  // the second without the first.
  MonitorConfig placed = entry("B");
  placed.rotation = Rotation::Right;
  placed.placement = MonitorPlacement::Below;
  MonitorConfig named = entry("C");
  named.relative_to = "A";
  EXPECT_EQ(json_of(MonitorLayout{{off, placed, named}}),
            R"({"monitors":[{"name":"A","mode":"1920x1080","rate":"60","rotation":"inverted","primary":false,"enabled":false},)"
            R"({"name":"B","mode":"1920x1080","rate":"60","rotation":"right","primary":false,"enabled":true,"placement":"below"},)"
            R"({"name":"C","mode":"1920x1080","rate":"60","rotation":"normal","primary":false,"enabled":true,"relative_to":"A"}]})");
}

TEST(LayoutJson, PlacementWords) {
  const std::pair<MonitorPlacement, const char*> cases[] = {
      {MonitorPlacement::SameAs, "same-as"}, {MonitorPlacement::RightOf, "right-of"},
      {MonitorPlacement::LeftOf, "left-of"}, {MonitorPlacement::Above, "above"},
      {MonitorPlacement::Below, "below"}};
  for (auto [placement, word] : cases) {
    MonitorConfig c = entry("X");
    c.placement = placement;
    EXPECT_EQ(json_of(MonitorLayout{{c}}),
              std::string(R"({"monitors":[{"name":"X","mode":"1920x1080","rate":"60","rotation":"normal","primary":false,"enabled":true,"placement":")") +
                  word + R"("}]})");
  }
  // The order of this list is fixed too, so adding or moving a placement means changing the
  // expectation here.
  auto all = kelta_system::all_monitor_placements();
  EXPECT_EQ(std::vector<MonitorPlacement>(all.begin(), all.end()),
            (std::vector<MonitorPlacement>{MonitorPlacement::SameAs, MonitorPlacement::RightOf,
                                           MonitorPlacement::LeftOf, MonitorPlacement::Above,
                                           MonitorPlacement::Below}));
}

TEST(LayoutJson, StringEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"say \"hi\"", R"(say \"hi\")"},
      {"back\\slash", R"(back\\slash)"},
      {"a/b", "a/b"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\x01\x1f", 2), R"(\u0001\u001f)"},
      {std::string("nul\0x", 5), R"(nul\u0000x)"},
      {"\x7f", "\x7f"},
      {"Écran-1 画面", "Écran-1 画面"},
  };
  for (const auto& [name, escaped] : cases) {
    SCOPED_TRACE(escaped);
    MonitorConfig c = entry(name);
    // The same text goes into a second member, so escaping is checked for more than the name.
    c.rate = name;
    EXPECT_EQ(json_of(MonitorLayout{{c}}),
              R"({"monitors":[{"name":")" + escaped + R"(","mode":"1920x1080","rate":")" + escaped +
                  R"(","rotation":"normal","primary":false,"enabled":true}]})");
  }
}

TEST(LayoutJson, TextThatIsNotUtf8CannotBeWritten) {
  // The byte 0xff cannot occur in UTF-8, so there is no valid JSON string for this name.
  MonitorConfig c = entry("bad\xff");
  auto json = monitor_layout_json(MonitorLayout{{c}});
  ASSERT_FALSE(json.has_value());
  EXPECT_FALSE(json.error().empty());
}

namespace {

// Member order matters: tool is built from dir, so dir must be declared first. Until write_tool is
// called, the tool path names a file that does not exist, which one test relies on.
struct ToolFixture {
  TempHome home;
  TempDir dir;
  std::filesystem::path tool = dir.path() / "screensetting";

  // A fake tool that records its arguments, then runs `rest`.
  void write_tool(const std::string& rest) {
    // The script writes its argument count with echo, which ends in a line feed, and the two
    // arguments with printf '%s', which adds nothing, so arg1 and arg2 can be compared byte for
    // byte. The folder's path stands between single quotes in the script and so must not contain
    // one.
    auto rec = dir.path().string();
    write_script(dir.path(), "screensetting",
                 "echo $# > '" + rec + "/argc'\nprintf '%s' \"$1\" > '" + rec +
                     "/arg1'\nprintf '%s' \"$2\" > '" + rec + "/arg2'\n" + rest);
  }
  // The argument count is the first thing the script writes, so its file shows that the tool was
  // started even if it failed later.
  bool ran() const { return std::filesystem::exists(dir.path() / "argc"); }

  ApplyOutcome apply(const MonitorLayout& layout, std::string* log = nullptr) {
    ApplyOutcome outcome;
    std::string out = capture_stdout([&] { outcome = kelta_system::apply_monitor_layout(layout, tool); });
    if (log) *log = out;
    return outcome;
  }
};

// The names hold spaces, both kinds of quotes, a command substitution, backticks, a backslash and
// a semicolon. If the JSON went through a shell unquoted, it would be split or expanded and arg2
// would no longer match.
MonitorLayout awkward_layout() {
  MonitorConfig a = entry("HDMI 1 \"left\" $(x) `y` \\ ;");
  a.primary = true;
  MonitorConfig b = entry("Écran'2");
  b.placement = MonitorPlacement::LeftOf;
  b.relative_to = a.name;
  return MonitorLayout{{a, b}};
}

}  // namespace

TEST(ApplyMonitorLayout, PassesApplyAndTheJsonAsTwoArguments) {
  ToolFixture f;
  // Error output alone is no failure: with exit status 0 the outcome is a success and its message
  // does not mention the warning.
  f.write_tool("echo 'some warning' >&2\nexit 0\n");
  MonitorLayout layout = awkward_layout();
  ApplyOutcome outcome = f.apply(layout);
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.message, "Settings applied and saved");
  EXPECT_EQ(read_file(f.dir.path() / "argc"), "2\n");
  EXPECT_EQ(read_file(f.dir.path() / "arg1"), "apply");
  EXPECT_EQ(read_file(f.dir.path() / "arg2"), json_of(layout));

  // An empty layout still runs the tool. The redirections in the script overwrite the files of the
  // first run, so arg2 now holds the second layout.
  f.write_tool("exit 0\n");
  EXPECT_TRUE(f.apply(MonitorLayout{}).success);
  EXPECT_EQ(read_file(f.dir.path() / "arg2"), R"({"monitors":[]})");
}

TEST(ApplyMonitorLayout, ToolFailuresBecomeMessages) {
  struct Case {
    const char* what;
    const char* script;
    const char* message;
  };
  // The message is "Apply failed: " plus the trimmed error output, then the trimmed standard
  // output in parentheses if there is some. With output only, nothing stands between the colon's
  // space and the one before the parenthesis, hence the two spaces. The invalid byte \377 comes
  // back as U+FFFD, the bytes ef bf bd. Death by a signal reads like a failing exit status.
  const Case cases[] = {
      {"silent exit 1", "exit 1\n", "Apply failed: "},
      {"error text", "printf '  bad mode\\n' >&2\nexit 1\n", "Apply failed: bad mode"},
      {"error and output", "echo 'bad mode' >&2\necho usage\nexit 2\n", "Apply failed: bad mode (usage)"},
      {"output only", "printf '\\n usage: x \\n'\nexit 1\n", "Apply failed:  (usage: x)"},
      {"invalid bytes", "printf 'bad \\377' >&2\nexit 1\n", "Apply failed: bad \xef\xbf\xbd"},
      {"signal", "echo dying >&2\nkill -9 $$\n", "Apply failed: dying"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolFixture f;
    f.write_tool(c.script);
    ApplyOutcome outcome = f.apply(awkward_layout());
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, c.message);
  }
}

TEST(ApplyMonitorLayout, ToolThatCannotStart) {
  {
    // No script is written here, so starting the tool itself fails, which gives a different
    // message from a tool that ran and failed.
    ToolFixture f;
    ApplyOutcome outcome = f.apply(awkward_layout());
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Failed to execute " + f.tool.string() + ": No such file or directory");
  }
  {
    ToolFixture f;
    f.write_tool("exit 0\n");
    ::chmod(f.tool.c_str(), 0644);
    // The file exists now but has no execute bit for anyone, which stops even root from running
    // it.
    ApplyOutcome outcome = f.apply(awkward_layout());
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Failed to execute " + f.tool.string() + ": Permission denied");
  }
}

TEST(ApplyMonitorLayout, UnwritableLayoutRunsNothing) {
  ToolFixture f;
  f.write_tool("exit 0\n");
  ApplyOutcome outcome = f.apply(MonitorLayout{{entry("bad\xff")}});
  EXPECT_FALSE(outcome.success);
  EXPECT_TRUE(outcome.message.starts_with("Failed to serialize config: ")) << outcome.message;
  // The length check makes sure that a reason follows the prefix.
  EXPECT_GT(outcome.message.size(), std::string("Failed to serialize config: ").size());
  // The layout is turned into JSON before the tool is started, so a bad name leaves no trace of a
  // run.
  EXPECT_FALSE(f.ran());
}

TEST(ApplyMonitorLayout, LogsTheLayoutAtDebugLevelOnly) {
  for (auto level : {kelta_log::LogLevel::Debug, kelta_log::LogLevel::Info}) {
    ToolFixture f;
    // The tool fails on purpose: even then the log holds nothing beyond the debug line, as the
    // failure is reported through the outcome alone.
    f.write_tool("echo nope >&2\nexit 1\n");
    kelta_log::set_log_level(level);
    std::string log;
    MonitorLayout layout = awkward_layout();
    f.apply(layout, &log);
    // The level outlives the fixture, so it is set back to Info before the next round and later
    // tests.
    kelta_log::set_log_level(kelta_log::LogLevel::Info);
    std::string expected =
        level == kelta_log::LogLevel::Debug
            ? "[DEBUG] [T] [kelta_system] Applying monitor config: " + json_of(layout) + "\n"
            : "";
    // A stamp of another form would stay in the text and make the comparison fail, so this also
    // checks the date format.
    static const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\])");
    EXPECT_EQ(std::regex_replace(log, stamp, "[T]"), expected);
  }
}
