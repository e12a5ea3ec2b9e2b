// MAC-address login with the host's real address lookup, inside network namespaces made by
// the test: one with a veth of known address, one with loopback only. The stub server
// listens on the namespace's own loopback.
#include <unistd.h>

#include "kelta/i18n/translate.hpp"
#include "login_fixture.hpp"
#include "kelta/testing/netns.hpp"

using namespace kelta_login;
using namespace kelta_gui;
using namespace login_testing;

namespace {

using Netns = kelta_testing::NetworkNamespace;

// Set only in the environment of the copy that runs in the namespace. Its presence tells the copy
// to run the case's body instead of building another namespace.
const char* ns_env = "KELTA_LOGIN_NETNS";

// Prepares a namespace and runs the case again inside it; true inside.
bool inside_namespace(bool with_veth) {
  if (std::getenv(ns_env) != nullptr) return true;
  Netns ns(with_veth ? "v" : "l");
  Netns peer(with_veth ? "pv" : "pl");
  EXPECT_TRUE(ns.ok() && peer.ok());
  if (!ns.ok() || !peer.ok()) return false;
  // A new network namespace starts with its loopback down, and the stub server could not be
  // reached there until it is up.
  EXPECT_EQ(ns.ip("link set lo up"), 0);
  if (with_veth) {
    // The far end of the pair goes straight into the peer namespace, so besides loopback this one
    // holds a single interface, with the address that the login must send.
    EXPECT_EQ(ns.ip("link add va address 02:4b:45:4c:54:0b type veth peer name pa netns " + peer.name()), 0);
    EXPECT_EQ(ns.ip("link set va up"), 0);
    // A veth end has carrier only while the other end is up too.
    peer.ip("link set pa up");
  }
  // Returns false here because the marker is not set in this process. The copy's exit status and
  // its count of passed tests are checked inside, while both namespaces are still in scope.
  in_fresh_copy({"ip", "netns", "exec", ns.name()}, ns_env);
  return false;
}

}  // namespace

// A macro because both the skip and the final return must leave the test body itself; the
// semicolon at the place of use completes that return. The root check is passed over in the copy,
// where the marker is set.
#define ENTER_NAMESPACE(with_veth)                                  \
  if (std::getenv(ns_env) == nullptr && ::geteuid() != 0)           \
    GTEST_SKIP() << "network namespaces need root";                 \
  if (!inside_namespace(with_veth)) return

TEST(MacLoginInNamespace, AutomaticAndButtonLoginSendTheAddress) {
  ENTER_NAMESPACE(true);
  reset_config({{"macmode", true}, {"autologin", true}});
  StubServer server;
  use_server(server);
  // A refusal keeps the login screen up, so the button can send a second login after the automatic
  // one.
  server.set_reply("POST", "/api/custom/login",
                   StubReply::json({{"success", false}, {"message", "unknown terminal"}}));
  HeadlessUi ui;
  FakeHost host;
  auto parts = host.parts();
  parts.mac_address = nullptr;  // the host's own lookup
  auto app = LoginView::create(parts);
  // The interface was created with lower-case digits; the request carries them in upper case, with
  // the suffix on the name but not on the password.
  const std::string want =
      R"({"username":"02:4B:45:4C:54:0B@mac","password":"02:4B:45:4C:54:0B","loginType":"mac"})";
  kelta_testing::capture_stdout([&] {
    ui.frames(2, [&] { app->update(); });
    ASSERT_TRUE(wait_login_done(*app));
    ui.frames(2, [&] { app->update(); });
    // The refusal's box first, then the button.
    ASSERT_TRUE(ui.click(kelta_i18n::tr("common.ok"), [&] { app->update(); }));
    ui.frame([&] { app->update(); });
    ASSERT_TRUE(ui.click(kelta_i18n::tr("login.login_button"), [&] { app->update(); }));
    ASSERT_TRUE(wait_login_done(*app));
  });
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, want);
  EXPECT_EQ(requests[1].body, want);
}

TEST(MacLoginInNamespace, NoAddressMeansNoRequest) {
  ENTER_NAMESPACE(false);
  reset_config({{"macmode", true}, {"autologin", true}});
  StubServer server;
  use_server(server);
  HeadlessUi ui;
  FakeHost host;
  auto parts = host.parts();
  parts.mac_address = nullptr;
  auto app = LoginView::create(parts);
  std::string log = kelta_testing::capture_stdout([&] {
    ui.frames(2, [&] { app->update(); });
    // With loopback alone there is no address to log in with, so the automatic login starts no
    // task and leaves a log line. The button then answers the same lack with the box checked at
    // the end.
    EXPECT_FALSE(app->flow().login_running());
    ASSERT_TRUE(ui.click(kelta_i18n::tr("login.login_button"), [&] { app->update(); }));
    ui.frame([&] { app->update(); });
  });
  EXPECT_NE(log.find("[ui_login] Cant't get mac address! mac mode auto login failed"), std::string::npos) << log;
  EXPECT_TRUE(server.requests().empty());
  ASSERT_TRUE(app->flow().message_boxes().current);
  EXPECT_EQ(app->flow().message_boxes().current->message, kelta_i18n::tr("error.cannot_get_mac"));
}
