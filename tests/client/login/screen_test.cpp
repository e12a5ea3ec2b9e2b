// The login screen driven headless: frame order, automatic login, the form's checks, one
// login at a time, the repaint delays, the settings shortcut and the action bar, against a
// real HTTPS stub server.
#include <imgui.h>
#include <imgui_internal.h>
#include <SDL_scancode.h>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/config/accessors.hpp"
#include "kelta/sdk/util/util.hpp"
#include "login_fixture.hpp"

using namespace kelta_login;
using namespace kelta_client;
using namespace kelta_gui;
using namespace login_testing;
using nlohmann::json;
using nlohmann::ordered_json;
using std::chrono::seconds;

namespace {

// Shared by the stub's replies and by the filter in login_bodies(), so a changed path has to be
// changed here alone. The filter compares the whole target: a request with a query string appended
// would not be counted.
constexpr const char* login_path = "/api/custom/login";

// Key order is kept because the value is an ordered_json. The name in the reply is the display
// name: ShellHandOverAndLogout expects it as the second argument of the VM screen's factory,
// beside the login name that was sent.
ordered_json good_reply(std::string name = "Alice A.") {
  return {{"success", true},
          {"data", {{"accessToken", "tok-XYZ-123"}, {"name", std::move(name)}, {"version", "2.4.1"}}}};
}

// The bodies of the login requests the server saw, parsed.
std::vector<ordered_json> login_bodies(const StubServer& server) {
  // Parsing into ordered_json keeps the keys in the order they were sent, which lets the tests
  // compare dump() texts. A login body that is not JSON makes parse() throw and so fails the
  // calling test.
  std::vector<ordered_json> out;
  for (const auto& r : server.requests())
    if (r.method == "POST" && r.target == login_path) out.push_back(ordered_json::parse(r.body));
  return out;
}

// ImGui keeps a window's record after the window stops being drawn, so finding it is not enough:
// Active says whether the last frame began it. Everything before "###" is left out of the window's
// ID, so the lookup works whatever the translated title is.
bool settings_window_drawn() {
  ImGuiWindow* w = ImGui::FindWindowByName("###kelta_settings_window");
  return w != nullptr && w->Active;
}

// The search goes on one character after each match, not after its end, so overlapping matches
// count: "aa" is found twice in "aaa". An empty needle would match at each position and once at
// the end, giving text.size() + 1.
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The shell's parts for a run with the real login screens, without fonts or a host.
MainApp::Parts shell_parts() {
  // The footer gets fixed host data, so nothing about the machine running the tests enters the
  // frames. The context has to be set before login_screens() is called with it. Both shell tests
  // then replace the login, login_with_textures and vm factories with their own, to get hold of
  // the screens the shell builds.
  MainApp::Parts parts;
  parts.context = kelta_testing::test_context();
  parts.install_fonts = false;
  parts.make_footer = [] {
    return Footer::create({.roots = {std::nullopt, "/nonexistent"}, .host_info = [] {
                             return HostInfo{"h", "10.0.0.1"};
                           }});
  };
  parts.screens = login_screens(parts.context);
  return parts;
}

// googletest builds a new fixture for each TEST_F, so server, host and ui start afresh, but rows
// of a table inside one test share them. That is why the table tests reset the configuration or
// clear the recorded requests themselves.
class LoginScreenTest : public ::testing::Test {
 protected:
  // Several tests call reset_config() again with their own values without repeating use_server(),
  // and still expect their requests at the stub. The stub's address therefore has to survive a
  // later reset_config().
  void SetUp() override {
    reset_config();
    server.set_reply("POST", login_path, StubReply::json(good_reply()));
    use_server(server);
  }

  std::unique_ptr<LoginView> make() { return LoginView::create(host.parts()); }
  // A screen set to log alice in automatically, the server answering with `reply`.
  std::unique_ptr<LoginView> with_automatic_login(StubReply reply) {
    // Both the reply and the configuration must be in place before make(): the form takes its
    // saved values when the screen is built, and the automatic login starts with the first frame,
    // not here. The caller can thus still prepare things between this call and that frame. The
    // password is stored scrambled, the form in which the configuration expects it.
    server.set_reply("POST", login_path, std::move(reply));
    reset_config({{"autologin", true}, {"username", "alice"}, {"save_password", true},
                  {"password", kelta_config::scramble_password("pw1")}});
    return make();
  }
  // The returned function holds a reference to the screen, so it must not outlive it. The tests
  // pass it straight to a frame or a click.
  std::function<void()> draw(LoginView& app) {
    return [&app] { app.update(); };
  }

  // Members are destroyed in reverse order, and a test's local screen goes before all of them. The
  // server therefore outlives the host, the UI and each LoginView that may still be talking to it.
  StubServer server;
  FakeHost host;
  HeadlessUi ui;
};

}  // namespace

TEST_F(LoginScreenTest, AutomaticLoginTable) {
  struct Case {
    const char* name;
    bool macmode;
    const char* mac;
    const char* saved_user;
    const char* saved_password;
    std::optional<ordered_json> body;  // none: nothing is sent
    const char* log_line;
  } cases[] = {
      {"MAC mode with an address", true, "02:4B:45:4C:54:0B", "", "",
       ordered_json{{"username", "02:4B:45:4C:54:0B@mac"}, {"password", "02:4B:45:4C:54:0B"}, {"loginType", "mac"}},
       "[ui_login] auto login start!"},
      {"MAC mode ignores saved credentials", true, "02:4B:45:4C:54:0B", "alice", "pw1",
       ordered_json{{"username", "02:4B:45:4C:54:0B@mac"}, {"password", "02:4B:45:4C:54:0B"}, {"loginType", "mac"}},
       "[ui_login] auto login start!"},
      {"MAC mode without an address", true, "none", "alice", "pw1", std::nullopt,
       "[ui_login] Cant't get mac address! mac mode auto login failed"},
      {"name without @ gets the suffix", false, "none", "alice", "pw1",
       ordered_json{{"username", "alice@kelta"}, {"password", "pw1"}}, "[ui_login] auto login start!"},
      {"name with @ is sent unchanged", false, "none", "bob@corp.example", "pw2",
       ordered_json{{"username", "bob@corp.example"}, {"password", "pw2"}}, "[ui_login] auto login start!"},
      {"no saved user", false, "02:4B:45:4C:54:0B", "", "pw1", std::nullopt,
       "[ui_login] auto login failed: no credentials!"},
      {"no saved password", false, "02:4B:45:4C:54:0B", "alice", "", std::nullopt,
       "[ui_login] auto login failed: no credentials!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty saved password goes through scramble_password() like the others, so the "no saved
    // password" row exercises the normal reading path with an empty result.
    reset_config({{"autologin", true}, {"macmode", c.macmode}, {"username", c.saved_user},
                  {"save_password", true}, {"password", kelta_config::scramble_password(c.saved_password)}});
    server.clear_requests();
    // The reply waits until the first frame is looked at: a loopback answer can otherwise
    // arrive before the frame's end, and the frame rightly no longer shows a running login.
    auto hold = std::make_shared<kelta_testing::Gate>();
    StubReply held = StubReply::json(good_reply());
    held.hold = hold;
    server.set_reply("POST", login_path, held);
    host.mac = c.mac;
    auto app = make();
    // An ASSERT inside this lambda returns from the lambda alone, not from the test, so the checks
    // below still run after a failed wait.
    std::string log = kelta_testing::capture_stdout([&] {
      ui.frame(draw(*app));
      // Reliable because the reply is still held: a login that was started cannot have finished
      // yet, so running or not is decided by the row alone.
      EXPECT_EQ(app->flow().login_running(), c.body.has_value());
      hold->open();
      // Rows that send nothing come through here as well, so wait_login_done() has to succeed when
      // no login was ever started.
      ASSERT_TRUE(wait_login_done(*app));
      ui.frames(2, draw(*app));  // tried once: later frames start nothing
    });
    // An attempt that fails for want of an address or credentials also counts as tried. Otherwise
    // the next frames would attempt it again and log the failure each time.
    EXPECT_TRUE(app->flow().autologin_tried());
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    // Checked for the rows that send nothing too: the start line is logged even when the attempt
    // then fails. One match after three frames shows that the second and third frame did not try
    // again.
    EXPECT_EQ(count(log, "auto login start!"), 1u) << log;
    auto bodies = login_bodies(server);
    if (c.body) {
      ASSERT_EQ(bodies.size(), 1u);
      EXPECT_EQ(bodies[0], *c.body);
      EXPECT_EQ(bodies[0].dump(), c.body->dump());  // key order too
      EXPECT_TRUE(app->login_succeeded());
    } else {
      EXPECT_TRUE(bodies.empty());
      EXPECT_FALSE(app->login_succeeded());
      // An automatic login that cannot start is reported in the log and nowhere else. The same
      // lack after a click on the button does raise an error box, as SubmitChecksTheInputFirst
      // shows.
      EXPECT_EQ(app->flow().message_boxes().current, std::nullopt);
      EXPECT_EQ(app->flow().message_boxes().queued(), 0u);
    }
  }
}

// Two ways to have no automatic login: the configuration says no, or it says yes and the screen is
// told otherwise before its first frame. The last check passes !configured as the fallback, so a
// key that had vanished from the configuration would fail it instead of matching by chance.
TEST_F(LoginScreenTest, AutomaticLoginOffOrSwitchedOffAfterLogout) {
  for (bool configured : {false, true}) {
    SCOPED_TRACE(configured);
    reset_config({{"autologin", configured}, {"username", "alice"}, {"save_password", true},
                  {"password", kelta_config::scramble_password("pw1")}});
    server.clear_requests();
    auto app = make();
    if (configured) app->set_autologin(false);  // what the shell does after a logout
    std::string log = kelta_testing::capture_stdout([&] { ui.frames(3, draw(*app)); });
    EXPECT_FALSE(app->flow().login_running());
    EXPECT_EQ(log.find("auto login"), std::string::npos) << log;
    EXPECT_TRUE(login_bodies(server).empty());
    // The configuration keeps its value.
    EXPECT_EQ(kelta_config::get_bool_or("autologin", !configured), configured);
  }
}

// The wait has to come between the first frame and the other three: the refusal is known when the
// login ends, and a later frame turns it into the box. The text shown is the reply's own
// "message", and a single request after four frames proves there was no second try.
TEST_F(LoginScreenTest, AFailedAutomaticLoginIsNotRetried) {
  auto app = with_automatic_login(StubReply::json({{"success", false}, {"message", "locked"}}));
  kelta_testing::capture_stdout([&] {
    ui.frame(draw(*app));
    ASSERT_TRUE(wait_login_done(*app));
    ui.frames(3, draw(*app));
  });
  EXPECT_EQ(login_bodies(server).size(), 1u);
  ASSERT_TRUE(app->flow().message_boxes().current);
  EXPECT_EQ(app->flow().message_boxes().current->message, "locked");
}

// One frame does its steps in order: the automatic login has started before the button is
// drawn, the shortcut's window and the task's notices are already on screen in that frame.
TEST_F(LoginScreenTest, OneFrameRunsItsStepsInOrder) {
  // The reply is held so that the login is still running when the frame is examined. Without the
  // gate a quick answer could end it first, and the button would carry its normal label again.
  auto hold = std::make_shared<kelta_testing::Gate>();
  StubReply held = StubReply::json(good_reply());
  held.hold = hold;
  server.set_reply("POST", login_path, held);
  reset_config({{"autologin", true}, {"username", "alice"}, {"save_password", true},
                {"password", kelta_config::scramble_password("pw1")}});
  auto app = make();
  // A notice an earlier login's end left.
  app->flow().task_record().finish(
      [](LoginTaskRecord::Ending& ending) { ending.notices.emplace_back("Earlier title", "earlier message"); });
  // The keys go down before the frame is drawn, so that one frame has to handle the automatic
  // login, the shortcut and the waiting notice together. A step done too late would show its
  // effect one frame later and fail a check below.
  ui.set_modifiers(true, true);
  ui.press_key(SDL_SCANCODE_K);
  kelta_testing::capture_stdout([&] { ui.frame(draw(*app)); });
  ui.set_modifiers(false, false);
  EXPECT_TRUE(app->flow().login_running());
  // The button changes its label while a login runs, so finding the new label and not the old one
  // shows that the login started before the button was drawn.
  EXPECT_TRUE(ui.items().find(kelta_i18n::tr("login.logging_in")));
  EXPECT_FALSE(ui.items().find(kelta_i18n::tr("login.login_button")));
  EXPECT_TRUE(settings_window_drawn());
  ASSERT_TRUE(app->flow().message_boxes().current);
  EXPECT_EQ(app->flow().message_boxes().current->title, "Earlier title");
  EXPECT_EQ(app->flow().message_boxes().current->kind, MessageBoxKind::Error);
  // An error box stays until it is confirmed, unlike the power links' information box, which
  // carries a closing delay.
  EXPECT_EQ(app->flow().message_boxes().current->auto_close, std::nullopt);
  // The frame moved the notices out of the record. If it had copied them, each later frame would
  // queue the same boxes again.
  EXPECT_TRUE(app->flow().task_record().take_notices().empty());
  // The held login has to be let go and waited for before the test ends, or the screen would be
  // destroyed with a request still open.
  hold->open();
  ASSERT_TRUE(wait_login_done(*app));
}

// One frame takes all three notices over, showing the first and queueing the others. Each click on
// OK closes the current box, and the frame after it brings up the next, so the order on screen is
// the order in which the notices were recorded. After the third nothing is left.
TEST_F(LoginScreenTest, NoticesBecomeErrorBoxesInOrder) {
  auto app = make();
  app->flow().task_record().finish([](LoginTaskRecord::Ending& ending) {
    for (const char* m : {"first", "second", "third"}) ending.notices.emplace_back("T", m);
  });
  ui.frame(draw(*app));
  for (const char* m : {"first", "second", "third"}) {
    SCOPED_TRACE(m);
    ASSERT_TRUE(app->flow().message_boxes().current);
    EXPECT_EQ(app->flow().message_boxes().current->message, m);
    ASSERT_TRUE(ui.click(kelta_i18n::tr("common.ok"), draw(*app)));
    ui.frame(draw(*app));
  }
  EXPECT_EQ(app->flow().message_boxes().current, std::nullopt);
}

// Credentials are written straight into the form, so the table is about what the button does with
// them and not about typing. The check is for emptiness alone: two spaces pass as a user name and
// go out as "  @kelta", while an empty name or password gives a box and no request. In MAC mode
// the form's text plays no part.
TEST_F(LoginScreenTest, SubmitChecksTheInputFirst) {
  struct Case {
    const char* name;
    bool macmode;
    const char* mac;
    const char* user;
    const char* pass;
    std::optional<ordered_json> body;
    const char* error_message_key;  // when nothing is sent
  } cases[] = {
      {"MAC mode without an address", true, "none", "alice", "pw", std::nullopt, "error.cannot_get_mac"},
      {"MAC mode", true, "02:00:00:00:00:01", "", "",
       ordered_json{{"username", "02:00:00:00:00:01@mac"}, {"password", "02:00:00:00:00:01"}, {"loginType", "mac"}},
       nullptr},
      {"empty user name", false, "none", "", "pw", std::nullopt, "error.enter_credentials"},
      {"empty password", false, "none", "alice", "", std::nullopt, "error.enter_credentials"},
      {"typed name gets the suffix", false, "none", "alice", "pw",
       ordered_json{{"username", "alice@kelta"}, {"password", "pw"}}, nullptr},
      {"spaces are not trimmed", false, "none", "  ", " ",
       ordered_json{{"username", "  @kelta"}, {"password", " "}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_config({{"macmode", c.macmode}});
    server.clear_requests();
    // Set before make(), so the screen built for this row meets this row's address from its start.
    host.mac = c.mac;
    auto app = make();
    app->flow().form().username = c.user;
    app->flow().form().password = c.pass;
    kelta_testing::capture_stdout([&] {
      ui.frames(2, draw(*app));
      ASSERT_TRUE(ui.click(kelta_i18n::tr("login.login_button"), draw(*app)));
      // For a refused row there is no login to wait for. For the others the wait guarantees that
      // the request has reached the server before its bodies are read.
      ASSERT_TRUE(wait_login_done(*app));
      ui.frame(draw(*app));  // a box queued by the click shows from the next frame
    });
    auto bodies = login_bodies(server);
    if (c.body) {
      ASSERT_EQ(bodies.size(), 1u);
      EXPECT_EQ(bodies[0].dump(), c.body->dump());
      // The suffix is added to what is sent, not to the field: "alice" goes out as "alice@kelta"
      // but must still read "alice" in the form, so that a second try starts from what the user
      // typed.
      EXPECT_EQ(app->flow().form().username, c.user);  // the form keeps its text
    } else {
      EXPECT_TRUE(bodies.empty());
      ASSERT_TRUE(app->flow().message_boxes().current);
      EXPECT_EQ(app->flow().message_boxes().current->title, kelta_i18n::tr("error.login_error"));
      EXPECT_EQ(app->flow().message_boxes().current->message, kelta_i18n::tr(c.error_message_key));
      EXPECT_EQ(app->flow().message_boxes().current->kind, MessageBoxKind::Error);
    }
  }
}

// Three further attempts are made while the first login hangs at the gate: a click, the Enter key
// and a direct call. The direct call matters most, since it passes no widget: the flow itself has
// to refuse it, not just a disabled button.
TEST_F(LoginScreenTest, OnlyOneLoginRunsAtATime) {
  auto hold = std::make_shared<kelta_testing::Gate>();
  StubReply held = StubReply::json(good_reply());
  held.hold = hold;
  server.set_reply("POST", login_path, held);
  auto app = make();
  app->flow().form().username = "alice";
  app->flow().form().password = "pw";
  ui.frames(2, draw(*app));
  // The position is taken while the button still has its idle label. Once the login runs the label
  // is another one, so a second click by the old text would not find the button.
  auto button = *ui.items().find(kelta_i18n::tr("login.login_button"));
  ImVec2 centre(button.x + button.w / 2, button.y + button.h / 2);
  kelta_testing::capture_stdout([&] {
    ui.click_at(centre, draw(*app));
    EXPECT_TRUE(app->flow().login_running());
    // The stub records a request before it waits at the gate, so this returns while the login is
    // still unanswered. From here on, a second request could come from nothing but the attempts
    // below.
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 1; }));
    // A second click, Enter in the password field and a direct start while it runs.
    ui.click_at(centre, draw(*app));
    ASSERT_TRUE(ui.click(kelta_i18n::tr("login.password"), draw(*app)));
    ui.press_named_key(ImGuiKey_Enter);
    ui.frames(2, draw(*app));
    app->flow().start_login(LoginCredentials{"other@kelta", "x"});
    EXPECT_TRUE(ui.items().find(kelta_i18n::tr("login.logging_in")));
    hold->open();
    ASSERT_TRUE(wait_login_done(*app));
    ui.frame(draw(*app));
  });
  EXPECT_EQ(login_bodies(server).size(), 1u);
  EXPECT_TRUE(app->login_succeeded());
  // The name is that of the login that ran, suffix included. "other@kelta" here would mean that
  // the refused direct start had overwritten the running login's credentials.
  EXPECT_EQ(app->logged_in_username(), "alice@kelta");
}

// Here the text goes through the toolkit's input fields, click by click and key by key, instead of
// being written into form(). This covers the path from the widgets to the request: "carol" typed
// and Enter pressed in the password field must give "carol@kelta" on the server.
TEST_F(LoginScreenTest, EnterInAFieldSubmits) {
  auto app = make();
  ui.frames(2, draw(*app));  // the panel is centred by its height from the frame before
  ASSERT_TRUE(ui.click(kelta_i18n::tr("login.username"), draw(*app)));
  ui.type_text("carol");
  ui.frames(2, draw(*app));  // the panel is centred by its height from the frame before
  ASSERT_TRUE(ui.click(kelta_i18n::tr("login.password"), draw(*app)));
  ui.type_text("pw3");
  ui.frame(draw(*app));
  kelta_testing::capture_stdout([&] {
    ui.press_named_key(ImGuiKey_Enter);
    ui.frames(2, draw(*app));
    ASSERT_TRUE(wait_login_done(*app));
  });
  auto bodies = login_bodies(server);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].dump(), (ordered_json{{"username", "carol@kelta"}, {"password", "pw3"}}).dump());
}

// A saved user name or password beyond 16 bits (an ideograph, an emoji) goes out as saved
// when the user only clicks into its field before logging in.
TEST_F(LoginScreenTest, SavedFieldsClickedIntoAreSentAsSaved) {
  // Both fields are tried in turn because clicking into one makes the toolkit load that field's
  // text into its own 16-bit editing buffer. U+20BB7 and U+1F511 are above U+FFFF and do not fit
  // there, so the form must not take the buffer's text back when nothing was edited.
  const char* fields[] = {"login.username", "login.password"};
  for (const char* field : fields) {
    SCOPED_TRACE(field);
    reset_config({{"username", "ann\U00020BB7"}, {"save_password", true},
                  {"password", kelta_config::scramble_password("pw\U0001F511")}});
    server.clear_requests();
    auto app = make();
    // Checked before any frame is drawn, so a later difference can be laid to the click and not to
    // loading the configuration.
    ASSERT_EQ(app->flow().form().username, "ann\U00020BB7");
    ui.frames(2, draw(*app));
    ASSERT_TRUE(ui.click(kelta_i18n::tr(field), draw(*app)));
    ui.frames(2, draw(*app));
    kelta_testing::capture_stdout([&] {
      ASSERT_TRUE(ui.click(kelta_i18n::tr("login.login_button"), draw(*app)));
      ASSERT_TRUE(wait_login_done(*app));
    });
    auto bodies = login_bodies(server);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].dump(),
              (ordered_json{{"username", "ann\U00020BB7@kelta"}, {"password", "pw\U0001F511"}}).dump());
  }
}

// A running login shortens the delay and a lost focus lengthens it: 10 seconds focused and idle,
// 60 unfocused, 3 focused with a login running, 10 unfocused with one. The order of the rows
// matters. The third starts the login and the held reply keeps it running, so the idle rows have
// to come first.
TEST_F(LoginScreenTest, RepaintDelaysFollowFocusAndLogin) {
  auto hold = std::make_shared<kelta_testing::Gate>();
  StubReply held = StubReply::json(good_reply());
  held.hold = hold;
  server.set_reply("POST", login_path, held);
  auto app = make();
  struct Case {
    bool focused, running;
    seconds want;
  } cases[] = {{true, false, seconds(10)}, {false, false, seconds(60)}, {true, true, seconds(3)},
               {false, true, seconds(10)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "focused " << c.focused << " running " << c.running);
    if (c.running && !app->flow().login_running()) {
      kelta_testing::capture_stdout([&] { app->flow().start_login(LoginCredentials{"alice@kelta", "pw"}); });
    }
    kelta_testing::set_test_focused(c.focused);
    // Requests from earlier rows are dropped, so front() is the first delay this very frame asked
    // for.
    host.repaints.clear();
    ui.frame(draw(*app));
    ASSERT_FALSE(host.repaints.empty());
    EXPECT_EQ(host.repaints.front(), c.want);
  }
  // The focus override is set through a free function and not kept in the fixture, so it is put
  // back for whatever runs next.
  kelta_testing::set_test_focused(true);
  hold->open();
  kelta_testing::capture_stdout([&] { ASSERT_TRUE(wait_login_done(*app)); });
}

// Ctrl and Alt are both required and Shift makes no difference. Each row builds a new screen, so
// the window starts closed and a toggle can only mean that it opened, which is also when the
// "settings reset" line is logged.
TEST_F(LoginScreenTest, SettingsShortcutNeedsCtrlAndAlt) {
  struct Case {
    const char* name;
    bool ctrl, alt, shift;
    bool toggles;
  } cases[] = {
      {"K alone", false, false, false, false},
      {"Ctrl+K", true, false, false, false},
      {"Alt+K", false, true, false, false},
      {"Ctrl+Alt+K", true, true, false, true},
      {"Ctrl+Alt+Shift+K", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = make();
    ui.frame(draw(*app));
    ui.set_modifiers(c.ctrl, c.alt, c.shift);
    ui.press_key(SDL_SCANCODE_K);
    std::string log = kelta_testing::capture_stdout([&] { ui.frame(draw(*app)); });
    // Released before the next frame and the next row, which would otherwise start with this row's
    // modifiers still down.
    ui.set_modifiers(false, false, false);
    EXPECT_EQ(app->settings().open, c.toggles);
    EXPECT_EQ(settings_window_drawn(), c.toggles);
    EXPECT_EQ(count(log, "[ui_settings] settings reset"), c.toggles ? 1u : 0u) << log;
    ui.frame(draw(*app));  // holding the keys does not toggle again
    EXPECT_EQ(app->settings().open, c.toggles);
  }
}

// The shortcut and the action bar's link both open and close the window; only opening
// reloads its values.
TEST_F(LoginScreenTest, SettingsOpenAndCloseReloadOnlyWhenOpening) {
  // The second frame runs with the modifiers released. It separates this press from the next
  // call's, so that calling the function again closes the window instead of being taken for the
  // same press held down.
  auto by_shortcut = [&](LoginView& app) {
    ui.set_modifiers(true, true);
    ui.press_key(SDL_SCANCODE_K);
    ui.frame(draw(app));
    ui.set_modifiers(false, false);
    ui.frame(draw(app));
  };
  // ASSERT_TRUE returns without a value, so the lambda has to return void, as by_shortcut does.
  // That also lets the two stand as the branches of one conditional expression below.
  auto by_link = [&](LoginView& app) {
    ASSERT_TRUE(ui.click(kelta_i18n::tr("settings.title"), draw(app)));
    ui.frame(draw(app));  // the window follows the flag from the next frame
  };
  for (int way = 0; way < 2; ++way) {
    SCOPED_TRACE(way == 0 ? "shortcut" : "link");
    auto app = make();
    ui.frames(2, draw(*app));
    std::string opened = kelta_testing::capture_stdout([&] { way == 0 ? by_shortcut(*app) : by_link(*app); });
    EXPECT_TRUE(app->settings().open);
    EXPECT_TRUE(settings_window_drawn());
    // The open window lies over the centred form and its link, so closing is by the shortcut.
    std::string closed = kelta_testing::capture_stdout([&] { by_shortcut(*app); });
    EXPECT_FALSE(app->settings().open);
    EXPECT_FALSE(settings_window_drawn());
    EXPECT_EQ(count(opened, "settings reset"), 1u) << opened;
    EXPECT_EQ(count(closed, "settings reset"), 0u) << closed;
  }
}

// The disk is read directly after each click, with no frame in between, so a value that was stored
// later, for example when the screen closes, would fail here. Unticking the password box has to
// clear three places at once: the form, the file and what get_saved_password() returns.
TEST_F(LoginScreenTest, CheckboxesStoreTheirValueAtOnce) {
  reset_config({{"username", "alice"}, {"save_password", true},
                {"password", kelta_config::scramble_password("pw1")}});
  auto app = make();
  // The saved text is scrambled, so finding "pw1" in the form shows that the screen unscrambled
  // it. It also makes the later check for an empty password meaningful.
  EXPECT_EQ(app->flow().form().password, "pw1");
  ui.frames(2, draw(*app));  // the panel is centred by its height from the frame before
  ASSERT_TRUE(ui.click(kelta_i18n::tr("login.auto_login"), draw(*app)));
  EXPECT_TRUE(app->flow().form().autologin);
  EXPECT_EQ(config_on_disk()["autologin"], true);

  ASSERT_TRUE(ui.click(kelta_i18n::tr("login.save_password"), draw(*app)));
  EXPECT_FALSE(app->flow().form().save_password);
  EXPECT_EQ(app->flow().form().password, "");
  auto disk = config_on_disk();
  EXPECT_EQ(disk["save_password"], false);
  EXPECT_EQ(disk["password"], "");  // unticking forgets the saved password too
  EXPECT_EQ(kelta_config::get_saved_password(), "");
}

TEST_F(LoginScreenTest, MacModeShowsNoFields) {
  reset_config({{"macmode", true}});
  auto parts = host.parts();
  // Kept from the same parts the screen is built with, so that the flag set below changes the
  // configuration the screen itself reads. The mode is thus looked up again on each frame instead
  // of being fixed when the screen is created.
  auto config = parts.context.config;
  auto app = LoginView::create(parts);
  ui.frame(draw(*app));
  EXPECT_FALSE(ui.items().find(kelta_i18n::tr("login.username")));
  EXPECT_FALSE(ui.items().find(kelta_i18n::tr("login.auto_login")));
  EXPECT_TRUE(ui.items().find(kelta_i18n::tr("login.login_button")));
  config->set_flag("macmode", false);  // the settings window's switch: seen at the next frame
  ui.frame(draw(*app));
  EXPECT_TRUE(ui.items().find(kelta_i18n::tr("login.username")));
  EXPECT_TRUE(ui.items().find(kelta_i18n::tr("login.password")));
}

// A script takes the place of systemctl and appends each of its arguments as a line to a file. The
// test can then compare exactly what would have been run, for instance "reboot" and nothing more,
// without touching the machine.
TEST_F(LoginScreenTest, PowerLinksNotifyThenRunTheCommand) {
  kelta_testing::TempDir dir;
  auto record = dir.path() / "argv";
  auto fake = kelta_testing::write_script(dir.path(), "systemctl",
                                          "printf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
  struct Case {
    const char* link_key;
    const char* tip_key;
    const char* argument;
  } cases[] = {{"system.reboot", "system.reboot_tip", "reboot"},
               {"system.shutdown", "system.shutdown_tip", "poweroff"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    // The script appends, so a file left from the first row would make the second read "reboot"
    // and "poweroff" together.
    std::filesystem::remove(record);
    auto parts = host.parts();
    parts.systemctl = fake;
    // Without the delay between notice and command, the test need not sit through it. The notice
    // must still be on screen at the next frame, since it is queued by the click and not by the
    // command's end.
    parts.power_delay = std::chrono::milliseconds(0);
    auto app = LoginView::create(parts);
    ui.frames(2, draw(*app));
    ASSERT_TRUE(ui.click(kelta_i18n::tr(c.link_key), draw(*app)));
    ui.frame(draw(*app));
    ASSERT_TRUE(app->flow().message_boxes().current);
    EXPECT_EQ(app->flow().message_boxes().current->kind, MessageBoxKind::Info);
    EXPECT_EQ(app->flow().message_boxes().current->title, kelta_i18n::tr("common.info"));
    EXPECT_EQ(app->flow().message_boxes().current->message, kelta_i18n::tr(c.tip_key));
    EXPECT_EQ(app->flow().message_boxes().current->auto_close, message_box_auto_close);
    EXPECT_EQ(app->flow().message_boxes().queued(), 0u);
    // The shell creates the file before printf writes to it, so existence alone could mean an
    // empty file. Waiting for the final newline makes sure the whole argument has been written.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(record) &&
                                        kelta_testing::read_file(record).ends_with("\n"); }));
    EXPECT_EQ(kelta_testing::read_file(record), std::string(c.argument) + "\n");
  }
}

// Two kinds of failure take the same route: a program that cannot be started, and one that starts
// and ends with exit code 4. In both cases the log names the program and an error box waits behind
// the information box.
TEST_F(LoginScreenTest, APowerCommandThatFailsIsLoggedAndShown) {
  kelta_testing::TempDir dir;
  auto failing = kelta_testing::write_script(dir.path(), "systemctl", "echo 'Access denied' >&2; exit 4\n");
  struct Case {
    const char* name;
    std::filesystem::path program;
    const char* link_key;
    const char* failed_key;
    const char* log_line;
  } cases[] = {
      // points at a program that does not exist
      {"missing", host.parts().systemctl, "system.reboot", "system.reboot_failed", "[ERROR]"},
      {"failing", failing, "system.shutdown", "system.shutdown_failed", "poweroff failed: exit code 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = host.parts();
    parts.systemctl = c.program;
    parts.power_delay = std::chrono::milliseconds(0);
    auto app = LoginView::create(parts);
    ui.frames(2, draw(*app));
    std::string log = kelta_testing::capture_stdout([&] {
      ASSERT_TRUE(ui.click(kelta_i18n::tr(c.link_key), draw(*app)));
      ui.frame(draw(*app));
      ASSERT_TRUE(app->flow().message_boxes().current);
      EXPECT_EQ(app->flow().message_boxes().current->kind, MessageBoxKind::Info);
      // The notice closes by itself; the failure arrives behind it.
      ASSERT_TRUE(wait_until([&] { return app->flow().message_boxes().queued() == 1u; }));
    });
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    EXPECT_NE(log.find(c.program.string()), std::string::npos) << log;
    // Removing the current box by hand stands in for its closing delay, so the test does not have
    // to wait for it. The next frame then moves the queued failure up.
    app->flow().message_boxes().current.reset();
    ui.frame(draw(*app));
    ASSERT_TRUE(app->flow().message_boxes().current);
    EXPECT_EQ(app->flow().message_boxes().current->kind, MessageBoxKind::Error);
    // Translating with an empty error gives the fixed beginning of the message. The box must start
    // with it and, by the size check below, go on after it, which shows that a reason was filled
    // in without tying the test to its wording.
    EXPECT_TRUE(app->flow().message_boxes().current->message.starts_with(
        kelta_i18n::tr(c.failed_key, {{"error", ""}})))
        << app->flow().message_boxes().current->message;
    EXPECT_GT(app->flow().message_boxes().current->message.size(), kelta_i18n::tr(c.failed_key, {{"error", ""}}).size());
  }
}

// Two clicks tell opening from toggling: a toggle would have closed the dialog at the second. The
// host entered beforehand must survive both, so opening may not reset the form.
TEST_F(LoginScreenTest, DirectConnectLinkOnlyOpens) {
  auto app = make();
  app->flow().direct_connect().form().host = "10.0.0.5";
  ui.frames(2, draw(*app));
  for (int click = 0; click < 2; ++click) {
    ASSERT_TRUE(ui.click(kelta_i18n::tr("direct_connect.title"), draw(*app)));
    EXPECT_TRUE(app->flow().direct_connect().is_open());
    EXPECT_EQ(app->flow().direct_connect().form().host, "10.0.0.5");
  }
}

// The shell hands the names over to the VM screen and builds a fresh login screen after a
// logout, which does not log in by itself although the configuration says so.
TEST_F(LoginScreenTest, ShellHandOverAndLogout) {
  reset_config({{"autologin", true}, {"username", "alice"}, {"save_password", true},
                {"password", kelta_config::scramble_password("pw1")}});
  std::vector<std::pair<std::string, std::string>> vm_names;
  // A minimal VM screen whose logout is a flag the test sets. It lets the shell's change from
  // login to VM and back be driven without a real VM screen.
  struct Vm : VmScreen {
    void update() override {}
    bool logout_requested() const override { return logout; }
    bool logout = false;
  };
  // Both pointers observe screens that the shell owns. The login factory renews its pointer with
  // each screen it builds, whereas vm must not be used once the logout has been handled, since its
  // screen may be gone by then.
  Vm* vm = nullptr;
  LoginView* login = nullptr;
  int logins_built = 0;
  MainApp::Parts parts = shell_parts();
  parts.screens.login_with_textures = [&]() -> std::unique_ptr<LoginScreen> {
    auto p = LoginView::create(host.parts());
    login = p.get();
    ++logins_built;
    return p;
  };
  // Both login factories are the same function, so logins_built counts each login screen,
  // whichever of the two the shell calls.
  parts.screens.login = parts.screens.login_with_textures;
  parts.screens.vm = [&](const std::string& u, const std::string& d) -> std::unique_ptr<VmScreen> {
    vm_names.emplace_back(u, d);
    auto p = std::make_unique<Vm>();
    vm = p.get();
    return p;
  };
  auto app = MainApp::create(parts);
  auto frame = [&] { ui.frame([&] { app->update(); }); };
  kelta_testing::capture_stdout([&] {
    // The first frame starts the automatic login. Its success is seen by a frame drawn after the
    // login has ended, and that one builds the VM screen, hence the wait between the two.
    frame();
    ASSERT_TRUE(wait_login_done(*login));
    frame();
  });
  ASSERT_TRUE(vm);
  ASSERT_EQ(vm_names.size(), 1u);
  EXPECT_EQ(vm_names[0], (std::pair<std::string, std::string>{"alice@kelta", "Alice A."}));

  server.clear_requests();
  // The requests were cleared just before, so any login found afterwards would come from the new
  // screen. Its form has autologin off while the configuration still says true, which means that
  // the shell switched off the screen and left the user's setting alone.
  vm->logout = true;
  frame();
  frame();
  ASSERT_EQ(logins_built, 2) << "a login screen of its own after the logout";
  EXPECT_FALSE(login->flow().form().autologin);
  EXPECT_FALSE(login->flow().login_running());
  EXPECT_TRUE(login_bodies(server).empty());
  EXPECT_TRUE(kelta_config::get_bool_or("autologin", false));
}

// The background picture goes with the login to the VM screen and comes back at the logout
// to the login screen built then, which neither loads nor uploads it again.
TEST_F(LoginScreenTest, TheBackgroundPassesToTheVmScreenAndBack) {
  struct Vm : VmScreen {
    void update() override {}
    bool logout_requested() const override { return logout; }
    // std::exchange leaves the optional empty. Merely moving out of it would leave it engaged
    // around a null handle, and a later check for a background would wrongly find one.
    std::optional<TextureHandle> take_background() override { return std::exchange(background, std::nullopt); }
    void adopt_background(TextureHandle t) override { background = std::move(t); }
    bool logout = false;
    std::optional<TextureHandle> background;
  };
  reset_config({{"autologin", true}, {"username", "alice"}, {"save_password", true},
                {"password", kelta_config::scramble_password("pw1")}});
  int loads = 0, logins_built = 0;
  Vm* vm = nullptr;
  LoginView* login = nullptr;
  MainApp::Parts parts = shell_parts();
  parts.screens.login_with_textures = [&]() -> std::unique_ptr<LoginScreen> {
    auto p_ = host.parts();
    // Counting the calls is what proves the reuse: the second login screen gets the same loader,
    // so a second load would raise the count to 2.
    p_.load_background = [&] {
      ++loads;
      return std::optional<TextureHandle>(std::make_shared<Texture>("background", 1920, 1080, 0));
    };
    auto p = LoginView::create(std::move(p_));
    login = p.get();
    ++logins_built;
    return p;
  };
  parts.screens.login = parts.screens.login_with_textures;
  parts.screens.vm = [&](const std::string&, const std::string&) -> std::unique_ptr<VmScreen> {
    auto p = std::make_unique<Vm>();
    vm = p.get();
    return p;
  };
  // Set before the shell is created, because the picture is loaded by a focused frame and the
  // whole test depends on the first frame loading it.
  kelta_testing::set_test_focused(true);
  auto app = MainApp::create(parts);
  auto frame = [&] { ui.frame([&] { app->update(); }); };
  kelta_testing::capture_stdout([&] {
    frame();  // loads the picture (focused) and starts the automatic login
    ASSERT_TRUE(wait_login_done(*login));
    frame();
  });
  ASSERT_TRUE(vm);
  ASSERT_EQ(loads, 1);
  ASSERT_TRUE(vm && vm->background);
  // Copying the handle keeps the texture alive and adds one owner. Comparing handles later
  // compares the objects pointed to, so a new texture that happened to have the same name would
  // not pass.
  const TextureHandle picture = *vm->background;
  EXPECT_EQ(picture->name(), "background");

  vm->logout = true;
  frame();
  frame();
  ASSERT_EQ(logins_built, 2);
  ASSERT_TRUE(login && login->background_texture());
  EXPECT_EQ(*login->background_texture(), picture);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(picture.use_count(), 2);  // the login screen's and ours: nobody kept another

  // A screen keeps a picture it already has; one without gives none.
  login->adopt_background(std::make_shared<Texture>("other", 1, 1, 0));
  // The screen refuses "other" because it still holds a picture. Taking that picture hands over
  // the same handle and leaves the screen without one, so the second take returns nothing.
  EXPECT_EQ(*login->background_texture(), picture);
  EXPECT_EQ(login->take_background(), picture);
  EXPECT_FALSE(login->background_texture());
  EXPECT_FALSE(login->take_background());
}

// The automatic login is considered on the first frame only: ticking the box later (also on
// the screen built after a logout) stores the choice for the next start and logs in nobody.
TEST_F(LoginScreenTest, TickingAutoLoginLaterDoesNotLogIn) {
  for (bool after_logout : {false, true}) {
    SCOPED_TRACE(after_logout ? "after a logout" : "autologin off");
    reset_config({{"autologin", after_logout}, {"username", "alice"}, {"save_password", true},
                  {"password", kelta_config::scramble_password("pw1")}});
    server.clear_requests();
    auto app = make();
    if (after_logout) app->set_autologin(false);
    std::string log = kelta_testing::capture_stdout([&] {
      ui.frames(2, draw(*app));
      // The box is unticked in both cases when it is clicked: in one because the configuration
      // says so, in the other because set_autologin(false) cleared it before the first frame. The
      // click therefore ticks it, and true is what must be on disk.
      ASSERT_TRUE(ui.click(kelta_i18n::tr("login.auto_login"), draw(*app)));
      ui.frames(2, draw(*app));
    });
    EXPECT_TRUE(app->flow().form().autologin);
    EXPECT_EQ(config_on_disk()["autologin"], true);
    EXPECT_FALSE(app->flow().login_running());
    EXPECT_EQ(log.find("auto login"), std::string::npos) << log;
    EXPECT_TRUE(login_bodies(server).empty());
  }
}

// The toolkit holds 16-bit characters: what it cannot hold in a field is never sent in an
// altered form. A name the form got intact (from the configuration) is sent as it is; one
// typed or edited with such a character is refused with a box naming the field.
TEST_F(LoginScreenTest, CharactersTheFieldsCannotHoldAreNeverSentAltered) {
  // U+1F600 and U+20BB7 are above U+FFFF and do not fit the toolkit's characters, while U+7530
  // does. The third and fourth row start from the same name: left alone it is sent whole, but one
  // typed "x" makes the field's altered copy the current text, and the login is refused.
  struct Case {
    const char* name;
    const char* saved_user;   // the form's text before any typing
    const char* typed_user;   // typed into the user name field, when set
    const char* typed_pass;
    std::optional<std::string> sent_user;  // none: refused
    const char* field_key;
  } cases[] = {
      {"emoji typed into the user name", "", "bob\U0001F600", "pw", std::nullopt, "login.username"},
      {"ideograph beyond 16 bits typed into the password", "bob", nullptr, "p\U00020BB7w", std::nullopt,
       "login.password"},
      {"a kept name is sent intact", "\U00020BB7\u7530", nullptr, "pw", "\U00020BB7\u7530@kelta", nullptr},
      {"a kept name that was edited", "\U00020BB7\u7530", "x", "pw", std::nullopt, "login.username"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    auto app = make();
    // Written into the form directly, as if loaded from the configuration, so the toolkit has not
    // handled this text before the first frame.
    app->flow().form().username = c.saved_user;
    ui.frames(2, draw(*app));
    // The End key puts the cursor behind any text already there, so the new text is appended
    // wherever the click landed. The frames in between let the toolkit process the key before the
    // typing and the typing before the next click.
    auto type_into = [&](const char* field_key, const char* text) {
      ASSERT_TRUE(ui.click(kelta_i18n::tr(field_key), draw(*app)));
      ui.press_named_key(ImGuiKey_End);
      ui.frame(draw(*app));
      ui.type_text(text);
      ui.frame(draw(*app));
    };
    if (c.typed_user) type_into("login.username", c.typed_user);
    type_into("login.password", c.typed_pass);
    kelta_testing::capture_stdout([&] {
      ASSERT_TRUE(ui.click(kelta_i18n::tr("login.login_button"), draw(*app)));
      ASSERT_TRUE(wait_login_done(*app));
      ui.frame(draw(*app));
    });
    auto bodies = login_bodies(server);
    if (c.sent_user) {
      ASSERT_EQ(bodies.size(), 1u);
      EXPECT_EQ(bodies[0]["username"], *c.sent_user);
      EXPECT_EQ(bodies[0]["password"], c.typed_pass);
    } else {
      EXPECT_TRUE(bodies.empty());
      ASSERT_TRUE(app->flow().message_boxes().current);
      EXPECT_EQ(app->flow().message_boxes().current->kind, MessageBoxKind::Error);
      EXPECT_EQ(app->flow().message_boxes().current->message,
                kelta_i18n::tr("error.unsupported_character", {{"field", kelta_i18n::tr(c.field_key)}}));
      // Looks redundant after the comparison above but is not: if the translation had no place for
      // the field, both sides there would be equal and the box would still not say which field is
      // meant.
      EXPECT_NE(app->flow().message_boxes().current->message.find(kelta_i18n::tr(c.field_key)), std::string::npos);
    }
  }
}

// What a server answers a refused automatic login with, however long or odd, reaches the
// error box cut to what the toolkit can draw: the frames render (the toolkit aborts a frame
// whose window holds more than 65,535 vertices) and the box ends its text with "…". The log
// keeps a few KiB of it.
TEST_F(LoginScreenTest, HostileRefusalTextsAreCutForTheErrorBox) {
  // Sizes are in bytes. The first text ends at 65,538 bytes, 21,846 lines of three bytes each, and
  // the second at 204,800 bytes, which are 102,400 characters of two bytes each. One stresses the
  // number of lines, the other shows whether a cut falls between characters.
  std::string short_lines, accented;
  while (short_lines.size() < 64 * 1024) short_lines += "ab\n";
  while (accented.size() < 200 * 1024) accented += "\u00e9";
  struct Case {
    const char* name;
    StubReply reply;
  } cases[] = {
      {"20,000 characters without a space",
       StubReply::json({{"success", false}, {"message", std::string(20000, 'x')}})},
      {"200 KB without a space", StubReply::json({{"success", false}, {"message", std::string(200 * 1024, 'y')}})},
      {"200 KB of two-byte characters",
       StubReply::json({{"success", false}, {"message", accented}})},
      {"64 KB of short lines", StubReply::json({{"success", false}, {"message", short_lines}})},
      {"a body nested 50,000 deep", StubReply::text(200, std::string(50000, '['))},
      {"a 200 KB error body", StubReply::text(500, std::string(200 * 1024, 'e'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = with_automatic_login(c.reply);
    std::string log = kelta_testing::capture_stdout([&] {
      ui.frame(draw(*app));
      ASSERT_TRUE(wait_login_done(*app));
      // The box appears in a frame after the login's end, so the vertex count is checked over
      // three frames and not just one. 65,535 vertices is the most that is let through.
      for (int i = 0; i < 3; ++i) {
        ui.frame(draw(*app));
        EXPECT_LT(ui.largest_draw_list(), 65536);
      }
    });
    // The failure's line holds at most kMaxLoggedText bytes of the text.
    EXPECT_LT(log.size(), 16u * 1024);
    EXPECT_NE(log.find(" bytes)\n"), std::string::npos) << log.substr(0, 1000);
    ASSERT_TRUE(app->flow().message_boxes().current);
    const std::string& shown = app->flow().message_boxes().current->message;
    EXPECT_TRUE(shown.ends_with("\u2026")) << shown.size();
    // Decoding yields nothing for malformed UTF-8, so a cut through the middle of a two-byte
    // character would be caught by the next line.
    auto chars = kelta_util::utf8_decode(shown);
    ASSERT_TRUE(chars);
    // The limit counts characters, not bytes, and the added one is the ellipsis. For the two-byte
    // text the box therefore holds 2 * max_shown_chars + 3 bytes, as "…" takes three.
    EXPECT_EQ(chars->size(), max_shown_chars + 1);
  }
}
