// The connection test against a real HTTPS server on 127.0.0.1: the request it sends, how
// the answer is judged, the time-out, the certificate rule, that it changes nothing, and that
// an address the toolkit could not hold is not requested.
#include <gtest/gtest.h>

#include <thread>

#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/settings/settings_window.hpp"
#include "kelta/testing/stub_server.hpp"
#include "settings_support.hpp"

using namespace kelta_settings;
using namespace kelta_gui;
using kelta_testing::capture_stdout;
using kelta_testing::StubReply;
using kelta_testing::StubServer;
using settings_testing::drain;
using settings_testing::FakeHost;
using settings_testing::in_fresh_home;

namespace {

// Replies are registered under the bare path, while the request's target also carries
// "?page=1&size=999", so the stub server matches without the query string.
const std::string test_path = "/api/ad/getDomainList";

// Waits (bounded) until the test has reported.
bool wait_until_done(const std::shared_ptr<std::atomic<bool>>& testing) {
  // Polls 3000 times at 10 ms, about 30 seconds at the least, so a hung test ends in a failed
  // expectation instead of blocking the run.
  for (int i = 0; i < 3000 && testing->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !testing->load();
}

struct Outcome {
  MessageBoxKind kind;
  std::string title, message;
  // Only whether the box closes by itself, not after how long: success boxes do, failure boxes
  // stay.
  bool auto_close;
};

// Starts the test of `address` and returns the one box it queued.
std::optional<Outcome> run_test(HeadlessUi& ui, SettingsWindow& w, std::string address) {
  // The test reads its address from the window's field, so the field is set before the start.
  w.server = std::move(address);
  w.start_server_test();
  EXPECT_TRUE(wait_until_done(w.testing));
  // Draining goes through a copy that shares the queue, so the box is gone from the window's queue
  // too. That lets one window run several tests in a row, each expecting exactly one box.
  auto boxes = drain(ui, w.message_boxes);
  // A non-fatal check, because ASSERT macros cannot be used in a function that returns a value.
  // The empty case is therefore handled before boxes[0] is read.
  EXPECT_EQ(boxes.size(), 1u);
  if (boxes.empty()) return std::nullopt;
  return Outcome{boxes[0].kind, boxes[0].title, boxes[0].message, boxes[0].auto_close.has_value()};
}

void expect_success(const std::optional<Outcome>& o) {
  // A fatal failure here leaves only this helper, and the calling test carries on. That is why the
  // loops below check HasFailure themselves.
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, MessageBoxKind::Success);
  EXPECT_EQ(o->title, "Test Successful");
  EXPECT_EQ(o->message, "Server connection test successful!");
  EXPECT_TRUE(o->auto_close);
}

void expect_failure(const std::optional<Outcome>& o) {
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, MessageBoxKind::Error);
  EXPECT_EQ(o->title, "Test Failed");
  EXPECT_EQ(o->message, "Server connection test failed");
  EXPECT_FALSE(o->auto_close);
}

// Builds a window whose connection test accepts the stub server's certificate. The parts hold
// lambdas that capture `host` by pointer, so the host must outlive the window; the tests declare
// it first.
SettingsWindow trusting(StubServer& server, FakeHost& host) {
  auto s = host.parts();
  s.server_test_ca_file = server.ca_file();
  return SettingsWindow::create(std::move(s));
}

}  // namespace

TEST(ServerTest, SendsOnePlainGetAndChangesNothing) {
  in_fresh_home([](const auto&) {
    kelta_i18n::set_current_locale("en-US");
    StubServer server;
    server.set_reply("GET", test_path, StubReply::json({{"code", 0}}));
    // A saved address and a logged-in client with a token are set up first, so that the missing
    // Authorization header and the unchanged state below mean something.
    capture_stdout([] { kelta_config::set_string("server", "https://saved.example"); });
    ASSERT_TRUE(kelta_api::init_api_client(kelta_testing::test_slot(), "https://saved.example"));
    kelta_api::set_api_token(kelta_testing::test_slot(), "tok");
    HeadlessUi ui;
    FakeHost host;
    auto w = trusting(server, host);
    auto config_before = kelta_config::snapshot();

    // The two trailing slashes must not reach the request: the target below starts with a single
    // one, while the window's field keeps the text as typed.
    expect_success(run_test(ui, w, server.base_url() + "//"));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/ad/getDomainList?page=1&size=999");
    EXPECT_FALSE(requests[0].header("User-Agent"));
    EXPECT_FALSE(requests[0].header("Authorization"));
    EXPECT_FALSE(requests[0].header("Content-Type"));
    EXPECT_EQ(requests[0].body, "");

    EXPECT_EQ(w.server, server.base_url() + "//");
    EXPECT_EQ(kelta_config::snapshot(), config_before);
    auto client = kelta_api::get_api_client(kelta_testing::test_slot());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->base_url(), "https://saved.example");
    EXPECT_EQ(client->token(), "tok");
  });
}

TEST(ServerTest, AnAddressTheToolkitCouldNotHoldIsNotRequested) {
  in_fresh_home([](const auto&) {
    kelta_i18n::set_current_locale("en-US");
    StubServer server;
    // With this reply in place a request would succeed, so the empty request list below shows that
    // the address was refused before anything was sent.
    server.set_reply("GET", test_path, StubReply::json({{"code", 0}}));
    HeadlessUi ui;
    FakeHost host;
    auto w = trusting(server, host);
    auto config_before = kelta_config::snapshot();
    // A host name with an emoji typed into it: the field holds U+FFFD in its place.
    const std::string typed = server.base_url() + "/\xEF\xBF\xBD";
    w.server = typed;
    w.start_server_test();
    // No waiting here: the refusal happens inside start_server_test, and the flag is already down
    // when it returns.
    EXPECT_FALSE(w.testing->load());
    settings_testing::expect_unsupported_address_box(ui, w.message_boxes, "Test Failed");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(w.server, typed);
    EXPECT_EQ(kelta_config::snapshot(), config_before);
  });
}

TEST(ServerTest, StatusDecides) {
  // Both ends of the 2xx range and codes outside it. The body is the same non-JSON text each time,
  // so only the status can make the difference.
  struct Case {
    int status;
    bool success;
  } cases[] = {{200, true}, {204, true}, {299, true}, {302, false}, {404, false}, {500, false}};
  in_fresh_home([&](const auto&) {
    kelta_i18n::set_current_locale("en-US");
    StubServer server;
    HeadlessUi ui;
    FakeHost host;
    auto w = trusting(server, host);
    for (const auto& c : cases) {
      server.set_reply("GET", test_path, StubReply::text(c.status, "body"));
      auto outcome = run_test(ui, w, server.base_url());
      if (c.success) {
        expect_success(outcome);
      } else {
        expect_failure(outcome);
      }
      // HasFailure stays true once anything has failed, so the first status named is the one that
      // broke and later ones are named as well.
      if (::testing::Test::HasFailure()) ADD_FAILURE() << "status " << c.status;
    }
  });
}

TEST(ServerTest, RedirectsAreFollowedButNeverToPlainHttp) {
  in_fresh_home([](const auto&) {
    kelta_i18n::set_current_locale("en-US");
    StubServer server;
    StubServer plain(StubServer::Transport::Http);
    plain.set_reply("GET", "/elsewhere", StubReply::text(200, "ok"));
    HeadlessUi ui;
    FakeHost host;
    auto w = trusting(server, host);
    server.set_reply("GET", "/moved", StubReply::text(200, "ok"));
    server.set_reply("GET", test_path, StubReply::redirect(302, server.base_url() + "/moved"));
    expect_success(run_test(ui, w, server.base_url()));
    // Replaces the earlier redirect for the same path, this time pointing from HTTPS to HTTP.
    server.set_reply("GET", test_path, StubReply::redirect(302, plain.base_url() + "/elsewhere"));
    expect_failure(run_test(ui, w, server.base_url()));
    // The plain server would have answered 200, so the failure comes from not following the
    // redirect, and no request may have reached it.
    EXPECT_TRUE(plain.requests().empty());
  });
}

TEST(ServerTest, UnusableAddressesFail) {
  in_fresh_home([](const auto&) {
    kelta_i18n::set_current_locale("en-US");
    HeadlessUi ui;
    FakeHost host;
    auto w = SettingsWindow::create(host.parts());
    // Empty, without a scheme, with a scheme other than HTTP, and without a host. Each is reported
    // through the ordinary failure box.
    for (std::string address : {"", "127.0.0.1:3002", "ftp://127.0.0.1/", "https://"}) {
      expect_failure(run_test(ui, w, address));
      if (::testing::Test::HasFailure()) ADD_FAILURE() << "address '" << address << "'";
    }
  });
}

TEST(ServerTest, TimesOutAfterFiveSeconds) {
  in_fresh_home([](const auto&) {
    kelta_i18n::set_current_locale("en-US");
    StubServer server;
    auto gate = std::make_shared<kelta_testing::Gate>();
    StubReply held = StubReply::text(200, "late");
    held.hold = gate;
    // The hold is far longer than the client's time-out, so the server does not answer first and
    // turn the failure into a success.
    held.hold_limit = std::chrono::seconds(30);
    server.set_reply("GET", test_path, held);
    HeadlessUi ui;
    FakeHost host;
    auto w = trusting(server, host);
    // The reply is still held when the failure arrives.
    expect_failure(run_test(ui, w, server.base_url()));
    // Releases the held reply so that the server need not sit out the rest of the 30 seconds.
    gate->open();
    // One request in all: a time-out is not retried.
    EXPECT_EQ(server.requests().size(), 1u);
  });
}

TEST(ServerTest, SelfSignedCertificateNeedsIgnoreSsl) {
  in_fresh_home([](const auto&) {
    kelta_i18n::set_current_locale("en-US");
    StubServer server;
    server.set_reply("GET", test_path, StubReply::text(200, "ok"));
    HeadlessUi ui;
    FakeHost host;
    // The certificate is the only obstacle: the same window and server succeed below once
    // ignore_ssl is set.
    auto w = SettingsWindow::create(host.parts());  // no extra trust anchor
    expect_failure(run_test(ui, w, server.base_url()));
    // The window reads the values it was handed, refreshed as after a Save.
    capture_stdout([&] {
      kelta_config::set_bool("ignore_ssl", true);
      w.config().reload();
    });
    expect_success(run_test(ui, w, server.base_url()));
  });
}

TEST(ServerTest, ButtonStartsOneTestAtATime) {
  in_fresh_home([](const auto&) {
    kelta_i18n::set_current_locale("en-US");
    StubServer server;
    // The closed gate keeps the first test running across several frames, long enough to click the
    // button again.
    auto gate = std::make_shared<kelta_testing::Gate>();
    StubReply held = StubReply::text(200, "ok");
    held.hold = gate;
    server.set_reply("GET", test_path, held);
    HeadlessUi ui;
    FakeHost host;
    auto w = trusting(server, host);
    w.open = true;
    w.server = server.base_url();
    auto draw = [&] { w.show(); };
    ui.frames(3, draw);
    ASSERT_TRUE(ui.click("Test", draw));
    EXPECT_TRUE(w.testing->load());
    // The button is drawn with its new label in the frame after the click.
    ui.frame(draw);
    EXPECT_FALSE(ui.items().find("Test"));
    ASSERT_TRUE(ui.click("Testing...", draw));  // ignored
    // Waits up to about 5 seconds for the request to arrive, so the gate opens on a test that is
    // really under way.
    for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gate->open();
    ASSERT_TRUE(wait_until_done(w.testing));
    EXPECT_EQ(server.requests().size(), 1u);
    // Drawing the window moves the finished box from the queue to `current`. A second test would
    // have left another box queued, which the last check rules out.
    ui.frame(draw);
    ASSERT_TRUE(w.message_boxes.current);
    EXPECT_EQ(w.message_boxes.current->kind, MessageBoxKind::Success);
    EXPECT_EQ(w.message_boxes.queued(), 0u);
  });
}

TEST(ServerTest, OutlivesTheWindow) {
  in_fresh_home([](const auto&) {
    kelta_i18n::set_current_locale("en-US");
    StubServer server;
    auto gate = std::make_shared<kelta_testing::Gate>();
    StubReply held = StubReply::text(500, "no");
    held.hold = gate;
    server.set_reply("GET", test_path, held);
    HeadlessUi ui;
    FakeHost host;
    std::shared_ptr<std::atomic<bool>> flag;
    std::optional<MessageBoxManager> boxes;
    {
      auto w = trusting(server, host);
      w.server = server.base_url();
      w.start_server_test();
      // The flag is shared, and the copied manager shares the window's queue, so both can still be
      // watched after the window is destroyed.
      flag = w.testing;
      boxes = w.message_boxes;
    }
    // The reply is let go only after the window is gone, so the running test has to report through
    // the shared flag and queue, not through the window.
    gate->open();
    ASSERT_TRUE(wait_until_done(flag));
    auto shown = drain(ui, *boxes);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "Server connection test failed");
  });
}
