// The display page drawn in a headless GUI context over a simulated display server: what each
// output's group shows, how the editors and quick options change the rows, and the
// confirm-or-revert question with its countdown.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelta/gui/headless.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/monitor/monitor_page.hpp"
#include "kelta/testing/fake_display.hpp"

using namespace kelta_monitor;
using namespace kelta_gui;
using namespace kelta_testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The settings window's part: the page inside a window, then the page's message boxes.
struct PageHarness {
  FakeSystem sys;
  MessageBoxManager boxes{[this] { return sys.now; }};
  int repaints = 0;  // the frames the page asked for
  MonitorWindow page{parts()};
  HeadlessUi ui{HeadlessUi::Options{ImVec2(1200, 1400), std::nullopt}};
  bool page_shown = true;
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 1400));
    ImGui::Begin("Settings", nullptr, ImGuiWindowFlags_NoDecoration);
    if (page_shown) page.show();
    ImGui::End();
    // The program checks the deadline in every frame, whatever is shown.
    page.check_deadline();
    boxes.render();
  };

  MonitorParts parts() {
    MonitorParts s = sys.parts();
    // The pause lets the clock run, as it would.
    s.sleep = [this](milliseconds d) {
      sys.sleeps.push_back(d);
      sys.now += d;
    };
    s.show_message = monitor_message_sink(boxes);
    s.repaint = [this] { ++repaints; };
    return s;
  }

  void frame() { ui.frame(draw); }

  std::vector<RecordedItem> items(std::string_view kind) const {
    std::vector<RecordedItem> out;
    for (const auto& i : ui.items().items())
      if (i.kind == kind) out.push_back(i);
    return out;
  }
  std::vector<std::string> labels(std::string_view kind) const {
    std::vector<std::string> out;
    for (const auto& i : items(kind)) out.push_back(i.label);
    return out;
  }
  bool has(std::string_view kind, std::string_view label) const {
    for (const auto& i : items(kind))
      if (i.label == label) return true;
    return false;
  }
  // The preview shown by combo `id` in the last frame.
  std::optional<std::string> preview(std::string_view id) const {
    const auto& all = ui.items().items();
    for (std::size_t k = 0; k + 1 < all.size(); ++k)
      if (all[k].kind == "combo" && all[k].label == id && all[k + 1].kind == "combo_preview")
        return all[k + 1].label;
    return std::nullopt;
  }
  // Clicks the nth item (from 0) of this kind and label as drawn in the last frame.
  void click(std::string_view kind, std::string_view label, std::size_t nth = 0) {
    std::size_t seen = 0;
    for (const auto& i : items(kind)) {
      if (i.label != label) continue;
      if (seen++ == nth) {
        ui.click_at(ImVec2(i.x + i.w / 2, i.y + i.h / 2), draw);
        return;
      }
    }
    FAIL() << "no " << kind << " \"" << label << "\" #" << nth;
  }
  // Opens a combo and returns the entries of its popup.
  std::vector<std::string> open_combo(std::string_view id) {
    click("combo", id);
    frame();
    return labels("selectable");
  }
};

std::vector<bool> enabled_of(const MonitorWindow& page) {
  std::vector<bool> out;
  for (const auto& r : page.rows) out.push_back(r.enabled);
  return out;
}
std::vector<bool> primary_of(const MonitorWindow& page) {
  std::vector<bool> out;
  for (const auto& r : page.rows) out.push_back(r.primary);
  return out;
}

std::string confirm_text(int seconds) {
  return "Is everything OK? Settings will revert in " + std::to_string(seconds) + " seconds.";
}

class MonitorPage : public ::testing::Test {
 protected:
  void SetUp() override { kelta_i18n::set_current_locale("en-US"); }
};

}  // namespace

TEST(MonitorTexts, SizeAndRateLists) {
  std::vector<DisplayMode> modes{mode(1920, 1080, 60.0f), mode(1920, 1080, 59.94f), mode(1280, 1024, 75.02f),
                                 mode(1920, 1080, 143.98f), mode(1280, 1024, 59.5f)};
  EXPECT_EQ(mode_labels(modes),
            (std::vector<std::string>{"1920x1080", "1920x1080", "1280x1024", "1920x1080", "1280x1024"}));
  EXPECT_EQ(rates_for_resolution(modes, "1920x1080"), (std::vector<std::string>{"60", "60", "144"}));
  EXPECT_EQ(rates_for_resolution(modes, "1280x1024"), (std::vector<std::string>{"75", "60"}));
  EXPECT_TRUE(rates_for_resolution(modes, "1920x108").empty());
  EXPECT_TRUE(rates_for_resolution({}, "1920x1080").empty());
  EXPECT_TRUE(mode_labels({}).empty());
}

TEST_F(MonitorPage, DrawsAGroupPerOutput) {
  PageHarness h;
  h.sys.outputs = {output("HDMI-1", "1920x1080", true), output("DP-1", "1024x768")};
  h.page.refresh();
  h.frame();

  EXPECT_EQ(h.labels("label"),
            (std::vector<std::string>{"Quick Options", "HDMI-1 (Primary)", "Resolution", "Refresh Rate:", "Rotation",
                                      "DP-1", "Resolution", "Refresh Rate:", "Rotation", "Position:"}));
  EXPECT_EQ(h.labels("combo"), (std::vector<std::string>{"res_0", "rate_0", "res_1", "rate_1", "pos_1"}));
  EXPECT_EQ(h.preview("res_0"), "1920x1080");
  EXPECT_EQ(h.preview("rate_0"), "60 Hz");
  EXPECT_EQ(h.preview("res_1"), "1024x768");
  EXPECT_EQ(h.preview("rate_1"), "75 Hz");
  EXPECT_EQ(h.preview("pos_1"), "Right of HDMI-1");
  EXPECT_EQ(h.labels("checkbox"), (std::vector<std::string>{"Enabled", "Enabled"}));
  EXPECT_EQ(h.labels("radio"),
            (std::vector<std::string>{"Normal", "Left 90°", "Right 90°", "180°", "Set as Primary", "Normal", "Left 90°",
                                      "Right 90°", "180°", "Set as Primary"}));
  EXPECT_EQ(h.labels("button"), (std::vector<std::string>{"Refresh", "All Monitors On", "External Only"}));

  // The checkbox stands at the right end of its header, inside the group's frame.
  auto checks = h.items("checkbox");
  auto titles = h.items("label");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_GT(checks[0].x, titles[1].x + titles[1].w);
  EXPECT_LE(checks[0].x + checks[0].w, 1200.0f);
  EXPECT_NEAR(checks[0].x + checks[0].w, checks[1].x + checks[1].w, 0.5f);
  // Groups follow one another downwards.
  EXPECT_LT(h.items("combo")[1].y, h.items("combo")[2].y);
}

TEST_F(MonitorPage, OneOutputHasNoQuickOptionsAndNoPosition) {
  PageHarness h;
  h.sys.outputs = {output("eDP-1", "1280x1024")};
  h.page.refresh();  // no primary reported: the first row becomes primary, the title stays plain
  h.frame();
  EXPECT_EQ(h.labels("button"), std::vector<std::string>{"Refresh"});
  EXPECT_EQ(h.labels("combo"), (std::vector<std::string>{"res_0", "rate_0"}));
  EXPECT_TRUE(h.has("label", "eDP-1"));
  EXPECT_FALSE(h.has("label", "Quick Options"));
  EXPECT_TRUE(h.page.rows[0].primary);
}

TEST_F(MonitorPage, WithoutOutputsOnlyThePlaceholderShows) {
  PageHarness h;
  h.page.refresh();
  h.frame();
  EXPECT_EQ(h.labels("label"), std::vector<std::string>{"No display detected"});
  EXPECT_TRUE(h.labels("button").empty());
  auto placeholder = h.items("label").at(0);
  EXPECT_NEAR(placeholder.x + placeholder.w / 2, 600.0f, 20.0f);  // centred
}

TEST_F(MonitorPage, ResolutionAndRateCombosEditTheRow) {
  PageHarness h;
  MonitorInfo out;
  out.name = "HDMI-1";
  out.modes = {mode(1920, 1080, 60.0f, true, true), mode(1920, 1080, 59.94f), mode(1920, 1080, 50.0f),
               mode(1280, 1024, 75.02f), mode(1280, 1024, 60.0f), mode(1024, 768, 60.0f),
               mode(1280, 1024, 70.0f)};
  out.current_mode = out.modes[0];
  out.preferred_mode = out.modes[0];
  out.enabled = true;
  h.sys.outputs = {out};
  h.page.refresh();
  h.frame();

  // Adjacent equal sizes are one entry; a size that comes back later is its own entry.
  EXPECT_EQ(h.open_combo("res_0"),
            (std::vector<std::string>{"1920x1080 (Recommended)", "1280x1024", "1024x768", "1280x1024"}));
  // Another size takes its first listed rate, although 60 is offered for it too.
  h.click("selectable", "1280x1024");
  h.frame();
  EXPECT_EQ(h.page.rows[0].resolution, "1280x1024");
  EXPECT_EQ(h.page.rows[0].rate, "75");
  EXPECT_EQ(h.preview("rate_0"), "75 Hz");

  EXPECT_EQ(h.open_combo("rate_0"), (std::vector<std::string>{"75 Hz", "60 Hz", "70 Hz"}));
  h.click("selectable", "60 Hz");
  h.frame();
  EXPECT_EQ(h.page.rows[0].rate, "60");

  // Picking the size already chosen keeps the rate.
  h.open_combo("res_0");
  h.click("selectable", "1280x1024");
  h.frame();
  EXPECT_EQ(h.page.rows[0].rate, "60");

  // Two modes printing alike give two entries of the same text.
  h.open_combo("res_0");
  h.click("selectable", "1920x1080 (Recommended)");
  h.frame();
  EXPECT_EQ(h.page.rows[0].rate, "60");
  EXPECT_EQ(h.open_combo("rate_0"), (std::vector<std::string>{"60 Hz", "60 Hz", "50 Hz"}));
  h.click("selectable", "50 Hz");
  h.frame();
  EXPECT_EQ(h.page.rows[0].rate, "50");

  // Nothing of this reached the display server.
  EXPECT_TRUE(h.sys.applied.empty());
}

TEST_F(MonitorPage, ARowWithoutMatchingModesKeepsItsTexts) {
  PageHarness h;
  MonitorInfo bare;
  bare.name = "VGA-1";
  bare.enabled = true;
  h.sys.outputs = {bare};
  h.page.refresh();
  h.frame();
  EXPECT_EQ(h.preview("res_0"), "1920x1080");
  EXPECT_EQ(h.preview("rate_0"), "60 Hz");
  EXPECT_TRUE(h.open_combo("res_0").empty());
  EXPECT_TRUE(h.open_combo("rate_0").empty());
}

TEST_F(MonitorPage, RotationPositionAndPrimaryEditors) {
  PageHarness h;
  h.sys.outputs = {output("HDMI-1", "1920x1080", true), output("DP-1", "1920x1080")};
  h.page.refresh();
  h.frame();

  h.click("radio", "Left 90°", 1);
  EXPECT_EQ(h.page.rows[1].rotation, Rotation::Left);
  EXPECT_EQ(h.page.rows[0].rotation, Rotation::Normal);
  h.click("radio", "180°", 0);
  EXPECT_EQ(h.page.rows[0].rotation, Rotation::Inverted);

  EXPECT_EQ(h.open_combo("pos_1"), (std::vector<std::string>{"Same as (Mirror) HDMI-1", "Right of HDMI-1",
                                                            "Left of HDMI-1", "Above HDMI-1", "Below HDMI-1"}));
  h.click("selectable", "Above HDMI-1");
  h.frame();
  EXPECT_EQ(h.page.rows[1].placement, MonitorPlacement::Above);
  EXPECT_EQ(h.preview("pos_1"), "Above HDMI-1");

  // The radio moves, the marker of the reported primary does not.
  h.click("radio", "Set as Primary", 1);
  EXPECT_EQ(primary_of(h.page), (std::vector<bool>{false, true}));
  h.frame();
  EXPECT_TRUE(h.has("label", "HDMI-1 (Primary)"));
  EXPECT_TRUE(h.has("label", "DP-1"));
  h.click("radio", "Set as Primary", 1);
  EXPECT_EQ(primary_of(h.page), (std::vector<bool>{false, true}));
}

TEST_F(MonitorPage, ASwitchedOffOutputShowsOnlyItsHeaderAndKeepsItsValues) {
  PageHarness h;
  h.sys.outputs = {output("HDMI-1", "1920x1080"), output("DP-1", "1920x1080")};
  h.page.refresh();
  h.frame();
  h.open_combo("res_1");
  h.click("selectable", "1024x768");
  h.click("radio", "Right 90°", 1);
  MonitorRow edited = h.page.rows[1];

  h.click("checkbox", "Enabled", 1);
  h.frame();
  EXPECT_FALSE(h.page.rows[1].enabled);
  EXPECT_EQ(h.labels("checkbox"), (std::vector<std::string>{"Enabled", "Disabled"}));
  EXPECT_TRUE(h.has("label", "Disabled"));
  EXPECT_EQ(h.labels("combo"), (std::vector<std::string>{"res_0", "rate_0"}));

  h.click("checkbox", "Disabled");
  h.frame();
  EXPECT_EQ(h.page.rows[1], edited);
  EXPECT_EQ(h.preview("res_1"), "1024x768");
  EXPECT_FALSE(h.has("label", "Disabled"));

  // Everything unticked is allowed here; applying it is refused with a message box.
  h.click("checkbox", "Enabled", 0);
  h.frame();
  h.click("checkbox", "Enabled", 0);
  EXPECT_EQ(enabled_of(h.page), (std::vector<bool>{false, false}));
  h.page.apply();
  h.frame();
  ASSERT_TRUE(h.boxes.current);
  EXPECT_EQ(h.boxes.current->kind, MessageBoxKind::Error);
  EXPECT_EQ(h.boxes.current->title, "Error");
  EXPECT_EQ(h.boxes.current->message, "Please select a display");
  EXPECT_FALSE(h.boxes.current->auto_close);
  EXPECT_TRUE(h.sys.applied.empty());
}

TEST_F(MonitorPage, QuickOptionsChangeOnlyTheRows) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> current;  // per output; none: off
    int reported_primary;
    const char* button;
    std::vector<bool> enabled, primary;
  };
  const Case cases[] = {
      {"external only, two", {"1920x1080", "1920x1080"}, 0, "External Only", {false, true}, {false, true}},
      // Later rows keep their flags: the third stays primary beside the second.
      {"external only, third primary", {"1920x1080", std::nullopt, "1024x768"}, 2, "External Only",
       {false, true, true}, {false, true, true}},
      {"all on", {std::nullopt, "1920x1080", std::nullopt}, 1, "All Monitors On", {true, true, true},
       {false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageHarness h;
    for (std::size_t i = 0; i < c.current.size(); ++i)
      h.sys.outputs.push_back(output("OUT-" + std::to_string(i), c.current[i], static_cast<int>(i) == c.reported_primary));
    h.page.refresh();
    h.page.rows[0].resolution = "1024x768";
    h.page.rows[0].rate = "75";
    std::vector<MonitorRow> before = h.page.rows;
    h.frame();
    h.click("button", c.button);
    EXPECT_EQ(enabled_of(h.page), c.enabled);
    EXPECT_EQ(primary_of(h.page), c.primary);
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(h.page.rows[i].resolution, before[i].resolution);
      EXPECT_EQ(h.page.rows[i].rate, before[i].rate);
    }
    EXPECT_TRUE(h.sys.applied.empty());

    // Refresh drops every edit, the quick option's included.
    int queries = h.sys.queries;
    h.click("button", "Refresh");
    EXPECT_EQ(h.sys.queries, queries + 1);
    EXPECT_EQ(h.page.rows, monitor_rows_from_outputs(h.sys.outputs));
  }
}

TEST_F(MonitorPage, ApplyAsksAndKeepEndsTheQuestion) {
  PageHarness h;
  h.sys.outputs = {output("HDMI-1", "1920x1080", true)};
  h.page.refresh();
  h.frame();
  EXPECT_EQ(h.repaints, 0);
  h.open_combo("res_0");
  h.click("selectable", "1024x768");
  h.page.apply();  // the settings window's apply button
  h.frame();

  // The countdown starts in the frame that first shows the question: the settle pause (and
  // the tool and the refresh) took none of the user's 15 seconds.
  EXPECT_TRUE(h.has("label", confirm_text(15)));
  EXPECT_EQ(h.labels("button"), (std::vector<std::string>{"Refresh", "Keep Settings", "Revert"}));
  EXPECT_EQ(h.preview("res_0"), "1024x768");  // drawn from the refreshed outputs
  EXPECT_GT(h.repaints, 0);  // the countdown runs without input
  auto question = h.items("label").at(0);
  EXPECT_LT(question.y, h.items("combo").at(0).y);

  h.sys.now += seconds(5);
  h.frame();
  EXPECT_TRUE(h.has("label", confirm_text(10)));

  h.click("button", "Keep Settings");
  EXPECT_FALSE(h.page.confirm_pending);
  h.frame();
  EXPECT_FALSE(h.has("button", "Keep Settings"));
  ASSERT_TRUE(h.boxes.current);
  EXPECT_EQ(h.boxes.current->kind, MessageBoxKind::Success);
  EXPECT_EQ(h.boxes.current->title, "Success");
  EXPECT_EQ(h.boxes.current->message, "Monitor settings applied and saved");
  EXPECT_TRUE(h.boxes.current->auto_close);
  EXPECT_EQ(h.sys.applied.size(), 1u);
  EXPECT_EQ(current_of(h.sys, 0), "1024x768");

  // Kept: the deadline passing later does nothing.
  h.sys.now += seconds(30);
  h.frame();
  EXPECT_EQ(h.sys.applied.size(), 1u);
}

TEST_F(MonitorPage, RevertButtonBringsTheEarlierLayoutBack) {
  PageHarness h;
  h.sys.outputs = {output("HDMI-1", "1920x1080", true), output("DP-1", "1280x1024")};
  h.page.refresh();
  h.frame();
  h.click("button", "External Only");
  h.page.apply();
  h.frame();
  EXPECT_EQ(current_of(h.sys, 0), "off");
  EXPECT_EQ(h.labels("checkbox"), (std::vector<std::string>{"Disabled", "Enabled"}));

  h.click("button", "Revert");
  EXPECT_FALSE(h.page.confirm_pending);
  EXPECT_EQ(h.sys.applied.size(), 2u);
  EXPECT_EQ(current_of(h.sys, 0), "1920x1080");
  EXPECT_EQ(current_of(h.sys, 1), "1280x1024");
  h.frame();
  EXPECT_FALSE(h.has("button", "Revert"));
  EXPECT_EQ(h.labels("checkbox"), (std::vector<std::string>{"Enabled", "Enabled"}));
  ASSERT_TRUE(h.boxes.current);
  EXPECT_EQ(h.boxes.current->message, "Settings reverted to previous configuration");
  EXPECT_EQ(h.boxes.current->kind, MessageBoxKind::Success);
}

TEST_F(MonitorPage, CountdownNeverShowsZeroAndRevertsAtTheDeadline) {
  PageHarness h;
  h.sys.outputs = {output("HDMI-1", "1920x1080", true)};
  h.page.refresh();
  h.page.rows[0].resolution = "1280x1024";
  h.page.apply();
  h.frame();  // the question's first frame starts its countdown
  const auto deadline = *h.page.confirm_deadline;

  h.sys.now = deadline - milliseconds(1001);
  h.frame();
  EXPECT_TRUE(h.has("label", confirm_text(1)));

  h.sys.now = deadline - milliseconds(999);
  h.frame();
  // Reverted in this frame: no question, the outputs drawn from the refreshed state.
  EXPECT_FALSE(h.page.confirm_pending);
  EXPECT_FALSE(h.has("button", "Keep Settings"));
  for (const auto& l : h.labels("label")) EXPECT_EQ(l.find("Is everything OK"), std::string::npos) << l;
  EXPECT_EQ(h.preview("res_0"), "1920x1080");
  EXPECT_EQ(current_of(h.sys, 0), "1920x1080");
  EXPECT_EQ(h.sys.applied.size(), 2u);
  h.frame();
  EXPECT_EQ(h.sys.applied.size(), 2u);  // once only
}

TEST_F(MonitorPage, RevertsAtTheDeadlineWhileThePageIsNotShown) {
  PageHarness h;
  h.sys.outputs = {output("HDMI-1", "1920x1080", true)};
  h.page.refresh();
  h.page.rows[0].resolution = "1280x1024";
  h.page.apply();
  h.page_shown = false;  // another tab, or the settings window closed
  h.frame();  // the frame after the apply starts the countdown, shown or not

  h.sys.now += seconds(10);
  h.frame();
  EXPECT_TRUE(h.page.confirm_pending);
  EXPECT_EQ(current_of(h.sys, 0), "1280x1024");

  h.sys.now += seconds(5);
  h.frame();
  EXPECT_FALSE(h.page.confirm_pending);
  EXPECT_EQ(current_of(h.sys, 0), "1920x1080");
  ASSERT_TRUE(h.boxes.current);
  EXPECT_EQ(h.boxes.current->message, "Settings reverted to previous configuration");

  // Shown again later: no question, the restored layout.
  h.page_shown = true;
  h.frame();
  EXPECT_FALSE(h.has("button", "Keep Settings"));
  EXPECT_EQ(h.preview("res_0"), "1920x1080");
}

TEST_F(MonitorPage, AFailedApplyShowsTheToolsWordsAndAsksNothing) {
  PageHarness h;
  h.sys.outputs = {output("HDMI-1", "1920x1080", true)};
  h.page.refresh();
  h.page.rows[0].resolution = "1x1";
  h.sys.outcomes.push_back({false, "Apply failed: xrandr: cannot find mode 1x1"});
  h.page.apply();
  h.frame();
  EXPECT_FALSE(h.has("button", "Keep Settings"));
  EXPECT_EQ(h.preview("res_0"), "1x1");  // the edit stays
  ASSERT_TRUE(h.boxes.current);
  EXPECT_EQ(h.boxes.current->kind, MessageBoxKind::Error);
  EXPECT_EQ(h.boxes.current->message, "Apply failed: xrandr: cannot find mode 1x1");
  EXPECT_FALSE(h.boxes.current->auto_close);
}

TEST_F(MonitorPage, TextsFollowTheLocale) {
  PageHarness h;
  h.sys.outputs = {output("HDMI-1", "1920x1080", true), output("DP-1", "1920x1080")};
  h.page.refresh();
  h.page.apply();
  kelta_i18n::set_current_locale("ja-JP");
  h.frame();
  std::string question = kelta_i18n::tr("monitor.confirm_message", {{"seconds", "15"}});
  EXPECT_NE(question, confirm_text(15));
  EXPECT_TRUE(h.has("label", question));
  EXPECT_EQ(h.preview("pos_1"), kelta_i18n::tr("monitor.position_right_of") + " HDMI-1");
  EXPECT_TRUE(h.has("label", "HDMI-1 (" + kelta_i18n::tr("monitor.primary") + ")"));
}

// The question after an apply takes the keyboard at Keep; Enter keeps the layout, Escape
// reverts it as the Revert button does.
TEST_F(MonitorPage, TheQuestionAnswersEnterAndEscape) {
  struct Case {
    ImGuiKey key;
    std::size_t applied;  // applies in all, the revert one more
    const char* message;
  } cases[] = {{ImGuiKey_Enter, 1, "Monitor settings applied and saved"},
               {ImGuiKey_Escape, 2, "Settings reverted to previous configuration"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    PageHarness h;
    h.sys.outputs = {output("HDMI-1", "1920x1080", true), output("DP-1", "1280x1024")};
    h.page.refresh();
    h.frame();
    h.click("button", "External Only");
    h.page.apply();
    h.ui.settle(h.draw);
    auto mark = kelta_gui::ui::focus_mark();
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->label, "Keep Settings");
    h.ui.named_key(c.key, h.draw);
    EXPECT_FALSE(h.page.confirm_pending);
    EXPECT_EQ(h.sys.applied.size(), c.applied);
    ASSERT_TRUE(h.boxes.current);
    EXPECT_EQ(h.boxes.current->message, c.message);
  }
}

// A combo of the page answers Up and Down while it has the focus: the size steps through
// the entries and back.
TEST_F(MonitorPage, UpAndDownStepTheFocusedCombo) {
  PageHarness h;
  h.sys.outputs = {output("HDMI-1", "1920x1080", true)};
  h.page.refresh();
  // The settings window draws the page inside its key scope.
  std::function<void()> draw = [&] {
    kelta_gui::ui::KeyScope keys("settings_window");
    h.draw();
  };
  h.ui.settle(draw);
  auto focused = [] {
    auto mark = kelta_gui::ui::focus_mark();
    return mark ? mark->label : std::string();
  };
  for (int i = 0; i < 20 && focused() != "res_0"; ++i) h.ui.named_key(ImGuiKey_Tab, draw);
  ASSERT_EQ(focused(), "res_0");
  const auto before = h.preview("res_0");
  ASSERT_TRUE(before);
  h.ui.named_key(ImGuiKey_DownArrow, draw);
  const auto after = h.preview("res_0");
  EXPECT_NE(after, before);
  h.ui.named_key(ImGuiKey_UpArrow, draw);
  EXPECT_EQ(h.preview("res_0"), before);
}
