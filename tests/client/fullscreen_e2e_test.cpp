// Full screen in a virtual X server, with no window manager (a terminal's bare X session)
// and with a small EWMH one (openbox): the window covers the screen, a click on a drawn
// field reaches that field, and the window that leaves full screen keeps its minimum size.
// Without a manager the window also follows the screen's RandR size changes (on Xorg with
// the dummy driver, whose screen can change size).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <csignal>
#include <regex>

#include "kelta/testing/e2e.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using kelta_testing::wait_for;

namespace {

constexpr auto limit = kelta_testing::e2e_limit;
constexpr const char* title = "KELTA Thin Client";
constexpr const char* settings_window = "Settings###kelta_settings_window";
constexpr const char* login_path = "/api/custom/login";

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.w << "x" << g.h << "+" << g.x << "+" << g.y;
}

// The screen of the virtual display (VirtualDisplay's default).
constexpr Geometry whole_screen{0, 0, 1400, 1000};

// The window's place on the screen and its inner size, as xwininfo reports them.
std::optional<Geometry> geometry(const kelta_testing::VirtualDisplay& display, const std::string& wid) {
  auto out = display.run({"xwininfo", "-id", wid});
  if (!out) return std::nullopt;
  auto field = [&](const std::string& name) -> std::optional<int> {
    std::smatch m;
    if (!std::regex_search(*out, m, std::regex(name + R"(:\s+(-?\d+))"))) return std::nullopt;
    return std::stoi(m[1]);
  };
  auto x = field("Absolute upper-left X"), y = field("Absolute upper-left Y"), w = field("Width"),
       h = field("Height");
  if (!x || !y || !w || !h) return std::nullopt;
  return Geometry{*x, *y, *w, *h};
}

enum class Manager { None, Openbox };

void PrintTo(Manager m, std::ostream* out) { *out << (m == Manager::None ? "no window manager" : "openbox"); }

// The display's window manager, if any, until the object goes away.
class WindowManager {
 public:
  WindowManager(const kelta_testing::VirtualDisplay& display, Manager manager) {
    if (manager == Manager::None) return;
    if (!kelta_process::find_executable("openbox")) {
      skip = "openbox is not installed (scripts/install-deps.sh installs it)";
      return;
    }
    kelta_process::SpawnOptions o;
    o.stdout_mode = kelta_process::Stdio::Null;
    o.stderr_mode = kelta_process::Stdio::Null;
    o.env = {{"DISPLAY", display.name()}, {"HOME", home_.path().string()}, {"XDG_CONFIG_HOME", std::nullopt},
             {"XDG_CACHE_HOME", std::nullopt}};
    auto child = kelta_process::spawn({"openbox", "--sm-disable"}, o);
    if (!child) {
      ADD_FAILURE() << "openbox: " << child.error();
      return;
    }
    child_ = std::move(*child);
    // It manages the screen once its check window is on the root.
    running_ = wait_for([&] {
      auto out = display.run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
      return out && out->find("window id #") != std::string::npos;
    }, limit);
  }

  bool ready(Manager manager) const { return manager == Manager::None || running_; }
  std::string skip;

 private:
  kelta_testing::TempDir home_;
  kelta_process::Child child_;  // killed when dropped
  bool running_ = false;
};

// Waits until the window covers `screen` and the client has drawn a frame laid out for it
// (the login panel centred on it), without any input.
void expect_covers(const kelta_testing::VirtualDisplay& display, const std::string& wid,
                   const kelta_testing::ClientWindow& client, const Geometry& screen) {
  std::optional<Geometry> seen;
  bool done = wait_for([&] {
    seen = geometry(display, wid);
    auto field = client.item("Username");
    return seen == screen && field && std::abs(field->x + field->w / 2 - screen.w / 2.0) <= 2;
  }, limit);
  EXPECT_TRUE(done) << "window " << seen.value_or(Geometry{}) << ", screen " << screen << "\n"
                    << client.diagnostics();
}

ordered_json routes() {
  return ordered_json::array(
      {{{"method", "POST"},
        {"path", login_path},
        {"json", {{"success", true}, {"data", {{"accessToken", "fullscreen-token"}, {"name", "Full Screen"}}}}}},
       {{"method", "GET"},
        {"path", "/api/custom/getUserVmList"},
        {"json", {{"success", true}, {"data", ordered_json::array()}}}}});
}

// kelta-client on `display` against the stub server, full screen or not; the window's id
// once the login screen is drawn (empty when it never was).
struct StartedClient {
  StartedClient(const kelta_testing::VirtualDisplay& display, bool fullscreen)
      : stub(KELTA_STUB_SERVER_BIN, routes()),
        client(KELTA_CLIENT_BIN, display,
               json{{"server", stub.url()}, {"ignore_ssl", true}, {"fullscreen", fullscreen}}) {
    if (client.wait_item("Username")) wid = display.window_id(title);
  }
  kelta_testing::StubProcess stub;
  kelta_testing::ClientSession client;
  std::string wid;
};

class FullScreen : public ::testing::TestWithParam<Manager> {
 protected:
  void SetUp() override {
    wm_.emplace(display_, GetParam());
    if (!wm_->skip.empty()) GTEST_SKIP() << wm_->skip;
    ASSERT_TRUE(wm_->ready(GetParam()));
    stub_.emplace(KELTA_STUB_SERVER_BIN, routes());
    client_.emplace(KELTA_CLIENT_BIN, display_,
                    json{{"server", stub_->url()}, {"ignore_ssl", true}, {"fullscreen", true}});
    ASSERT_TRUE(client_->wait_item("Username")) << client_->diagnostics();
    wid_ = display_.window_id(title);
    ASSERT_FALSE(wid_.empty());
  }

  // Waits until the window has this place and size; the last one seen otherwise.
  std::optional<Geometry> wait_geometry(const std::function<bool(const Geometry&)>& wanted) const {
    std::optional<Geometry> seen;
    wait_for([&] {
      seen = geometry(display_, wid_);
      return seen && wanted(*seen);
    }, limit);
    return seen;
  }
  std::optional<Geometry> wait_geometry(const Geometry& wanted) const {
    return wait_geometry([&](const Geometry& g) { return g == wanted; });
  }

  kelta_testing::VirtualDisplay display_;
  std::optional<WindowManager> wm_;
  std::optional<kelta_testing::StubProcess> stub_;
  std::optional<kelta_testing::ClientSession> client_;
  std::string wid_;
};

TEST_P(FullScreen, CoversTheScreenAndTakesATypedLogin) {
  EXPECT_EQ(wait_geometry(whole_screen), whole_screen);
  // The toolkit lays out for the window it really has: the login panel is centred on it.
  auto field = client_->item("Username");
  ASSERT_TRUE(field);
  EXPECT_NEAR(field->x + field->w / 2, whole_screen.w / 2.0, 2) << client_->diagnostics();

  // The window is at the screen's origin, so the dumped places are screen places.
  ASSERT_TRUE(client_->click("Username")) << client_->diagnostics();
  ASSERT_TRUE(client_->type("dana"));
  ASSERT_TRUE(client_->click("Password")) << client_->diagnostics();
  ASSERT_TRUE(client_->type("full-Screen-5"));
  ASSERT_TRUE(client_->click("Login")) << client_->diagnostics();
  ASSERT_TRUE(wait_for([&] { return !stub_->requests(login_path).empty(); }, limit)) << client_->diagnostics();
  EXPECT_EQ(stub_->requests(login_path).front()["body"], R"({"username":"dana@kelta","password":"full-Screen-5"})");
}

TEST_P(FullScreen, LeavingFullScreenKeepsTheMinimumSize) {
  ASSERT_EQ(wait_geometry(whole_screen), whole_screen);
  ASSERT_TRUE(client_->key("ctrl+alt+k"));
  ASSERT_TRUE(wait_for([&] { return client_->has_window(settings_window); }, limit)) << client_->diagnostics();
  ASSERT_TRUE(client_->click("Fullscreen", settings_window)) << client_->diagnostics();

  auto windowed = wait_geometry([](const Geometry& g) { return g.w == 1200 && g.h == 800; });
  ASSERT_TRUE(windowed && windowed->w == 1200 && windowed->h == 800) << windowed.value_or(Geometry{});
  auto hints = display_.run({"xprop", "-id", wid_, "WM_NORMAL_HINTS"}).value_or("");
  EXPECT_NE(hints.find("program specified minimum size: 800 by 600"), std::string::npos) << hints;
  if (GetParam() == Manager::Openbox) {
    // The manager holds a smaller size request to the minimum.
    ASSERT_TRUE(display_.xdotool({"windowsize", wid_, "400", "300"}));
    auto held = wait_geometry([](const Geometry& g) { return g.w != 1200 || g.h != 800; });
    ASSERT_TRUE(held);
    EXPECT_EQ(held->w, 800);
    EXPECT_EQ(held->h, 600);
  }

  ASSERT_TRUE(client_->click("Fullscreen", settings_window)) << client_->diagnostics();
  EXPECT_EQ(wait_geometry(whole_screen), whole_screen)
      << display_.run({"xprop", "-id", wid_, "_NET_WM_STATE"}).value_or("") << client_->diagnostics();
}

TEST(FullScreenWithoutWindowManager, FollowsTheScreenSize) {
  if (auto why = kelta_testing::dummy_xorg_unavailable(); !why.empty()) GTEST_SKIP() << why;
  kelta_testing::TempDir xorg;
  kelta_testing::VirtualDisplay display(kelta_testing::dummy_xorg_command(xorg.path()));
  ASSERT_FALSE(display.name().empty()) << kelta_testing::read_or_empty(xorg.path() / "xorg.log");
  StartedClient started(display, true);
  const auto& client = started.client;
  const std::string& wid = started.wid;
  ASSERT_FALSE(wid.empty()) << client.diagnostics();

  auto covers = [&](const Geometry& screen) { expect_covers(display, wid, client, screen); };
  covers({0, 0, 1280, 1024});
  for (auto [size, screen] : {std::pair{"1024x768", Geometry{0, 0, 1024, 768}},
                              std::pair{"1280x1024", Geometry{0, 0, 1280, 1024}}}) {
    ASSERT_TRUE(display.run({"xrandr", "-s", size})) << size;
    covers(screen);
  }
  EXPECT_NE(client.log().find("Screen size changed to 1024x768"), std::string::npos) << client.log();
}

// A window manager that starts after the client (the usual "openbox & kelta-client" of an
// .xinitrc) and one that ends later: the window covers the whole screen again each time, and
// a frame laid out for it is drawn without any input.
TEST(FullScreenWhenAWindowManagerComesAndGoes, CoversTheScreenAgain) {
  kelta_testing::VirtualDisplay display;
  StartedClient started(display, true);
  const auto& client = started.client;
  const std::string& wid = started.wid;
  ASSERT_FALSE(wid.empty()) << client.diagnostics();
  auto covers = [&](const char* moment) {
    SCOPED_TRACE(moment);
    expect_covers(display, wid, client, whole_screen);
  };
  covers("without a window manager");
  {
    WindowManager wm(display, Manager::Openbox);
    if (!wm.skip.empty()) GTEST_SKIP() << wm.skip;
    ASSERT_TRUE(wm.ready(Manager::Openbox));
    covers("after the window manager started");
  }
  covers("after the window manager ended");
}

// A manager that frames the window and ends while the client is too busy to look (stopped
// here): by the time it reads its events the manager is gone again, and its frame's offset
// is all that is left of it. The window covers the screen again.
TEST(FullScreenWhenAWindowManagerComesAndGoes, CoversTheScreenAfterOneItMissed) {
  kelta_testing::VirtualDisplay display;
  StartedClient started(display, true);
  auto& client = started.client;
  const std::string& wid = started.wid;
  ASSERT_FALSE(wid.empty()) << client.diagnostics();
  expect_covers(display, wid, client, whole_screen);
  ASSERT_TRUE(client.process().send_signal(SIGSTOP));
  {
    WindowManager wm(display, Manager::Openbox);
    if (!wm.skip.empty()) {
      (void)client.process().send_signal(SIGCONT);
      GTEST_SKIP() << wm.skip;
    }
    ASSERT_TRUE(wm.ready(Manager::Openbox));
    std::optional<Geometry> framed;
    EXPECT_TRUE(wait_for([&] {
      framed = geometry(display, wid);
      return framed && *framed != whole_screen;
    }, limit)) << "the manager never framed the window";
  }
  ASSERT_TRUE(client.process().send_signal(SIGCONT));
  expect_covers(display, wid, client, whole_screen);
}

// The frame's left, right, top and bottom, as the window manager publishes them (none
// without one).
std::array<int, 4> frame_extents(const kelta_testing::VirtualDisplay& display, const std::string& wid) {
  auto out = display.run({"xprop", "-id", wid, "_NET_FRAME_EXTENTS"}).value_or("");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))"))) return {0, 0, 0, 0};
  return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

// Waits until the window, with the manager's frame around it when `framed`, lies on the
// 1024 x 768 screen and the client has drawn a frame laid out for it (the login panel
// centred, the footer's clock at its bottom); the window's place, or the last one seen.
std::optional<Geometry> expect_on_the_screen(const kelta_testing::VirtualDisplay& display, const std::string& wid,
                                             const kelta_testing::ClientWindow& client, bool framed) {
  std::optional<Geometry> seen;
  std::array<int, 4> f{};
  std::optional<kelta_testing::DumpItem> clock;
  const std::regex clock_text(R"(\d{4}-\d\d-\d\d \d\d:\d\d)");
  bool inside = wait_for([&] {
    seen = geometry(display, wid);
    f = frame_extents(display, wid);
    auto field = client.item("Username");
    clock.reset();
    for (auto& i : client.items())
      if (std::regex_match(i.label, clock_text)) clock = i;
    return seen && field && clock && (!framed || f[2] > 0) && seen->x - f[0] >= 0 && seen->y - f[2] >= 0 &&
           seen->x + seen->w + f[1] <= 1024 && seen->y + seen->h + f[3] <= 768 &&
           std::abs(field->x + field->w / 2 - seen->w / 2.0) <= 2 && clock->y + clock->h <= seen->h;
  }, limit);
  EXPECT_TRUE(inside) << "window " << seen.value_or(Geometry{}) << ", frame " << f[0] << "," << f[1] << ","
                      << f[2] << "," << f[3] << "\n" << client.diagnostics();
  // As wide as it prefers where the screen has room.
  EXPECT_EQ(seen.value_or(Geometry{}).w, 1024 - f[0] - f[1]);
  return seen;
}

// Not full screen, on a screen of 768 lines: the window, with the manager's frame around it
// when one runs, stays on the screen (the footer at its bottom with it); the preferred
// 1200 x 800 would not.
TEST(WindowedStart, FitsTheScreen) {
  for (Manager manager : {Manager::None, Manager::Openbox}) {
    SCOPED_TRACE(::testing::PrintToString(manager));
    kelta_testing::VirtualDisplay display("1024x768x24");
    WindowManager wm(display, manager);
    if (!wm.skip.empty()) GTEST_SKIP() << wm.skip;
    ASSERT_TRUE(wm.ready(manager));
    StartedClient started(display, false);
    ASSERT_FALSE(started.wid.empty()) << started.client.diagnostics();
    expect_on_the_screen(display, started.wid, started.client, manager == Manager::Openbox);
  }
}

// A window manager that starts after a windowed client frames it at its own offset (the
// frame's width and title bar from the corner), which pushed the window's bottom, the
// footer, off the screen, and takes its focus: the client fits the window into the screen
// again, frame included, and takes the focus back.
TEST(WindowedStart, FitsTheScreenAgainWhenAWindowManagerStartsLater) {
  kelta_testing::VirtualDisplay display("1024x768x24");
  StartedClient started(display, false);
  ASSERT_FALSE(started.wid.empty()) << started.client.diagnostics();
  {
    SCOPED_TRACE("without a window manager");
    expect_on_the_screen(display, started.wid, started.client, false);
  }
  WindowManager wm(display, Manager::Openbox);
  if (!wm.skip.empty()) GTEST_SKIP() << wm.skip;
  ASSERT_TRUE(wm.ready(Manager::Openbox));
  SCOPED_TRACE("after openbox started");
  expect_on_the_screen(display, started.wid, started.client, true);
  // The window has the focus back, which openbox took when it framed it: the login screen
  // paints its background again (without the focus the window showed its dark clear colour).
  auto focused = [&] {
    auto out = display.run({"xdotool", "getwindowfocus"});
    return out && out->substr(0, out->find('\n')) == started.wid;
  };
  EXPECT_TRUE(wait_for(focused, limit)) << display.run({"xdotool", "getwindowfocus"}).value_or("");
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, FullScreen, ::testing::Values(Manager::None, Manager::Openbox),
                         [](const auto& info) { return info.param == Manager::None ? "NoWindowManager" : "Openbox"; });

}  // namespace
