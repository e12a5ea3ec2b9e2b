// The display page's state driven without a window, against a simulated display server that
// takes layouts and reports its outputs back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelta/monitor/monitor_state.hpp"
#include "kelta/testing/fake_display.hpp"

using namespace kelta_monitor;
using namespace kelta_testing;
using kelta_system::DisplayMode;
using kelta_system::Resolution;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The window tests build a MonitorWindow from FakeSystem's parts, edit its rows as a user would,
// and read the outcome from the page's fields and from what the fake recorded. Control runs from
// refresh, which turns detected outputs into rows, to apply, which stores the layout to go back to
// and sends the new one. After a successful apply, keep, revert or a late check_deadline ends the
// question. The countdown starts only at the first check_deadline after the apply. The fake is
// declared before the page because a page can still apply a layout while it is destroyed.
MonitorMessage error(std::string text) { return {MonitorMessageKind::Error, "Error", std::move(text), false}; }
// Messages are compared whole, so an expectation built here also pins the title and the last flag,
// which is true for success and false for an error.
MonitorMessage success(std::string text) { return {MonitorMessageKind::Success, "Success", std::move(text), true}; }

// The page's one row set to `mode` and applied, leaving the question up.
void apply_mode(MonitorWindow& page, const char* mode) {
  // Rows exist only after a refresh, so it has to come first, and rows[0] needs the fake to hold
  // at least one output. No check_deadline is made here, so the countdown has not started on
  // return.
  page.refresh();
  page.rows[0].resolution = mode;
  page.apply();
}

}  // namespace

TEST(WholeHertz, RoundsToNearestWithTiesToEven) {
  // Values such as 0.5, 2.5 and 60.5 are exact in binary, so they are true ties: ties to even give
  // 0, 2 and 60, where rounding halves up would give 1, 3 and 61.
  const std::pair<float, const char*> cases[] = {{59.94f, "60"}, {74.97f, "75"}, {60.0f, "60"},
                                                 {0.0f, "0"},    {0.5f, "0"},    {1.5f, "2"},
                                                 {2.5f, "2"},    {59.5f, "60"},  {60.5f, "60"},
                                                 {60.49f, "60"}, {143.856f, "144"}};
  for (auto [rate, text] : cases) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(whole_hertz(rate), text);
  }
}

TEST(MonitorRows, ComeFromTheDetectedModes) {
  MonitorInfo current = output("A", "1024x768");
  MonitorInfo preferred_only = output("B", std::nullopt);
  MonitorInfo first_only = output("C", std::nullopt);
  // The preference is held twice, in preferred_mode and as a flag on the mode, so both are cleared
  // to leave C with neither a current nor a preferred mode.
  first_only.preferred_mode.reset();
  first_only.modes[0].is_preferred = false;
  first_only.enabled = true;  // placed on the screen but no mode marked current
  MonitorInfo none;
  none.name = "D";
  none.primary = true;

  auto rows = monitor_rows_from_outputs({current, preferred_only, first_only, none});
  // One row for each step of the fallback: the current mode, the preferred one, the first listed
  // one, then 1920x1080 at 60 for an output without modes. C is on without a current mode because
  // its enabled flag is set, while B stays off.
  std::vector<MonitorRow> expected{
      {"1024x768", "75", true, false, Rotation::Normal, MonitorPlacement::SameAs},
      {"1920x1080", "60", false, false, Rotation::Normal, MonitorPlacement::RightOf},
      {"1920x1080", "60", true, false, Rotation::Normal, MonitorPlacement::RightOf},
      {"1920x1080", "60", false, true, Rotation::Normal, MonitorPlacement::RightOf},
  };
  EXPECT_EQ(rows, expected);

  // The first listed mode when there is neither a current nor a preferred one.
  first_only.modes.erase(first_only.modes.begin());
  // 1920x1080 is also the value given to an output without modes, so this case is the one that
  // tells the first listed mode from that default.
  EXPECT_EQ(monitor_rows_from_outputs({first_only}).at(0).resolution, "1280x1024");
}

TEST(MonitorLayouts, RestoreEntriesUseOnlyTheCurrentMode) {
  MonitorInfo a = output("A", "1280x1024", true);
  MonitorInfo b = output("B", std::nullopt);  // has a preferred mode, yet restores 1920x1080@60
  b.modes[0] = mode(2560, 1440, 144.0f, false, true);
  b.preferred_mode = b.modes[0];
  auto entries = monitor_apply_entries({a, b}, "A");
  // MonitorConfig lists primary before enabled, the reverse of MonitorRow. A matches the primary
  // name, so its placement and reference stay empty; B has no current mode, so it goes in switched
  // off and right of A.
  std::vector<MonitorConfig> expected{
      {"A", "1280x1024", "60", Rotation::Normal, true, true, {}, {}},
      {"B", "1920x1080", "60", Rotation::Normal, false, false, MonitorPlacement::RightOf, "A"},
  };
  EXPECT_EQ(entries, expected);
}

TEST(MonitorLayouts, NewLayoutPairsOutputsWithRows) {
  std::vector<MonitorInfo> outputs{output("A", "1920x1080"), output("B", "1920x1080"), output("C", "1920x1080")};
  std::vector<MonitorRow> rows{
      {"800x600", "75", true, true, Rotation::Inverted, MonitorPlacement::Below},
      {"bogus", "", false, false, Rotation::Left, MonitorPlacement::SameAs},
  };
  // Pairing is by index. A is the primary, so its row's Below is dropped, while B keeps SameAs and
  // gets A as its reference. Neither "bogus" nor the empty rate is checked or replaced at this
  // stage.
  std::vector<MonitorConfig> expected{
      {"A", "800x600", "75", Rotation::Inverted, true, true, {}, {}},
      {"B", "bogus", "", Rotation::Left, false, false, MonitorPlacement::SameAs, "A"},
  };
  EXPECT_EQ(monitor_settings_from_rows(outputs, rows, "A"), expected);
  // With one output left, the second row has no partner and yields no entry.
  outputs.resize(1);
  EXPECT_EQ(monitor_settings_from_rows(outputs, rows, "A"), std::vector<MonitorConfig>{expected[0]});
}

TEST(MonitorWindowRefresh, RebuildsRowsAndMakesTheFirstPrimary) {
  FakeSystem sys;
  sys.outputs = {output("A", "1920x1080"), output("B", "1024x768")};
  MonitorWindow page(sys.parts());
  EXPECT_TRUE(page.monitors.empty());
  EXPECT_TRUE(page.rows.empty());
  page.refresh();
  ASSERT_EQ(page.rows.size(), 2u);
  // Neither output reports itself primary, so refresh picks the first row. Once B reports it,
  // further down, the detected choice stands and row 0 is not forced.
  EXPECT_TRUE(page.rows[0].primary);
  EXPECT_FALSE(page.rows[1].primary);

  // This edit is not applied, so the next refresh rebuilds the row from the output and the typed
  // mode is lost.
  page.rows[0].resolution = "800x600";
  sys.outputs[1].primary = true;
  page.refresh();
  EXPECT_EQ(page.rows[0].resolution, "1920x1080");
  EXPECT_FALSE(page.rows[0].primary);
  EXPECT_TRUE(page.rows[1].primary);

  sys.outputs.clear();
  page.refresh();
  EXPECT_TRUE(page.rows.empty());
  EXPECT_TRUE(sys.messages.empty());
}

TEST(MonitorWindowApply, ChecksComeFirst) {
  FakeSystem sys;
  MonitorWindow page(sys.parts());
  page.refresh();
  page.apply();
  EXPECT_EQ(sys.messages, std::vector<MonitorMessage>{error("No display detected")});

  sys.messages.clear();
  sys.outputs = {output("A", "1920x1080"), output("B", std::nullopt)};
  page.refresh();
  // B has no current mode, so its row starts disabled, and switching off row 0 leaves none
  // enabled. The check comes before the restore layout is stored and before the tool is called, so
  // a refused apply leaves only its message.
  page.rows[0].enabled = false;
  page.apply();
  EXPECT_EQ(sys.messages, std::vector<MonitorMessage>{error("Please select a display")});
  EXPECT_FALSE(page.restore_layout.has_value());
  EXPECT_FALSE(page.confirm_pending);
  EXPECT_TRUE(sys.applied.empty());
}

TEST(MonitorWindowApply, SuccessStartsTheCountdownAndKeepEndsIt) {
  FakeSystem sys;
  sys.outputs = {output("A", "1920x1080")};
  MonitorWindow page(sys.parts());
  page.refresh();
  page.rows[0].resolution = "1024x768";
  page.rows[0].rate = "75";
  page.apply();

  ASSERT_EQ(sys.applied.size(), 1u);
  EXPECT_EQ(sys.applied[0].monitors,
            (std::vector<MonitorConfig>{{"A", "1024x768", "75", Rotation::Normal, true, true, {}, {}}}));
  EXPECT_TRUE(sys.messages.empty());
  EXPECT_TRUE(page.confirm_pending);
  EXPECT_FALSE(page.confirm_deadline.has_value()) << "counted from the frame that shows the question";
  EXPECT_FALSE(page.check_deadline());  // that frame
  // check_deadline both starts and tests the countdown: with a question pending and no deadline
  // yet, it sets now plus 15 seconds and returns false.
  EXPECT_EQ(page.confirm_deadline, sys.now + seconds(15));
  EXPECT_EQ(sys.sleeps, std::vector<milliseconds>{milliseconds(500)});
  EXPECT_EQ(page.rows[0].resolution, "1024x768");  // refreshed from the server
  ASSERT_TRUE(page.restore_layout.has_value());
  EXPECT_EQ(page.restore_layout->monitors.at(0).mode, "1920x1080");
  EXPECT_FALSE(sys.kept.has_value()) << "applied, not kept before the user says so";

  page.keep();
  ASSERT_TRUE(sys.kept.has_value());
  // keep hands over the layout that was applied and does not apply it again, so the count of
  // applied layouts stays at one.
  EXPECT_EQ(sys.kept->monitors, sys.applied[0].monitors);
  EXPECT_FALSE(page.confirm_pending);
  EXPECT_FALSE(page.confirm_deadline.has_value());
  EXPECT_FALSE(page.restore_layout.has_value());
  EXPECT_EQ(sys.messages, std::vector<MonitorMessage>{success("Monitor settings applied and saved")});
  EXPECT_EQ(sys.applied.size(), 1u);
  EXPECT_EQ(current_of(sys, 0), "1024x768");

  // Once kept, the deadline passing changes nothing.
  sys.now += seconds(60);
  EXPECT_FALSE(page.check_deadline());
  EXPECT_EQ(sys.applied.size(), 1u);
}

TEST(MonitorWindowApply, FailureShowsTheToolsWordsAndKeepsTheEdits) {
  FakeSystem sys;
  sys.outputs = {output("A", "1920x1080"), output("B", "1920x1080")};
  MonitorWindow page(sys.parts());
  page.refresh();
  page.rows[1].resolution = "1x1";
  sys.outcomes.push_back({false, "Apply failed: xrandr: cannot find mode 1x1"});
  page.apply();
  EXPECT_EQ(sys.messages, std::vector<MonitorMessage>{error("Apply failed: xrandr: cannot find mode 1x1")});
  EXPECT_EQ(page.rows[1].resolution, "1x1");
  EXPECT_FALSE(page.confirm_pending);
  // The restore layout is stored before the tool runs, so it is present although the apply failed.
  // A failure brings no pause and no new query, the one counted being the refresh above, so the
  // row still holds the user's 1x1.
  EXPECT_TRUE(page.restore_layout.has_value());
  EXPECT_TRUE(sys.sleeps.empty());
  EXPECT_EQ(sys.queries, 1);
}

TEST(MonitorWindowRevert, ByButtonBringsTheDetectedLayoutBack) {
  FakeSystem sys;
  sys.outputs = {output("A", "1920x1080", true), output("B", "1280x1024")};
  MonitorWindow page(sys.parts());
  page.refresh();
  page.rows[0].resolution = "1024x768";
  page.rows[1].enabled = false;
  page.apply();
  EXPECT_EQ(current_of(sys, 0), "1024x768");
  EXPECT_EQ(current_of(sys, 1), "off");

  page.revert();
  ASSERT_EQ(sys.applied.size(), 2u);
  // The restore layout comes from the monitors detected by the refresh, not from the edited rows,
  // so B returns enabled and right of A although its row had been switched off.
  EXPECT_EQ(sys.applied[1].monitors,
            (std::vector<MonitorConfig>{
                {"A", "1920x1080", "60", Rotation::Normal, true, true, {}, {}},
                {"B", "1280x1024", "60", Rotation::Normal, false, true, MonitorPlacement::RightOf, "A"}}));
  EXPECT_EQ(current_of(sys, 0), "1920x1080");
  EXPECT_EQ(current_of(sys, 1), "1280x1024");
  EXPECT_EQ(sys.messages, std::vector<MonitorMessage>{success("Settings reverted to previous configuration")});
  EXPECT_FALSE(page.confirm_pending);
  EXPECT_FALSE(page.confirm_deadline.has_value());
  EXPECT_FALSE(page.restore_layout.has_value());
  // One pause for the apply and one for the revert, which also refreshes the rows after its layout
  // is taken.
  EXPECT_EQ(sys.sleeps.size(), 2u);
  EXPECT_EQ(page.rows[0].resolution, "1920x1080");
  EXPECT_TRUE(page.rows[1].enabled);
  EXPECT_FALSE(sys.kept.has_value()) << "neither the rejected layout nor the revert is kept";
}

// The tool refusing to keep the layout: the user sees its words, the layout stays on screen
// and the question ends (the user has answered it).
TEST(MonitorWindowKeep, ARefusalShowsTheToolsWords) {
  FakeSystem sys;
  sys.outputs = {output("A", "1920x1080")};
  MonitorWindow page(sys.parts());
  apply_mode(page, "1024x768");
  sys.keep_outcomes.push_back({false, "Keep failed: screensetting: could not keep the layout: Read-only file system"});
  page.keep();
  EXPECT_EQ(sys.messages, std::vector<MonitorMessage>{
                              error("Keep failed: screensetting: could not keep the layout: Read-only file system")});
  // keep clears the question and the restore layout even when the tool refuses, so the 60 seconds
  // added below find no deadline to act on.
  EXPECT_FALSE(page.confirm_pending);
  EXPECT_FALSE(page.restore_layout.has_value());
  EXPECT_EQ(sys.applied.size(), 1u);
  EXPECT_EQ(current_of(sys, 0), "1024x768");
  sys.now += seconds(60);
  EXPECT_FALSE(page.check_deadline());
}

// A page that goes while a layout awaits confirmation reverts it at once, without a pause,
// a read-back or a box; a page moved elsewhere hands the confirmation over, so only the one
// that holds it reverts, once.
TEST(MonitorWindowRevert, APageThatGoesRevertsItsUnconfirmedLayout) {
  FakeSystem sys;
  sys.outputs = {output("A", "1920x1080", true)};
  {
    MonitorWindow page(sys.parts());
    page.refresh();
    page.rows[0].resolution = "1024x768";
    page.apply();
    ASSERT_EQ(current_of(sys, 0), "1024x768");
    // All three pages are destroyed at the closing brace, and one that still held the confirmation
    // would revert. A move must therefore clear confirm_pending in its source. The page assigned
    // to has nothing pending, so overwriting it applies nothing.
    MonitorWindow moved(std::move(page));
    EXPECT_FALSE(page.confirm_pending);
    MonitorWindow assigned(sys.parts());
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.confirm_pending);
    EXPECT_EQ(sys.applied.size(), 1u) << "nothing reverted while the confirmation moves";
  }
  ASSERT_EQ(sys.applied.size(), 2u);
  EXPECT_EQ(current_of(sys, 0), "1920x1080");
  EXPECT_EQ(sys.sleeps.size(), 1u) << "only the apply's pause";
  EXPECT_TRUE(sys.messages.empty());
  EXPECT_FALSE(sys.kept.has_value());

  // Kept, or never applied: going away changes nothing.
  {
    MonitorWindow page(sys.parts());
    page.refresh();
    page.rows[0].resolution = "1024x768";
    page.apply();
    page.keep();
  }
  {
    MonitorWindow page(sys.parts());
    page.refresh();
  }
  // The first block left two applied layouts and the kept page adds one, 2 + 1 = 3; the page that
  // only refreshed adds none.
  EXPECT_EQ(sys.applied.size(), 3u);
  EXPECT_EQ(current_of(sys, 0), "1024x768");
  ASSERT_TRUE(sys.kept.has_value());
  EXPECT_EQ(sys.kept->monitors.at(0).mode, "1024x768");
}

TEST(MonitorWindowRevert, FailureIsShownOnceAndNotRetried) {
  FakeSystem sys;
  sys.outputs = {output("A", "1920x1080")};
  MonitorWindow page(sys.parts());
  apply_mode(page, "1024x768");
  // outcomes holds results for coming applies, so it is filled after apply_mode to make the revert
  // fail and not the first apply.
  sys.outcomes.push_back({false, "Apply failed: gone"});
  page.revert();
  EXPECT_EQ(sys.messages, std::vector<MonitorMessage>{error("Apply failed: gone")});
  EXPECT_FALSE(page.confirm_pending);
  EXPECT_FALSE(page.restore_layout.has_value());

  // Nothing left to restore: a second revert applies nothing but still refreshes.
  int queries = sys.queries;
  page.revert();
  // The fake records failed attempts too: one apply and one failed revert make two.
  EXPECT_EQ(sys.applied.size(), 2u);
  EXPECT_EQ(sys.queries, queries + 1);
  EXPECT_EQ(sys.messages.size(), 1u);
}

TEST(MonitorWindowDeadline, RevertsOnceLessThanASecondIsLeft) {
  FakeSystem sys;
  sys.outputs = {output("A", "1920x1080")};
  MonitorWindow page(sys.parts());
  page.refresh();
  page.rows[0].resolution = "1024x768";
  page.apply();
  EXPECT_FALSE(page.check_deadline());  // the first frame after the apply starts the count
  EXPECT_EQ(page.remaining_seconds(), 15);

  // The page need not be drawn: the program checks the deadline in every frame.
  struct Step {
    milliseconds at;  // since the apply returned
    // Whole seconds, rounded down: 15 - 0.6 = 14.4 gives 14, 15 - 13.999 = 1.001 gives 1, and 15 -
    // 14.001 = 0.999 gives 0. The revert is due at 0, so it can come just under a second before
    // the stored deadline.
    std::int64_t remaining;
    bool reverts;
  };
  const auto start = sys.now;
  for (Step s : {Step{milliseconds(600), 14, false}, Step{milliseconds(13999), 1, false},
                 Step{milliseconds(14001), 0, true}}) {
    SCOPED_TRACE(s.at.count());
    sys.now = start + s.at;
    EXPECT_EQ(page.remaining_seconds(), s.remaining);
    EXPECT_EQ(page.check_deadline(), s.reverts);
  }
  EXPECT_EQ(current_of(sys, 0), "1920x1080");
  EXPECT_FALSE(page.confirm_pending);
  EXPECT_EQ(page.remaining_seconds(), 0);
  EXPECT_EQ(sys.messages, std::vector<MonitorMessage>{success("Settings reverted to previous configuration")});
  EXPECT_FALSE(page.check_deadline());
  EXPECT_EQ(sys.applied.size(), 2u);
}

// Under load the tool, the settle pause and the refresh take seconds; none of them may be
// taken from the user's 15.
TEST(MonitorWindowDeadline, CountsFromTheFrameThatShowsTheQuestion) {
  FakeSystem sys;
  sys.outputs = {output("A", "1920x1080")};
  MonitorParts parts = sys.parts();
  // The capture copies the original callable before parts.apply is replaced, so the wrapper calls
  // the fake and not itself. An apply now takes 4 + 0.5 + 2 = 6.5 seconds with its pause and
  // query, yet 15 seconds must remain at the first check.
  parts.apply = [&sys, apply = parts.apply](const MonitorLayout& layout) {
    sys.now += seconds(4);
    return apply(layout);
  };
  parts.sleep = [&sys](milliseconds d) { sys.now += d; };
  parts.query = [&sys, query = parts.query] {
    sys.now += seconds(2);
    return query();
  };
  MonitorWindow page(std::move(parts));
  page.refresh();
  page.rows[0].resolution = "1024x768";
  page.apply();
  EXPECT_FALSE(page.check_deadline());
  EXPECT_EQ(page.remaining_seconds(), 15);
  sys.now += milliseconds(14001);
  EXPECT_TRUE(page.check_deadline());
}

TEST(MonitorWindowDeadline, ASecondApplyRestartsItAndRevertGoesToTheFirstApplied) {
  FakeSystem sys;
  sys.outputs = {output("A", "1920x1080")};
  MonitorWindow page(sys.parts());
  page.refresh();
  page.rows[0].resolution = "1280x1024";
  page.apply();
  EXPECT_FALSE(page.check_deadline());
  sys.now += seconds(10);
  page.rows[0].resolution = "1024x768";
  // This apply drops the running deadline and takes its restore layout from the monitors refreshed
  // after the first one, so the revert goes to 1280x1024 and not to 1920x1080.
  page.apply();
  EXPECT_FALSE(page.check_deadline());
  EXPECT_EQ(page.confirm_deadline, sys.now + seconds(15));
  // Counted from the first check, 20 seconds have passed. The old deadline of 15 is over, but the
  // new one stands at 10 + 15 = 25, so 5 remain and the next step reaches it.
  sys.now += seconds(10);
  EXPECT_FALSE(page.check_deadline());
  sys.now += seconds(5);
  EXPECT_TRUE(page.check_deadline());
  EXPECT_EQ(current_of(sys, 0), "1280x1024");
}

TEST(MonitorWindowDeadline, AFailedApplyKeepsItButReplacesTheRestoreLayout) {
  FakeSystem sys;
  sys.outputs = {output("A", "1920x1080")};
  MonitorWindow page(sys.parts());
  page.refresh();
  page.rows[0].resolution = "1280x1024";
  page.apply();
  EXPECT_FALSE(page.check_deadline());
  auto deadline = page.confirm_deadline;
  sys.now += seconds(5);
  page.rows[0].resolution = "1x1";
  sys.outcomes.push_back({false, "Apply failed: no"});
  // The failed apply leaves the question and its deadline alone but has already stored a new
  // restore layout, the 1280x1024 detected after the first apply.
  page.apply();
  EXPECT_TRUE(page.confirm_pending);
  EXPECT_EQ(page.confirm_deadline, deadline);
  sys.now = *deadline;
  EXPECT_TRUE(page.check_deadline());
  // The layout detected just before the failed attempt, not the one before the first apply.
  EXPECT_EQ(current_of(sys, 0), "1280x1024");
}

// The table is written by hand, so a placement added to the enum goes unchecked until it gets a
// row here.
TEST(PlacementLabel, TranslatedTexts) {
  const std::pair<MonitorPlacement, const char*> cases[] = {
      {MonitorPlacement::SameAs, "Same as (Mirror)"}, {MonitorPlacement::RightOf, "Right of"},
      {MonitorPlacement::LeftOf, "Left of"},          {MonitorPlacement::Above, "Above"},
      {MonitorPlacement::Below, "Below"}};
  for (auto [placement, label] : cases) EXPECT_EQ(placement_label(placement), label);
}
