// The VM screen against a real HTTPS server on 127.0.0.1: the list request, a rejected
// token, malformed replies, a large list, and the password change.
#include "kelta/vm/vm_app.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kelta/client/app.hpp"
#include "kelta/client/headless.hpp"
#include "kelta/sdk/api_runtime.hpp"
#include "kelta/sdk/api_slot.hpp"
#include "kelta/sdk/config.hpp"
#include "kelta/sdk/log.hpp"
#include "kelta/testing/stub_server.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_vm;
using kelta_client::HeadlessUi;
using kelta_testing::StubReply;
using kelta_testing::StubServer;
using Json = kelta_api::Json;

namespace {

constexpr const char* token = "tok-Secret-123";

// The process-wide client, trusting the stub's certificate, with a token stored.
void hold_client_for(StubServer& server) {
  // ASSERT_TRUE can only be used in a function returning void, which is why the client goes into
  // the process-wide slot instead of being returned. If creation fails, the function ends here and
  // neither the slot nor the token changes.
  kelta_api::HttpSettings settings;
  settings.user_agent = std::string(kelta_api::kUserAgent);
  settings.ca_file = server.ca_file();
  auto made = kelta_api::KeltaClient::create(server.base_url(), settings);
  ASSERT_TRUE(made) << made.error();
  {
    std::unique_lock lock(kelta_api::API_CLIENT->mutex);
    kelta_api::API_CLIENT->client = *made;
  }
  // The token is set once the client is in the slot and the block above has released the slot's
  // mutex.
  kelta_api::set_api_token(token);
}

// Members are built in declaration order before the constructor body runs, so the temporary home
// exists before kelta_config::init() and the server already has its address and certificate file
// when hold_client_for asks for them. Keep that order when adding members.
struct Fixture {
  kelta_testing::TempHome home;
  StubServer server;
  HeadlessUi ui;
  Fixture() {
    kelta_config::init();
    // An empty map keeps settings from one test, or from one case of a loop, out of the next.
    kelta_config::replace_config_map({});
    kelta_client::set_window_focused(true);
    hold_client_for(server);
  }
  // Dropping the client closes its pooled connections, so the server stops at once.
  ~Fixture() {
    std::unique_lock lock(kelta_api::API_CLIENT->mutex);
    kelta_api::API_CLIENT->client.reset();
  }

  // Frames until `done` holds (bounded by a generous limit, not a timing check).
  bool frames_until(const std::function<void()>& draw, const std::function<bool()>& done) {
    // `done` is asked after each frame, so at least one frame is drawn even when it already holds.
    // The sleeps add up to 3000 x 5 ms, about 15 seconds, before the wait gives up and returns
    // false.
    for (int i = 0; i < 3000; ++i) {
      ui.frame(draw);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Uses EXPECT_TRUE since a function returning a value can't use ASSERT_TRUE; after a timeout the
  // caller still gets the screen and its own checks fail. `loading` is first read after one
  // update, so the fetch must have raised it by then or the wait ends at once.
  std::unique_ptr<VmApp> screen_after_first_fetch() {
    auto app = VmApp::create("alice@kelta", "Alice");
    EXPECT_TRUE(frames_until([&] { app->update(); }, [&] { return !app->loading; }));
    return app;
  }

  // Keeps only requests whose target equals the list path exactly, so the size of the result
  // counts list fetches and other requests don't disturb it.
  std::vector<kelta_testing::RecordedRequest> list_requests() const {
    std::vector<kelta_testing::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.target == vm_list_path) out.push_back(r);
    return out;
  }
};

// The nested braces become JSON objects because each inner pair starts with a string. Number 1
// gives the id "id-1" and the name "Desk 1", which tests use to find a card again.
Json vm_json(int i, std::string status = "running") {
  return {{"vmid", "id-" + std::to_string(i)},
          {"vmname", "Desk " + std::to_string(i)},
          {"status", status},
          {"pool", {{"poolname", "P"}, {"connecttype", "kelta"}}}};
}

}  // namespace

TEST(VmScreenServer, FetchesTheListWithTheBearerToken) {
  Fixture f;
  // Three entries are sent but two cards are expected: the one with status "unknown" gets no card,
  // and the other two keep the server's order.
  f.server.set_reply("GET", std::string(vm_list_path),
                     StubReply::json({{"success", true},
                                      {"data", Json::array({vm_json(1), vm_json(2, "stopped"),
                                                            vm_json(3, "unknown")})}}));
  auto app = f.screen_after_first_fetch();
  auto reqs = f.list_requests();
  // One fetch means one request. It is an ASSERT because the next lines index the first element.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + token);
  ASSERT_EQ(app->vm_cards.size(), 2u);
  EXPECT_EQ(app->vm_cards[0].info.vmid, "id-1");
  EXPECT_EQ(app->vm_cards[1].info.status, VmStatus::Stopped);
  EXPECT_TRUE(app->error_message.empty());
}

// Each case first loads a good list of one VM, then swaps the reply and refreshes. The single card
// still there afterwards must therefore come from the first reply.
TEST(VmScreenServer, FailuresShowTheErrorLineAndKeepThePreviousCards) {
  struct Case {
    const char* what;
    StubReply reply;
    // Compared as a prefix, so the "not JSON" case doesn't pin the parser's own wording. In the
    // first case the words appear twice: the fixed prefix is followed by a fallback message with
    // the same text.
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
    // A new fixture per case gives each its own server, client and screen, so an error line can't
    // carry over from the case before.
    Fixture f;
    f.server.set_reply("GET", std::string(vm_list_path),
                       StubReply::json({{"success", true}, {"data", Json::array({vm_json(1)})}}));
    auto app = f.screen_after_first_fetch();
    ASSERT_EQ(app->vm_cards.size(), 1u) << c.what;
    f.server.set_reply("GET", std::string(vm_list_path), c.reply);
    // The refresh has to raise `loading` no later than the next update; otherwise the wait below
    // would end on its first frame, with the old state still shown.
    app->refresh_vm_list();
    ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return !app->loading; })) << c.what;
    EXPECT_TRUE(app->error_message.starts_with(c.error)) << c.what << ": " << app->error_message;
    EXPECT_EQ(app->vm_cards.size(), 1u) << c.what;
    // None of these failures ends the session, not even HTTP 500. The 401 reply is tested
    // separately in RejectedTokenReturnsToLoginExactlyOnce.
    EXPECT_FALSE(app->logout_requested()) << c.what;
  }
}

TEST(VmScreenServer, MembersOfTheWrongTypeDropOnlyTheirEntries) {
  Fixture f;
  // Of five entries, three have one member of the wrong type: a numeric vmid, a numeric status,
  // and a template given as 1 instead of a boolean. The good ones sit at both sides of the first
  // two bad ones, which shows that parsing goes on after a bad entry.
  Json data = Json::array({vm_json(1), {{"vmid", 2}, {"vmname", "n"}, {"status", "running"}},
                           {{"vmid", "x"}, {"vmname", "n"}, {"status", 5}}, vm_json(4),
                           {{"vmid", "t"}, {"vmname", "tpl"}, {"status", "running"}, {"template", 1}}});
  f.server.set_reply("GET", std::string(vm_list_path), StubReply::json({{"success", true}, {"data", data}}));
  auto app = f.screen_after_first_fetch();
  ASSERT_EQ(app->vm_cards.size(), 2u);
  EXPECT_EQ(app->vm_cards[0].info.vmid, "id-1");
  EXPECT_EQ(app->vm_cards[1].info.vmid, "id-4");
}

TEST(VmScreenServer, LargeListStaysDrawable) {
  Fixture f;
  Json data = Json::array();
  // Multiples of 3 are stopped, so the list mixes 167 stopped and 333 running machines.
  for (int i = 0; i < 500; ++i) data.push_back(vm_json(i, i % 3 ? "running" : "stopped"));
  f.server.set_reply("GET", std::string(vm_list_path), StubReply::json({{"success", true}, {"data", data}}));
  auto app = f.screen_after_first_fetch();
  ASSERT_EQ(app->vm_cards.size(), 500u);
  f.ui.frames(5, [&] { app->update(); });
  // Only what fits the content area is drawn; the rest is not submitted at all.
  std::size_t drawn = 0;
  for (const auto& i : f.ui.items().items()) drawn += i.kind == "card";
  // Eight follows from the headless window's size and the card layout, so a change to either
  // changes this number.
  EXPECT_EQ(drawn, 8u);
  // "Desk 5" is the sixth entry and so among the first eight cards; a name far down the list would
  // not be drawn and could not be clicked.
  ASSERT_TRUE(f.ui.click("Desk 5", [&] { app->update(); }));
}

// Runs the whole shell: the first login succeeds, the real VM screen gets a 401, and the shell
// goes back to a second login screen that never succeeds, where it has to stay.
TEST(VmScreenServer, RejectedTokenReturnsToLoginExactlyOnce) {
  Fixture f;
  f.server.set_reply("GET", std::string(vm_list_path), StubReply::text(401, "{}"));
  // The shell owns the login screens and may destroy them, so calls to set_autologin are recorded
  // in a vector that belongs to the test.
  struct FakeLogin : kelta_client::LoginScreen {
    void update() override {}
    bool login_succeeded() const override { return succeed; }
    std::string logged_in_username() const override { return "alice@kelta"; }
    std::string logged_in_display_name() const override { return "Alice"; }
    void set_autologin(bool on) override { autologin->push_back(on); }
    bool succeed = false;
    std::vector<bool>* autologin = nullptr;
  };
  // The factories below capture these by reference. They are declared before `shell`, so they
  // outlive it.
  int logins = 0, screens = 0;
  std::vector<bool> autologin;
  kelta_client::MainApp::Parts parts;
  parts.install_fonts = false;
  parts.make_footer = [] {
    return kelta_client::Footer::create({std::nullopt, "/nonexistent"},
                                        [] { return kelta_client::HostInfo{"h", "1.2.3.4"}; });
  };
  parts.screens.login_with_textures = [&] {
    auto l = std::make_unique<FakeLogin>();
    // The old value is compared: the first screen sees 0 and succeeds, the second sees 1 and
    // doesn't. If each one succeeded, the shell would log in again and meet the same 401.
    l->succeed = logins++ == 0;
    l->autologin = &autologin;
    return l;
  };
  // Both factories share one counter, so `logins` is right whichever of them the shell uses.
  parts.screens.login = parts.screens.login_with_textures;
  parts.screens.vm = [&](const std::string& u, const std::string& d) {
    ++screens;
    return make_vm_screen(u, d);
  };
  auto shell = kelta_client::MainApp::create(parts);
  std::string log = kelta_testing::capture_stdout([&] {
    // The shell is also logged out before the first login, so the condition asks for `screens ==
    // 1` as well. A failed ASSERT leaves only this lambda; the checks after the capture still run.
    ASSERT_TRUE(f.frames_until([&] { shell->update(); }, [&] { return screens == 1 && !shell->logged_in; }));
    // Thirty more frames give a second logout, login or list request the chance to show up in the
    // counts below.
    f.ui.frames(30, [&] { shell->update(); });
  });
  EXPECT_EQ(screens, 1);
  EXPECT_EQ(logins, 2);
  EXPECT_EQ(autologin, std::vector<bool>{false});
  EXPECT_EQ(f.list_requests().size(), 1u);
  EXPECT_NE(log.find("[WARN]"), std::string::npos);
  EXPECT_NE(log.find("[ui_vm] Token expired, returning to login"), std::string::npos) << log;
  EXPECT_NE(log.find("[ui_vm] Failed to get VM list: UNAUTHORIZED: Token expired or invalid"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(token), std::string::npos);
  // The client forgot the token on the server's answer.
  auto client = kelta_api::get_api_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->token(), std::nullopt);
}

// A readable refusal is titled "Change Password Failed", while a bad status or unreadable reply is
// titled "Network request failed". Only success expects a box that closes by itself.
TEST(VmScreenServer, PasswordChangeRequestAndReplies) {
  struct Case {
    const char* what;
    StubReply reply;
    kelta_client::MessageBoxKind kind;
    std::string title, message;
    bool auto_close;
  } cases[] = {
      {"accepted", StubReply::json({{"success", true}}), kelta_client::MessageBoxKind::Success,
       "Change Password Successful", "Password changed successfully", true},
      {"refused with a code", StubReply::json({{"success", false}, {"message", "server.disabled"}}),
       kelta_client::MessageBoxKind::Error, "Change Password Failed", "User is disabled", false},
      {"refused, wrong old password",
       StubReply::json({{"success", false}, {"message", "server.originpasserr"}}),
       kelta_client::MessageBoxKind::Error, "Change Password Failed", "Change Password Failed", false},
      {"refused without a message", StubReply::json({{"success", false}}),
       kelta_client::MessageBoxKind::Error, "Change Password Failed", "Change password failed", false},
      {"unreadable reply", StubReply::json({{"success", "yes"}}), kelta_client::MessageBoxKind::Error,
       "Network request failed", "Change Password Failed: Parse change password response: ", false},
      {"server error", StubReply::text(500, "down"), kelta_client::MessageBoxKind::Error,
       "Network request failed", "Change Password Failed: HTTP 500", false},
      {"token rejected", StubReply::text(401, ""), kelta_client::MessageBoxKind::Error,
       "Network request failed", "Change Password Failed: UNAUTHORIZED: Token expired or invalid", false},
  };
  for (auto& c : cases) {
    Fixture f;
    // At debug level the search for secrets below covers the most talkative log output too.
    kelta_log::set_log_level(kelta_log::LogLevel::Debug);
    f.server.set_reply("GET", std::string(vm_list_path), StubReply::json({{"success", true}, {"data", Json::array()}}));
    f.server.set_reply("POST", std::string(change_password_path), c.reply);
    auto app = f.screen_after_first_fetch();
    app->open_change_password();
    app->old_password = "Old-Pa55!";
    // Both fields get the same value, as a user confirming the new password would type it.
    app->new_password = app->confirm_new_password = "N3w-Pa55?";
    std::string log = kelta_testing::capture_stdout([&] {
      f.ui.frames(2, [&] { app->update(); });
      ASSERT_TRUE(f.ui.click("OK", [&] { app->update(); })) << c.what;
      // The dialog is gone as soon as the click returns; the outcome comes later, in a message
      // box.
      EXPECT_FALSE(app->change_password_open) << c.what;
      ASSERT_TRUE(f.frames_until([&] { app->update(); }, [&] { return app->message_boxes.current.has_value(); }))
          << c.what;
    });
    const auto& box = *app->message_boxes.current;
    EXPECT_EQ(box.kind, c.kind) << c.what;
    EXPECT_EQ(box.title, c.title) << c.what;
    EXPECT_TRUE(box.message.starts_with(c.message)) << c.what << ": " << box.message;
    EXPECT_EQ(box.auto_close.has_value(), c.auto_close) << c.what;

    std::vector<kelta_testing::RecordedRequest> posts;
    for (auto& r : f.server.requests())
      if (r.method == "POST") posts.push_back(r);
    // Exactly one POST, also after a 500 or a 401: the change is not sent again by itself.
    ASSERT_EQ(posts.size(), 1u) << c.what;
    EXPECT_EQ(posts[0].target, change_password_path);
    // Compared as raw text, so key order and spacing count. The confirmation field is not sent.
    EXPECT_EQ(posts[0].body, R"({"oldPassword":"Old-Pa55!","newPassword":"N3w-Pa55?"})");
    EXPECT_EQ(posts[0].header("Authorization"), std::string("Bearer ") + token);
    // Neither password, nor the token, reaches the log.
    for (const char* secret : {"Old-Pa55!", "N3w-Pa55?", token})
      EXPECT_EQ(log.find(secret), std::string::npos) << c.what << ": " << secret;
    // Picks the four cases in which the server gave a readable verdict. The other three never
    // yield a success value to log.
    if (c.kind == kelta_client::MessageBoxKind::Success || c.title == "Change Password Failed") {
      EXPECT_NE(log.find(c.kind == kelta_client::MessageBoxKind::Success ? "success=true" : "success=false"),
                std::string::npos)
          << c.what << log;
    }
  }
}
