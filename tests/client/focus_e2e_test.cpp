// The keyboard's focus mark as the user sees it: the real kelta-client full screen in a
// virtual X server at the four screen sizes, driven with keys alone from the login screen
// to the VM screen, its menu and a message box. On each surface the mark is drawn over,
// the screenshot's ring pixels are measured against the pixels just outside it (WCAG
// relative luminance), and the mark lies inside the screen.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <thread>

#include "kelta/gui/resources.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/testing/e2e.hpp"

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

// The whole run on a screen of `width` x `height`, the configuration holding `extra` too.
void keys_only_run(int width, int height, const json& extra) {
  kelta_testing::VirtualDisplay display(std::to_string(width) + "x" + std::to_string(height) + "x24");
  kelta_testing::StubProcess stub(KELTA_STUB_SERVER_BIN, routes());
  json config = {{"server", stub.url()}, {"fullscreen", true}, {"ignore_ssl", true}};
  config.update(extra);
  kelta_testing::ClientSession client(KELTA_CLIENT_BIN, display, config);
  kelta_testing::TempDir shots;
  int shot_number = 0;

  // Waits for the mark on `label`, then measures it; a screenshot a frame late is taken again.
  auto measure = [&](const std::string& what, const std::string& label) {
    SCOPED_TRACE(what);
    std::optional<Mark> mark;
    ASSERT_TRUE(wait_for([&] { return (mark = focus_of(client)) && mark->label == label; }, limit))
        << (mark ? mark->label : "(no mark)") << client.diagnostics();
    EXPECT_GE(mark->x, 0);
    EXPECT_GE(mark->y, 0);
    EXPECT_LE(mark->x + mark->w, width);
    EXPECT_LE(mark->y + mark->h, height);
    double contrast = 0;
    for (int attempt = 0; attempt < 3 && contrast < 3.0; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto png = shots.path() / ("shot" + std::to_string(++shot_number) + ".png");
      ASSERT_TRUE(client.screenshot(png));
      auto image = kelta_gui::decode_image(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(kelta_testing::read_file(png).data()),
          kelta_testing::read_file(png).size()));
      ASSERT_TRUE(image) << image.error();
      contrast = ring_contrast(*image, *mark);
    }
    EXPECT_GE(contrast, 3.0) << label << " in " << mark->window;
  };

  // Keys alone, from the login screen to the VM screen: what is pressed (a "type:" entry is
  // typed), then the item whose mark is measured (none: nothing to measure).
  struct Step {
    const char* what;
    std::vector<std::string> keys;
    std::string focus;
  };
  const std::vector<std::string> four_tabs(4, "Tab"), seven_tabs(7, "Tab");
  const Step login_steps[] = {
      {"login panel's first field", {}, "Username"},
      {"login button", four_tabs, "Login"},
      {"round to the first field", seven_tabs, "Username"},
      {"log in", {"type:carol", "Tab", "type:Focus-Pw-1", "Return"}, ""},
  };
  const Step vm_steps[] = {
      {"user button over the picture", {}, user_button},
      {"refresh button", {"Tab"}, "Refresh List"},
      {"a card", {"Tab"}, "desk-stopped"},
      {"its star, on the card's face", {"Tab"}, "desk-stopped star"},
      {"the next card", {"Tab"}, "desk-paused"},
      {"the power-on's answer box", {"shift+Tab", "shift+Tab", "Return"}, "OK"},
      {"back on the card", {"Return"}, "desk-stopped"},
      {"the user menu", {"shift+Tab", "shift+Tab", "Return"}, "Change Password"},
      {"the menu's next entry", {"Down"}, "Logout"},
  };
  auto run = [&](const Step& step) {
    SCOPED_TRACE(step.what);
    for (const auto& k : step.keys)
      ASSERT_TRUE(k.starts_with("type:") ? client.type(k.substr(5)) : client.key(k)) << k << client.diagnostics();
    if (!step.focus.empty()) measure(step.what, step.focus);
  };
  for (const auto& step : login_steps) {
    run(step);
    if (step.focus == "Login") {
      // The settings window over the screen, and back.
      ASSERT_TRUE(client.key("ctrl+alt+k"));
      std::optional<Mark> mark;
      ASSERT_TRUE(wait_for([&] { return (mark = focus_of(client)) && mark->window.find("kelta_settings_window") != std::string::npos; }, limit))
          << client.diagnostics();
      measure("settings window", mark->label);
      ASSERT_TRUE(client.key("Escape"));
    }
  }
  ASSERT_TRUE(client.wait_item(user_button, "##vm_user_bar")) << client.diagnostics();
  ASSERT_TRUE(client.wait_item("desk-paused", "##vm_list")) << client.diagnostics();
  for (const auto& step : vm_steps) run(step);
  EXPECT_EQ(stub.requests(start_path).size(), 1u);
}

class FocusMark : public ::testing::TestWithParam<std::pair<int, int>> {};

}  // namespace

TEST_P(FocusMark, StandsOutOnEverySurfaceAndStaysOnScreen) {
  keys_only_run(GetParam().first, GetParam().second, json::object());
}

// Without the picture the VM screen is a gradient from blue at the top to near white at the
// bottom: the cards low on it take the dark ring, those high on it the light one.
TEST(FocusMarkOverTheGradient, StandsOutWhereTheBackgroundTurnsLight) {
  keys_only_run(1366, 768, {{"bg", false}});
}

INSTANTIATE_TEST_SUITE_P(ScreenSizes, FocusMark,
                         ::testing::Values(std::pair{800, 600}, std::pair{1024, 768}, std::pair{1366, 768},
                                           std::pair{1920, 1080}),
                         [](const auto& info) {
                           return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });
