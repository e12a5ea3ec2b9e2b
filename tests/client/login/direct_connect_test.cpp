// The direct-connect window headless: the Connect button's rule, what reaches the session
// launcher from the worker thread, the worker's log lines, Cancel, and the refusal of a
// field the toolkit could not hold.
#include <imgui.h>

#include <condition_variable>

#include "login_fixture.hpp"

using namespace kelta_login;
using namespace kelta_gui;
using namespace login_testing;
using kelta_connection::ConnectResult;

namespace {

// In ImGui only the part from ### on makes the window's ID, so in_window compares the end of the
// name and a changed or translated title does not matter.
constexpr std::string_view direct_window = "###direct_connect_window";

// Owns copies of the four texts: the launcher is handed string views, which need not outlive the
// call, while the test compares them later on another thread.
struct Call {
  std::string protocol, host, user, password;
  bool operator==(const Call&) const = default;
};

// Stands in for the session launcher and records what it was handed, from any thread.
struct RecordingLauncher {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Call> calls;

  // The returned function keeps a bare pointer to this object, so the launcher must outlive every
  // view and worker that holds a copy of it.
  ConnectDirectFn fn() {
    return [this](std::string_view p, std::string_view h, std::string_view u, std::string_view pw) {
      std::lock_guard lock(mutex);
      calls.push_back({std::string(p), std::string(h), std::string(u), std::string(pw)});
      cv.notify_all();
      // Every call fails with this fixed key, so no session starts; the worker log test looks for
      // the same key inside Error(...).
      return ConnectResult::error("arvo.freerdp.connect_failed");
    };
  }
  // Waits for the worker's call and returns a copy of the first one, or nothing after 20 seconds.
  // The predicate is tested before sleeping, so a call that came in before the wait began is found
  // too.
  std::optional<Call> wait_call() {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return !calls.empty(); })) return std::nullopt;
    return calls.front();
  }
};

// Drives a LoginView frame by frame without a display. The view from make() reports back into this
// fixture's launcher and frame_holds, so it has to be destroyed before the fixture; the tests keep
// it in a local variable for that.
class DirectConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_config(); }

  std::unique_ptr<LoginView> make() {
    auto parts = host.parts();
    parts.connect_direct = launcher.fn();
    parts.context.hold_frames = [this](Clock::duration d) { frame_holds.push_back(d); };
    return LoginView::create(parts);
  }
  // The frame function refers to the view without owning it, so use it only while the view lives.
  std::function<void()> draw(LoginView& app) {
    return [&app] { app.update(); };
  }
  // The login screen behind can show items too, so a label counts only when it was drawn in the
  // direct-connect window.
  std::optional<RecordedItem> in_window(std::string_view label) const {
    for (const auto& i : ui.items().items())
      if (i.label == label && i.window.ends_with(direct_window)) return i;
    return std::nullopt;
  }
  // The window sizes itself to its content a frame late: let it settle, then click.
  bool click(LoginView& app, std::string_view label) {
    ui.frames(2, draw(app));
    return ui.click(label, draw(app));
  }
  // Types at the end of what the field holds.
  void type_into(LoginView& app, std::string_view field, std::string_view text) {
    // A failed assertion here leaves only this helper, not the test that called it; the test goes
    // on with the field unchanged.
    ASSERT_TRUE(click(app, field));
    ui.press_named_key(ImGuiKey_End);
    ui.frame(draw(app));
    ui.type_text(text);
    ui.frame(draw(app));
  }

  FakeHost host;
  RecordingLauncher launcher;
  std::vector<Clock::duration> frame_holds;  // what the screen asked its context to hold
  HeadlessUi ui;
};

}  // namespace

TEST_F(DirectConnectTest, ConnectHandsTheTypedValuesToTheLauncher) {
  // The expected texts equal the typed ones exactly: the port stays part of the host, the blanks
  // around " host.example " are not trimmed, and a missing account arrives as empty strings.
  struct Case {
    const char* name;
    bool choose_stream;
    const char *host, *user, *password;
    Call expected;
  } cases[] = {
      {"FreeRDP with a port", false, "10.0.0.5:3390", "administrator", "Pw 1:x",
       {"freerdp3", "10.0.0.5:3390", "administrator", "Pw 1:x"}},
      {"KeltaStream, no account", true, " host.example ", "", "", {"kelta", " host.example ", "", ""}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, wait_call would return the previous case's call at once, since it takes the
    // first entry.
    launcher.calls.clear();
    frame_holds.clear();
    auto app = make();
    ui.frames(2, draw(*app));  // the panel settles on its second frame
    ASSERT_TRUE(click(*app, "Direct"));  // the action bar's link
    ASSERT_TRUE(app->flow().direct_connect().is_open());
    ui.frame(draw(*app));
    EXPECT_TRUE(in_window("FreeRDP"));  // the method's face

    // Nothing typed: Connect stays disabled.
    ASSERT_TRUE(click(*app, "Connect"));
    // The click itself succeeds on a disabled button, so the window still being open is what shows
    // that nothing was started.
    EXPECT_TRUE(app->flow().direct_connect().is_open());

    if (c.choose_stream) {
      ASSERT_TRUE(click(*app, "direct_connect_method"));
      ui.frame(draw(*app));
      ASSERT_TRUE(click(*app, "KeltaStream"));
      EXPECT_EQ(app->flow().direct_connect().form().method, DirectConnectMethod::KeltaStream);
    }
    type_into(*app, "direct_host", c.host);
    if (*c.user) type_into(*app, "direct_username", c.user);
    if (*c.password) type_into(*app, "direct_password", c.password);
    EXPECT_TRUE(frame_holds.empty());  // no start yet, no frame held back
    ASSERT_TRUE(click(*app, "Connect"));
    EXPECT_FALSE(app->flow().direct_connect().is_open());  // closed in the frame of the click
    // The frames after that one are held back while the session starts.
    EXPECT_EQ(frame_holds, std::vector<Clock::duration>{kelta_client::session_start_frame_hold});
    // Checked before waiting for the worker, so the form must be idle again whether or not the
    // launcher has been reached yet.
    EXPECT_FALSE(app->flow().direct_connect().form().connecting);
    auto call = launcher.wait_call();
    ASSERT_TRUE(call);
    EXPECT_EQ(*call, c.expected);

    // Reopening shows the same values.
    ASSERT_TRUE(click(*app, "Direct"));
    ui.frame(draw(*app));
    EXPECT_EQ(app->flow().direct_connect().form().host, c.host);
    EXPECT_EQ(app->flow().direct_connect().form().username, c.user);
    EXPECT_EQ(app->flow().direct_connect().form().password, c.password);
    EXPECT_TRUE(in_window(c.choose_stream ? "KeltaStream" : "FreeRDP"));
  }
}

TEST_F(DirectConnectTest, WorkerLogsStartAndResultButNeverThePassword) {
  struct Case {
    DirectConnectMethod method;
    const char* start;
    const char* result;
  } cases[] = {
      {DirectConnectMethod::FreeRdp, "[ui_login] Starting FreeRDP direct connect to: 10.0.0.5:3390",
       "[ui_login] FreeRDP direct connect result: Error(arvo.freerdp.connect_failed)"},
      {DirectConnectMethod::KeltaStream, "[ui_login] Starting KeltaStream direct connect to: 10.0.0.5:3390",
       "[ui_login] KeltaStream direct connect result: Error(arvo.freerdp.connect_failed)"},
  };
  for (auto& c : cases) {
    // The worker function is called directly instead of through the Connect button, so both of its
    // lines must be in the captured output when the call returns.
    std::string log = kelta_testing::capture_stdout(
        [&] {
          direct_connect_worker(c.method,
                                {.protocol = std::string(kelta_login::direct_connect_protocol(c.method)),
                                 .host = "10.0.0.5:3390",
                                 .user = "admin",
                                 .password = "Very-Secret-5"},
                                launcher.fn());
        });
    EXPECT_NE(log.find(c.start), std::string::npos) << log;
    EXPECT_NE(log.find(c.result), std::string::npos) << log;
    EXPECT_EQ(log.find("Very-Secret-5"), std::string::npos) << log;
  }
}

// The form is filled directly, without typing; KeltaStream is set because a new form shows
// FreeRDP, so a method reset by Cancel would be noticed.
TEST_F(DirectConnectTest, CancelEmptiesTheTextsAndKeepsTheMethod) {
  auto app = make();
  app->flow().direct_connect().open();
  app->flow().direct_connect().form().host = "h";
  app->flow().direct_connect().form().username = "u";
  app->flow().direct_connect().form().password = "p";
  app->flow().direct_connect().form().method = DirectConnectMethod::KeltaStream;
  ui.frame(draw(*app));
  ASSERT_TRUE(click(*app, "Cancel"));
  EXPECT_FALSE(app->flow().direct_connect().is_open());
  EXPECT_TRUE(app->flow().direct_connect().form().host.empty());
  EXPECT_TRUE(app->flow().direct_connect().form().username.empty());
  EXPECT_TRUE(app->flow().direct_connect().form().password.empty());
  EXPECT_EQ(app->flow().direct_connect().form().method, DirectConnectMethod::KeltaStream);
  // The launcher's list is shared with worker threads, so it is read under its mutex.
  std::lock_guard lock(launcher.mutex);
  EXPECT_TRUE(launcher.calls.empty());
}

TEST_F(DirectConnectTest, AFieldTheToolkitCouldNotHoldIsNotHandedOn) {
  struct Case {
    const char* name;
    const char* field;  // the field typed into
    const char* typed;
    const char* label_key;  // the field the message names
  } cases[] = {
      {"emoji in the host", "direct_host", "pc\U0001F5A5.lab", "direct_connect.host"},
      {"ideograph beyond 16 bits in the user name", "direct_username", "\U00020BB7admin", "direct_connect.username"},
      {"emoji in the password", "direct_password", "pw\U0001F511", "direct_connect.password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = make();
    app->flow().direct_connect().open();
    // All three fields start with acceptable values, so the one typed into afterwards is the only
    // reason for a refusal, and the message has to name that field.
    app->flow().direct_connect().form().host = "10.0.0.5";
    app->flow().direct_connect().form().username = "admin";
    app->flow().direct_connect().form().password = "pw";
    type_into(*app, c.field, c.typed);
    ASSERT_TRUE(click(*app, "Connect"));
    // One more frame lets the message box be drawn before its items are looked up.
    ui.frame(draw(*app));
    EXPECT_TRUE(app->flow().direct_connect().is_open());
    EXPECT_FALSE(app->flow().direct_connect().form().connecting);
    expect_unsupported_character_box(*app, "Error", c.label_key);
    // The field keeps what it holds, replacement included.
    const std::string& kept = std::string_view(c.field) == "direct_host"       ? app->flow().direct_connect().form().host
                              : std::string_view(c.field) == "direct_username" ? app->flow().direct_connect().form().username
                                                                               : app->flow().direct_connect().form().password;
    EXPECT_NE(kept.find("\xEF\xBF\xBD"), std::string::npos) << kept;
    std::lock_guard lock(launcher.mutex);
    EXPECT_TRUE(launcher.calls.empty());
  }
}
