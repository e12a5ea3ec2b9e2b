// The settings window drawn headless: tabs and their actions, the button rows, the page
// area, the switches that write at once or wait for Save, the language combo and the
// closed texts of the combos.
#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>

#include "kelta/client/pictures.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/settings/settings_window.hpp"
#include "kelta/testing/layout_check.hpp"
#include "settings_support.hpp"

using namespace kelta_settings;
using namespace kelta_monitor;
using namespace kelta_gui;
using kelta_testing::capture_stdout;
using settings_testing::drain;
using settings_testing::FakeHost;
using settings_testing::in_fresh_home;

namespace {
// The screens' emoji and their pictures, handed to the toolkit as the client's start does.
[[maybe_unused]] const bool screen_emoji_installed = (kelta_client::install_screen_emoji(), true);

// Copies the records out, keeping the order in which the recorder holds them. The copies stay
// usable after a later frame, and a comparison with a fixed list therefore checks the order of the
// entries as well as their texts.
std::vector<RecordedItem> of_kind(const ItemRecorder& items, std::string_view kind) {
  std::vector<RecordedItem> out;
  for (const auto& i : items.items())
    if (i.kind == kind) out.push_back(i);
  return out;
}

// Drops everything but the text, so a whole row or list can be compared with one vector of strings
// and a failure prints both sides.
std::vector<std::string> labels(const std::vector<RecordedItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.label);
  return out;
}

// The closed text drawn for the combo `id` in the last frame.
std::optional<std::string> closed_text(const ItemRecorder& items, std::string_view id) {
  // A combo's text is recorded as the item directly after the combo itself, so the two are matched
  // as a pair. Writing the bound as i + 1 < size() instead of i < size() - 1 matters for an empty
  // recording, where the subtraction would wrap round to a huge number.
  const auto& all = items.items();
  for (std::size_t i = 0; i + 1 < all.size(); ++i)
    if (all[i].kind == "combo" && all[i].label == id && all[i + 1].kind == "combo_text") return all[i + 1].label;
  // Reached when the combo was not drawn or when no text follows it. The optional keeps that apart
  // from a combo whose closed text is an empty string.
  return std::nullopt;
}

// The buttons of the bottom row (those below the page area), left to right.
std::vector<std::string> button_row(const ItemRecorder& items) {
  // Without a recorded page area no button passes the test below and the row comes back empty.
  // With an area at y 100 and height 400, a button at y 510 belongs to the row, while a Refresh
  // button at y 300 is part of the page and is left out.
  auto area = items.find("settings_page");
  std::vector<RecordedItem> row;
  for (const auto& i : items.items())
    if (i.kind == "button" && area && i.y > area->y + area->h) row.push_back(i);
  // Sorting by x makes the result the visual order, whatever order the buttons were drawn in.
  std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.x < b.x; });
  return labels(row);
}

// One window with its fake host and headless toolkit. The draw function captures this, so a
// fixture must stay where it was built for as long as such a function is in use.
struct Fixture {
  explicit Fixture(ImVec2 display = {1200, 800}, std::optional<std::filesystem::path> font_root = std::nullopt)
      : ui(HeadlessUi::Options{display, std::move(font_root)}) {
    // The locale is shared by the whole process, so it is set before the window is created: texts
    // the window builds at creation, such as the first serial entry, are then English whatever the
    // test before left behind.
    kelta_i18n::set_current_locale("en-US");
    window.emplace(SettingsWindow::create(host.parts()));
    window->open = true;
  }
  std::function<void()> draw() {
    // The window is looked up through the fixture at each call and not captured itself, so a test
    // may emplace another window and go on using the same draw function.
    return [this] { window->show(); };
  }
  void frame() { ui.frame(draw()); }
  void frames(int n) { ui.frames(n, draw()); }
  bool click(std::string_view label) { return ui.click(label, draw()); }
  // Opens the combo and clicks its entry with that label.
  bool choose(std::string_view combo_id, std::string_view entry) {
    // The first frame lays out the combo for the state the test has just set, such as a new tab.
    // The one after the click draws the opened list so its entry can be found, and the last one
    // records the closed text with the new choice.
    frame();
    if (!click(combo_id)) return false;
    frame();
    if (!click(entry)) return false;
    frame();
    return true;
  }

  // Members are destroyed in reverse order: the window goes first, then the toolkit it draws with,
  // and last the host whose parts it was made from. Moving the host below the window would turn
  // that round.
  FakeHost host;
  HeadlessUi ui;
  std::optional<SettingsWindow> window;
};

}  // namespace

TEST(SettingsWindowFrame, ClosedWindowDrawsNothingAndKeepsItsBoxesQueued) {
  in_fresh_home([](const auto&) {
    Fixture f;
    f.window->open = false;
    // The box is queued before any frame, so the closed frame below has something it could wrongly
    // show or throw away.
    f.window->message_boxes.show(MessageBoxKind::Error, "queued", "while closed", false);
    f.frame();
    EXPECT_TRUE(f.ui.items().items().empty());
    EXPECT_EQ(f.window->message_boxes.queued(), 1u);
    f.window->open = true;
    f.frame();
    // The first open frame takes the box out of the queue and makes it the current one, so the
    // count falls from 1 to 0 while the box itself lives on.
    EXPECT_EQ(f.window->message_boxes.queued(), 0u);
    ASSERT_TRUE(f.window->message_boxes.current);
    EXPECT_EQ(f.window->message_boxes.current->title, "queued");
  });
}

TEST(SettingsWindowFrame, ButtonRowFollowsTheTab) {
  in_fresh_home([](const auto&) {
    Fixture f;
    struct Case {
      SettingsTab tab;
      std::vector<std::string> row;
    } cases[] = {
        {SettingsTab::General, {"Save", "Reset", "Close"}},
        {SettingsTab::Connection, {"Save", "Reset", "Close"}},
        {SettingsTab::Ethernet, {"Close"}},
        {SettingsTab::Wifi, {"Close"}},
        {SettingsTab::Monitor, {"Apply", "Close"}},
    };
    for (const auto& c : cases) {
      // The tab is set directly, which skips the action a click on it would run. Only the layout
      // matters here, and the second frame lets the page area settle before buttons are measured
      // against its lower edge.
      f.window->current_tab = c.tab;
      f.frames(2);
      EXPECT_EQ(button_row(f.ui.items()), c.row) << static_cast<int>(c.tab);
    }
  });
}

// The selectable buttons of a row, the tabs and the protocol choice, stand far enough apart
// in every language that the focus mark around one never lies over the next (over a ja-JP
// or ko-KR label it fell below 3:1).
TEST(SettingsWindowFrame, SelectableRowsLeaveRoomForTheFocusMark) {
  in_fresh_home([](const auto&) {
    // Real fonts are needed because the gaps depend on how wide each language's labels turn out.
    Fixture f(ImVec2(1200, 800), std::filesystem::path("/usr/share/fonts"));
    for (const char* locale : kelta_testing::ui_locales) {
      kelta_i18n::set_current_locale(locale);
      for (SettingsTab tab : {SettingsTab::General, SettingsTab::Connection}) {
        SCOPED_TRACE(std::string(locale) + (tab == SettingsTab::General ? " tabs" : " protocols"));
        f.window->current_tab = tab;
        f.frames(3);
        std::vector<RecordedItem> row;
        for (const auto& i : f.ui.items().items())
          if (i.kind == "selectable") row.push_back(i);
        // The General tab records at least the five tabs. On Connection the three protocol buttons
        // come on top, 5 + 3 = 8. Without this minimum an empty recording would pass, since the
        // loop below would have nothing to compare.
        ASSERT_GE(row.size(), tab == SettingsTab::General ? 5u : 8u);
        for (std::size_t k = 1; k < row.size(); ++k) {
          const auto& a = row[k - 1];
          const auto& b = row[k];
          // Items on one line share the same y. At a wrap the next item starts again at the left,
          // so its distance from the end of the line above would come out negative and mean
          // nothing.
          if (b.y != a.y) continue;  // a new line
          // The gap runs from the right edge of one item to the left edge of the next: an item at
          // x 10 that is 60 wide and a neighbour at x 82 leave 12. A gap exactly equal to the
          // reach fails too, as the mark would then touch the neighbour.
          EXPECT_GT(b.x - (a.x + a.w), kelta_gui::ui::focus_mark_reach) << a.label << " and " << b.label;
        }
      }
    }
    kelta_i18n::set_current_locale("en-US");
  });
}

TEST(SettingsWindowFrame, TabClicksRunTheirActionsEveryTime) {
  in_fresh_home([](const auto&) {
    Fixture f;
    f.frame();
    // The counters are read after the first frame and compared as differences, so queries made
    // while the window was created or first drawn do not count as the work of a click.
    int lists_start = f.host.interface_lists;
    auto refreshes = [&] { return f.host.interface_lists - lists_start; };
    int monitor_start = f.host.monitor_queries;

    ASSERT_TRUE(f.click("WiFi"));
    EXPECT_EQ(f.window->current_tab, SettingsTab::Wifi);
    EXPECT_EQ(refreshes(), 1);
    ASSERT_TRUE(f.click("WiFi"));  // the tab already selected: the action runs again
    EXPECT_EQ(refreshes(), 2);
    ASSERT_TRUE(f.click("General Settings"));
    EXPECT_EQ(f.window->current_tab, SettingsTab::General);
    ASSERT_TRUE(f.click("Connection"));
    // Still 2 after General Settings and Connection: neither tab asks for the interfaces, and the
    // next line shows that they do not query the outputs either.
    EXPECT_EQ(refreshes(), 2);
    EXPECT_EQ(f.host.monitor_queries, monitor_start);
    ASSERT_TRUE(f.click("Ethernet"));
    EXPECT_EQ(refreshes(), 3);
    ASSERT_TRUE(f.click("Monitor"));
    EXPECT_EQ(f.host.monitor_queries, monitor_start + 1);
    // The monitor query leaves the interface count alone, so each of the two actions belongs to
    // its own tabs.
    EXPECT_EQ(refreshes(), 3);

    // Closing and reopening shows the last tab without running its action.
    f.frames(2);  // the page area settles to the new page's height
    ASSERT_TRUE(f.click("Close"));
    EXPECT_FALSE(f.window->open);
    // Setting the flag is all it takes to reopen. The window object was never destroyed, which is
    // why it still knows its last tab.
    f.window->open = true;
    f.frames(2);
    EXPECT_EQ(f.window->current_tab, SettingsTab::Monitor);
    EXPECT_EQ(f.host.monitor_queries, monitor_start + 1);
    ASSERT_TRUE(f.click("Apply"));
    EXPECT_EQ(f.host.monitor_applies, 0);  // no outputs: nothing to apply
  });
}

// A pass draws the page area at the height of the page shown before it; a tab switch lays
// the frame out again, so the frame of the click shows the new page whole and asks for no
// other, and a page that has settled asks for none.
TEST(SettingsWindowFrame, TabSwitchesShowTheNewPageWholeInTheirFrame) {
  in_fresh_home([](const auto&) {
    Fixture f;
    // Asks the shared repaint scheduler whether a frame is due at this moment. The clock is read
    // anew at each call, so the lambda can be used after every click.
    auto frame_due = [] { return repaint_scheduler().due(Clock::now()); };
    f.frames(3);
    ASSERT_FALSE(frame_due()) << "a settled page asks for no frame";
    // The order makes each click a real switch to a different page, starting from the General tab,
    // so the page area has to take on a new page's height again and again.
    for (const char* tab : {"Monitor", "Connection", "Ethernet", "General Settings", "WiFi"}) {
      SCOPED_TRACE(tab);
      ASSERT_TRUE(f.click(tab));
      EXPECT_FALSE(frame_due());
      // This height comes from the frame of the click itself. If that frame had still used the old
      // page's height, the two frames below would change it and the comparison would fail.
      float shown = f.ui.items().find("settings_page")->h;
      f.frames(2);
      EXPECT_EQ(f.ui.items().find("settings_page")->h, shown);
    }
  });
}

TEST(SettingsWindowFrame, ProtocolChooserPicksTheSection) {
  in_fresh_home([](const auto&) {
    Fixture f;
    f.window->current_tab = SettingsTab::Connection;
    // Each section is recognised by one combo that the other two do not draw, which shows what is
    // on the page and not merely which value the field holds.
    struct Case {
      std::string button;
      ProtocolTab tab;
      std::string combo;  // a combo only that section draws
    } cases[] = {{"KELTA", ProtocolTab::Kelta, "sdl_renderer_combo"},
                 {"Moonlight", ProtocolTab::Moonlight, "moonlight_encoder_combo"},
                 {"RDP", ProtocolTab::Rdp, "rdp_scale_combo"}};
    f.frame();
    for (const auto& c : cases) {
      ASSERT_TRUE(f.click(c.button)) << c.button;
      EXPECT_EQ(f.window->protocol_tab, c.tab);
      // All three combos are looked up after each click, nine checks in all: the one of the chosen
      // section must be there and the other two must be gone.
      for (const auto& other : cases)
        EXPECT_EQ(f.ui.items().find(other.combo).has_value(), other.combo == c.combo) << c.button;
    }
  });
}

TEST(SettingsWindowFrame, PageAreaStaysWithinItsLimit) {
  in_fresh_home([](const auto&) {
    for (float height : {400.0f, 600.0f, 1000.0f}) {
      // The display size is fixed when the toolkit is built, so each height gets a fixture of its
      // own. The three frames below let the page area settle before it is measured.
      Fixture f({1200, height});
      f.frames(3);
      auto area = f.ui.items().find("settings_page");
      ASSERT_TRUE(area);
      // The half pixel of slack allows for rounding of the height. The check after it keeps an
      // area collapsed to nothing from passing as within the limit.
      EXPECT_LE(area->h, settings_page_height_limit(height) + 0.5f) << height;
      EXPECT_GT(area->h, 0.0f);
    }
  });
}

TEST(SettingsWindowFrame, DarkThemeTurnsLightAndStaysLight) {
  in_fresh_home([](const auto&) {
    Fixture f;
    // The colours belong to the current Dear ImGui context, so the dark set can only be put in
    // place once the fixture has made one.
    ImGui::StyleColorsDark();
    f.window->open = false;
    f.frame();
    // The x of a colour is its red part. The background of Dear ImGui's dark set is close to 0
    // there and that of a light one close to 1, so 0.5 tells them apart.
    EXPECT_LT(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x, 0.5f);  // closed: untouched
    f.window->open = true;
    f.frame();
    // One more frame with the window closed shows that the light colours are not put back to dark
    // when the window goes away.
    f.window->open = false;
    f.frame();
    EXPECT_GT(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x, 0.5f);
  });
}

TEST(SettingsWindowFrame, NarrowWindowWrapsTheTabBarButNotTheButtons) {
  in_fresh_home([](const auto&) {
    Fixture f;
    f.frame();
    // Dear ImGui finds a window by this name only once it has been drawn, hence the frame before.
    // The part from ### on makes up the identity, so the visible title in front of it does not
    // decide which window is meant.
    ImGui::SetWindowSize("Settings###kelta_settings_window", ImVec2(260, 500));
    f.frames(2);
    auto general = f.ui.items().find("General Settings");
    auto monitor = f.ui.items().find("Monitor");
    ASSERT_TRUE(general && monitor);
    // General Settings is the first tab and Monitor the last, so a lower Monitor means the bar has
    // wrapped. Save and Close stand at the two ends of the button row, so an equal y means that
    // row has not.
    EXPECT_GT(monitor->y, general->y);
    auto save = f.ui.items().find("Save"), close = f.ui.items().find("Close");
    ASSERT_TRUE(save && close);
    EXPECT_EQ(save->y, close->y);
  });
}

TEST(SettingsWindowButtons, SaveResetAndCloseAct) {
  in_fresh_home([](const auto&) {
    Fixture f;
    f.frames(3);  // the page area takes its height from the frame before
    // Read before the edit, with the fallback used when nothing is stored, so the check after
    // Reset compares with the configuration and not with a fixed word.
    std::string stored = kelta_config::get_string_or("rdp_bpp", "auto");
    f.window->rdp_bpp = "edited";
    ASSERT_TRUE(f.click("Reset"));
    EXPECT_EQ(f.window->rdp_bpp, stored);
    f.window->rdp_bpp = "24";
    // An ASSERT that fails inside a lambda leaves only the lambda, and the test goes on. The
    // checks after it still run, so one missed click can show up as several failures.
    capture_stdout([&] { ASSERT_TRUE(f.click("Save")); });
    EXPECT_EQ(kelta_config::get_string("rdp_bpp"), "24");
    // Save only queues its message. The box becomes the current one in the next frame.
    f.frame();
    ASSERT_TRUE(f.window->message_boxes.current);
    EXPECT_EQ(f.window->message_boxes.current->title, "Settings saved");
  });
}

TEST(GeneralSection, ImmediateSwitchesWriteAtOnceOthersWaitForSave) {
  in_fresh_home([](const auto&) {
    Fixture f;
    // With an empty map every switch starts from its default: Show Menubar on, the other four off.
    // That is why one click must give true for each immediate switch, and why Show Menubar is
    // expected to be off afterwards.
    kelta_config::replace_config_map({});
    f.window->reload();
    f.frame();
    struct Case {
      std::string label, key;
      bool immediate;
    } cases[] = {
        {"Debug Mode", "debug", false},        {"Show Menubar", "menubar", false},
        {"Auto Login", "autologin", true},     {"External Mode", "kelta_external_mode", true},
        {"Mac Mode", "macmode", true},
    };
    for (const auto& c : cases) {
      // For the switches that wait for Save the value is compared with what was there before the
      // click, so an unset key has to stay unset and not turn into a written false.
      auto before = kelta_config::get_bool(c.key);
      std::string log = capture_stdout([&] { ASSERT_TRUE(f.click(c.label)) << c.label; });
      if (c.immediate) {
        EXPECT_EQ(kelta_config::get_bool(c.key), true) << c.key;
        // The line printed carries the configuration key and not the label: clicking Auto Login
        // has to print "autologin updated: true".
        EXPECT_NE(log.find(c.key + " updated: true"), std::string::npos) << log;
      } else {
        EXPECT_EQ(kelta_config::get_bool(c.key), before) << c.key;
        EXPECT_EQ(log.find("updated"), std::string::npos) << log;
      }
    }
    EXPECT_TRUE(f.window->debug);
    EXPECT_FALSE(f.window->menubar);
    // A reload brings the immediate ones back as written and drops the others.
    capture_stdout([&] { f.window->reload(); });
    EXPECT_TRUE(f.window->autologin);
    EXPECT_FALSE(f.window->debug);
    EXPECT_TRUE(f.window->menubar);
  });
}

TEST(GeneralSection, FullscreenSwitchesTheWindowAndGatesMultiMonitor) {
  in_fresh_home([](const auto&) {
    Fixture f;
    capture_stdout([] {
      kelta_config::set_bool("fullscreen", true);
      kelta_config::set_bool("multimon", true);
    });
    // The window holds copies of the settings, so values written straight to the configuration
    // reach its switches only through a reload.
    f.window->reload();
    f.frame();
    std::string log = capture_stdout([&] { ASSERT_TRUE(f.click("Fullscreen")); });
    // Both settings start on, so the click turns fullscreen off. Comparing the whole list proves
    // that the host was called exactly once, and with false.
    EXPECT_EQ(f.host.fullscreen_calls, std::vector<bool>{false});
    EXPECT_EQ(kelta_config::get_bool("fullscreen"), false);
    EXPECT_NE(log.find("Fullscreen: false"), std::string::npos) << log;
    // Leaving fullscreen only greys the multi-monitor switch. Its value stays in the window and in
    // the configuration, so going back to fullscreen finds it as it was.
    EXPECT_TRUE(f.window->multimon);
    EXPECT_EQ(kelta_config::get_bool("multimon"), true);

    // Greyed: a click changes nothing.
    ASSERT_TRUE(f.click("Multi-monitor"));
    EXPECT_TRUE(f.window->multimon);
    EXPECT_EQ(kelta_config::get_bool("multimon"), true);

    capture_stdout([&] { ASSERT_TRUE(f.click("Fullscreen")); });
    EXPECT_EQ(f.host.fullscreen_calls, (std::vector<bool>{false, true}));
    // The same click that did nothing while greyed now works, and it writes at once without Save.
    log = capture_stdout([&] { ASSERT_TRUE(f.click("Multi-monitor")); });
    EXPECT_FALSE(f.window->multimon);
    EXPECT_EQ(kelta_config::get_bool("multimon"), false);
    EXPECT_NE(log.find("multimon updated: false"), std::string::npos) << log;
  });
}

TEST(GeneralSection, SerialNoneIsTheFirstEntryInAnyLanguage) {
  in_fresh_home([](const auto&) {
    Fixture f;
    f.host.serial_json = R"(["/dev/ttyS0","/dev/ttyUSB0"])";
    // The window was created before the host got this list, so the ports have to be fetched again
    // by hand.
    f.window->refresh_serial_ports();
    f.window->serial = "/dev/ttyGONE";  // no longer present: still shown
    // Kept as an optional, so the later comparison also holds when the key was never set.
    auto stored = kelta_config::get_string("serial");
    f.frame();
    EXPECT_EQ(closed_text(f.ui.items(), "serial_combo"), "/dev/ttyGONE");
    ASSERT_TRUE(f.choose("serial_combo", "/dev/ttyUSB0"));
    EXPECT_EQ(f.window->serial, "/dev/ttyUSB0");
    EXPECT_EQ(kelta_config::get_string("serial"), stored);  // only Save writes it

    // The list was built in English; the language changes before the choice.
    kelta_i18n::set_current_locale("zh-CN");
    // The entry is still found under its English text because the list has not been rebuilt.
    // Choosing it has to store an empty value and not the word None, and the closed text is then
    // translated afresh, so it reads in Chinese.
    ASSERT_TRUE(f.choose("serial_combo", "None"));
    EXPECT_EQ(f.window->serial, "");
    EXPECT_EQ(closed_text(f.ui.items(), "serial_combo"), kelta_i18n::tr("common.none"));

    f.host.serial_json = R"(["/dev/ttyACM0"])";
    f.window->serial = "/dev/ttyS0";
    ASSERT_TRUE(f.click(kelta_i18n::tr("common.refresh")));
    // Refreshing replaces the list instead of adding to it: both old ports are gone and the first
    // entry is now in the current language. The chosen /dev/ttyS0 is no longer listed but stays
    // selected.
    EXPECT_EQ(f.window->serial_ports, (std::vector<std::string>{kelta_i18n::tr("common.none"), "/dev/ttyACM0"}));
    EXPECT_EQ(f.window->serial, "/dev/ttyS0");
    kelta_i18n::set_current_locale("en-US");
  });
}

TEST(GeneralSection, LanguageClosedTextTable) {
  // The last three rows share one answer. An empty word means automatic, and a tag that is not one
  // of the five offered is shown the same way, even "ko", which is only the first half of ko-KR:
  // tags are matched whole.
  struct Case {
    std::string stored, shown;
  } cases[] = {{"zh-CN", "简体中文"}, {"en-US", "English"}, {"ja-JP", "日本語"},
               {"ko-KR", "한국어"},   {"ru-RU", "Русский"}, {"", "自动 (跟随系统)"},
               {"de-DE", "自动 (跟随系统)"}, {"ko", "自动 (跟随系统)"}};
  in_fresh_home([&](const auto&) {
    Fixture f;
    for (const auto& c : cases) {
      for (const char* locale : {"en-US", "ja-JP"}) {  // the same in every language
        kelta_i18n::set_current_locale(locale);
        f.window->language = c.stored;
        f.frame();
        EXPECT_EQ(closed_text(f.ui.items(), "language_combo"), c.shown) << c.stored << " " << locale;
      }
    }
    kelta_i18n::set_current_locale("en-US");
  });
}

// The language chooser's names stand in no catalogue; in every language their glyphs are in
// the first atlas the fonts make, before anything is drawn (a ko-KR chooser showed "한국어"
// with a missing-glyph box until a later build baked it, 1.5 s on a loaded machine).
TEST(GeneralSection, LanguageNamesAreBakedBeforeTheFirstFrame) {
  // Every character of the five names and of the automatic entry, without the spaces. It is a
  // char32_t string so that each element is one whole code point to look up.
  const std::u32string names = U"简体中文English日本語한국어Русский自动(跟随系统)";
  {
    // The probe lives in a block of its own, so it is gone before the loop builds a toolkit for
    // each language.
    HeadlessUi probe(HeadlessUi::Options{ImVec2(1200, 800), std::filesystem::path("/usr/share/fonts")});
    if (auto missing = kelta_testing::locale_without_font(probe))
      GTEST_SKIP() << "no system font for " << *missing << " under /usr/share/fonts";
  }
  for (const char* locale : kelta_testing::ui_locales) {
    SCOPED_TRACE(locale);
    kelta_i18n::set_current_locale(locale);
    // Built after the locale is set and never asked for a frame, so the atlas examined is the
    // first one made for that language.
    HeadlessUi ui(HeadlessUi::Options{ImVec2(1200, 800), std::filesystem::path("/usr/share/fonts")});
    ImFont* body = gui_fonts().font(FontFamily::Proportional, body_font_size);
    ASSERT_TRUE(body);
    // The lookup without fallback returns null for a glyph that is absent. The ordinary lookup
    // would hand back the replacement glyph and hide the gap.
    for (char32_t c : names)
      EXPECT_TRUE(body->FindGlyphNoFallback(static_cast<ImWchar>(c)))
          << "U+" << std::hex << static_cast<unsigned>(c) << " is baked only once drawn";
  }
  kelta_i18n::set_current_locale("en-US");
}

TEST(GeneralSection, ChoosingALanguageSavesAndSwitchesAtOnce) {
  in_fresh_home([](const auto&) {
    Fixture f;
    // Starts from another language so that the choice is a real change. Choosing the entry already
    // selected takes a different path, tested further down.
    f.window->language = "en-US";
    std::string log = capture_stdout([&] { ASSERT_TRUE(f.choose("language_combo", "日本語")); });
    EXPECT_EQ(f.window->language, "ja-JP");
    EXPECT_EQ(kelta_config::get_string("language"), "ja-JP");
    EXPECT_EQ(kelta_i18n::current_locale(), "ja-JP");
    EXPECT_NE(log.find("language updated: ja-JP"), std::string::npos) << log;
    // The widgets keep their identity across the switch: the tab bar is drawn translated.
    f.frame();
    EXPECT_TRUE(f.ui.items().find(kelta_i18n::tr("settings.general")));

    // Choosing the entry already selected does nothing.
    kelta_config::set_string("language", "sentinel");
    // The stored word was replaced behind the window's back. If the choice were written again,
    // "ja-JP" would overwrite "sentinel", so an untouched sentinel proves that nothing was saved.
    log = capture_stdout([&] { ASSERT_TRUE(f.choose("language_combo", "日本語")); });
    EXPECT_EQ(kelta_config::get_string("language"), "sentinel");
    EXPECT_EQ(log.find("language updated"), std::string::npos) << log;
    kelta_i18n::set_current_locale("en-US");
  });
}

TEST(GeneralSection, AutomaticLanguageFollowsTheSystemLocale) {
  // The system's form is turned into a tag by dropping the encoding and changing the underscore:
  // zh_CN.UTF-8 gives zh-CN. A language without translations, the C locale and an unset variable
  // all end at en-US.
  struct Case {
    std::optional<std::string> lang;
    std::string want;
  } cases[] = {{"zh_CN.UTF-8", "zh-CN"}, {"ru_RU", "ru-RU"}, {"de_DE.UTF-8", "en-US"},
               {"C", "en-US"},           {std::nullopt, "en-US"}};
  for (const auto& c : cases) {
    in_fresh_home([&](const auto&) {
      // LANGUAGE, LC_ALL and LC_MESSAGES take precedence over LANG, so a value left over from the
      // machine running the tests would decide the result. They stay unset until the end of the
      // lambda, and the fixture is created within that span.
      kelta_testing::ScopedEnv language("LANGUAGE", std::nullopt), all("LC_ALL", std::nullopt),
          messages("LC_MESSAGES", std::nullopt), lang("LANG", c.lang);
      Fixture f;
      f.window->language = "ko-KR";
      std::string log = capture_stdout([&] {
        ASSERT_TRUE(f.choose("language_combo", kelta_i18n::tr("settings.language_auto")));
      });
      EXPECT_EQ(f.window->language, "");
      // What is stored is the empty word and not the language found, so the setting stays
      // automatic and can follow the system again later.
      EXPECT_EQ(kelta_config::get_string("language"), "");
      EXPECT_EQ(kelta_i18n::current_locale(), c.want) << c.lang.value_or("(unset)");
      EXPECT_NE(log.find("language updated: auto"), std::string::npos) << log;
    });
  }
}

TEST(ComboRows, ClosedTextsAndMarkedEntries) {
  in_fresh_home([](const auto&) {
    Fixture f;
    // The table below keeps pointers to this window's fields, so the window must not be emplaced
    // anew while the cases run.
    auto& w = *f.window;
    struct Case {
      SettingsTab tab;
      ProtocolTab protocol;
      std::string id;
      std::string* field;
      // The stored word, the closed text and the list entry may all differ: a scale of "180"
      // closes as "180" but is listed as "180%". The bitrates gain an M when closed, so "30" reads
      // "30M" and an empty value just "M", while "auto" stays as it is.
      std::string value, closed;
      std::optional<std::string> marked;  // the list entry marked for the value
    } cases[] = {
        {SettingsTab::Connection, ProtocolTab::Rdp, "rdp_decoder_combo", &w.rdp_decoder, "444", "444", "AVC444 (H.264)"},
        {SettingsTab::Connection, ProtocolTab::Rdp, "rdp_bpp_combo", &w.rdp_bpp, "15", "15", "15"},
        {SettingsTab::Connection, ProtocolTab::Rdp, "rdp_sounds_combo", &w.rdp_sounds, "on", "on", "On"},
        {SettingsTab::Connection, ProtocolTab::Rdp, "rdp_mic_combo", &w.rdp_mic, "off", "off", "Off"},
        {SettingsTab::Connection, ProtocolTab::Rdp, "rdp_scale_combo", &w.rdp_scale, "180", "180", "180%"},
        {SettingsTab::Connection, ProtocolTab::Rdp, "rdp_network_combo", &w.rdp_network, "wan", "wan", "wan"},
        {SettingsTab::Connection, ProtocolTab::Kelta, "sdl_decoder_combo", &w.sdl_decoder, "software", "software", "软解码"},
        {SettingsTab::Connection, ProtocolTab::Kelta, "sdl_renderer_combo", &w.sdl_renderer, "sdl", "sdl", "SDL Canvas"},
        {SettingsTab::Connection, ProtocolTab::Kelta, "kelta_bitrate_combo", &w.kelta_bitrate, "30", "30M", "30M"},
        {SettingsTab::Connection, ProtocolTab::Kelta, "kelta_bitrate_combo", &w.kelta_bitrate, "auto", "auto", "auto"},
        {SettingsTab::Connection, ProtocolTab::Kelta, "kelta_bitrate_combo", &w.kelta_bitrate, "200", "200M", std::nullopt},
        {SettingsTab::Connection, ProtocolTab::Kelta, "kelta_bitrate_combo", &w.kelta_bitrate, "", "M", std::nullopt},
        {SettingsTab::Connection, ProtocolTab::Kelta, "kelta_fps_combo", &w.kelta_fps, "120", "120", "120"},
        {SettingsTab::Connection, ProtocolTab::Moonlight, "moonlight_biterate_combo", &w.moonlight_bitrate, "400", "400M", "400M"},
        {SettingsTab::Connection, ProtocolTab::Moonlight, "moonlight_fps_combo", &w.moonlight_fps, "240", "240", "240"},
        {SettingsTab::Connection, ProtocolTab::Moonlight, "moonlight_encoder_combo", &w.moonlight_encoder, "AV1", "AV1", "AV1"},
        {SettingsTab::Connection, ProtocolTab::Moonlight, "moonlight_decoder_combo", &w.moonlight_decoder, "hardware", "hardware", "hardware"},
        {SettingsTab::General, ProtocolTab::Rdp, "connecttype_combo", &w.connecttype, "freerdp", "freerdp", "FreeRDP"},
        {SettingsTab::General, ProtocolTab::Rdp, "connecttype_combo", &w.connecttype, "rdp", "rdp", std::nullopt},
    };
    for (const auto& c : cases) {
      w.current_tab = c.tab;
      w.protocol_tab = c.protocol;
      *c.field = c.value;
      f.frame();
      EXPECT_EQ(closed_text(f.ui.items(), c.id), c.closed) << c.id << " " << c.value;
      ASSERT_TRUE(f.click(c.id)) << c.id;
      f.frame();
      auto marked = labels(of_kind(f.ui.items(), "combo_item_marked"));
      // A value that is not in the list, such as a bitrate of 200, has to mark nothing at all.
      // Comparing whole vectors also rules out a second marked entry.
      EXPECT_EQ(marked, c.marked ? std::vector<std::string>{*c.marked} : std::vector<std::string>{})
          << c.id << " " << c.value;
      f.ui.click_at(ImVec2(3, 3), f.draw());  // outside: the list closes
      // The list has to be gone before the next case, where its entries would be recorded as well
      // and the click on the next combo could land on the open list.
      f.frames(2);
      EXPECT_EQ(*c.field, c.value) << "opening the list changed nothing";
    }
  });
}

TEST(ComboRows, ChoosingAnEntryStoresItsWordOnly) {
  in_fresh_home([](const auto&) {
    Fixture f;
    f.window->current_tab = SettingsTab::Connection;
    ASSERT_TRUE(f.choose("rdp_decoder_combo", "AVC420 (H.264)"));
    EXPECT_EQ(f.window->rdp_decoder, "420");
    // The section is switched without a click. The choice below begins with a frame of its own,
    // which draws the new section's combo before it is looked for.
    f.window->protocol_tab = ProtocolTab::Moonlight;
    ASSERT_TRUE(f.choose("moonlight_biterate_combo", "100M"));
    EXPECT_EQ(f.window->moonlight_bitrate, "100");
    // The new word may live only in the window until Save. The value is tested for presence first
    // because an unset key has nothing to dereference.
    EXPECT_FALSE(kelta_config::get_string("rdp_decoder").has_value() &&
                 *kelta_config::get_string("rdp_decoder") == "420");
    // Edits in one section survive a visit to another.
    EXPECT_EQ(f.window->rdp_decoder, "420");
  });
}

TEST(ProtocolSections, SharedSwitchesAndTheRelaySwitch) {
  in_fresh_home([](const auto&) {
    Fixture f;
    f.frame();
    ASSERT_TRUE(f.click("Show Menubar"));  // general section
    // Read after the first click, so the check below expects the second click, in the other
    // section, to flip this same value back.
    bool menubar = f.window->menubar;
    f.window->current_tab = SettingsTab::Connection;
    f.frame();
    ASSERT_TRUE(f.click("Show Menubar"));  // RDP section, the same field
    EXPECT_EQ(f.window->menubar, !menubar);

    f.window->protocol_tab = ProtocolTab::Kelta;
    f.window->kelta_external_mode = false;
    f.frame();
    // The relay switch is drawn only in external mode, so it must be missing here and appear once
    // the mode is on.
    EXPECT_FALSE(f.ui.items().find("Force Relay"));
    f.window->kelta_external_mode = true;
    f.frame();
    ASSERT_TRUE(f.click("Force Relay"));
    EXPECT_TRUE(f.window->kelta_use_relay);
    // Hiding the switch must not clear what it was set to: the relay choice stays true for when
    // external mode is turned on again.
    f.window->kelta_external_mode = false;
    f.frame();
    EXPECT_FALSE(f.ui.items().find("Force Relay"));
    EXPECT_TRUE(f.window->kelta_use_relay);
  });
}

TEST(ProtocolSections, FixedLabelsStayUntranslated) {
  in_fresh_home([](const auto&) {
    Fixture f;
    kelta_i18n::set_current_locale("ru-RU");
    f.window->current_tab = SettingsTab::Connection;
    f.window->protocol_tab = ProtocolTab::Kelta;
    f.frame();
    ASSERT_TRUE(f.click("sdl_renderer_combo"));
    f.frame();
    // A marked entry is recorded under a kind of its own, so finding all three here also says that
    // none of them is marked for the value this window starts with.
    EXPECT_EQ(labels(of_kind(f.ui.items(), "combo_item")),
              (std::vector<std::string>{"OpenGL", "SDL Canvas", "Sink"}));
    f.ui.click_at(ImVec2(3, 3), f.draw());
    f.frames(2);
    f.window->protocol_tab = ProtocolTab::Rdp;
    f.frame();
    ASSERT_TRUE(f.click("rdp_sounds_combo"));
    f.frame();
    auto entries = labels(of_kind(f.ui.items(), "combo_item"));
    auto marked = labels(of_kind(f.ui.items(), "combo_item_marked"));
    // The marked entry was filtered out into a separate list. Here it is the first one, auto, so
    // putting it back at the front restores the order in which the list shows its entries.
    entries.insert(entries.begin(), marked.begin(), marked.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"auto", kelta_i18n::tr("settings.rdp_on"),
                                                 kelta_i18n::tr("settings.rdp_off")}));
    // Makes sure the two words really are translated in Russian. If they were the same as in
    // English, the comparison above could not tell a translated entry from a fixed one.
    EXPECT_NE(kelta_i18n::tr("settings.rdp_on"), "On");
    // The protocol buttons read the same in every language.
    EXPECT_TRUE(f.ui.items().find("RDP") && f.ui.items().find("KELTA") && f.ui.items().find("Moonlight"));
    kelta_i18n::set_current_locale("en-US");
  });
}

namespace {

// Parts with something on every page: two serial ports, an interface of each kind,
// networks in range and two outputs.
SettingsParts crowded_services(FakeHost& host) {
  host.serial_json = R"(["/dev/ttyS0","/dev/ttyUSB0"])";
  // Starts from the fake host's own parts and replaces only what a full page needs, so everything
  // else still goes through the host and its counters.
  auto parts = host.parts();
  parts.network.list_interfaces = [] {
    // As many addresses and servers as a terminal on several networks has: their lines wrap.
    kelta_system::NetworkInterface wired{"enp3s0", "52:54:00:12:34:56", "connected", "ethernet",
                                         {"192.168.100.200/24", "10.20.30.40/16", "172.16.254.254/12",
                                          "192.168.200.201/24", "10.0.100.200/8"},
                                         "192.168.100.1",
                                         {"fe80::5054:ff:fe12:3456/64", "2001:db8:1234:5678:9abc:def0:1234:5678/64",
                                          "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff/64"},
                                         "", {"192.168.100.1", "8.8.8.8", "2001:4860:4860::8888", "1.1.1.1",
                                              "2606:4700:4700::1111", "9.9.9.9"}};
    // Only the wired interface gets these flags and addresses. The wireless one stays disconnected
    // and empty, so the pages are laid out with both a full and a bare entry.
    wired.ipv4_enabled = wired.ipv4_dhcp = wired.ipv6_enabled = true;
    kelta_system::NetworkInterface wireless{"wlp2s0", "52:54:00:65:43:21", "disconnected", "wifi", {}, "", {}, "", {}};
    return std::vector<kelta_system::NetworkInterface>{wired, wireless};
  };
  parts.network.scan_wifi = [](std::string_view) {
    return std::vector<kelta_system::WifiNetwork>{{true, "Office network on the third floor", 82, 5180, "WPA2", "aa:bb:cc:dd:ee:01"},
                                                  {false, "Guest", 40, 2412, "", "aa:bb:cc:dd:ee:02"},
                                                  // The longest SSID there is: 32 wide letters.
                                                  {false, std::string(32, 'W'), 55, 2437, "WPA2", "aa:bb:cc:dd:ee:03"}};
  };
  // The list is shared because the query functions below run long after this function has
  // returned, and each copy of them keeps it alive.
  auto outputs = std::make_shared<std::vector<kelta_system::MonitorInfo>>();
  for (const char* name : {"HDMI-1", "DP-2"}) {
    kelta_system::MonitorInfo m;
    m.name = name;
    // The same mode is used as the current and the preferred one, and a smaller second mode gives
    // each output more than a single entry to choose from.
    kelta_system::DisplayMode mode{{1920, 1080}, 60.0f, true, true};
    m.modes = {mode, {{1280, 720}, 60.0f, false, false}};
    m.current_mode = m.preferred_mode = mode;
    m.enabled = true;
    m.primary = m.name == "HDMI-1";
    outputs->push_back(m);
  }
  // The host's factory is copied out before its place is taken below. The new factory calls this
  // copy, so everything but the query still comes from the host.
  auto monitor = parts.monitor;
  parts.monitor = [monitor, outputs](std::function<void(const MonitorMessage&)> show) {
    auto m = monitor(std::move(show));
    m.query = [outputs] { return *outputs; };
    return m;
  };
  return parts;
}

}  // namespace

// Every item of every tab stays inside the window (or the frame of its group) in every
// language at every screen size with the system's fonts, with an interface of each kind,
// networks in range and two outputs to show, the Wi-Fi connect dialog, the display layout's
// confirmation, and a message box over the window.
TEST(SettingsWindowFrame, EveryItemInsideTheWindowInEveryLanguageAndSize) {
  in_fresh_home([](const auto&) {
    Fixture f({1200, 800}, std::filesystem::path("/usr/share/fonts"));
    if (auto missing = kelta_testing::locale_without_font(f.ui))
      GTEST_SKIP() << "no system font for " << *missing << " under /usr/share/fonts";
    auto parts = crowded_services(f.host);
    f.window.emplace(SettingsWindow::create(parts));
    f.window->open = true;
    const kelta_system::WifiNetwork office{false, "Office network on the third floor", 82, 5180, "WPA2",
                                           "aa:bb:cc:dd:ee:01"};
    // Plain pages leave open and close at their defaults, which do nothing, so the loop can call
    // both for every case without testing for them.
    struct Case {
      const char* name;
      SettingsTab tab;
      ProtocolTab protocol;
      std::function<void()> open = [] {};
      std::function<void()> close = [] {};
    } cases[] = {
        {"general", SettingsTab::General, ProtocolTab::Rdp},
        {"RDP", SettingsTab::Connection, ProtocolTab::Rdp},
        {"KELTA", SettingsTab::Connection, ProtocolTab::Kelta},
        {"Moonlight", SettingsTab::Connection, ProtocolTab::Moonlight},
        {"Ethernet", SettingsTab::Ethernet, ProtocolTab::Rdp},
        {"WiFi", SettingsTab::Wifi, ProtocolTab::Rdp},
        {"WiFi connect dialog", SettingsTab::Wifi, ProtocolTab::Rdp,
         [&] { f.window->network_panel.panel.open_wifi_dialog(office); },
         [&] { f.window->network_panel.panel.cancel_wifi_dialog(); }},
        {"Monitor", SettingsTab::Monitor, ProtocolTab::Rdp},
        {"Monitor confirmation", SettingsTab::Monitor, ProtocolTab::Rdp,
         [&] {
           // The confirmation is put up by setting its state by hand, without applying a layout.
           // The lambda runs only when its case comes up, so the 15 seconds count from then and
           // not from the building of the table.
           f.window->monitor_window.state.confirm_pending = true;
           f.window->monitor_window.state.confirm_deadline = MonitorClock::now() + std::chrono::seconds(15);
         },
         [&] { f.window->monitor_window.state.keep(); }},
        {"message box", SettingsTab::General, ProtocolTab::Rdp,
         [&] {
           // The texts are looked up when the case opens, after the loop has set the locale.
           // Looked up in the table itself they would be English for every language.
           f.window->message_boxes.show(MessageBoxKind::Info, kelta_i18n::tr("settings.save_success"),
                                        kelta_i18n::tr("settings.save_success_message"), false);
         },
         [&] { f.window->message_boxes.current.reset(); }},
    };
    for (const char* locale : kelta_testing::ui_locales) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(locale) + " " + c.name);
        kelta_i18n::set_current_locale(locale);
        f.window->current_tab = c.tab;
        f.window->protocol_tab = c.protocol;
        // Setting the tab directly does not run the action of a click, so the data for the page is
        // fetched here. Otherwise the interfaces and outputs made for this test might not be on
        // it.
        if (c.tab == SettingsTab::Ethernet || c.tab == SettingsTab::Wifi) f.window->network_panel.refresh_interfaces();
        if (c.tab == SettingsTab::Monitor) f.window->monitor_window.refresh();
        f.frames(2);
        c.open();
        // The page settled before the dialog was opened. These frames give the dialog or message
        // box time to appear and find its own size before anything is measured.
        f.frames(4);
        kelta_testing::expect_layout_whole_at_every_size(f.ui, f.draw());
        // The same window serves every case and language, so a dialog left open would lie over the
        // next page.
        c.close();
      }
    }
    kelta_i18n::set_current_locale("en-US");
  });
}

// A saved server address beyond 16 bits (an internationalised host name) is saved again as it
// was when the user only clicks into its field before Save.
TEST(ServerSection, ASavedAddressClickedIntoIsSavedAsItWas) {
  in_fresh_home([](const auto&) {
    // U+20BB7 takes four bytes in UTF-8 and does not fit into one 16-bit character, which is what
    // Dear ImGui uses by default. A trip through such characters would put another character in
    // its place.
    const std::string saved = "https://\U00020BB7.example";
    // The address has to be in the configuration before the fixture exists, because the window
    // reads its fields when it is created.
    capture_stdout([&] {
      kelta_config::set_string("server", saved);
      ASSERT_TRUE(kelta_config::save());
    });
    Fixture f;
    f.frames(3);
    EXPECT_EQ(f.window->server, saved);
    ASSERT_TRUE(f.click("server_address"));
    // Clicking hands the text to the input field for editing. These frames give the field the
    // chance to write it back, which is the step that has to leave it unchanged.
    f.frames(2);
    capture_stdout([&] { ASSERT_TRUE(f.click("Save")); });
    f.frame();
    EXPECT_EQ(kelta_config::get_string("server"), saved);
    ASSERT_TRUE(f.window->message_boxes.current);
    EXPECT_EQ(f.window->message_boxes.current->title, "Settings saved");
  });
}

// Keys alone round every page of the window in every language at the smallest screen and in
// the longest language at every size, with the system's fonts and something on every page:
// every focus mark lies in the page area's view (scrolled there) and over no other item (the
// tabs that wrap to a second line touched the line above).
TEST(SettingsWindowFrame, TheFocusMarkLiesOverNoOtherItemOnEveryPage) {
  in_fresh_home([](const auto&) {
    Fixture f({1200, 800}, std::filesystem::path("/usr/share/fonts"));
    if (auto missing = kelta_testing::locale_without_font(f.ui))
      GTEST_SKIP() << "no system font for " << *missing << " under /usr/share/fonts";
    f.window.emplace(SettingsWindow::create(crowded_services(f.host)));
    f.window->open = true;
    // The protocol matters only on the Connection tab, so the other pages leave it at its default.
    struct Page {
      const char* name;
      SettingsTab tab;
      ProtocolTab protocol = ProtocolTab::Rdp;
    } pages[] = {
        {"general", SettingsTab::General},
        {"RDP", SettingsTab::Connection, ProtocolTab::Rdp},
        {"KELTA", SettingsTab::Connection, ProtocolTab::Kelta},
        {"Moonlight", SettingsTab::Connection, ProtocolTab::Moonlight},
        {"Ethernet", SettingsTab::Ethernet},
        {"WiFi", SettingsTab::Wifi},
        {"Monitor", SettingsTab::Monitor},
    };
    for (const auto& c : kelta_testing::locales_at_sizes()) {
      kelta_i18n::set_current_locale(c.locale);
      for (const auto& page : pages) {
        SCOPED_TRACE(c.locale + " " + page.name);
        f.window->current_tab = page.tab;
        f.window->protocol_tab = page.protocol;
        if (page.tab == SettingsTab::Ethernet || page.tab == SettingsTab::Wifi) f.window->network_panel.refresh_interfaces();
        if (page.tab == SettingsTab::Monitor) f.window->monitor_window.refresh();
        // The size comes with the locale, so it is passed to the check here and the one fixture
        // serves all of them, whatever display it was created with.
        kelta_testing::expect_focus_ring_clear(f.ui, f.draw(), c.size, 4);
      }
    }
    kelta_i18n::set_current_locale("en-US");
  });
}
