// The real kelta-client in a virtual X server against kelta-stub-server: automatic login
// from a saved user, a refused self-signed certificate, and a login typed with xdotool.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "kelta/sdk/config_accessors.hpp"
#include "kelta/testing/client_session.hpp"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* token = "e2e-token-5e1f";

using kelta_testing::read_or_empty;

bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(40)) {
  return kelta_testing::wait_for(ready, limit);
}

kelta_testing::ClientSessionOptions session_options(const json& config_values) {
  kelta_testing::ClientSessionOptions o;
  o.client_bin = KELTA_CLIENT_BIN;
  o.stub_bin = KELTA_STUB_SERVER_BIN;
  o.config = config_values;
  o.routes = ordered_json::array({{{"method", "POST"},
                                   {"path", "/api/custom/login"},
                                   {"json", {{"success", true}, {"data", {{"accessToken", token}, {"name", "E2E User"}}}}}},
                                  {{"method", "GET"},
                                   {"path", "/api/custom/getUserVmList"},
                                   {"json", {{"success", true},
                                             {"data", ordered_json::array({{{"vmid", "101"},
                                                                            {"vmname", "e2e-desktop"},
                                                                            {"status", "running"}}})}}}}});
  return o;
}

// One virtual X server, one stub server and one client with its own home.
class Session : public kelta_testing::ClientSession {
 public:
  explicit Session(const json& config_values) : ClientSession(session_options(config_values)) {}

  std::vector<ordered_json> login_requests() const { return requests_to("/api/custom/login"); }
  std::vector<ordered_json> vm_list_requests() const { return requests_to("/api/custom/getUserVmList"); }

  // The VM screen is up: its user button shows the display name from the login reply, and
  // it drew the card of the list it asked for with the token the login handed over.
  bool wait_vm_screen() const {
    return wait_item("\U0001F464 E2E User", "##vm_user_bar") && wait_item("e2e-desktop", "##vm_list") &&
           wait_for([&] { return !vm_list_requests().empty(); }) &&
           vm_list_requests().front()["headers"].value("authorization", "") == std::string("Bearer ") + token;
  }
};

}  // namespace

TEST(LoginEndToEnd, AutomaticLoginReachesTheVmScreen) {
  Session s({{"autologin", true},
             {"username", "alice"},
             {"save_password", true},
             {"password", kelta_config::scramble_password("e2e-Secret-1")},
             {"ignore_ssl", true}});
  ASSERT_TRUE(wait_for([&] { return !s.login_requests().empty(); })) << s.log();
  auto req = s.login_requests().front();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["body"], R"({"username":"alice@kelta","password":"e2e-Secret-1"})");
  EXPECT_TRUE(s.wait_vm_screen()) << s.log() << read_or_empty(s.dump_file());
  EXPECT_EQ(s.login_requests().size(), 1u);
  std::string log = s.log();
  EXPECT_NE(log.find("auto login start!"), std::string::npos) << log;
  EXPECT_EQ(log.find("e2e-Secret-1"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
}

TEST(LoginEndToEnd, SelfSignedCertificateIsRefused) {
  Session s({{"autologin", true},
             {"username", "alice"},
             {"save_password", true},
             {"password", kelta_config::scramble_password("e2e-Secret-2")},
             {"ignore_ssl", false}});
  EXPECT_TRUE(s.wait_item("OK", "Auto login failed")) << s.log();
  EXPECT_TRUE(s.login_requests().empty());
  EXPECT_FALSE(s.item("e2e-desktop"));
  std::string log = s.log();
  EXPECT_NE(log.find("Auto login network error: Request failed: "), std::string::npos) << log;
  EXPECT_EQ(log.find("e2e-Secret-2"), std::string::npos);
}

TEST(LoginEndToEnd, TypedLogin) {
  Session s(json{{"ignore_ssl", true}});
  ASSERT_TRUE(s.wait_item("Username")) << s.log();
  // The panel settles on its second frame; input makes the client draw again.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string wid = s.window_id();
  ASSERT_FALSE(wid.empty());
  s.xdotool({"windowfocus", "--sync", wid});
  ASSERT_TRUE(s.click("Username"));
  ASSERT_EQ(s.xdotool({"type", "--delay", "50", "bob"}), 0);
  ASSERT_TRUE(s.click("Password"));
  ASSERT_EQ(s.xdotool({"type", "--delay", "50", "typed-Pw-3"}), 0);
  ASSERT_TRUE(s.click("Login"));
  ASSERT_TRUE(wait_for([&] { return !s.login_requests().empty(); }))
      << s.log() << read_or_empty(s.dump_file());
  EXPECT_EQ(s.login_requests().front()["body"], R"({"username":"bob@kelta","password":"typed-Pw-3"})");
  EXPECT_TRUE(s.wait_vm_screen()) << s.log() << read_or_empty(s.dump_file());
  EXPECT_EQ(s.log().find("typed-Pw-3"), std::string::npos);
}
