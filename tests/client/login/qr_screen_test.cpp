// The QR window on the login screen, headless, against a real HTTPS stub server: opening
// asks for a code, the code with its countdown, the status overlays, the completed login,
// failures, expiry, refresh without stale writes, cancel and the click beside the window.
#include <imgui.h>

#include <atomic>
#include <regex>

#include "kelta/client/pictures.hpp"
#include "kelta/login/login_windows.hpp"
#include "kelta/sdk/util/util.hpp"
#include "login_fixture.hpp"

using namespace kelta_login;
using namespace kelta_gui;
using namespace login_testing;
using nlohmann::ordered_json;

namespace {

constexpr const char* generate_path = "/api/custom/public/qr/generate";
// Ends with a slash so that a session id can be appended. Used alone as a prefix it counts the
// status requests of whatever session.
constexpr const char* status_prefix = "/api/custom/public/qr/status/";
// In Dear ImGui the part from "###" on is the window's identity, whatever title stands before it,
// so windows are matched by this ending.
constexpr std::string_view qr_window = "###qr_login_window";

// The picture is the program's own logo, a real PNG that the window can decode. The expected
// texture size of 85 by 82 further down is the size of this logo.
std::string png_data_url() {
  auto png = kelta_client::resource_bytes(kelta_client::ResourceId::Logo);
  return "data:image/png;base64," +
         kelta_util::base64_encode(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

// The expiry in a reply is a point in wall-clock time, so this reads the system clock and not the
// steady one used for the waits.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A missing session or expiry leaves the member out of the reply instead of sending null. Without
// a session id the code is shown but not polled; without an expiry there is no remaining time.
ordered_json code_reply(std::optional<std::string> session, std::optional<std::uint64_t> expire_at,
                        std::string data_url = png_data_url()) {
  ordered_json data = {{"qrDataUrl", data_url}};
  if (session) data["sessionId"] = *session;
  if (expire_at) data["expireAt"] = *expire_at;
  return {{"success", true}, {"data", data}};
}

// Carries the status word alone, which is enough for pending and scanned. A confirmed reply needs
// a token and a user name as well, so the cases build that one themselves.
ordered_json status_reply(std::string_view word) { return {{"success", true}, {"data", {{"status", word}}}}; }

// A case sets the stub's replies, builds a view with make() and draws frames on the test's own
// thread until the window shows what it waits for. The status checks run on other threads
// meanwhile, so what they report goes through the locked record in `checks`.
class QrScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_config({{"ignore_ssl", true}, {"server", server.base_url() + "/"}});
    use_server(server);
  }

  // The view keeps callbacks that point into `host`, so it must not outlive the fixture. The short
  // default interval lets a changed reply reach the window within a few frames.
  std::unique_ptr<LoginView> make(std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    auto parts = host.parts();
    parts.qr_options.poll_interval = poll;
    // The tests draw frames in a loop themselves, so a finished check has nobody to wake.
    parts.qr_options.repaint = [] {};
    // Status threads may end after this test: they hold the record, not the fixture.
    parts.qr_options.on_check = [checks = checks](QrCheckOutcome o) {
      // Called from the status threads while the test's thread may be reading the outcomes in
      // saw_check().
      std::lock_guard lock(checks->mutex);
      checks->outcomes.push_back(o);
    };
    auto app = LoginView::create(parts);
    return app;
  }
  // The returned function holds the view by reference and is meant for use while that view is
  // alive.
  std::function<void()> draw(LoginView& app) {
    return [&app] { app.update(); };
  }
  // Frames until `ready` holds after one (at most 20 s).
  bool frames_until(LoginView& app, const std::function<bool()>& ready) {
    // A frame is drawn before each look, so `ready` judges items that are at least as new as the
    // call, and one frame is drawn even when the condition already held.
    return wait_until([&] {
      ui.frame(draw(app));
      return ready();
    });
  }
  // Returns a copy, so a caller can keep an item's position and compare it with that of a later
  // frame. The label must match exactly: "Scanned" does not find the longer status line.
  std::optional<RecordedItem> in_qr_window(std::string_view label) const {
    for (const auto& i : ui.items().items())
      if (i.label == label && i.window.ends_with(qr_window)) return i;
    return std::nullopt;
  }
  // Counts from the last clear_requests(), or from the start of the test, not from the current
  // table row.
  std::size_t requests_to(std::string_view target_prefix) const {
    std::size_t n = 0;
    for (auto& r : server.requests())
      if (r.target.starts_with(target_prefix)) ++n;
    return n;
  }
  bool saw_check(QrCheckOutcome o) {
    std::lock_guard lock(checks->mutex);
    return std::find(checks->outcomes.begin(), checks->outcomes.end(), o) != checks->outcomes.end();
  }

  // Declared first and so destroyed last: the server is still there while the other members go
  // away.
  StubServer server;
  FakeHost host;
  HeadlessUi ui;
  struct CheckLog {
    std::mutex mutex;
    std::vector<QrCheckOutcome> outcomes;
  };
  std::shared_ptr<CheckLog> checks = std::make_shared<CheckLog>();
};

}  // namespace

TEST_F(QrScreenTest, CodeIsShownAndAConfirmedScanCompletesTheLogin) {
  struct Case {
    const char* name;
    bool macmode;
    // When the reply has no name, the greeting and the display name fall back to the user name.
    std::optional<std::string> name_member;
    std::string greeted;
  } cases[] = {
      {"with a name", false, "Ann A.", "Ann A."},
      {"MAC mode, no name", true, std::nullopt, "ann@kelta"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp() ran once for the whole table. The row before left a saved user name and a client
    // with a token, and the checks below need both gone.
    reset_config({{"ignore_ssl", true}, {"server", server.base_url() + "/"}, {"macmode", c.macmode}});
    use_server(server);
    // Holding the reply back keeps the window in its generating state for as long as the checks on
    // that state take.
    auto gate = std::make_shared<kelta_testing::Gate>();
    auto generate = StubReply::json(code_reply("sess-A", now_ms() + 120000));
    generate.hold = gate;
    server.set_reply("GET", generate_path, generate);
    // Must be in place before the gate opens, since polling starts as soon as the code with its
    // session id arrives.
    server.set_reply("GET", std::string(status_prefix) + "sess-A", StubReply::json(status_reply("pending")));
    auto app = make();
    app->open_qr();

    // The first frame asks for a code; until it comes the window says so.
    ui.frame(draw(*app));
    EXPECT_TRUE(app->flow().qr().generating());
    ui.frame(draw(*app));
    EXPECT_TRUE(in_qr_window("Generating QR code..."));
    EXPECT_TRUE(in_qr_window("qr_spinner"));
    gate->open();
    ASSERT_TRUE(frames_until(*app, [&] { return in_qr_window("qr_code").has_value(); }));
    EXPECT_EQ(app->flow().qr().session_id(), "sess-A");
    EXPECT_FALSE(app->flow().qr().generating());
    EXPECT_EQ(ui.textures().uploaded_sizes.back(), std::make_pair(85, 82));
    auto image = in_qr_window("qr_code");
    EXPECT_NEAR(image->w, 200, 1);  // the wider side fills 200
    // The picture keeps its proportions: 85 by 82 scaled to a width of 200 is about 192.9 high.
    EXPECT_NEAR(image->h, 200 * 82.0 / 85, 1);
    EXPECT_TRUE(in_qr_window("Waiting for scan"));
    EXPECT_TRUE(in_qr_window("Scan QR code with your phone"));
    EXPECT_TRUE(in_qr_window("Refresh"));
    // The code lives for 120 s, so the label starts at about 2:00 and counts down. The pattern
    // takes any value in that range, so a slow run does not matter.
    bool countdown = false;
    for (const auto& i : ui.items().items())
      if (i.window.ends_with(qr_window) && std::regex_match(i.label, std::regex(R"([0-2]:[0-5]\d)"))) countdown = true;
    EXPECT_TRUE(countdown);
    // The countdown has to move without input, so the window asks for a repaint one second ahead;
    // the fake host recorded the request.
    EXPECT_NE(std::find(host.repaints.begin(), host.repaints.end(), std::chrono::seconds(1)), host.repaints.end());

    // Scanned: the overlay and the status line change, Refresh goes.
    server.set_reply("GET", std::string(status_prefix) + "sess-A", StubReply::json(status_reply("scanned")));
    ASSERT_TRUE(frames_until(*app, [&] { return in_qr_window("Scanned, waiting for confirmation").has_value(); }));
    EXPECT_TRUE(in_qr_window("Scanned"));
    EXPECT_FALSE(in_qr_window("Refresh"));
    // The overlay's lines stand on a translucent light plate drawn over the code.
    {
      auto plate = in_qr_window("qr_overlay_plate");
      auto word = in_qr_window("Scanned");
      auto code = in_qr_window("qr_code");
      ASSERT_TRUE(plate && word && code);
      // The second line, broken into lines where it is wider than the picture.
      std::vector<RecordedItem> lines{*word};
      std::string second;
      // Gathers the labels that lie below the first word and within the plate's height, which
      // leaves out the status line elsewhere in the window. Joining them with spaces makes the
      // result independent of where the text was wrapped.
      for (const auto& i : ui.items().items())
        if (i.window.ends_with(qr_window) && i.kind == "label" && i.y > word->y && i.y < plate->y + plate->h) {
          second += (second.empty() ? "" : " ") + i.label;
          lines.push_back(i);
        }
      EXPECT_EQ(second, "Waiting for confirmation...");
      for (const auto& t : lines) {
        SCOPED_TRACE(t.label);
        EXPECT_LE(plate->x, t.x);
        EXPECT_GE(plate->x + plate->w, t.x + t.w);
        EXPECT_LE(plate->y, t.y);
        EXPECT_GE(plate->y + plate->h, t.y + t.h);
      }
      // Over the middle of the code.
      ImVec2 middle(code->x + code->w / 2, code->y + 100);
      EXPECT_LE(plate->x, middle.x);
      EXPECT_GE(plate->x + plate->w, middle.x);
      // The plate is centred on the 200-high area for the code, not on the picture. Half of the
      // picture's 192.9 would be about 96.5, which the tolerance of 1.5 around 100 tells apart.
      EXPECT_NEAR(plate->y + plate->h / 2, middle.y, 1.5f);
      // Looks for the plate in what was really drawn and not just in the recorded items. A filled
      // rectangle has at least four corners, hence more than three vertices of its colour.
      int plate_vertices = 0;
      // Dear ImGui keeps this data valid until the next frame begins, so it is read before another
      // one is drawn.
      ImDrawData* data = ImGui::GetDrawData();
      for (int i = 0; i < data->CmdListsCount; ++i)
        for (const auto& v : data->CmdLists[i]->VtxBuffer)
          if (v.col == qr_overlay_plate_color && v.pos.x >= plate->x - 1 && v.pos.x <= plate->x + plate->w + 1)
            ++plate_vertices;
      EXPECT_GT(plate_vertices, 3);
    }

    ordered_json data = {{"status", "confirmed"}, {"accessToken", "qr-tok-77"}, {"username", "ann@kelta"}};
    if (c.name_member) data["name"] = *c.name_member;
    server.set_reply("GET", std::string(status_prefix) + "sess-A",
                     StubReply::json({{"success", true}, {"data", data}}));
    // The login's one write of the configuration happens away from the frames' thread.
    ConfigFileWrites writes;
    // Shared and captured by value, because the writer runs on another thread and must own what it
    // records into.
    auto writer_threads = std::make_shared<std::vector<std::thread::id>>();
    auto writer_mutex = std::make_shared<std::mutex>();
    // Notes the calling thread and then does the normal write, so the file still changes and the
    // watch on its directory still sees it.
    kelta_config::set_config_writer([=](const std::filesystem::path& path, std::string_view text) {
      {
        std::lock_guard lock(*writer_mutex);
        writer_threads->push_back(std::this_thread::get_id());
      }
      return kelta_config::write_config_text(path, text);
    });
    std::string log = kelta_testing::capture_stdout(
        [&] { ASSERT_TRUE(frames_until(*app, [&] { return app->login_succeeded(); })); });
    if (!c.macmode) {
      // The write may come after the screen already reports success, so the file is polled instead
      // of read once.
      EXPECT_TRUE(wait_until([&] { return config_on_disk().value("username", "") == "ann@kelta"; }));
    }
    // In MAC mode none is expected, yet the call still waits a moment, so a late write would be
    // counted.
    EXPECT_EQ(writes.take(c.macmode ? 0 : 1), c.macmode ? 0 : 1);
    // The writer is global to the process; it is put back to the default before the next row or
    // test saves its configuration.
    kelta_config::set_config_writer({});
    {
      std::lock_guard lock(*writer_mutex);
      for (auto id : *writer_threads) EXPECT_NE(id, std::this_thread::get_id());
    }
    EXPECT_NE(log.find("[ui_login] QR login success: ann@kelta"), std::string::npos) << log;
    // The user name may be logged, the access token may not.
    EXPECT_EQ(log.find("qr-tok-77"), std::string::npos);
    EXPECT_FALSE(app->flow().qr().active());
    EXPECT_EQ(app->logged_in_username(), "ann@kelta");
    EXPECT_EQ(app->logged_in_display_name(), c.greeted);
    EXPECT_EQ(app->flow().form().username, "ann@kelta");
    EXPECT_EQ(kelta_api::get_api_client(kelta_testing::test_slot())->token(), "qr-tok-77");
    auto disk = config_on_disk();
    // The scanned name fills the form in both modes, but MAC mode does not save it. The row
    // started from a configuration without one, so the member must be absent.
    if (c.macmode) {
      EXPECT_FALSE(disk.contains("username")) << disk.dump();
    } else {
      EXPECT_EQ(disk.value("username", ""), "ann@kelta");
    }
    EXPECT_TRUE(app->flow().qr().record_state().stop);
    ui.frame(draw(*app));
    ASSERT_TRUE(app->flow().message_boxes().current);
    EXPECT_EQ(app->flow().message_boxes().current->kind, MessageBoxKind::Success);
    EXPECT_EQ(app->flow().message_boxes().current->title, "Login Successful");
    EXPECT_EQ(app->flow().message_boxes().current->message, "Welcome, " + c.greeted);
  }
}

// The status alone does not make a login. Without a token the window stays open on its success
// text, the client gets no token and the user can still cancel.
TEST_F(QrScreenTest, ConfirmedWithoutTokenShowsSuccessButDoesNotLogIn) {
  server.set_reply("GET", generate_path, StubReply::json(code_reply("sess-B", std::nullopt)));
  server.set_reply("GET", std::string(status_prefix) + "sess-B",
                   StubReply::json({{"success", true}, {"data", {{"status", "confirmed"}, {"username", "x"}}}}));
  auto app = make();
  app->open_qr();
  ASSERT_TRUE(frames_until(*app, [&] { return in_qr_window("Login successful").has_value(); }));
  // Two more frames give the view the chance to act on the confirmed status before the checks that
  // it did not.
  ui.frames(2, draw(*app));
  EXPECT_TRUE(app->flow().qr().active());
  EXPECT_TRUE(in_qr_window("\u2713 Login successful"));
  EXPECT_FALSE(in_qr_window("Refresh"));
  EXPECT_TRUE(in_qr_window("Cancel"));
  EXPECT_FALSE(app->login_succeeded());
  EXPECT_FALSE(kelta_api::get_api_client(kelta_testing::test_slot())->token());
}

TEST_F(QrScreenTest, GenerationFailureIsShownAndRefreshAsksAgain) {
  // The server's own message is what the window shows when the reply carries one.
  server.set_reply("GET", generate_path, StubReply::json({{"success", false}, {"message", "busy now"}}));
  auto app = make();
  app->open_qr();
  ASSERT_TRUE(frames_until(*app, [&] { return in_qr_window("busy now").has_value(); }));
  EXPECT_EQ(app->flow().qr().error(), "busy now");
  EXPECT_EQ(requests_to(generate_path), 1u);  // no retry on its own
  server.set_reply("GET", generate_path, StubReply::json(code_reply(std::nullopt, std::nullopt)));
  ASSERT_TRUE(ui.click("Refresh", draw(*app)));
  ASSERT_TRUE(frames_until(*app, [&] { return in_qr_window("qr_code").has_value(); }));
  // The failed request and the one from the click: Refresh asks exactly once.
  EXPECT_EQ(requests_to(generate_path), 2u);
  EXPECT_FALSE(app->flow().qr().error());
  // No session id: shown, never polled, and it stays Pending.
  ui.frames(3, draw(*app));
  EXPECT_EQ(requests_to(status_prefix), 0u);
  EXPECT_EQ(app->flow().qr().status(), QrStatus::Pending);
}

// A reply without a picture that can be shown is a failed generation: the window says so,
// offers Refresh and asks nothing more (neither a new code nor the code's status) until the
// user clicks it.
TEST_F(QrScreenTest, CodeWithoutAUsablePictureIsAFailureUntilRefresh) {
  // The session id is there, so polling would be possible; the missing picture alone must prevent
  // it.
  ordered_json no_picture = {{"success", true}, {"data", {{"sessionId", "sess-P"}}}};
  struct Case {
    const char* name;
    ordered_json reply;
  } cases[] = {
      {"no picture member", no_picture},
      {"empty picture", code_reply("sess-P", std::nullopt, "")},
      {"not Base64 of a picture", code_reply("sess-P", std::nullopt, "data:image/png;base64,AAAA")},
      {"a GIF", code_reply("sess-P", std::nullopt, "data:image/gif;base64,R0lGODlhAQABAAAAACw=")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the rows, and the counts of one and two requests below are meant for
    // a single row.
    server.clear_requests();
    server.set_reply("GET", generate_path, StubReply::json(c.reply));
    // No request for it is expected. A poll made by mistake would get a normal pending answer and
    // show up in the count.
    server.set_reply("GET", std::string(status_prefix) + "sess-P", StubReply::json(status_reply("pending")));
    auto app = make();
    app->open_qr();
    ASSERT_TRUE(frames_until(*app, [&] { return in_qr_window("Failed to generate QR code").has_value(); }));
    EXPECT_EQ(app->flow().qr().error(), "Failed to generate QR code");
    EXPECT_FALSE(in_qr_window("qr_code"));
    auto cancel = in_qr_window("Cancel");
    ASSERT_TRUE(cancel);
    ASSERT_TRUE(in_qr_window("Refresh"));
    // Frames for a while, several poll intervals long: nothing more is asked, and Cancel
    // stays where it is.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    // At a poll interval of 20 ms, 400 ms covers about twenty polls that would have been made.
    while (std::chrono::steady_clock::now() < until) {
      ui.frame(draw(*app));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto again = in_qr_window("Cancel");
      ASSERT_TRUE(again);
      // The button must not move under the pointer while the failure is shown.
      EXPECT_FLOAT_EQ(again->y, cancel->y);
    }
    EXPECT_EQ(requests_to(generate_path), 1u);
    EXPECT_EQ(requests_to(status_prefix), 0u);
    EXPECT_TRUE(app->flow().qr().error());

    server.set_reply("GET", generate_path, StubReply::json(code_reply(std::nullopt, std::nullopt)));
    ASSERT_TRUE(ui.click("Refresh", draw(*app)));
    ASSERT_TRUE(frames_until(*app, [&] { return in_qr_window("qr_code").has_value(); }));
    EXPECT_EQ(requests_to(generate_path), 2u);
    EXPECT_FALSE(app->flow().qr().error());
    app->flow().qr().stop_polling();
  }
}

TEST_F(QrScreenTest, PassedExpiryTurnsOnlyAPendingCodeExpired) {
  struct Case {
    const char* word;
    QrStatus shown;
    const char* status_line;
  } cases[] = {
      {"pending", QrStatus::Expired, "QR code expired"},
      {"scanned", QrStatus::Scanned, "Scanned, waiting for confirmation"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.word);
    // The code arrives one second past its expiry, so no waiting is needed for it to run out.
    server.set_reply("GET", generate_path, StubReply::json(code_reply("sess-E", now_ms() - 1000)));
    server.set_reply("GET", std::string(status_prefix) + "sess-E", StubReply::json(status_reply(c.word)));
    auto app = make();
    app->open_qr();
    // Waits for a status reply to be recorded. For "pending" the status proves nothing, as a code
    // starts out with it, so a request must have been seen as well.
    ASSERT_TRUE(frames_until(*app, [&] {
      return app->flow().qr().session_id() && requests_to(status_prefix) > 0 &&
             app->flow().qr().record_state().status == parse_qr_status(c.word);
    }));
    ui.frames(2, draw(*app));
    // The record can still say pending while the shown status is expired: the expiry is laid over
    // a pending status and leaves a scanned one alone, since the user is already confirming it.
    EXPECT_EQ(app->flow().qr().status(), c.shown);
    EXPECT_TRUE(in_qr_window(c.status_line));
    EXPECT_FALSE(app->flow().qr().remaining_time());
    app->flow().qr().stop_polling();
  }
}

TEST_F(QrScreenTest, RefreshEndsTheOldCodeAndItsLateReplyIsNotApplied) {
  // Keeps the old code's status check in flight across the refresh. Its reply would complete a
  // login if it were applied.
  auto gate = std::make_shared<kelta_testing::Gate>();
  auto old_status = StubReply::json(
      {{"success", true}, {"data", {{"status", "confirmed"}, {"accessToken", "stale-tok"}, {"username", "old"}}}});
  old_status.hold = gate;
  server.set_reply("GET", generate_path, StubReply::json(code_reply("old", now_ms() + 120000)));
  server.set_reply("GET", std::string(status_prefix) + "old", old_status);
  auto app = make(std::chrono::milliseconds(100));
  app->open_qr();
  // Refresh must come after the old status request has reached the server; otherwise no late reply
  // would exist to test.
  ASSERT_TRUE(frames_until(*app, [&] { return app->flow().qr().session_id() == "old" && requests_to(status_prefix) > 0; }));
  ASSERT_TRUE(app->flow().qr().remaining_time());

  // The new code has no expiry: the old one's must not count for it.
  server.set_reply("GET", generate_path, StubReply::json(code_reply("new", std::nullopt)));
  server.set_reply("GET", std::string(status_prefix) + "new", StubReply::json(status_reply("scanned")));
  ASSERT_TRUE(ui.click("Refresh", draw(*app)));
  // The new code is brought to scanned first, so a stale confirmation would be visible as a change
  // of status.
  ASSERT_TRUE(frames_until(*app, [&] { return app->flow().qr().session_id() == "new" && app->flow().qr().status() == QrStatus::Scanned; }));
  EXPECT_FALSE(app->flow().qr().remaining_time());

  gate->open();
  // Without this wait the checks below could pass simply because the late reply had not come in
  // yet.
  ASSERT_TRUE(wait_until([&] { return saw_check(QrCheckOutcome::Stale); }));
  ui.frames(2, draw(*app));
  EXPECT_EQ(app->flow().qr().status(), QrStatus::Scanned);
  EXPECT_FALSE(app->login_succeeded());
  EXPECT_FALSE(app->flow().qr().record_state().access_token);
  EXPECT_FALSE(kelta_api::get_api_client(kelta_testing::test_slot())->token());
  app->flow().qr().stop_polling();
}

TEST_F(QrScreenTest, CancelWhileGeneratingClosesAtOnceAndReopeningStartsOver) {
  auto gate = std::make_shared<kelta_testing::Gate>();
  auto held = StubReply::json(code_reply("cancelled", std::nullopt));
  held.hold = gate;
  server.set_reply("GET", generate_path, held);
  auto app = make();
  app->open_qr();
  ui.frames(2, draw(*app));
  ASSERT_TRUE(app->flow().qr().generating());
  ASSERT_TRUE(ui.click("Cancel", draw(*app)));
  // The window closes while the request is still held: cancelling does not wait for the server.
  EXPECT_FALSE(app->flow().qr().active());
  ui.frame(draw(*app));
  EXPECT_FALSE(in_qr_window("Cancel"));

  // The late result lands in the record of the closed window; its poller ends at once.
  gate->open();
  // The first generation has to finish before the reply is changed, so that the next code can come
  // only from the reopened window.
  ASSERT_TRUE(wait_until([&] { return app->flow().qr().record_state().has_result; }));

  server.set_reply("GET", generate_path, StubReply::json(code_reply("fresh", std::nullopt)));
  app->open_qr();
  ASSERT_TRUE(frames_until(*app, [&] { return app->flow().qr().session_id().has_value(); }));
  EXPECT_EQ(app->flow().qr().session_id(), "fresh");
  ASSERT_TRUE(wait_until([&] { return requests_to(std::string(status_prefix) + "fresh") > 0; }));
  // Checked after the new code has been polled, which leaves the cancelled one time to show a
  // request of its own.
  EXPECT_EQ(requests_to(std::string(status_prefix) + "cancelled"), 0u);
  app->flow().qr().stop_polling();
}

TEST_F(QrScreenTest, ClickBesideTheWindowClosesIt) {
  // With no message in the refusal the window falls back to its own text. It differs from the one
  // for an accepted reply without a usable picture.
  server.set_reply("GET", generate_path, StubReply::json({{"success", false}}));
  auto app = make();
  app->open_qr();
  ASSERT_TRUE(frames_until(*app, [&] { return in_qr_window("Generate QR code failed").has_value(); }));
  ui.click_at(ImVec2(5, 5), draw(*app));
  EXPECT_FALSE(app->flow().qr().active());
  // Clicking beside the window also tells the background polling to stop, not just the window to
  // close.
  EXPECT_TRUE(app->flow().qr().record_state().stop);
}
