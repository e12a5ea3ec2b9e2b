// The display page in a real window under a virtual X server: the question with its
// countdown in orange above the output groups, a switched-off output's grey line, and a clean
// end on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "kelta/testing/support.hpp"
#include "kelta/testing/virtual_display.hpp"

// The test starts the demo program on a virtual X server and polls the file where it dumps its
// drawn items until the question appears. The labels' rectangles from that dump then select the
// parts of a screenshot whose colours are measured. DISPLAY, the dump path and LANG are set before
// the spawn so that the child inherits them. At the end SIGTERM must lead to a normal exit with
// status 0.
extern char** environ;
namespace fs = std::filesystem;

namespace {

using kelta_testing::wait_for;
std::string run(const std::string& cmd) { return kelta_testing::shell_output(cmd); }
pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err = {}) {
  return kelta_testing::spawn_to_files(argv, out, err);
}

struct Item {
  std::string label;
  int x = 0, y = 0, w = 0, h = 0;
};

std::vector<Item> parse_items(const std::string& lines) {
  std::vector<Item> items;
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a line that is not complete JSON comes back discarded and is skipped;
    // the file is read while the demo may still be writing it.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    items.push_back({j.value("label", ""), static_cast<int>(j.value("x", 0.0)), static_cast<int>(j.value("y", 0.0)),
                     static_cast<int>(j.value("w", 0.0)), static_cast<int>(j.value("h", 0.0))});
  }
  return items;
}

// The share of pixels in a rectangle of the screenshot near the colour `rgb`.
double share_of(const fs::path& shot, const Item& r, const std::string& rgb) {
  // Pixels outside 12% of the colour turn black, then those near it turn white, so the mean grey
  // is the share: 20 matches in 1000 pixels give 0.02. The quotes keep the shell from reading the
  // parentheses in rgb(...).
  std::string cmd = "/usr/bin/convert " + shot.string() + " -crop " + std::to_string(r.w) + "x" +
                    std::to_string(r.h) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y) +
                    " +repage -fuzz 12% -fill black +opaque '" + rgb + "' -fill white -opaque '" + rgb +
                    "' -colorspace Gray -format '%[fx:mean]' info:";
  return std::atof(run(cmd).c_str());
}

}  // namespace

TEST(MonitorPageWindow, ShowsTheQuestionInOrangeAboveTheGroups) {
  kelta_testing::TempHome home;
  kelta_testing::TempDir work;
  kelta_testing::VirtualDisplay xvfb;
  ASSERT_FALSE(xvfb.name().empty());
  const std::string display = xvfb.name();

  kelta_testing::ScopedEnv d("DISPLAY", display);
  kelta_testing::ScopedEnv dump("KELTA_UI_DUMP", (work.path() / "ui.jsonl").string());
  kelta_testing::ScopedEnv lang("LANG", "C");
  pid_t demo = spawn({KELTA_MONITOR_PAGE_DEMO}, work.path() / "demo.log");
  ASSERT_GT(demo, 0);

  std::vector<Item> items;
  const std::string question = "Is everything OK? Settings will revert in 15 seconds.";
  // Each poll parses the file afresh, and items keeps the snapshot in which the question was
  // found, which find searches below.
  ASSERT_TRUE(wait_for([&] {
    auto path = work.path() / "ui.jsonl";
    items = fs::exists(path) ? parse_items(kelta_testing::read_file(path)) : std::vector<Item>{};
    for (const auto& i : items)
      if (i.label == question) return true;
    return false;
  }, std::chrono::seconds(30))) << kelta_testing::read_file(work.path() / "demo.log");

  // The last item of a label: the grey line comes after the header's checkbox of that name.
  auto find = [&](const std::string& label) -> Item {
    for (auto i = items.rbegin(); i != items.rend(); ++i)
      if (i->label == label) return *i;
    // ASSERT macros need a void function, so a missing label is recorded as a failure and an empty
    // rectangle is returned.
    ADD_FAILURE() << "not drawn: " << label;
    return {};
  };
  Item text = find(question);
  Item resolution = find("Resolution");
  Item disabled = find("Disabled");
  EXPECT_LT(text.y, resolution.y);

  std::string prefix = "DISPLAY=" + display + " ";
  std::string wid = run(prefix + "xdotool search --name 'Display page' | head -1");
  ASSERT_FALSE(wid.empty());
  // Drops the newline that head prints, which would otherwise split the import command in two.
  wid.pop_back();
  auto shot = work.path() / "shot.png";
  run(prefix + "/usr/bin/import -window " + wid + " " + shot.string());
  if (const char* keep = std::getenv("KELTA_KEEP_SHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(fs::exists(shot));

  // Glyph strokes cover little of a label's rectangle, so 2% is enough. The Resolution label must
  // hold no orange at all, which shows that the colour belongs to the question.
  EXPECT_GT(share_of(shot, text, "rgb(255,165,0)"), 0.02);
  EXPECT_EQ(share_of(shot, resolution, "rgb(255,165,0)"), 0.0);
  EXPECT_GT(share_of(shot, disabled, "rgb(160,160,160)"), 0.02);

  kill(demo, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(demo, &status, 0), demo);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kelta_testing::read_file(work.path() / "demo.log");
}
