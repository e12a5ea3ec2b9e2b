// The login screen and the windows over it driven from the keyboard alone, headless, against
// a real HTTPS stub server: where the focus starts, the Tab order, Enter on the default
// button and Escape on every window.
#include <imgui.h>
#include <imgui_internal.h>
#include <SDL_scancode.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"
#include "login_fixture.hpp"

using namespace kelta_login;
using namespace kelta_gui;
using namespace login_testing;
using nlohmann::ordered_json;

namespace {

constexpr const char* login_path = "/api/custom/login";

std::vector<ordered_json> login_bodies(const StubServer& server) {
  std::vector<ordered_json> out;
  for (const auto& r : server.requests())
    if (r.method == "POST" && r.target == login_path) out.push_back(ordered_json::parse(r.body));
  return out;
}

std::string focus() {
  auto mark = ui::focus_mark();
  return mark ? mark->label : std::string("(none)");
}
std::string focus_window() {
  auto mark = ui::focus_mark();
  return mark ? mark->window : std::string("(none)");
}

bool window_drawn(const char* name) {
  ImGuiWindow* w = ImGui::FindWindowByName(name);
  return w != nullptr && w->Active;
}

class LoginKeyboard : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_config();
    server.set_reply("POST", login_path,
                     StubReply::json({{"success", true}, {"data", {{"accessToken", "tok-K-1"}, {"name", "K"}}}}));
    use_server(server);
  }
  void TearDown() override { kelta_i18n::set_current_locale("en-US"); }

  std::function<void()> draw() {
    return [this] { app->update(); };
  }
  void start() {
    // A fresh window each time: the toolkit keeps an active field's text by its id.
    app.reset();
    ui_ = std::make_unique<HeadlessUi>();
    app = LoginView::create(host.parts());
    // The panel is placed by its height of the frame before; the focus is given as it appears.
    ui_->frames(2, draw());
    ui_->settle(draw());
  }
  void tab(bool back = false) {
    ui_->set_modifiers(false, false, back);
    ui_->key(SDL_SCANCODE_TAB, draw());
    ui_->set_modifiers(false, false, false);
  }
  void type(std::string_view text) {
    ui_->type_text(text);
    ui_->frame(draw());
  }
  // Tabs until the item with this label has the focus; false after a whole round.
  bool tab_to(const std::string& label) {
    for (int i = 0; i < 20; ++i) {
      if (focus() == label) return true;
      tab();
    }
    return false;
  }

  StubServer server;
  FakeHost host;
  std::unique_ptr<HeadlessUi> ui_ = std::make_unique<HeadlessUi>();
  std::unique_ptr<LoginView> app;
};

}  // namespace

// A fresh start in every language: the name field has the focus, and "name, Tab, password,
// Enter" logs in. With a saved name the password field has it, and "password, Enter" does.
TEST_F(LoginKeyboard, NameTabPasswordEnterLogsInInEveryLanguage) {
  for (const char* locale : {"en-US", "zh-CN", "ja-JP", "ko-KR", "ru-RU"}) {
    for (bool saved_name : {false, true}) {
      SCOPED_TRACE(std::string(locale) + (saved_name ? ", saved name" : ", fresh"));
      reset_config(saved_name ? nlohmann::json{{"username", "alice@kelta"}} : nlohmann::json::object());
      kelta_i18n::set_current_locale(locale);
      server.clear_requests();
      start();
      if (!saved_name) {
        EXPECT_EQ(focus(), kelta_i18n::tr("login.username"));
        type("bob");
        tab();
      }
      EXPECT_EQ(focus(), kelta_i18n::tr("login.password"));
      type("pw-Ke1");
      kelta_testing::capture_stdout([&] {
        ui_->named_key(ImGuiKey_Enter, draw());
        ASSERT_TRUE(wait_login_done(*app));
      });
      auto bodies = login_bodies(server);
      ASSERT_EQ(bodies.size(), 1u);
      EXPECT_EQ(bodies[0]["username"], saved_name ? "alice@kelta" : "bob@kelta");
      EXPECT_EQ(bodies[0]["password"], "pw-Ke1");
      EXPECT_TRUE(app->login_succeeded());
    }
  }
}

TEST_F(LoginKeyboard, TabAndShiftTabWalkTheScreenInReadingOrder) {
  start();
  using kelta_i18n::tr;
  const std::vector<std::string> order = {
      tr("login.username"),     tr("login.password"),      tr("login.auto_login"), tr("login.save_password"),
      tr("login.login_button"), tr("login.register"),      tr("login.qr_login"),   tr("direct_connect.title"),
      tr("settings.title"),     tr("system.reboot"),       tr("system.shutdown")};
  std::vector<std::string> forward{focus()};
  for (std::size_t i = 0; i < order.size(); ++i) {
    tab();
    forward.push_back(focus());
  }
  std::vector<std::string> expected = order;
  expected.push_back(order.front());  // round again
  EXPECT_EQ(forward, expected);
  // Back from the first field, round the end of the order, past reboot and shutdown: one
  // slip from where the keyboard starts must not reach them.
  std::vector<std::string> backward;
  for (std::size_t i = 0; i + 2 < order.size(); ++i) {
    tab(true);
    backward.push_back(focus());
  }
  std::vector<std::string> expected_back(order.rbegin() + 2, order.rend());
  EXPECT_EQ(backward, expected_back);
  // Typing went to no field on the way: the walk typed nothing.
  EXPECT_EQ(app->flow().form().username, "");
  EXPECT_EQ(app->flow().form().password, "");
}

// No slip of one key, nor one key and Enter, from where the keyboard starts reboots or powers
// off the terminal: the box of a deliberate keyboard walk onto them still does, as a click.
TEST_F(LoginKeyboard, NoSlipFromTheStartRebootsOrPowersOff) {
  kelta_testing::TempDir dir;
  auto record = dir.path() / "argv";
  auto fake = kelta_testing::write_script(dir.path(), "systemctl",
                                          "printf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
  auto parts = host.parts();
  parts.systemctl = fake;
  parts.power_delay = std::chrono::milliseconds(0);
  struct Slip {
    const char* what;
    std::function<void()> keys;
  } slips[] = {
      {"Shift+Tab, Enter", [&] { tab(true); ui_->named_key(ImGuiKey_Enter, draw()); }},
      {"Shift+Tab twice, Enter", [&] { tab(true); tab(true); ui_->named_key(ImGuiKey_Enter, draw()); }},
      {"Enter", [&] { ui_->named_key(ImGuiKey_Enter, draw()); }},
      {"Space", [&] { ui_->key(SDL_SCANCODE_SPACE, draw()); }},
  };
  for (const auto& slip : slips) {
    SCOPED_TRACE(slip.what);
    app.reset();
    ui_ = std::make_unique<HeadlessUi>();
    app = LoginView::create(parts);
    ui_->frames(2, draw());
    ui_->settle(draw());
    kelta_testing::capture_stdout([&] { slip.keys(); });
    ui_->frames(3, draw());
    for (const auto& box = app->flow().message_boxes().current; const char* tip : {"system.reboot_tip", "system.shutdown_tip"})
      EXPECT_TRUE(!box || box->message != kelta_i18n::tr(tip)) << tip;
    EXPECT_EQ(app->flow().message_boxes().queued(), 0u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a command started would have run
  EXPECT_FALSE(std::filesystem::exists(record));
  // The walk the other way, onto the link itself, still powers off at Enter.
  ASSERT_TRUE(tab_to(kelta_i18n::tr("system.shutdown")));
  ui_->named_key(ImGuiKey_Enter, draw());
  ui_->frame(draw());
  ASSERT_TRUE(app->flow().message_boxes().current);
  EXPECT_EQ(app->flow().message_boxes().current->message, kelta_i18n::tr("system.shutdown_tip"));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(record) && kelta_testing::read_file(record).ends_with("\n"); }));
  EXPECT_EQ(kelta_testing::read_file(record), "poweroff\n");
}

TEST_F(LoginKeyboard, SpaceTicksTheBoxWithTheFocusAndEnterStillLogsIn) {
  start();
  type("carol");
  tab();
  type("pw3");
  tab();
  EXPECT_EQ(focus(), kelta_i18n::tr("login.auto_login"));
  ui_->key(SDL_SCANCODE_SPACE, draw());
  EXPECT_TRUE(app->flow().form().autologin);
  EXPECT_TRUE(kelta_config::get_bool_or("autologin", false));
  EXPECT_EQ(app->flow().form().username, "carol");  // the space typed nothing
  kelta_testing::capture_stdout([&] {
    ui_->named_key(ImGuiKey_Enter, draw());
    ASSERT_TRUE(wait_login_done(*app));
  });
  ASSERT_EQ(login_bodies(server).size(), 1u);
}

// Every window that opens over the login screen, opened from the keyboard: it takes the
// keyboard at its first field (or its default button), Escape closes it as its Cancel does,
// and the keyboard goes back to the link that opened it.
TEST_F(LoginKeyboard, EveryWindowOverTheScreenTakesTheKeyboardAndEscapeClosesIt) {
  struct Case {
    const char* what;
    const char* link_key;
    const char* window;  // the toolkit's name of the window
    std::function<std::string()> first_focus;
    std::function<bool(LoginView&)> open;
  } cases[] = {
      {"registration", "login.register", "###registration_dialog", [] { return std::string("reg_nickname"); },
       [](LoginView& a) { return a.flow().registration().is_open(); }},
      {"direct connect", "direct_connect.title", "###direct_connect_window",
       [] { return kelta_i18n::tr("direct_connect.host_hint"); }, [](LoginView& a) { return a.flow().direct_connect().is_open(); }},
      // The stub has no code to give: the window offers a new one, its default button.
      {"QR login", "login.qr_login", "###qr_login_window", [] { return kelta_i18n::tr("common.refresh"); },
       [](LoginView& a) { return a.flow().qr().active(); }},
      {"settings", "settings.title", "###kelta_settings_window", [] { return std::string(); },
       [](LoginView& a) { return a.settings().open; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The QR window asks this stub for its code; it answers nothing useful, which is fine.
    reset_config({{"server", server.base_url()}});
    start();
    ASSERT_TRUE(tab_to(kelta_i18n::tr(c.link_key)));
    kelta_testing::capture_stdout([&] { ui_->named_key(ImGuiKey_Enter, draw()); });
    ui_->settle(draw());
    ASSERT_TRUE(c.open(*app));
    EXPECT_TRUE(window_drawn(c.window));
    EXPECT_NE(focus_window().find(std::string(c.window).substr(3)), std::string::npos) << focus_window();
    if (!c.first_focus().empty()) {
      EXPECT_EQ(focus(), c.first_focus());
    }
    // Typing in a dialog's field stays there, not in the login form beneath.
    type("x");
    EXPECT_EQ(app->flow().form().username, "");
    kelta_testing::capture_stdout([&] { ui_->named_key(ImGuiKey_Escape, draw()); });
    ui_->settle(draw());
    EXPECT_FALSE(c.open(*app));
    EXPECT_FALSE(window_drawn(c.window));
    EXPECT_EQ(focus(), kelta_i18n::tr(c.link_key));
    app.reset();
    ui_->frame([] {});
  }
}

TEST_F(LoginKeyboard, EnterInADialogActivatesItsDefaultButtonOnlyWhenItCan) {
  std::mutex mutex;
  std::vector<std::string> launched;  // protocol and host of each launch
  std::condition_variable done;
  auto parts = host.parts();
  parts.connect_direct = [&](std::string_view protocol, std::string_view target, std::string_view,
                             std::string_view) {
    std::lock_guard lock(mutex);
    launched.push_back(std::string(protocol) + " " + std::string(target));
    done.notify_all();
    return kelta_connection::ConnectResult::success();
  };
  app.reset();
  app = LoginView::create(parts);
  ui_->frames(2, draw());
  ui_->settle(draw());
  ASSERT_TRUE(tab_to(kelta_i18n::tr("direct_connect.title")));
  ui_->named_key(ImGuiKey_Enter, draw());
  ui_->settle(draw());
  ASSERT_TRUE(app->flow().direct_connect().is_open());
  // No host: Connect is disabled, Enter does nothing.
  ui_->named_key(ImGuiKey_Enter, draw());
  EXPECT_TRUE(app->flow().direct_connect().is_open());
  // Down chooses the next method in the list the field before it offers.
  ui_->set_modifiers(false, false, true);
  ui_->key(SDL_SCANCODE_TAB, draw());
  ui_->set_modifiers(false, false, false);
  EXPECT_EQ(focus(), "direct_connect_method");
  ui_->key(SDL_SCANCODE_DOWN, draw());
  EXPECT_EQ(app->flow().direct_connect().form().method, DirectConnectMethod::KeltaStream);
  tab();
  type("10.0.0.5:3390");
  EXPECT_EQ(app->flow().direct_connect().form().host, "10.0.0.5:3390");
  kelta_testing::capture_stdout([&] { ui_->named_key(ImGuiKey_Enter, draw()); });
  EXPECT_FALSE(app->flow().direct_connect().is_open());
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(20), [&] { return !launched.empty(); }));
  EXPECT_EQ(launched, std::vector<std::string>{"kelta 10.0.0.5:3390"});
}

// The error box of an empty form takes the keyboard at its OK button; Enter closes it and
// typing goes on in the field the user left.
TEST_F(LoginKeyboard, AnErrorBoxTakesTheKeyboardAndGivesItBack) {
  start();
  type("dave");
  ui_->named_key(ImGuiKey_Enter, draw());
  ui_->settle(draw());
  ASSERT_TRUE(app->flow().message_boxes().current);
  EXPECT_EQ(focus(), kelta_i18n::tr("common.ok"));
  ui_->named_key(ImGuiKey_Enter, draw());
  ui_->settle(draw());
  EXPECT_FALSE(app->flow().message_boxes().current);
  EXPECT_EQ(focus(), kelta_i18n::tr("login.username"));
  type("1");
  EXPECT_EQ(app->flow().form().username, "dave1");
  EXPECT_TRUE(login_bodies(server).empty());
}
