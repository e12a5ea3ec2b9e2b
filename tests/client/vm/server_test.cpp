// The VM screen against a real HTTPS server on 127.0.0.1: the list request, a rejected
// token, malformed replies, a large list, the password change (and its refusal of a field the
// toolkit could not hold), the power requests and the fetch of a VM's connection data, with
// the DPI query it starts meanwhile.
#include "kelta/vm/vm_view.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "kelta/client/app.hpp"
#include "kelta/client/pictures.hpp"
#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/headless.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/login/login_flow.hpp"
#include "kelta/sdk/api/runtime.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/system/dpi.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/headless_frames.hpp"
#include "kelta/testing/layout_check.hpp"
#include "kelta/testing/stub_client.hpp"
#include "kelta/testing/stub_server.hpp"
#include "kelta/testing/support.hpp"
#include "fake_launcher.hpp"
#include "screen_parts.hpp"

using namespace kelta_vm;
using kelta_gui::HeadlessUi;
using kelta_testing::StubReply;
using kelta_testing::StubServer;
using Json = kelta_api::Json;
using kelta_gui::MessageBoxKind;
using kelta_i18n::tr;
using kelta_vm_test::FakeLauncher;

namespace {
// The screens' emoji and their pictures, handed to the toolkit as the client's start does.
[[maybe_unused]] const bool screen_emoji_installed = (kelta_client::install_screen_emoji(), true);

// The default bearer token of these tests. It is distinctive text, so a search of the captured log
// for it can show whether the token was written out.
constexpr const char* token = "tok-Secret-123";

// A client in `slot` (the test context's unless given), trusting the stub's certificate,
// with a token stored.
void hold_client_for(StubServer& server, kelta_api::ApiClientSlot& slot = kelta_testing::test_slot(),
                     const std::string& with_token = token) {
  // The client goes into the slot first because the token is kept by the client that the slot
  // holds: RejectedTokenReturnsToLoginExactlyOnce reads it back through client->token().
  kelta_testing::hold_stub_client(server, slot);
  kelta_api::set_api_token(slot, with_token);
}

// What `server` was sent for `path`, whatever the query.
std::vector<kelta_testing::RecordedRequest> requests_to_path(const StubServer& server, std::string_view path) {
  // The part of the target before '?' is compared, so "/api/custom/vm/status/start?vmid=101"
  // counts for "/api/custom/vm/status/start". A target without a query is compared whole, since
  // find then gives npos and substr takes everything. The method is not looked at; callers that
  // care check it themselves.
  std::vector<kelta_testing::RecordedRequest> out;
  for (auto& r : server.requests())
    if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
  return out;
}

// What the tests share: a temporary home, the HTTPS stub, a headless toolkit and a client for the
// stub in the test context's slot. Members are destroyed in reverse order, after the destructor's
// body has dropped the client, so no pooled connection is left when the server goes. Tests declare
// their screen after the fixture, so it goes before all of this.
struct Fixture {
  kelta_testing::TempHome home;
  StubServer server;
  HeadlessUi ui;
  // `font_root`: bake the fonts found there (the layout checks), else the toolkit's own.
  explicit Fixture(std::optional<std::filesystem::path> font_root = std::nullopt)
      : ui(HeadlessUi::Options{ImVec2(1200, 800), std::move(font_root)}) {
    // The members are built before this body runs, so the configuration is set up with the
    // temporary home in place. The empty map then clears whatever settings were loaded or left by
    // an earlier test; a test that needs a setting replaces the map after building its fixture.
    kelta_config::init();
    kelta_config::replace_config_map({});
    kelta_testing::set_test_focused(true);
    hold_client_for(server);
  }
  // Dropping the client closes its pooled connections, so the server stops at once.
  ~Fixture() {
    // The slot's client is changed under the slot's mutex. The lock ends with this body, before
    // the members are destroyed, so it is not held while the server shuts down.
    std::unique_lock lock(kelta_testing::test_slot().mutex);
    kelta_testing::test_slot().client.reset();
  }

  // Draws frames on the fixture's toolkit until `done` holds. Callers check the result, because
  // what they read next is there only if the condition was reached.
  bool frames_until(const std::function<void()>& draw, const std::function<bool()>& done) {
    return kelta_testing::frames_until(ui, draw, done);
  }

  // Builds a screen and draws it until its first list fetch has ended, whether well or badly. The
  // reply for the list has to be set on the server beforehand. The wait is checked with
  // EXPECT_TRUE because the ASSERT macros return without a value and so cannot be used in a
  // function that returns one.
  std::unique_ptr<VmView> screen_after_first_fetch() {
    auto app = VmView::create("alice@kelta", "Alice", kelta_vm_test::test_screen_parts());
    EXPECT_TRUE(frames_until([&] { app->update(); }, [&] { return !app->flow().loading(); }));
    return app;
  }

  // A screen whose connection threads call `launcher`, after its first fetch.
  std::unique_ptr<VmView> screen_with(FakeLauncher& launcher) {
    // Only the launcher of the usual test parts is replaced. The tests declare their FakeLauncher
    // before the screen, so it outlives the screen that calls it, and its record of calls can be
    // read at any point.
    VmView::Parts options = kelta_vm_test::test_screen_parts();
    options.launcher = launcher.make();
    auto app = VmView::create("alice@kelta", "Alice", std::move(options));
    EXPECT_TRUE(frames_until([&] { app->update(); }, [&] { return !app->flow().loading(); }));
    return app;
  }

  // Counts by path whatever the query, on the fixture's own server. A test with a second server
  // calls requests_to_path on that one instead.
  std::vector<kelta_testing::RecordedRequest> requests_to(std::string_view path) const {
    return requests_to_path(server, path);
  }

  // Compares the whole target, unlike requests_to: a list request that carried a query would not
  // be counted here, so the tests that expect one request also expect it to be plain.
  std::vector<kelta_testing::RecordedRequest> list_requests() const {
    std::vector<kelta_testing::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.target == vm_list_path) out.push_back(r);
    return out;
  }
};

// One record as the server lists it. For i = 5 it gives vmid "id-5" and vmname "Desk 5", which is
// also the label the tests click and look for. The status is passed through unchecked, so a test
// can ask for one the screen does not show, such as "unknown".
Json vm_json(int i, std::string status = "running") {
  return {{"vmid", "id-" + std::to_string(i)},
          {"vmname", "Desk " + std::to_string(i)},
          {"status", status},
          {"pool", {{"poolname", "P"}, {"connecttype", "kelta"}}}};
}

}  // namespace

// Three records come back and two become cards: the one whose status is "unknown" is left out,
// while running and stopped ones are kept in the server's order.
TEST(VmScreenServer, FetchesTheListWithTheBearerToken) {
  Fixture f;
  f.server.set_reply("GET", std::string(vm_list_path),
                     StubReply::json({{"success", true},
                                      {"data", Json::array({vm_json(1), vm_json(2, "stopped"),
                                                            vm_json(3, "unknown")})}}));
  auto app = f.screen_after_first_fetch();
  auto reqs = f.list_requests();
  // Exactly one request: opening the screen and drawing it until the reply arrived must not ask
  // for the list twice. The ASSERT also guards the reads of reqs[0] below.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + token);
  ASSERT_EQ(app->flow().vm_cards().size(), 2u);
  EXPECT_EQ(app->flow().vm_cards()[0].info->vmid, "id-1");
  EXPECT_EQ(app->flow().vm_cards()[1].info->status, VmStatus::Stopped);
  EXPECT_TRUE(app->flow().error_message().empty());
}

// The task hands over the cards with their names decoded, and the screen moves them out of
// the shared state: a long list costs the frame that shows it neither a copy nor decoding.
TEST(VmScreenServer, TheTaskBuildsTheCardsAndTheScreenMovesThemOut) {
  Fixture f;
  // "xn--bcher-kva" is the Punycode form of "bücher", so a card that shows the umlaut proves that
  // decoding has taken place.
  Json idn = vm_json(2);
  idn["vmname"] = "xn--bcher-kva";
  f.server.set_reply("GET", std::string(vm_list_path),
                     StubReply::json({{"success", true}, {"data", Json::array({vm_json(1), idn})}}));
  auto state = std::make_shared<VmListShared>();
  // The state is claimed before the task is spawned on it. This state belongs to the test alone;
  // the screen created below runs a fetch of its own, so the server's reply is read twice, once by
  // each.
  ASSERT_TRUE(state->try_begin());
  kelta_testing::test_http_runtime().spawn(fetch_vm_list(state, kelta_testing::test_slot(), [] {}));
  auto app = VmView::create("alice@kelta", "Alice", kelta_vm_test::test_screen_parts());
  ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return !state->loading(); }));
  {
    // Taken straight from the shared state, before any screen has touched it: the decoded names
    // found here can only be the task's work. The block lets go of this list before the screen's
    // own is examined.
    auto update = state->take_update();
    ASSERT_TRUE(update.list);
    ASSERT_EQ(update.list->cards.size(), 2u);
    EXPECT_EQ(update.list->cards[0].shown_name(), "Desk 1");
    EXPECT_EQ(update.list->cards[1].shown_name(), "b\u00fccher");
    // Decoding changes what is shown and leaves the record alone, so the name as the server sent
    // it remains available through info.
    EXPECT_EQ(update.list->cards[1].info->vmname, "xn--bcher-kva");
    ASSERT_EQ(update.list->vms.size(), 2u);
  }
  // The screen's own fetch, taken over in a frame: the shared state keeps no copy.
  ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return !app->flow().loading(); }));
  // The same two records, now through the screen: cards and list are both in the flow, and the
  // shared record holds no list any more. If it still did, the list would have been copied instead
  // of moved.
  ASSERT_EQ(app->flow().vm_cards().size(), 2u);
  EXPECT_EQ(app->flow().vm_cards()[1].shown_name(), "b\u00fccher");
  EXPECT_EQ(app->flow().vm_list().size(), 2u);
  EXPECT_FALSE(app->flow().list_record().holds_list());
}

// Each case first loads one good card, then makes the next refresh fail. Errors are compared by
// their beginning, because the parser's own words may follow, as in the case that is not JSON. A
// reply that is not an object brings no message, so the general text stands in for the reason and
// appears twice.
TEST(VmScreenServer, FailuresShowTheErrorLineAndKeepThePreviousCards) {
  struct Case {
    const char* what;
    StubReply reply;
    std::string error;
  } cases[] = {
      {"not an object", StubReply::json(Json::array({1, 2})), "Failed to get VM list: Failed to get VM list"},
      {"refused with a message", StubReply::json({{"success", false}, {"message", "quota"}}),
       "Failed to get VM list: quota"},
      {"data of the wrong type", StubReply::json({{"success", true}, {"data", {{"a", 1}}}}),
       "Response format error: missing data field"},
      {"server error", StubReply::text(500, "boom"), "Failed to get VM list: HTTP 500"},
      {"not JSON", StubReply::text(200, "<html>"), "Failed to get VM list: "},
  };
  for (auto& c : cases) {
    // A fixture for each case, so the card, the error line and the client of one failure cannot
    // carry over into the next.
    Fixture f;
    f.server.set_reply("GET", std::string(vm_list_path),
                       StubReply::json({{"success", true}, {"data", Json::array({vm_json(1)})}}));
    auto app = f.screen_after_first_fetch();
    ASSERT_EQ(app->flow().vm_cards().size(), 1u) << c.what;
    // Setting a reply again for the same method and path replaces the earlier one. It has to
    // happen before the refresh, or the refresh could still be given the good list.
    f.server.set_reply("GET", std::string(vm_list_path), c.reply);
    app->flow().refresh_vm_list();
    ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return !app->flow().loading(); })) << c.what;
    EXPECT_TRUE(app->flow().error_message().starts_with(c.error)) << c.what << ": " << app->flow().error_message();
    // The one card of the first fetch is still there: a failed refresh puts up the error line and
    // does not empty the list. Nor does it ask for a logout, as a rejected token would.
    EXPECT_EQ(app->flow().vm_cards().size(), 1u) << c.what;
    EXPECT_FALSE(app->logout_requested()) << c.what;
  }
}

// A server's own error page (an application server's HTML for status 500) in the error line:
// the line wraps before the screen's right edge, stays above the footer's 25 points and ends
// in "…" once it has taken its four lines, in every language at every screen size.
TEST(VmScreenServer, AServersErrorPageWrapsInsideTheScreen) {
  // Real fonts are baked here because the test is about widths: where a line wraps depends on the
  // glyphs of each language. Without a font for one of the locales the measurements would mean
  // nothing, so the test is skipped.
  Fixture f(std::filesystem::path("/usr/share/fonts"));
  if (auto missing = kelta_testing::locale_without_font(f.ui))
    GTEST_SKIP() << "no system font for " << *missing << " under /usr/share/fonts";
  std::string page =
      "<!doctype html><html lang=\"en\"><head><title>HTTP Status 500 – Internal Server Error</title>"
      "<style type=\"text/css\">body {font-family:Tahoma,Arial,sans-serif;} h1, h2, h3, b {color:white;"
      "background-color:#525D76;} h1 {font-size:22px;} h2 {font-size:16px;} h3 {font-size:14px;} p "
      "{font-size:12px;} a {color:black;} .line {height:1px;background-color:#525D76;border:none;}</style>"
      "</head><body><h1>HTTP Status 500 – Internal Server Error</h1><hr class=\"line\" /><p><b>Type</b> "
      "Exception Report</p><p><b>Message</b> Request processing failed; nested exception is "
      "java.lang.NullPointerException</p><p><b>Description</b> The server encountered an unexpected "
      "condition that prevented it from fulfilling the request.</p><p><b>Exception</b></p><pre>"
      "org.springframework.web.util.NestedServletException: Request processing failed; nested exception "
      "is java.lang.NullPointerException</pre></body></html>";
  f.server.set_reply("GET", std::string(vm_list_path), StubReply::text(500, page));
  auto app = f.screen_after_first_fetch();
  // The page is put into the error as it came, markup included. This is checked before any layout,
  // so a failure below concerns the wrapping and not the text.
  ASSERT_TRUE(app->flow().error_message().starts_with("Failed to get VM list: HTTP 500: <!doctype html>"))
      << app->flow().error_message();
  auto draw = [&] { app->update(); };
  for (const char* locale : kelta_testing::ui_locales) {
    kelta_i18n::set_current_locale(locale);
    for (const auto& size : kelta_testing::layout_sizes()) {
      SCOPED_TRACE(std::string(locale) + " " + size.name);
      f.ui.set_display_size(size.size);
      // The size and the locale have just changed; a few frames let the layout follow, so that the
      // items read next belong to this combination and not to the one before.
      f.ui.frames(3, draw);
      std::vector<kelta_gui::RecordedItem> lines;
      for (const auto& i : f.ui.items().items())
        if (i.window == "##vm_error_line") lines.push_back(i);
      // At least two lines, so the text did wrap; the ASSERT also keeps front() and back() off an
      // empty vector. The upper bound of four comes with the "…" at the end of the last line,
      // which shows that text was cut.
      ASSERT_GE(lines.size(), 2u);
      EXPECT_LE(lines.size(), 4u);
      EXPECT_TRUE(lines.back().label.ends_with("\u2026")) << lines.back().label;
      // The same English beginning is expected in each locale: the error was put together when the
      // fetch ended, and changing the locale afterwards does not alter it.
      EXPECT_TRUE(lines.front().label.starts_with("Failed to get VM list: HTTP 500:")) << lines.front().label;
      for (const auto& l : lines) {
        // Twenty points are kept free on the right. On a screen 1200 wide, a line has to end by
        // 1180 plus the slack the layout checks allow.
        EXPECT_LE(l.x + l.w, size.size.x - 20 + kelta_testing::layout_slack) << l.label;
        EXPECT_LE(l.y + l.h, size.size.y - 25) << l.label;
      }
      // The last line stands where a single line would.
      EXPECT_NEAR(lines.back().y, size.size.y - 50, 1.0f);
      kelta_testing::expect_layout_whole(f.ui.items());
    }
  }
  // The locale is shared by the whole process, and other tests here compare English text, so it is
  // set back.
  kelta_i18n::set_current_locale("en-US");
}

// Of five entries, three have a number where it does not belong: one as vmid, one as status, one
// as template. Each costs its own entry and nothing else, so the first and the fourth remain, in
// their order, and the reply as a whole still counts as good.
TEST(VmScreenServer, MembersOfTheWrongTypeDropOnlyTheirEntries) {
  Fixture f;
  Json data = Json::array({vm_json(1), {{"vmid", 2}, {"vmname", "n"}, {"status", "running"}},
                           {{"vmid", "x"}, {"vmname", "n"}, {"status", 5}}, vm_json(4),
                           {{"vmid", "t"}, {"vmname", "tpl"}, {"status", "running"}, {"template", 1}}});
  f.server.set_reply("GET", std::string(vm_list_path), StubReply::json({{"success", true}, {"data", data}}));
  auto app = f.screen_after_first_fetch();
  ASSERT_EQ(app->flow().vm_cards().size(), 2u);
  EXPECT_EQ(app->flow().vm_cards()[0].info->vmid, "id-1");
  EXPECT_EQ(app->flow().vm_cards()[1].info->vmid, "id-4");
}

TEST(VmScreenServer, LargeListStaysDrawable) {
  Fixture f;
  Json data = Json::array();
  // Indices divisible by three are stopped, the rest running: 0, 3, 6 and so on. Both kinds are
  // mixed over the list, and both become cards, 500 in all.
  for (int i = 0; i < 500; ++i) data.push_back(vm_json(i, i % 3 ? "running" : "stopped"));
  f.server.set_reply("GET", std::string(vm_list_path), StubReply::json({{"success", true}, {"data", data}}));
  auto app = f.screen_after_first_fetch();
  ASSERT_EQ(app->flow().vm_cards().size(), 500u);
  f.ui.frames(5, [&] { app->update(); });
  // Only what fits the content area is drawn; the rest is not submitted at all.
  std::size_t drawn = 0;
  // The comparison gives 0 or 1, so the sum is the number of cards recorded for the last frame.
  for (const auto& i : f.ui.items().items()) drawn += i.kind == "card";
  EXPECT_EQ(drawn, 6u);  // two rows of three
  // "Desk 5" has index 5 and is the last of the six cards drawn, so it can be clicked only while
  // the cards keep the server's order and the view stands at the top.
  ASSERT_TRUE(f.ui.click("Desk 5", [&] { app->update(); }));
}

// Past the list reader's first reserve the list grows by chunks: every record read, in order,
// each card referring to its record in the list the screen holds.
TEST(VmScreenServer, ListPastTheFirstReserveKeepsEveryRecordWithItsCard) {
  Fixture f;
  // 17,000 is 616 more than the first chunk can hold, so the reader has to grow the list at least
  // once. A smaller number would leave the growth untested.
  constexpr int n = 17000;  // the first chunk holds at most 16,384
  Json data = Json::array();
  for (int i = 0; i < n; ++i) data.push_back(vm_json(i, i % 3 ? "running" : "stopped"));
  f.server.set_reply("GET", std::string(vm_list_path), StubReply::json({{"success", true}, {"data", data}}));
  auto app = f.screen_after_first_fetch();
  // References into the flow, used while no frame is drawn, so nothing replaces the list or the
  // cards during the loop below.
  const auto& list = app->flow().vm_list();
  const auto& cards = app->flow().vm_cards();
  ASSERT_EQ(list.size(), static_cast<std::size_t>(n));
  ASSERT_EQ(cards.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(list[i].vmid, "id-" + std::to_string(i));
    // The pointer itself is compared and not the contents: a card must point at the record in the
    // list the screen holds. If it had been set before the list grew and moved its records, it
    // would point at freed memory, although its text might still look right.
    ASSERT_EQ(cards[i].info, &list[i]) << i;
  }
  f.ui.frames(2, [&] { app->update(); });
  // Both are asked of the flow again after two more frames: drawing must not separate the cards
  // from their records.
  EXPECT_EQ(app->flow().vm_cards()[0].info, &app->flow().vm_list()[0]);
}

// The list is asked for as the login's reply is read, on the request worker: no frame is
// drawn between them. The screen built afterwards takes that fetch over and asks nothing more.
TEST(VmScreenServer, LoginReplyAsksForTheListWithoutWaitingForAFrame) {
  Fixture f;
  // The token in this reply differs from the one the fixture stored, so the header of the list
  // request shows which of the two was used.
  f.server.set_reply("POST", "/api/custom/login",
                     StubReply::json({{"success", true}, {"data", {{"accessToken", "tok-After-Login"}, {"name", "Alice"}}}}));
  f.server.set_reply("GET", std::string(vm_list_path),
                     StubReply::json({{"success", true}, {"data", Json::array({vm_json(1), vm_json(2)})}}));
  kelta_client::Context context = kelta_testing::test_context();
  // Shared between the callback, which runs on the request worker, and the test, which later takes
  // the fetch out of it.
  auto ahead = std::make_shared<ListAhead>(context);
  context.logged_in = [ahead] { ahead->start(); };
  kelta_login::LoginFlow::Parts parts;
  parts.context = context;
  kelta_login::LoginFlow login(std::move(parts));
  login.form().username = "alice";
  login.form().password = "pw";
  login.submit_login();
  // No frame from here on, and none before the list request.
  bool asked = false;
  // Up to 2,000 waits of 10 ms, about 20 seconds. Sleeping is used instead of frames_until because
  // a frame drawn here could be what starts the request, and the test is to show that none is
  // needed.
  for (int i = 0; i < 2000 && !asked; ++i) {
    asked = !f.list_requests().empty();
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(asked) << "the list was not asked for without a frame";
  // The new token is already in the header, so it has been stored by the time logged_in is called.
  // With the opposite order the list would have been asked for with the fixture's token.
  EXPECT_EQ(f.list_requests()[0].header("Authorization"), std::string("Bearer tok-After-Login"));
  for (int i = 0; i < 2000 && !login.login_succeeded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(login.login_succeeded());

  // The fourth argument hands the running or finished fetch to the screen. Without it the screen
  // would start its own, and the count of requests below would be two.
  auto screen = make_vm_screen(kelta_testing::test_context(), login.logged_in_username(),
                               login.logged_in_display_name(), ahead->take());
  // make_vm_screen gives back the general screen type; the cast reaches the flow, whose cards and
  // state the test reads.
  auto* view = dynamic_cast<VmView*>(screen.get());
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(f.frames_until([&] { view->update(); }, [&] { return view->flow().vm_cards().size() == 2; }));
  f.ui.frames(3, [&] { view->update(); });
  // Still one request after further frames, so the screen did not ask again once the list it took
  // over had arrived.
  EXPECT_EQ(f.list_requests().size(), 1u);
  EXPECT_FALSE(ahead->take()) << "the fetch is handed over once";
}

// The launcher's thread is made as the screen opens; starts one after another run on it, and
// a start while it is busy (an earlier one still watching its client) gets a thread of its own.
TEST(VmScreenServer, StartsRunOnTheLauncherThreadMadeAsTheScreenOpened) {
  Fixture f;
  f.server.set_reply("GET", std::string(vm_list_path),
                     StubReply::json({{"success", true}, {"data", Json::array({vm_json(1), vm_json(2)})}}));
  f.server.set_reply("GET", std::string(vm_config_path),
                     StubReply::json({{"success", true}, {"data", {{"ip", "10.1.2.3"}}}}));
  // The vectors below are written by launcher threads and by whichever thread starts a new one,
  // and read by the test, so each access takes this mutex.
  std::mutex mutex;
  std::vector<std::string> asked;
  std::vector<std::thread::id> ran_on;
  // Held by a shared pointer that connect_vm captures by value, so a launcher thread still waiting
  // at the gate keeps it alive even if the test ends early.
  auto release = std::make_shared<kelta_testing::Gate>();
  auto launcher = std::make_shared<ConnectParts>();
  launcher->session_config = [] { return kelta_connection::SessionConfig{}; };
  launcher->connect_vm = [&, release](const kelta_connection::VmConnectRequest& request,
                                      const kelta_connection::SessionConfig&) {
    const std::string& id = request.vmid;
    {
      // Locked in a block of its own, so the mutex is free again before the wait for "id-2". Held
      // during that wait, it would block launches(), which the frame loop calls, and the test
      // would stand still until the wait ran out.
      std::lock_guard lock(mutex);
      ran_on.push_back(std::this_thread::get_id());
    }
    if (id == "id-2") release->wait_for(std::chrono::seconds(20));  // a client still watched
    return kelta_connection::ConnectResult::success();
  };
  VmView::Parts options = kelta_vm_test::test_screen_parts();
  options.launcher = launcher;
  // Notes what each thread is wanted for and then passes the request on to the real starter, so
  // the threads do run. The name is copied because it comes as a string_view.
  options.context.start_thread = [&](std::string_view what, std::function<void()> body) {
    {
      std::lock_guard lock(mutex);
      asked.emplace_back(what);
    }
    return kelta_client::detached_thread_starter()(what, std::move(body));
  };
  auto app = VmView::create("alice@kelta", "Alice", std::move(options));
  auto draw = [&] { app->update(); };
  ASSERT_TRUE(f.frames_until(draw, [&] { return app->flow().vm_cards().size() == 2; }));
  auto launches = [&] {
    std::lock_guard lock(mutex);
    return ran_on.size();
  };
  // Each round first waits until the launcher's thread is idle. A start made while it is busy gets
  // a thread of its own, and the three ids compared below would then not be equal.
  for (std::size_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(f.frames_until(draw, [&] { return app->flow().launcher_waiting(); }));
    app->flow().start_vm_connection("id-1", "freerdp");
    ASSERT_TRUE(f.frames_until(draw, [&] { return launches() == k && !app->flow().connecting(); }));
  }
  {
    std::lock_guard lock(mutex);
    // Three starts, one thread asked for: the one made as the screen opened. The equal ids show
    // that the starts really ran on it, one after another.
    EXPECT_EQ(asked, std::vector<std::string>{"the VM session launcher"});
    EXPECT_EQ(ran_on[0], ran_on[1]);
    EXPECT_EQ(ran_on[1], ran_on[2]);
  }
  // One held on the launcher's thread: the next start does not wait behind it.
  ASSERT_TRUE(f.frames_until(draw, [&] { return app->flow().launcher_waiting(); }));
  app->flow().start_vm_connection("id-2", "freerdp");
  // connect_vm does not return for "id-2" until the gate opens, so the count of launches is what
  // shows that the launcher's thread is now taken. Going on before that could put the next start
  // on the same thread.
  ASSERT_TRUE(f.frames_until(draw, [&] { return launches() == 4; }));
  app->flow().start_vm_connection("id-1", "freerdp");
  ASSERT_TRUE(f.frames_until(draw, [&] { return launches() == 5; }));
  release->open();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, (std::vector<std::string>{"the VM session launcher", "the VM connection"}));
    // Thread ids may be used again once a thread has ended. Here the fourth launch was still held
    // at the gate when the fifth noted its id, so different ids do mean two threads.
    EXPECT_NE(ran_on[4], ran_on[3]);
  }
  // Waits until the launcher's thread is done with "id-2", so it no longer uses this test's
  // variables, which connect_vm captured by reference.
  ASSERT_TRUE(f.frames_until(draw, [&] { return app->flow().launcher_waiting(); }));
}

TEST(VmScreenServer, RejectedTokenReturnsToLoginExactlyOnce) {
  Fixture f;
  f.server.set_reply("GET", std::string(vm_list_path), StubReply::text(401, "{}"));
  // A login screen that does nothing but report whether it has succeeded and note each
  // set_autologin call. The notes go to a vector outside it, because the shell owns the screens
  // and may destroy one before the test looks.
  struct FakeLogin : kelta_client::LoginScreen {
    void update() override {}
    bool login_succeeded() const override { return succeed; }
    std::string logged_in_username() const override { return "alice@kelta"; }
    std::string logged_in_display_name() const override { return "Alice"; }
    void set_autologin(bool on) override { autologin->push_back(on); }
    bool succeed = false;
    std::vector<bool>* autologin = nullptr;
  };
  // Counted by the factories below through references, so these are declared before the shell and
  // outlive it.
  int logins = 0, screens = 0;
  std::vector<bool> autologin;
  kelta_client::MainApp::Parts parts;
  parts.context = kelta_testing::test_context();
  parts.install_fonts = false;
  // A fixed host name and address and a root that does not exist keep the footer independent of
  // the machine the test runs on.
  parts.make_footer = [] {
    return kelta_client::Footer::create({.roots = {std::nullopt, "/nonexistent"},
                                         .host_info = [] { return kelta_client::HostInfo{"h", "1.2.3.4"}; }});
  };
  parts.screens.login_with_textures = [&] {
    auto l = std::make_unique<FakeLogin>();
    // Only the first login screen reports success: logins is 0 for it and 1 for the next. The
    // shell therefore goes on to the VM screen once, and after the rejected token it stays on the
    // second login. If that one succeeded too, the shell would go round without end.
    l->succeed = logins++ == 0;
    l->autologin = &autologin;
    return l;
  };
  // Both ways of making a login screen lead to the same factory, so the count holds whichever one
  // the shell uses.
  parts.screens.login = parts.screens.login_with_textures;
  parts.screens.vm = [&](const std::string& u, const std::string& d) {
    ++screens;
    return make_vm_screen(kelta_testing::test_context(), u, d);
  };
  auto shell = kelta_client::MainApp::create(parts);
  std::string log = kelta_testing::capture_stdout([&] {
    ASSERT_TRUE(f.frames_until([&] { shell->update(); }, [&] { return screens == 1 && logins == 2; }));
    // Thirty more frames after the return to login, so that a second return or another VM screen
    // would have time to show in the counts.
    f.ui.frames(30, [&] { shell->update(); });
  });
  // Compared again outside the lambda: an ASSERT that fails inside it leaves just the lambda, and
  // the test goes on here.
  EXPECT_EQ(screens, 1);
  EXPECT_EQ(logins, 2);
  // set_autologin was called once over both login screens, with false: after a rejected token the
  // login must not sign in again by itself.
  EXPECT_EQ(autologin, std::vector<bool>{false});
  EXPECT_EQ(f.list_requests().size(), 1u);
  EXPECT_NE(log.find("[WARN]"), std::string::npos);
  EXPECT_NE(log.find("[ui_vm] Token expired, returning to login"), std::string::npos) << log;
  EXPECT_NE(log.find("[ui_vm] Failed to get VM list: UNAUTHORIZED: Token expired or invalid"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(token), std::string::npos);
  // The client forgot the token on the server's answer.
  auto client = kelta_api::get_api_client(kelta_testing::test_slot());
  ASSERT_TRUE(client);
  // The client stays in the slot and has merely lost its token, so the next login can use the same
  // client.
  EXPECT_EQ(client->token(), std::nullopt);
}

TEST(VmScreenServer, PasswordChangeRequestAndReplies) {
  // The title separates the two kinds of failure: "Change Password Failed" when the server's
  // answer could be read and was a refusal, "Network request failed" when the request failed or
  // its reply could not be read. A known code such as "server.disabled" is shown as words, other
  // messages as they came, with the passwords masked.
  struct Case {
    const char* what;
    StubReply reply;
    kelta_gui::MessageBoxKind kind;
    std::string title, message;
    bool auto_close;
  } cases[] = {
      {"accepted", StubReply::json({{"success", true}}), kelta_gui::MessageBoxKind::Success,
       "Change Password Successful", "Password changed successfully", true},
      {"refused with a code", StubReply::json({{"success", false}, {"message", "server.disabled"}}),
       kelta_gui::MessageBoxKind::Error, "Change Password Failed", "User is disabled", false},
      {"refused, wrong old password",
       StubReply::json({{"success", false}, {"message", "server.originpasserr"}}),
       kelta_gui::MessageBoxKind::Error, "Change Password Failed", "Change Password Failed", false},
      {"refused without a message", StubReply::json({{"success", false}}),
       kelta_gui::MessageBoxKind::Error, "Change Password Failed", "Change password failed", false},
      {"unreadable reply", StubReply::json({{"success", "yes"}}), kelta_gui::MessageBoxKind::Error,
       "Network request failed", "Change Password Failed: Parse change password response: ", false},
      {"server error", StubReply::text(500, "down"), kelta_gui::MessageBoxKind::Error,
       "Network request failed", "Change Password Failed: HTTP 500", false},
      {"token rejected", StubReply::text(401, ""), kelta_gui::MessageBoxKind::Error,
       "Network request failed", "Change Password Failed: UNAUTHORIZED: Token expired or invalid", false},
      // A server whose error page echoes the request: both passwords are masked everywhere.
      {"server error echoing the request",
       StubReply::text(500, R"(bad request {"oldPassword":"Old-Pa55!","newPassword":"N3w-Pa55?"})"),
       kelta_gui::MessageBoxKind::Error, "Network request failed",
       R"(Change Password Failed: HTTP 500: bad request {"oldPassword":"***","newPassword":"***"})", false},
      {"refusal quoting the passwords",
       StubReply::json({{"success", false}, {"message", "Old-Pa55! is not N3w-Pa55?"}}),
       kelta_gui::MessageBoxKind::Error, "Change Password Failed", "*** is not ***", false},
  };
  for (auto& c : cases) {
    Fixture f;
    // The most talkative level these tests set, so the search for passwords and token below also
    // covers what is logged at debug level.
    kelta_log::set_log_level(kelta_log::LogLevel::Debug);
    f.server.set_reply("GET", std::string(vm_list_path), StubReply::json({{"success", true}, {"data", Json::array()}}));
    f.server.set_reply("POST", std::string(change_password_path), c.reply);
    auto app = f.screen_after_first_fetch();
    app->open_change_password();
    app->flow().password_form().old_password = "Old-Pa55!";
    app->flow().password_form().new_password = app->flow().password_form().confirm_new_password = "N3w-Pa55?";
    std::string log = kelta_testing::capture_stdout([&] {
      // The dialog has to be drawn before its button can be found and clicked.
      f.ui.frames(2, [&] { app->update(); });
      ASSERT_TRUE(f.ui.click("OK", [&] { app->update(); })) << c.what;
      // The dialog closes with the click, before the reply; what became of the request is told by
      // the message box awaited next.
      EXPECT_FALSE(app->flow().change_password_open()) << c.what;
      ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return app->flow().message_boxes().current.has_value(); }))
          << c.what;
    });
    const auto& box = *app->flow().message_boxes().current;
    EXPECT_EQ(box.kind, c.kind) << c.what;
    EXPECT_EQ(box.title, c.title) << c.what;
    EXPECT_TRUE(box.message.starts_with(c.message)) << c.what << ": " << box.message;
    // Only the success box closes by itself. An error stays until the user has dismissed it.
    EXPECT_EQ(box.auto_close.has_value(), c.auto_close) << c.what;
    for (const char* secret : {"Old-Pa55!", "N3w-Pa55?"}) {
      EXPECT_EQ(box.title.find(secret), std::string::npos) << c.what;
      EXPECT_EQ(box.message.find(secret), std::string::npos) << c.what << ": " << box.message;
    }

    // Gathers every POST whatever its path, so a second request sent somewhere else would also
    // break the count of one.
    std::vector<kelta_testing::RecordedRequest> posts;
    for (auto& r : f.server.requests())
      if (r.method == "POST") posts.push_back(r);
    ASSERT_EQ(posts.size(), 1u) << c.what;
    EXPECT_EQ(posts[0].target, change_password_path);
    // The server gets the old and the new password, in this order. The confirmation is compared on
    // the client's side and not sent.
    EXPECT_EQ(posts[0].body, R"({"oldPassword":"Old-Pa55!","newPassword":"N3w-Pa55?"})");
    EXPECT_EQ(posts[0].header("Authorization"), std::string("Bearer ") + token);
    // Neither password, nor the token, reaches the log.
    for (const char* secret : {"Old-Pa55!", "N3w-Pa55?", token})
      EXPECT_EQ(log.find(secret), std::string::npos) << c.what << ": " << secret;
    // The result line is expected in the log where a reply could be read, which means success or a
    // refusal. The other cases never learn of a result, so nothing is looked for there.
    if (c.kind == kelta_gui::MessageBoxKind::Success || c.title == "Change Password Failed") {
      EXPECT_NE(log.find(c.kind == kelta_gui::MessageBoxKind::Success ? "success=true" : "success=false"),
                std::string::npos)
          << c.what << log;
    }
  }
}

// The emoji is typed through the toolkit instead of being put into the form, because the loss
// occurs in the toolkit's input. Sending what is left would set a password other than the one the
// user believes they typed, so the change has to stop before any request.
TEST(VmScreenServer, PasswordChangeWithAFieldTheToolkitCouldNotHoldSendsNothing) {
  struct Case {
    const char* name;
    std::vector<const char*> typed_into;  // the fields the emoji is typed into
    const char* label_key;                // the field the message names
  } cases[] = {
      {"emoji in the old password", {"Old Password:"}, "vm.old_password"},
      {"emoji in the new password and its confirmation", {"New Password:", "Confirm New Password:"},
       "vm.new_password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server.set_reply("GET", std::string(vm_list_path), StubReply::json({{"success", true}, {"data", Json::array()}}));
    f.server.set_reply("POST", std::string(change_password_path), StubReply::json({{"success", true}}));
    auto app = f.screen_after_first_fetch();
    auto draw = [&] { app->update(); };
    app->open_change_password();
    app->flow().password_form().old_password = "Old-Pa55!";
    app->flow().password_form().new_password = app->flow().password_form().confirm_new_password = "N3w-Pa55?";
    f.ui.frames(2, draw);
    for (const char* label : c.typed_into) {
      ASSERT_TRUE(f.ui.click(label, draw)) << label;
      // A click may leave the caret in the middle of the text. End moves it behind the last
      // character, so the field still begins with what was there before, which is checked for the
      // old password below.
      f.ui.press_named_key(ImGuiKey_End);
      f.ui.frame(draw);
      // U+1F511 lies above U+FFFF, so it does not fit a 16-bit ImWchar.
      f.ui.type_text("\U0001F511");
      f.ui.frames(2, draw);
    }
    ASSERT_TRUE(f.ui.click("OK", draw));
    f.ui.frame(draw);
    // The dialog stays open with its fields as they were, so the user can correct the one named in
    // the message. In the second case two fields hold the emoji, and the message names the new
    // password.
    EXPECT_TRUE(app->flow().change_password_open());
    EXPECT_FALSE(app->flow().change_password_submitting());
    ASSERT_TRUE(app->flow().message_boxes().current);
    EXPECT_EQ(app->flow().message_boxes().current->kind, MessageBoxKind::Error);
    EXPECT_EQ(app->flow().message_boxes().current->title, tr("vm.change_password_failed"));
    EXPECT_EQ(app->flow().message_boxes().current->message,
              tr("error.unsupported_character", {{"field", tr(c.label_key)}}));
    // Both fields lost the same character and are still equal, so the refusal cannot have come
    // from the comparison of the two.
    EXPECT_EQ(app->flow().password_form().new_password, app->flow().password_form().confirm_new_password);
    EXPECT_TRUE(app->flow().password_form().old_password.starts_with("Old-Pa55!"));
    // No POST to any path, though the server had a success reply ready for the change.
    for (auto& r : f.server.requests()) EXPECT_NE(r.method, "POST") << r.target;
  }
}

TEST(VmScreenServer, PowerRequestPathAndReplies) {
  const std::string prefix = tr("vm.operation_failed") + ": ";
  // The id "v 1&x" has to arrive as "v%201%26x": a bare '&' would end the vmid parameter and leave
  // "v 1" as the id. As with the password change, a refusal that could be read has its own title,
  // while a failed or unreadable request is titled as a network error. An empty `log` means no
  // line is looked for.
  struct Case {
    const char* what;
    std::string vm_id, word;
    StubReply reply;
    std::string target;
    MessageBoxKind kind;
    std::string title, message, log;
    bool auto_close;
  } cases[] = {
      {"resumed", "v 1&x", "resume", StubReply::json({{"success", true}}), "/api/custom/vm/status/resume?vmid=v%201%26x",
       MessageBoxKind::Success, tr("vm.operation_success"),
       "VM power operation Resume successful, please wait 10 seconds and refresh for latest status", "", true},
      {"ordinary id", "101", "start", StubReply::json({{"success", true}}), "/api/custom/vm/status/start?vmid=101",
       MessageBoxKind::Success, tr("vm.operation_success"),
       "VM power operation Start successful, please wait 10 seconds and refresh for latest status", "", true},
      {"refused with a message", "v 1&x", "stop", StubReply::json({{"success", false}, {"message", "vm locked"}}),
       "/api/custom/vm/status/stop?vmid=v%201%26x", MessageBoxKind::Error, tr("vm.operation_failed"), "vm locked",
       "Power operation failed: vm locked", false},
      {"refused without a message", "101", "shutdown", StubReply::json({{"success", false}}),
       "/api/custom/vm/status/shutdown?vmid=101", MessageBoxKind::Error, tr("vm.operation_failed"),
       "Operation failed", "Power operation failed: Operation failed", false},
      {"unreadable reply", "101", "reboot", StubReply::json({{"success", "yes"}}),
       "/api/custom/vm/status/reboot?vmid=101", MessageBoxKind::Error, tr("error.network"),
       prefix + "Parse power action response: ", "Power operation request failed: Parse power action response: ",
       false},
      {"server error", "101", "reset", StubReply::text(500, "down"), "/api/custom/vm/status/reset?vmid=101",
       MessageBoxKind::Error, tr("error.network"), prefix + "HTTP 500", "Power operation request failed: HTTP 500",
       false},
      {"token rejected", "101", "start", StubReply::text(401, ""), "/api/custom/vm/status/start?vmid=101",
       MessageBoxKind::Error, tr("error.network"), prefix + "UNAUTHORIZED: Token expired or invalid",
       "Power operation request failed: UNAUTHORIZED: Token expired or invalid", false},
  };
  for (auto& c : cases) {
    Fixture f;
    f.server.set_reply("GET", std::string(vm_list_path), StubReply::json({{"success", true}, {"data", Json::array()}}));
    // Set for the path without a query, and given to the request that carries "?vmid=...".
    f.server.set_reply("POST", "/api/custom/vm/status/" + c.word, c.reply);
    auto app = f.screen_after_first_fetch();
    std::string log = kelta_testing::capture_stdout([&] {
      // Called on the flow directly with an id that is not in the list, which is empty here: the
      // request is built from the two arguments alone.
      app->flow().power_action(c.vm_id, c.word);
      ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return app->flow().message_boxes().current.has_value(); }))
          << c.what;
    });
    // The box was awaited above, but that ASSERT sits in the lambda; the reference is read several
    // times here and no frame is drawn while it is in use.
    const auto& box = *app->flow().message_boxes().current;
    EXPECT_EQ(box.kind, c.kind) << c.what;
    EXPECT_EQ(box.title, c.title) << c.what;
    EXPECT_TRUE(box.message.starts_with(c.message)) << c.what << ": " << box.message;
    EXPECT_EQ(box.auto_close.has_value(), c.auto_close) << c.what;
    if (!c.log.empty()) { EXPECT_NE(log.find("[ui_vm] " + c.log), std::string::npos) << c.what << log; }
    // Found by path first, then compared by the full target, so a wrongly encoded id shows up as a
    // different target and not as a missing request.
    auto posts = f.requests_to("/api/custom/vm/status/" + c.word);
    ASSERT_EQ(posts.size(), 1u) << c.what;
    EXPECT_EQ(posts[0].method, "POST") << c.what;
    EXPECT_EQ(posts[0].target, c.target) << c.what;
    // The id travels in the query and the operation in the path, so the body stays empty.
    EXPECT_EQ(posts[0].body, "") << c.what;
    EXPECT_EQ(posts[0].header("Authorization"), std::string("Bearer ") + token) << c.what;
    // A rejected token is only a failed operation here; the list fetch leads back to login.
    f.ui.frames(2, [&] { app->update(); });
    EXPECT_FALSE(app->logout_requested()) << c.what;
    // The list was fetched once, as the screen opened: a power operation does not fetch it again,
    // and the success message asks the user to refresh instead.
    EXPECT_EQ(f.list_requests().size(), 1u) << c.what;
    EXPECT_EQ(log.find(token), std::string::npos) << c.what;
  }
}

TEST(VmScreenServer, ConfigFetchPathAndWhatTheLauncherIsGiven) {
  // `method` is what the start is given, `target` what the server is asked for, `protocol` what
  // the launcher receives. "freerdp3" is asked for as rdp but launched as freerdp3. "all" takes
  // the configured connecttype, so "freerdp" leads to rdp and freerdp, and without one it becomes
  // kelta. A VM that is not listed goes by its id as its name.
  struct Case {
    std::string vm_id, method, configured, target, protocol, name;
  } cases[] = {
      {"v 1&x", "freerdp3", "", "/api/custom/getVmConfig?vmid=v%201%26x&reqconnectType=rdp", "freerdp3", "Desk X"},
      {"101", "pcoip", "", "/api/custom/getVmConfig?vmid=101&reqconnectType=pcoip", "pcoip", "Desk 101"},
      {"101", "all", "freerdp", "/api/custom/getVmConfig?vmid=101&reqconnectType=rdp", "freerdp", "Desk 101"},
      {"101", "all", "", "/api/custom/getVmConfig?vmid=101&reqconnectType=kelta", "kelta", "Desk 101"},
      {"not listed", "spice", "", "/api/custom/getVmConfig?vmid=not%20listed&reqconnectType=spice", "spice",
       "not listed"},
  };
  // The address begins with a space on purpose: it must still pass as an address, and the launcher
  // must get the reply exactly as the server sent it.
  const Json reply = {{"success", true}, {"data", {{"ip", " 10.1.2.3"}, {"ostype", "win10"}}}};
  for (auto& c : cases) {
    Fixture f;
    // After the fixture, whose constructor empties the map, and before the screen and the start
    // that need the setting.
    if (!c.configured.empty()) kelta_config::replace_config_map({{"connecttype", c.configured}});
    f.server.set_reply("GET", std::string(vm_list_path),
                       StubReply::json({{"success", true},
                                        {"data", Json::array({{{"vmid", "v 1&x"}, {"vmname", "Desk X"}, {"status", "running"}},
                                                              {{"vmid", "101"}, {"vmname", "Desk 101"}, {"status", "running"}}})}}));
    f.server.set_reply("GET", std::string(vm_config_path), StubReply::json(reply));
    FakeLauncher launcher;
    auto app = f.screen_with(launcher);
    app->flow().start_vm_connection(c.vm_id, c.method);
    // True as soon as the start returns, before any frame; the wait below would otherwise end
    // before the fetch had begun.
    EXPECT_TRUE(app->flow().connecting()) << c.method;
    ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return !app->flow().connecting(); })) << c.method;
    auto fetches = f.requests_to(vm_config_path);
    ASSERT_EQ(fetches.size(), 1u) << c.method;
    EXPECT_EQ(fetches[0].method, "GET");
    EXPECT_EQ(fetches[0].target, c.target);
    EXPECT_EQ(fetches[0].header("Authorization"), std::string("Bearer ") + token);
    auto calls = launcher.snapshot();
    ASSERT_EQ(calls.size(), 1u) << c.method;
    EXPECT_FALSE(calls[0].retry);
    EXPECT_EQ(calls[0].vm_id, c.vm_id);
    EXPECT_EQ(calls[0].protocol, c.protocol);
    EXPECT_EQ(calls[0].name, c.name);
    // The whole reply is handed on, success flag and the space in the address included, not a
    // version already trimmed or reduced.
    EXPECT_EQ(calls[0].reply, reply);
    EXPECT_FALSE(app->flow().message_boxes().current) << c.method;
  }
}

// Every request task of a screen goes to the client of the slot it was handed, while the
// process-wide slot holds a client of another server. The context's factory hands down the
// context's slot and thread starter.
TEST(VmScreenServer, RequestsUseTheSlotTheScreenWasHanded) {
  // Differs from the fixture's token, so the header shows not just which server was reached but
  // which slot's client sent the request.
  const std::string own_token = "tok-Own-456";
  const Json list = {{"success", true},
                     {"data", Json::array({{{"vmid", "101"}, {"vmname", "Desk 101"}, {"status", "running"}}})}};
  // `start` sets one kind of request going on an opened screen and `done` tells when it has ended.
  // The list needs no start, because opening the screen already fetches it. The power and password
  // cases wait for their message box, the connection for the end of connecting.
  struct Case {
    const char* what;
    std::string method, path;
    std::function<void(VmView&)> start;
    std::function<bool(VmView&)> done;
  } cases[] = {
      {"list", "GET", std::string(vm_list_path), [](VmView&) {},
       [](VmView& v) { return !v.flow().loading(); }},
      {"power", "POST", "/api/custom/vm/status/start", [](VmView& v) { v.flow().power_action("101", "start"); },
       [](VmView& v) { return v.flow().message_boxes().current.has_value(); }},
      {"password change", "POST", std::string(change_password_path),
       [](VmView& v) {
         v.flow().open_change_password();
         v.flow().password_form().old_password = "Old-Pa55!";
         v.flow().password_form().new_password = v.flow().password_form().confirm_new_password = "N3w-Pa55?";
         v.flow().confirm_change_password();
       },
       [](VmView& v) { return v.flow().message_boxes().current.has_value(); }},
      {"connection data", "GET", std::string(vm_config_path),
       [](VmView& v) { v.flow().start_vm_connection("101", "kelta"); },
       [](VmView& v) { return !v.flow().connecting(); }},
  };
  for (auto& c : cases) {
    Fixture f;  // the test context's slot: f.server
    // The server the screen is meant to talk to. It is declared before the slot that holds its
    // client, so the slot is destroyed first.
    StubServer mine;
    mine.set_reply("GET", std::string(vm_list_path), StubReply::json(list));
    mine.set_reply("POST", "/api/custom/vm/status/start", StubReply::json({{"success", true}}));
    mine.set_reply("POST", std::string(change_password_path), StubReply::json({{"success", true}}));
    mine.set_reply("GET", std::string(vm_config_path),
                   StubReply::json({{"success", true}, {"data", {{"ip", "10.1.2.3"}}}}));
    kelta_api::ApiClientSlot own;
    hold_client_for(mine, own, own_token);
    FakeLauncher launcher;
    VmView::Parts options = kelta_vm_test::test_screen_parts();
    // The one change to the context: everything else still comes from the test context, whose own
    // slot leads to f.server. A task that took the wrong slot would turn up there.
    options.context.api_client = &own;
    options.launcher = launcher.make();
    auto app = VmView::create("alice@kelta", "Alice", std::move(options));
    ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return !app->flow().loading(); })) << c.what;
    c.start(*app);
    ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return c.done(*app); })) << c.what;
    auto sent = requests_to_path(mine, c.path);
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].method, c.method) << c.what;
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + own_token) << c.what;
    // The fixture's server must have heard nothing at all, the first list fetch included.
    EXPECT_TRUE(f.server.requests().empty()) << c.what;
    if (c.path == vm_config_path) { EXPECT_EQ(launcher.count(), 1u); }
    // The screen goes first, since its context points at `own`. Then the client is dropped under
    // the slot's mutex, which closes its connections before the server stops, as the fixture does
    // for its own slot. The lock is declared after the slot and so is released before the slot
    // goes.
    app.reset();
    std::unique_lock lock(own.mutex);
    own.client.reset();
  }

  // The shell's factory: the list goes to the context's slot, and a connection's thread is
  // asked of the context's starter (which refuses here, so no client starts).
  Fixture f;
  StubServer mine;
  mine.set_reply("GET", std::string(vm_list_path), StubReply::json(list));
  mine.set_reply("GET", std::string(vm_config_path), StubReply::json({{"success", true}, {"data", {{"ip", "10.1.2.3"}}}}));
  kelta_api::ApiClientSlot own;
  hold_client_for(mine, own, own_token);
  std::vector<std::string> asked;
  kelta_client::Context context = kelta_testing::test_context();
  context.api_client = &own;
  // Refuses each thread and drops the body without running it, noting only what the thread was
  // for. The error text comes back to the screen, which has to show it.
  context.start_thread = [&](std::string_view what, std::function<void()>) -> std::expected<void, std::string> {
    asked.emplace_back(what);
    return std::unexpected("no threads in this test");
  };
  auto screen = make_vm_screen(context, "alice@kelta", "Alice");
  auto* view = dynamic_cast<VmView*>(screen.get());
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(f.frames_until([&] { view->update(); }, [&] { return !view->flow().loading(); }));
  ASSERT_EQ(view->flow().vm_cards().size(), 1u);
  view->flow().start_vm_connection("101", "kelta");
  ASSERT_TRUE(f.frames_until([&] { view->update(); }, [&] {
    return !view->flow().connecting() && view->flow().message_boxes().current.has_value();
  }));
  // The starter's own words, unchanged. They appear only after the connection data has been
  // fetched, because the thread is asked for when there is something to launch.
  EXPECT_EQ(view->flow().message_boxes().current->message, "no threads in this test");
  // The launcher's thread asked for as the screen opened, refused: the start asks for its own.
  EXPECT_EQ(asked, (std::vector<std::string>{"the VM session launcher", "the VM connection"}));
  // The list and the connection data: a refused thread keeps neither request from being sent to
  // the context's slot.
  EXPECT_EQ(mine.requests().size(), 2u);
  EXPECT_TRUE(f.server.requests().empty());
  screen.reset();
  std::unique_lock lock(own.mutex);
  own.client.reset();
}

// The display's DPI is asked on a worker ahead of any session start, which then asks nothing
// more; not while the list is on its way, nor in the frame that shows it (its ten processes
// beside those frames cost them milliseconds of the GUI thread): in the frame after it.
TEST(VmScreenServer, TheDpiIsAskedOnceTheListIsShownAndAStartAsksNothing) {
  kelta_testing::TempDir tools;
  // The real tools are linked into a directory that is about to become the whole PATH. They are
  // looked up while the old PATH still holds, and canonical() follows any links, so each new link
  // points at the program itself.
  for (const char* tool : {"bash", "grep", "awk", "head", "cut"}) {
    auto real = kelta_process::find_executable(tool);
    ASSERT_TRUE(real) << tool;
    std::filesystem::create_symlink(std::filesystem::canonical(*real), tools.path() / tool);
  }
  const auto asked = tools.path() / "asked";
  kelta_testing::write_script(tools.path(), "xrdb", "printf x >> '" + asked.string() + "'");
  // Set before the screen exists, so a query it starts finds the script and not the machine's
  // xrdb. The old PATH comes back at the end of the test.
  kelta_testing::ScopedEnv path("PATH", tools.path().string());
  auto runs = [&] { return std::filesystem::exists(asked) ? std::filesystem::file_size(asked) : 0u; };
  Fixture f;
  auto gate = std::make_shared<kelta_testing::Gate>();
  StubReply list = StubReply::json(
      {{"success", true}, {"data", Json::array({{{"vmid", "101"}, {"vmname", "Desk"}, {"status", "running"}}})}});
  // The server keeps the list back until the gate opens, which gives a stretch of frames with the
  // fetch certainly under way.
  list.hold = gate;
  f.server.set_reply("GET", std::string(vm_list_path), list);
  f.server.set_reply("GET", std::string(vm_config_path),
                     StubReply::json({{"success", true}, {"data", {{"ip", "10.1.2.3"}, {"ostype", "win10"}}}}));
  FakeLauncher launcher;
  VmView::Parts options = kelta_vm_test::test_screen_parts();
  options.launcher = launcher.make();
  auto app = VmView::create("alice@kelta", "Alice", std::move(options));
  auto draw = [&] { app->update(); };
  // Frames while the list is held back: a query started meanwhile has a second to show.
  ASSERT_TRUE(f.frames_until(draw, [&] { return !f.list_requests().empty(); }));
  // Draws for up to a second and stops early if a query is seen, so a wrong start fails quickly,
  // while a right one costs the full second.
  for (auto end = Clock::now() + std::chrono::seconds(1); Clock::now() < end && runs() == 0;)
    f.ui.frames(1, draw);
  EXPECT_EQ(runs(), 0u);
  gate->open();
  ASSERT_TRUE(f.frames_until(draw, [&] { return !app->flow().loading(); }));
  ASSERT_EQ(app->flow().vm_cards().size(), 1u);
  // frames_until stopped at the frame that took the list over, and no other has been drawn since,
  // so this looks at exactly the frame in which the query must not start yet.
  EXPECT_EQ(runs(), 0u);
  // The frame that showed the list asked for the next one at once.
  EXPECT_TRUE(kelta_gui::repaint_scheduler().due(Clock::now()));
  f.ui.frame(draw);
  // The query runs on a worker of its own: give it time to show.
  for (int i = 0; i < 500 && runs() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(runs(), 1u);
  // Asks for the DPI directly as well; the count is compared with 1 again at the end, so this must
  // not lead to another query.
  kelta_system::known_dpi();
  for (const char* method : {"rdp", "freerdp3", "pcoip"}) {
    SCOPED_TRACE(method);
    app->flow().start_vm_connection("101", method);
    ASSERT_TRUE(f.frames_until(draw, [&] { return !app->flow().connecting(); }));
  }
  EXPECT_EQ(launcher.snapshot().size(), 3u);
  // A query started by one of the three launches would run beside the test; the pause gives it
  // time to reach the file before the final count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(runs(), 1u);
}

TEST(VmScreenServer, ConfigFetchFailuresShowTheirBoxAndStartNoClient) {
  // "VM ip invalid" is logged when the reply is a success without a usable address: loopback,
  // empty or not a string, the last logged as an empty one. A reply with success false counts as a
  // refusal even if it brings an address, and shows the server's message, or the general text if
  // there is none.
  struct Case {
    const char* what;
    StubReply reply;
    std::string title, message, log;
  } cases[] = {
      {"loopback address", StubReply::json({{"success", true}, {"data", {{"ip", "127.0.0.1"}}}}), tr("vm.vm_error"),
       tr("vm.cannot_get_vm_ip"), "VM ip invalid: '127.0.0.1', vmid=v 1&x"},
      {"empty address", StubReply::json({{"success", true}, {"data", {{"ip", ""}}}}), tr("vm.vm_error"),
       tr("vm.cannot_get_vm_ip"), "VM ip invalid: '', vmid=v 1&x"},
      {"address not a string", StubReply::json({{"success", true}, {"data", {{"ip", 5}}}}), tr("vm.vm_error"),
       tr("vm.cannot_get_vm_ip"), "VM ip invalid: '', vmid=v 1&x"},
      // A refusal shows the server's own words and starts nothing, an address or not.
      {"refused with a message and an address",
       StubReply::json({{"success", false}, {"message", "VM is in maintenance"}, {"data", {{"ip", "10.1.2.3"}}}}),
       tr("vm.vm_error"), "VM is in maintenance", "VM connection refused: 'VM is in maintenance', vmid=v 1&x"},
      {"refused with a message", StubReply::json({{"success", false}, {"message", "No free seat"}}),
       tr("vm.vm_error"), "No free seat", "VM connection refused: 'No free seat', vmid=v 1&x"},
      {"refused without a message, with an address",
       StubReply::json({{"success", false}, {"data", {{"ip", "10.1.2.3"}}}}), tr("vm.vm_error"),
       tr("vm.cannot_get_vm_ip"), "VM connection refused: '', vmid=v 1&x"},
      {"server error", StubReply::text(500, "down"), tr("vm.request_error"), "HTTP 500",
       "VM connection request failed: HTTP 500"},
      {"token rejected", StubReply::text(401, ""), tr("vm.request_error"), "UNAUTHORIZED: Token expired or invalid",
       "VM connection request failed: UNAUTHORIZED: Token expired or invalid"},
  };
  for (auto& c : cases) {
    Fixture f;
    f.server.set_reply("GET", std::string(vm_list_path), StubReply::json({{"success", true}, {"data", Json::array()}}));
    f.server.set_reply("GET", std::string(vm_config_path), c.reply);
    FakeLauncher launcher;
    auto app = f.screen_with(launcher);
    std::string log = kelta_testing::capture_stdout([&] {
      app->flow().start_vm_connection("v 1&x", "kelta");
      ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return app->flow().message_boxes().current.has_value(); }))
          << c.what;
    });
    const auto& box = *app->flow().message_boxes().current;
    EXPECT_EQ(box.kind, MessageBoxKind::Error) << c.what;
    EXPECT_EQ(box.title, c.title) << c.what;
    EXPECT_TRUE(box.message.starts_with(c.message)) << c.what << ": " << box.message;
    // An error box without a time to close by itself: it waits for the user.
    EXPECT_FALSE(box.auto_close) << c.what;
    EXPECT_NE(log.find("[ERROR]"), std::string::npos) << c.what;
    EXPECT_NE(log.find(c.log), std::string::npos) << c.what << log;
    EXPECT_FALSE(app->flow().connecting()) << c.what;
    // The launcher was not called in any of these cases, not even for the refusals that carry a
    // good address.
    EXPECT_EQ(launcher.count(), 0u) << c.what;
    // Even the rejected token leads just to a box here. The fetch of the list is what returns to
    // the login.
    EXPECT_FALSE(app->logout_requested()) << c.what;
  }
}

// With no thread to spare for the launcher, the fetched connection used to leave the connecting
// overlay up until its 45 s time-out; now it ends at once with an error box. The thread limit
// holds only under a user id of its own, in a child.
TEST(VmScreenServer, AConnectionWithoutAThreadEndsWithAnErrorBox) {
  // Changing to another user id needs root, so the test is skipped for ordinary users instead of
  // failing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run under a user id of its own";
  // Both the user id and the limit stay with the child, so the tests after this one keep their
  // rights and their threads. The child's result of 0 is what says that its checks held.
  EXPECT_EQ(kelta_testing::run_in_child([] {
              Fixture f;
              f.server.set_reply("GET", std::string(vm_list_path),
                                 StubReply::json({{"success", true}, {"data", Json::array()}}));
              f.server.set_reply("GET", std::string(vm_config_path),
                                 StubReply::json({{"success", true}, {"data", {{"ip", "10.1.2.3"}}}}));
              // The launcher's own thread is busy with an earlier start still watching its client.
              auto release = std::make_shared<kelta_testing::Gate>();
              // Counted on the launcher's thread and read by the frame loop, hence atomic.
              std::atomic<int> launches{0};
              auto busy = std::make_shared<ConnectParts>();
              busy->session_config = [] { return kelta_connection::SessionConfig{}; };
              busy->connect_vm = [&launches, release](const kelta_connection::VmConnectRequest&,
                                                      const kelta_connection::SessionConfig&) {
                ++launches;
                release->wait_for(std::chrono::seconds(30));
                return kelta_connection::ConnectResult::success();
              };
              VmView::Parts options = kelta_vm_test::test_screen_parts();
              options.launcher = busy;
              auto app = VmView::create("alice@kelta", "Alice", std::move(options));
              ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return !app->flow().loading(); }));
              // The launcher's thread must be up and idle before the first start. Otherwise that
              // start would get a thread of its own, and the launcher's would be free to take the
              // second one.
              ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return app->flow().launcher_waiting(); }));
              app->flow().start_vm_connection("100", "kelta");
              ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return launches == 1; }));
              // The stub drops a connection idle for a second: on a loaded machine the fetch
              // opens a new one, and reads the stub's certificate as the user below.
              namespace fs = std::filesystem;
              // Others need execute permission on the directory to pass through it and read
              // permission on the file to open it. Both are granted while the process is still
              // root.
              fs::permissions(f.server.ca_file().parent_path(), fs::perms::others_exec, fs::perm_options::add);
              fs::permissions(f.server.ca_file(), fs::perms::others_read, fs::perm_options::add);
              // From here on the process runs as the other user. The threads already running go
              // on, so the request worker can still fetch, and only a new thread is refused.
              kelta_testing::AsUser user(47315);
              ASSERT_TRUE(kelta_testing::limit_threads(0));
              app->flow().start_vm_connection("101", "kelta");
              // The connection ends and its box shows at a frame's start: on a loaded machine the
              // frame that sees the end may come before the one that shows the box.
              ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] {
                return !app->flow().connecting() && app->flow().message_boxes().current.has_value();
              }));
              const auto& box = *app->flow().message_boxes().current;
              EXPECT_EQ(box.kind, MessageBoxKind::Error);
              EXPECT_EQ(box.title, tr("error.connection_failed"));
              EXPECT_NE(box.message.find("failed to spawn thread for the VM connection"), std::string::npos)
                  << box.message;
              // Both starts fetched their connection data, so the second got as far as its launch
              // and failed there, not on the network.
              EXPECT_EQ(f.requests_to(vm_config_path).size(), 2u);
              // Still the first start alone: the second never reached connect_vm. Opening the gate
              // then frees the launcher's thread, which would otherwise wait out its 30 seconds.
              EXPECT_EQ(launches, 1);
              release->open();
            }),
            0);
}

TEST(VmScreenServer, SlowConfigFetchDoesNotHoldBackAPowerRequest) {
  Fixture f;
  f.server.set_reply("GET", std::string(vm_list_path), StubReply::json({{"success", true}, {"data", Json::array()}}));
  // Holds back the reply to the fetch of the connection data for as long as the test needs, so no
  // timing has to be guessed.
  auto gate = std::make_shared<kelta_testing::Gate>();
  StubReply slow = StubReply::json({{"success", true}, {"data", {{"ip", "10.1.2.3"}}}});
  slow.hold = gate;
  f.server.set_reply("GET", std::string(vm_config_path), slow);
  f.server.set_reply("POST", "/api/custom/vm/status/start", StubReply::json({{"success", true}}));
  FakeLauncher launcher;
  auto app = f.screen_with(launcher);
  app->flow().start_vm_connection("101", "kelta");
  // Waits until the server has the request. Without this the power request could be sent first,
  // and the test would pass without showing anything.
  ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return !f.requests_to(vm_config_path).empty(); }));
  app->flow().power_action("102", "start");
  // The request run time has one worker: the power reply arrives while the fetch still waits.
  ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return app->flow().message_boxes().current.has_value(); }));
  EXPECT_EQ(app->flow().message_boxes().current->kind, MessageBoxKind::Success);
  EXPECT_EQ(f.requests_to("/api/custom/vm/status/start").size(), 1u);
  // The power operation has been answered while the launcher has not been called, so the fetch was
  // indeed still waiting at that moment.
  EXPECT_EQ(launcher.count(), 0u);
  // Once released, the fetch ends as usual and its launch gets "101", the id of the start and not
  // "102" from the power request made in between.
  gate->open();
  ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return launcher.count() == 1; }));
  EXPECT_EQ(launcher.snapshot()[0].vm_id, "101");
}

// The screen sleeps for up to 5 s between frames while a fetch runs in a window without the
// focus: the screen's creation and the fetch's end each ask for a frame at once.
TEST(VmScreenServer, CreationAndTheEndOfAFetchAskForAFrame) {
  Fixture f;
  // After the fixture, which sets the focus: without it the screen's timer is long, and a frame
  // asked for early stands out against it.
  kelta_testing::set_test_focused(false);
  auto gate = std::make_shared<kelta_testing::Gate>();
  StubReply held = StubReply::json({{"success", true}, {"data", Json::array({vm_json(1)})}});
  held.hold = gate;
  f.server.set_reply("GET", std::string(vm_list_path), held);
  // An empty frame uses up any repaint still wanted from the set-up, so that a frame due below can
  // be put down to the screen's creation.
  f.ui.frame([] {});
  ASSERT_FALSE(kelta_gui::repaint_scheduler().due(Clock::now()));
  auto app = VmView::create("alice@kelta", "Alice", kelta_vm_test::test_screen_parts());
  EXPECT_TRUE(kelta_gui::repaint_scheduler().due(Clock::now()));
  ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return !f.list_requests().empty(); }));
  // Two more frames after the request has arrived, so the frames asked for by the creation are
  // spent and the next deadline is the screen's own timer.
  f.ui.frames(2, [&] { app->update(); });
  const auto last_frame = Clock::now();
  auto deadline = kelta_gui::repaint_scheduler().next_deadline();
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline, last_frame + std::chrono::seconds(4));  // only the screen's timer
  gate->open();
  // Reads the scheduler without drawing. The deadline can move forward only because the end of the
  // fetch asks for it, since no frame is there to do so. Four seconds lies below the screen's
  // five, so its timer is not mistaken for the request.
  auto asked_early = [&] {
    auto d = kelta_gui::repaint_scheduler().next_deadline();
    return d && *d < last_frame + std::chrono::seconds(4);
  };
  EXPECT_TRUE(kelta_testing::wait_for(asked_early, std::chrono::seconds(10)));
  // The shared record says the fetch is over although no frame has been drawn since; the cards
  // appear with the next one.
  EXPECT_FALSE(app->flow().list_record().loading());
  ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return app->flow().vm_cards().size() == 1; }));
  kelta_testing::set_test_focused(true);
}


// Hostile lists and failures through the real fetch: names of 1 MB, a display name of 1 MB,
// an error body of 20 MB. Every frame stays within the toolkit's 16-bit vertex indices, the
// texts are cut with "…". What such a list costs a frame against plain names (the fitting is
// kept, not done again in every frame) is measured in bench-vm-screen.
TEST(VmScreenServer, HostileNamesAndErrorsStayDrawable) {
  // 1,048,576 characters without a space, so nothing in them offers a place to wrap and the text
  // has to be cut by width.
  const std::string huge(1 << 20, 'n');
  Json named = Json::array();
  for (int i = 0; i < 12; ++i) {
    Json v = vm_json(i);
    // The index goes in front, so the twelve names differ from their first characters on.
    v["vmname"] = std::to_string(i) + huge;
    v["pool"]["poolname"] = huge;
    named.push_back(v);
  }
  struct Case {
    const char* what;
    StubReply reply;
    std::size_t cards;
    bool error_line;
  } cases[] = {
      {"12 names of 1 MB", StubReply::json({{"success", true}, {"data", named}}), 12, false},
      {"a 20 MB error body", StubReply::text(500, std::string(20 << 20, 'e')), 0, true},
      {"a refusal of 1 MB without a space", StubReply::json({{"success", false}, {"message", huge}}), 0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.server.set_reply("GET", std::string(vm_list_path), c.reply);
    // The user's display name is as long as the names in the list, so the top of the screen is
    // tested along with the cards, in the failing cases too.
    auto app = VmView::create("alice@kelta", "Alice " + huge, kelta_vm_test::test_screen_parts());
    auto draw = [&] { app->update(); };
    // The output is captured just to keep it off the console; what the log holds of such a failure
    // is the subject of the next test.
    kelta_testing::capture_stdout([&] {
      ASSERT_TRUE(f.frames_until(draw, [&] { return !app->flow().loading(); }));
      f.ui.frames(3, draw);
    });
    ASSERT_EQ(app->flow().vm_cards().size(), c.cards);
    EXPECT_EQ(!app->flow().error_message().empty(), c.error_line);
    kelta_testing::capture_stdout([&] {
      for (int i = 0; i < 10; ++i) {
        f.ui.frame(draw);
        // 65,536 is the number of values a 16-bit index can take. A draw list with more vertices
        // than that could not address them all, so the texts have to be cut before they are drawn.
        EXPECT_LT(f.ui.largest_draw_list(), 65536);
      }
    });
    // What each frame records of its items is as bounded as what it draws.
    for (const auto& item : f.ui.items().items())
      EXPECT_LE(item.label.size(), 4 * kelta_gui::max_shown_chars + 8) << item.kind;
    // The stored error is bounded as well, not merely its drawing. The bound is in bytes: a
    // character takes up to four of them in UTF-8, hence the factor.
    EXPECT_LE(app->flow().error_message().size(), 4 * kelta_gui::max_shown_chars + 8);
    std::size_t cards_drawn = 0;
    for (const auto& item : f.ui.items().items()) cards_drawn += item.kind == "card";
    // With twelve cards the smaller number is 6, with the two failures it is 0, as there is
    // nothing to draw.
    EXPECT_EQ(cards_drawn, std::min<std::size_t>(c.cards, 6));  // two rows of three fit
  }
}

// The periodic refresh failing alike again and again: the failure is logged once, cut to
// the log's bound, then only said again in a short line; another failure is logged anew.
TEST(VmScreenServer, RepeatedFailuresOfTheRefreshAreNotLoggedAgainInFull) {
  Fixture f;
  f.server.set_reply("GET", std::string(vm_list_path), StubReply::text(500, std::string(20 << 20, 'e')));
  auto app = VmView::create("alice@kelta", "Alice", kelta_vm_test::test_screen_parts());
  auto draw = [&] { app->update(); };
  // Five fetches in all: the first, three more with the same failure, then one with another
  // failure. Each is waited for, so each has been taken over by the screen before the next begins.
  std::string log = kelta_testing::capture_stdout([&] {
    ASSERT_TRUE(f.frames_until(draw, [&] { return !app->flow().loading(); }));
    for (int i = 0; i < 3; ++i) {
      app->flow().refresh_vm_list();
      ASSERT_TRUE(f.frames_until(draw, [&] { return !app->flow().loading(); }));
    }
    f.server.set_reply("GET", std::string(vm_list_path), StubReply::text(503, "busy"));
    app->flow().refresh_vm_list();
    ASSERT_TRUE(f.frames_until(draw, [&] { return !app->flow().loading(); }));
  });
  std::vector<std::string> failures;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("Failed to get VM list: ") != std::string::npos) failures.push_back(line);
  // One line for each fetch, so a repeated failure is still noted. The message shows just the
  // start of the log, which might be long if the bound did not hold.
  ASSERT_EQ(failures.size(), 5u) << log.substr(0, 4000);
  // The size named is that of the whole text before the cut: 20 << 20 is 20,971,520 bytes of body,
  // and "Failed to get VM list: HTTP 500: " in front adds 33, which makes 20,971,553.
  EXPECT_TRUE(failures[0].ends_with("\u2026 (20971553 bytes)")) << failures[0].substr(0, 200);
  EXPECT_LT(failures[0].size(), kelta_log::kMaxLoggedText + 100);
  // The count includes the first failure: the second line says 2 times, the fourth 4 times.
  EXPECT_TRUE(failures[1].ends_with("Failed to get VM list: the same failure again (2 times in a row)")) << failures[1];
  EXPECT_TRUE(failures[3].ends_with("Failed to get VM list: the same failure again (4 times in a row)")) << failures[3];
  // A different failure is written with its own text again and not counted as a repetition of the
  // earlier one.
  EXPECT_TRUE(failures[4].ends_with("Failed to get VM list: HTTP 503: busy")) << failures[4];
  EXPECT_LT(log.size(), 16u * 1024);
}

// A user with no pointer: the user button has the focus, Enter opens its menu, the menu's
// entries open the password dialog (whose first field takes the typing), "old, Tab, new, Tab,
// again, Enter" sends the change, the box that answers closes with Enter, Escape closes the
// dialog and the menu, and the menu's last entry logs out.
TEST(VmScreenServer, PasswordChangeAndLogoutFromTheKeyboardAlone) {
  Fixture f;
  f.server.set_reply("GET", std::string(vm_list_path),
                     StubReply::json({{"success", true}, {"data", Json::array({vm_json(1), vm_json(2)})}}));
  f.server.set_reply("POST", std::string(change_password_path), StubReply::json({{"success", true}}));
  auto app = f.screen_after_first_fetch();
  std::function<void()> draw = [&] { app->update(); };
  // The label of the item that has the keyboard focus, or "(none)". The tests compare this text
  // and not positions, so they do not depend on the layout.
  auto focus = [] {
    auto mark = kelta_gui::ui::focus_mark();
    return mark ? mark->label : std::string("(none)");
  };
  // Sends one key press with the modifiers set around it and cleared afterwards, so that none is
  // left held for the next key.
  auto key = [&](ImGuiKey k, bool shift = false) {
    f.ui.set_modifiers(false, false, shift);
    f.ui.named_key(k, draw);
    f.ui.set_modifiers(false, false, false);
  };
  // The typed text goes into the toolkit's input queue; the frame drawn after it lets the focused
  // field take it before the next key arrives.
  auto type = [&](std::string_view text) {
    f.ui.type_text(text);
    f.ui.frame(draw);
  };
  f.ui.settle(draw);
  EXPECT_EQ(focus(), "\U0001F464 Alice");
  // The order: user button, refresh, then each card before its star.
  std::vector<std::string> order;
  // The focus is noted before each Tab, so the first entry is where the screen starts and the
  // sixth Tab leads back to it.
  for (int i = 0; i < 6; ++i) {
    order.push_back(focus());
    key(ImGuiKey_Tab);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"\U0001F464 Alice", kelta_i18n::tr("vm.refresh_list"), "Desk 1",
                                             "Desk 1 star", "Desk 2", "Desk 2 star"}));
  EXPECT_EQ(focus(), "\U0001F464 Alice");  // round again

  key(ImGuiKey_Enter);
  ASSERT_TRUE(app->user_menu_open());
  EXPECT_EQ(focus(), kelta_i18n::tr("vm.change_password"));
  key(ImGuiKey_Escape);
  EXPECT_FALSE(app->user_menu_open());
  EXPECT_EQ(focus(), "\U0001F464 Alice");

  // The first Enter opens the menu with its first entry focused, the second chooses that entry,
  // which is the password change.
  key(ImGuiKey_Enter);
  key(ImGuiKey_Enter);
  ASSERT_TRUE(app->flow().change_password_open());
  EXPECT_FALSE(app->user_menu_open());
  EXPECT_EQ(focus(), "vm_old_password");
  type("Old-Pa55!");
  key(ImGuiKey_Tab);
  type("N3w-Pa55?");
  key(ImGuiKey_Tab);
  // Two fields filled: Confirm is disabled and Enter sends nothing.
  key(ImGuiKey_Enter);
  // The third field is still empty, so the Enter above must neither close the dialog nor send
  // anything. That it sent nothing shows in the count of one POST further down.
  EXPECT_TRUE(app->flow().change_password_open());
  type("N3w-Pa55?");
  kelta_testing::capture_stdout([&] {
    key(ImGuiKey_Enter);
    EXPECT_FALSE(app->flow().change_password_open());
    ASSERT_TRUE(f.frames_until(draw, [&] { return app->flow().message_boxes().current.has_value(); }));
  });
  auto posts = f.requests_to(change_password_path);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"oldPassword":"Old-Pa55!","newPassword":"N3w-Pa55?"})");
  // Lets the message box take the focus before its button is asked for and Enter is pressed.
  f.ui.settle(draw);
  EXPECT_EQ(focus(), kelta_i18n::tr("common.ok"));
  key(ImGuiKey_Enter);
  EXPECT_FALSE(app->flow().message_boxes().current.has_value());

  // Opened again and left with Escape: nothing more is sent.
  EXPECT_EQ(focus(), "\U0001F464 Alice");
  key(ImGuiKey_Enter);
  key(ImGuiKey_Enter);
  ASSERT_TRUE(app->flow().change_password_open());
  // Something is typed before Escape, so the dialog is left with a field filled in; the count of
  // requests must stay at one even so.
  type("x");
  key(ImGuiKey_Escape);
  EXPECT_FALSE(app->flow().change_password_open());
  EXPECT_EQ(f.requests_to(change_password_path).size(), 1u);

  key(ImGuiKey_Enter);
  ASSERT_TRUE(app->user_menu_open());
  // The menu opens on its first entry, so one Tab leads to the logout.
  key(ImGuiKey_Tab);
  EXPECT_EQ(focus(), kelta_i18n::tr("vm.logout"));
  kelta_testing::capture_stdout([&] { key(ImGuiKey_Enter); });
  EXPECT_TRUE(app->logout_requested());
}

// Enter meant for the power-on's success box, pressed just as the box closes by itself,
// reaches nothing: the card it returned to is not powered on a second time. Once the moment
// is over, Enter on the card powers it on again, as asked.
TEST(VmScreenServer, EnterAsTheSuccessBoxClosesSendsNoSecondPowerOn) {
  Fixture f;
  f.server.set_reply("GET", std::string(vm_list_path),
                     StubReply::json({{"success", true}, {"data", Json::array({vm_json(1, "stopped")})}}));
  f.server.set_reply("POST", "/api/custom/vm/status/start", StubReply::json({{"success", true}}));
  auto app = f.screen_after_first_fetch();
  std::function<void()> draw = [&] { app->update(); };
  auto focus = [] {
    auto mark = kelta_gui::ui::focus_mark();
    return mark ? mark->label : std::string("(none)");
  };
  // Counts the power-on requests the server has received. The two checks of this number, 1 and
  // then 2, are what the test is about.
  auto posts = [&] { return f.requests_to("/api/custom/vm/status/start").size(); };
  f.ui.settle(draw);
  // Two Tabs are enough with the order user button, refresh, card; four bounds the loop, so a
  // wrong order ends at the ASSERT below instead of going round for ever.
  for (int i = 0; i < 4 && focus() != "Desk 1"; ++i) f.ui.named_key(ImGuiKey_Tab, draw);
  ASSERT_EQ(focus(), "Desk 1");
  kelta_testing::capture_stdout([&] {
    // The card's VM is stopped, so Enter on it sends the power-on.
    f.ui.named_key(ImGuiKey_Enter, draw);
    ASSERT_TRUE(f.frames_until(draw, [&] { return app->flow().message_boxes().current.has_value(); }));
    EXPECT_EQ(app->flow().message_boxes().current->kind, MessageBoxKind::Success);
    // Nothing is pressed while the box is up: it has to close by itself, which is the moment the
    // next key is tested against.
    ASSERT_TRUE(f.frames_until(draw, [&] { return !app->flow().message_boxes().current.has_value(); }));
    f.ui.named_key(ImGuiKey_Enter, draw);  // the next frame: meant for the box
    f.ui.frames(10, draw);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a request sent would have arrived
    f.ui.frames(2, draw);
  });
  EXPECT_EQ(posts(), 1u);
  // The focus is back on the card, so the Enter did have a target that would have powered it on.
  // It was held back, not lost for want of a focused item.
  EXPECT_EQ(focus(), "Desk 1");
  kelta_testing::capture_stdout([&] {
    // Turns the hold from seconds into frames at 60 a second and adds two: a hold of half a second
    // would give 32 frames. After these, Enter counts for the card again.
    f.ui.frames(static_cast<int>(kelta_gui::ui::key_hold_after_close * 60) + 2, draw);
    f.ui.named_key(ImGuiKey_Enter, draw);
    EXPECT_TRUE(f.frames_until(draw, [&] { return posts() == 2u; }));
    // Lets the second reply arrive and show its box before the screen and the server are torn
    // down. The result is not checked, as the test has already seen the second request.
    f.frames_until(draw, [&] { return app->flow().message_boxes().current.has_value(); });
  });
}
