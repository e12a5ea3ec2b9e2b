// The real kelta-client in a virtual X server against kelta-stub-server: automatic login
// from a saved user, a refused self-signed certificate, and a login typed with xdotool.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "client_session.hpp"
#include "kelta/sdk/config_accessors.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

using login_e2e::read_or_empty;
using login_e2e::Session;
using login_e2e::wait_for;

constexpr const char* token = "e2e-token-5e1f";

ordered_json routes() {
  return ordered_json::array(
      {{{"method", "POST"},
        {"path", "/api/custom/login"},
        {"json", {{"success", true}, {"data", {{"accessToken", token}, {"name", "E2E User"}}}}}},
       {{"method", "GET"},
        {"path", "/api/custom/getUserVmList"},
        {"json", {{"success", true},
                  {"data", ordered_json::array({{{"vmid", "101"}, {"vmname", "e2e-desktop"}, {"status", "running"}}})}}}}});
}

}  // namespace

TEST(LoginEndToEnd, AutomaticLoginReachesTheVmScreen) {
  Session s({{"autologin", true},
             {"username", "alice"},
             {"save_password", true},
             {"password", kelta_config::scramble_password("e2e-Secret-1")},
             {"ignore_ssl", true}},
            routes());
  ASSERT_TRUE(wait_for([&] { return !s.login_requests().empty(); })) << s.log();
  auto req = s.login_requests().front();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["body"], R"({"username":"alice@kelta","password":"e2e-Secret-1"})");
  EXPECT_TRUE(s.wait_vm_screen("E2E User", token)) << s.log() << read_or_empty(s.dump_file());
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
             {"ignore_ssl", false}},
            routes());
  EXPECT_TRUE(s.wait_item("OK", "Auto login failed")) << s.log();
  EXPECT_TRUE(s.login_requests().empty());
  EXPECT_FALSE(s.item("e2e-desktop"));
  std::string log = s.log();
  EXPECT_NE(log.find("Auto login network error: Request failed: "), std::string::npos) << log;
  EXPECT_EQ(log.find("e2e-Secret-2"), std::string::npos);
}

TEST(LoginEndToEnd, TypedLogin) {
  Session s(json{{"ignore_ssl", true}}, routes());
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
  EXPECT_TRUE(s.wait_vm_screen("E2E User", token)) << s.log() << read_or_empty(s.dump_file());
  EXPECT_EQ(s.log().find("typed-Pw-3"), std::string::npos);
}
