// The keyboard's focus mark as the user sees it: the real kelta-client full screen in a
// virtual X server, in the five languages and at the four screen sizes, driven with keys
// alone from the login screen round its ring, through the settings window's, to the VM
// screen, its menu and a message box. On each surface the mark is drawn over, the
// screenshot's ring pixels are measured against the pixels just outside it (WCAG relative
// luminance), and the mark lies inside the screen.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <thread>

#include "kelta/gui/resources.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/testing/case_names.hpp"
#include "kelta/testing/e2e.hpp"
#include "kelta/testing/layout_check.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using kelta_testing::wait_for;

namespace {

constexpr const char* login_path = "/api/custom/login";
constexpr const char* list_path = "/api/custom/getUserVmList";
constexpr const char* start_path = "/api/custom/vm/status/start";
constexpr const char* user_button = "\U0001F464 Focus Tester";
constexpr auto limit = kelta_testing::e2e_limit;

ordered_json routes() {
  return ordered_json::array(
      {{{"method", "POST"},
        {"path", login_path},
        {"json", {{"success", true}, {"data", {{"accessToken", "focus-token-5"}, {"name", "Focus Tester"}}}}}},
       {{"method", "GET"},
        {"path", list_path},
        {"json",
         {{"success", true},
          {"data", ordered_json::array({{{"vmid", "301"}, {"vmname", "desk-stopped"}, {"status", "stopped"}},
                                        {{"vmid", "302"}, {"vmname", "desk-paused"}, {"status", "paused"}}})}}}},
       // Refused: its box stays until answered (a self-closing one might go before it is measured).
       {{"method", "POST"}, {"path", start_path}, {"json", {{"success", false}, {"message", "locked"}}}}});
}

struct Mark {
  std::string window, label;
  double x = 0, y = 0, w = 0, h = 0;
};

std::optional<Mark> focus_of(const kelta_testing::ClientWindow& client) {
  auto lines = kelta_testing::json_lines(client.dump_file());
  if (lines.empty() || !lines[0].contains("focus")) return std::nullopt;
  const auto& f = lines[0]["focus"];
  return Mark{f.value("window", ""), f.value("label", ""), f.value("x", 0.0), f.value("y", 0.0),
              f.value("w", 0.0), f.value("h", 0.0)};
}

ImU32 pixel(const kelta_gui::Image& img, int x, int y) {
  x = std::clamp(x, 0, img.width - 1);
  y = std::clamp(y, 0, img.height - 1);
  const std::uint8_t* p = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
  return IM_COL32(p[0], p[1], p[2], 255);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The least, over the mark's four sides, of the median contrast between a ring pixel (the
// second inside the mark's outer edge: the first is its soft edge) and the pixel just
// outside it, along the middle of the side (the corners are rounded).
double ring_contrast(const kelta_gui::Image& img, const Mark& m) {
  const int left = static_cast<int>(std::lround(m.x)), top = static_cast<int>(std::lround(m.y));
  const int right = static_cast<int>(std::lround(m.x + m.w)), bottom = static_cast<int>(std::lround(m.y + m.h));
  std::vector<double> sides[4];
  for (int i = 0; i < 12; ++i) {
    const double t = 0.2 + 0.6 * i / 11.0;
    const int x = static_cast<int>(m.x + m.w * t), y = static_cast<int>(m.y + m.h * t);
    sides[0].push_back(kelta_gui::ui::contrast_ratio(pixel(img, x, top + 1), pixel(img, x, top - 1)));
    sides[1].push_back(kelta_gui::ui::contrast_ratio(pixel(img, x, bottom - 2), pixel(img, x, bottom)));
    sides[2].push_back(kelta_gui::ui::contrast_ratio(pixel(img, left + 1, y), pixel(img, left - 1, y)));
    sides[3].push_back(kelta_gui::ui::contrast_ratio(pixel(img, right - 2, y), pixel(img, right, y)));
  }
  double least = 21.0;
  for (auto& s : sides) least = std::min(least, median(s));
  return least;
}

// What a run walks besides the items it names: the login screen's whole ring, and the
// settings window's (else its first item only).
struct Walks {
  bool login = true, settings = true;
};

// The whole run on a screen of `width` x `height` in `locale`, the configuration holding
// `extra` too.
void keys_only_run(int width, int height, const std::string& locale, const json& extra, Walks walks) {
  kelta_testing::VirtualDisplay display(std::to_string(width) + "x" + std::to_string(height) + "x24");
  kelta_testing::StubProcess stub(KELTA_STUB_SERVER_BIN, routes());
  json config = {{"server", stub.url()}, {"fullscreen", true}, {"ignore_ssl", true}, {"language", locale}};
  config.update(extra);
  kelta_testing::ClientSession client(KELTA_CLIENT_BIN, display, config);
  kelta_testing::TempDir shots;
  int shot_number = 0;

  // Measures the mark: inside the screen, and standing out from what lies around it (a
  // screenshot a frame late is taken again).
  auto measure_mark = [&](const Mark& mark) {
    SCOPED_TRACE(mark.label + " in " + mark.window);
    EXPECT_GE(mark.x, 0);
    EXPECT_GE(mark.y, 0);
    EXPECT_LE(mark.x + mark.w, width);
    EXPECT_LE(mark.y + mark.h, height);
    double contrast = 0;
    for (int attempt = 0; attempt < 3 && contrast < 3.0; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto png = shots.path() / ("shot" + std::to_string(++shot_number) + ".png");
      ASSERT_TRUE(client.screenshot(png));
      auto image = kelta_gui::decode_image(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(kelta_testing::read_file(png).data()),
          kelta_testing::read_file(png).size()));
      ASSERT_TRUE(image) << image.error();
      contrast = ring_contrast(*image, mark);
    }
    EXPECT_GE(contrast, 3.0);
  };
  // Waits for the mark on `label`, then measures it.
  auto measure = [&](const std::string& what, const std::string& label) {
    SCOPED_TRACE(what);
    std::optional<Mark> mark;
    ASSERT_TRUE(wait_for([&] { return (mark = focus_of(client)) && mark->label == label; }, limit))
        << (mark ? mark->label : "(no mark)") << client.diagnostics();
    measure_mark(*mark);
  };
  // Tab once round the ring of the window that has the keyboard, from the item marked now,
  // measuring every item on the way; the labels met, in order. A longer label or another
  // script moves the items: each must still be reached, on screen and standing out.
  auto walk_ring = [&](const std::string& what) {
    SCOPED_TRACE(what);
    std::vector<std::string> met;
    std::optional<Mark> mark;
    EXPECT_TRUE(wait_for([&] { return (mark = focus_of(client)).has_value(); }, limit)) << client.diagnostics();
    if (!mark) return met;
    const Mark first = *mark;
    auto same = [](const Mark& a, const Mark& b) { return a.label == b.label && a.window == b.window && a.x == b.x && a.y == b.y; };
    for (int i = 0; i < 40; ++i) {
      met.push_back(mark->label);
      measure_mark(*mark);
      const Mark before = *mark;
      EXPECT_TRUE(client.key("Tab")) << client.diagnostics();
      if (!wait_for([&] { return (mark = focus_of(client)) && !same(*mark, before); }, limit)) {
        ADD_FAILURE() << "Tab left the mark on " << before.label << client.diagnostics();
        break;
      }
      if (same(*mark, first)) return met;
    }
    ADD_FAILURE() << "the ring did not come round to " << first.label;
    return met;
  };
  auto reached = [](const std::vector<std::string>& met, const std::string& label) {
    return std::find(met.begin(), met.end(), label) != met.end();
  };

  // Keys alone, from the login screen to the VM screen: what is pressed (a "type:" entry is
  // typed), then the item whose mark is measured (none: nothing to measure).
  struct Step {
    const char* what;
    std::vector<std::string> keys;
    std::string focus;
  };
  auto tr = [&](std::string_view key) { return kelta_i18n::tr_in(locale, key); };
  measure("login panel's first field", tr("login.username"));
  if (walks.login) {
    const auto login_ring = walk_ring("the login screen's ring");
    for (const char* key :
         {"login.password", "login.auto_login", "login.save_password", "login.login_button", "login.register"})
      EXPECT_TRUE(reached(login_ring, tr(key))) << tr(key) << " never had the keyboard";
  }
  // The settings window over the screen: its first page's ring, and back.
  ASSERT_TRUE(client.key("ctrl+alt+k"));
  std::optional<Mark> settings_mark;
  ASSERT_TRUE(wait_for([&] {
    return (settings_mark = focus_of(client)) && settings_mark->window.find("kelta_settings_window") != std::string::npos;
  }, limit)) << client.diagnostics();
  if (walks.settings) walk_ring("the settings window's ring");
  else measure("settings window", settings_mark->label);
  ASSERT_TRUE(client.key("Escape"));
  measure("back on the first field", tr("login.username"));
  for (const char* k : {"type:carol", "Tab", "type:Focus-Pw-1", "Return"}) {
    const std::string key = k;
    ASSERT_TRUE(key.starts_with("type:") ? client.type(key.substr(5)) : client.key(key)) << key << client.diagnostics();
  }
  const Step vm_steps[] = {
      {"user button over the picture", {}, user_button},
      {"refresh button", {"Tab"}, tr("vm.refresh_list")},
      {"a card", {"Tab"}, "desk-stopped"},
      {"its star, on the card's face", {"Tab"}, "desk-stopped star"},
      {"the next card", {"Tab"}, "desk-paused"},
      {"the power-on's answer box", {"shift+Tab", "shift+Tab", "Return"}, tr("common.ok")},
      {"back on the card", {"Return"}, "desk-stopped"},
      {"the user menu", {"shift+Tab", "shift+Tab", "Return"}, tr("vm.change_password")},
      {"the menu's next entry", {"Down"}, tr("vm.logout")},
  };
  auto run = [&](const Step& step) {
    SCOPED_TRACE(step.what);
    for (const auto& k : step.keys)
      ASSERT_TRUE(k.starts_with("type:") ? client.type(k.substr(5)) : client.key(k)) << k << client.diagnostics();
    if (!step.focus.empty()) measure(step.what, step.focus);
  };
  ASSERT_TRUE(client.wait_item(user_button, "##vm_user_bar")) << client.diagnostics();
  ASSERT_TRUE(client.wait_item("desk-paused", "##vm_list")) << client.diagnostics();
  for (const auto& step : vm_steps) run(step);
  EXPECT_EQ(stub.requests(start_path).size(), 1u);
}

struct ScreenCase {
  std::string name;
  std::string locale;
  int width, height;
  Walks walks;
};

class FocusMark : public ::testing::TestWithParam<ScreenCase> {};

// Every language at the smallest screen, where longer labels wrap soonest and the items
// stand nearest the edges, walking both rings; and the longest language at the other sizes,
// walking the login screen's ring (its panel and form widths follow the screen's). The
// settings window is 650 x 600 on every screen, so its ring's layout changes with the
// language only: one size walks it for all (the headless tests walk every page of it).
std::vector<ScreenCase> screen_cases() {
  std::vector<kelta_testing::LayoutSize> screens;
  for (auto [w, h] : {std::pair{800, 600}, std::pair{1024, 768}, std::pair{1366, 768}, std::pair{1920, 1080}})
    screens.push_back({std::to_string(w) + "x" + std::to_string(h), ImVec2(static_cast<float>(w), static_cast<float>(h))});
  std::vector<ScreenCase> out;
  for (const auto& c : kelta_testing::locales_at_sizes(screens))
    out.push_back({c.locale + " " + c.size.name, c.locale, static_cast<int>(c.size.size.x),
                   static_cast<int>(c.size.size.y), {.login = true, .settings = c.size.name == screens.front().name}});
  return out;
}

// The VM screen alone over the gradient, at one size in every language.
class FocusMarkOverTheGradient : public ::testing::TestWithParam<ScreenCase> {};

std::vector<ScreenCase> gradient_cases() {
  std::vector<ScreenCase> out;
  for (const char* locale : kelta_testing::ui_locales)
    out.push_back({std::string(locale) + " 1366x768", locale, 1366, 768, {.login = false, .settings = false}});
  return out;
}

}  // namespace

TEST_P(FocusMark, StandsOutOnEverySurfaceAndStaysOnScreen) {
  keys_only_run(GetParam().width, GetParam().height, GetParam().locale, json::object(), GetParam().walks);
}

// Without the picture the VM screen is a gradient from blue at the top to near white at the
// bottom: the cards low on it take the dark ring, those high on it the light one. In every
// language: the bar's buttons and the menu's entries are as wide as their words.
TEST_P(FocusMarkOverTheGradient, StandsOutWhereTheBackgroundTurnsLight) {
  keys_only_run(GetParam().width, GetParam().height, GetParam().locale, {{"bg", false}}, GetParam().walks);
}

INSTANTIATE_TEST_SUITE_P(LanguagesAndScreens, FocusMark, ::testing::ValuesIn(screen_cases()),
                         kelta_testing::CaseNamed());
INSTANTIATE_TEST_SUITE_P(Languages, FocusMarkOverTheGradient, ::testing::ValuesIn(gradient_cases()),
                         kelta_testing::CaseNamed());
