// The real kelta-client in a virtual X server against kelta-stub-server: automatic login
// from a saved user, a refused self-signed certificate, and a login typed with xdotool.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelta/sdk/config_accessors.hpp"
#include "kelta/testing/e2e.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using kelta_testing::wait_for;

namespace {

constexpr const char* token = "e2e-token-5e1f";
constexpr auto limit = kelta_testing::e2e_limit;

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

json with_server(json config, const std::string& url) {
  config["server"] = url;
  return config;
}

// One virtual X server, one stub server and one client with its own home.
struct Session {
  explicit Session(const json& config)
      : stub(KELTA_STUB_SERVER_BIN, routes()), client(KELTA_CLIENT_BIN, display, with_server(config, stub.url())) {}

  std::vector<ordered_json> login_requests() const { return stub.requests("/api/custom/login"); }
  std::vector<ordered_json> vm_list_requests() const { return stub.requests("/api/custom/getUserVmList"); }

  // The VM screen is up: its user button shows the display name from the login reply, and
  // it drew the card of the list it asked for with the token the login handed over.
  bool wait_vm_screen() const {
    return client.wait_item("\U0001F464 E2E User", "##vm_user_bar") && client.wait_item("e2e-desktop", "##vm_list") &&
           wait_for([&] { return !vm_list_requests().empty(); }, limit) &&
           vm_list_requests().front()["headers"].value("authorization", "") == std::string("Bearer ") + token;
  }

  kelta_testing::VirtualDisplay display;
  kelta_testing::StubProcess stub;
  kelta_testing::ClientSession client;
};

}  // namespace

TEST(LoginEndToEnd, AutomaticLoginReachesTheVmScreen) {
  Session s({{"autologin", true},
             {"username", "alice"},
             {"save_password", true},
             {"password", kelta_config::scramble_password("e2e-Secret-1")},
             {"ignore_ssl", true}});
  ASSERT_TRUE(wait_for([&] { return !s.login_requests().empty(); }, limit)) << s.client.log();
  auto req = s.login_requests().front();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["body"], R"({"username":"alice@kelta","password":"e2e-Secret-1"})");
  EXPECT_TRUE(s.wait_vm_screen()) << s.client.diagnostics();
  EXPECT_EQ(s.login_requests().size(), 1u);
  std::string log = s.client.log();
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
  EXPECT_TRUE(s.client.wait_item("OK", "Auto login failed")) << s.client.log();
  EXPECT_TRUE(s.login_requests().empty());
  EXPECT_FALSE(s.client.item("e2e-desktop"));
  std::string log = s.client.log();
  EXPECT_NE(log.find("Auto login network error: Request failed: "), std::string::npos) << log;
  EXPECT_EQ(log.find("e2e-Secret-2"), std::string::npos);
}

TEST(LoginEndToEnd, TypedLogin) {
  Session s(json{{"ignore_ssl", true}});
  ASSERT_TRUE(s.client.wait_item("Username")) << s.client.log();
  ASSERT_TRUE(s.client.click("Username"));
  ASSERT_TRUE(s.client.type("bob"));
  ASSERT_TRUE(s.client.click("Password"));
  ASSERT_TRUE(s.client.type("typed-Pw-3"));
  ASSERT_TRUE(s.client.click("Login"));
  ASSERT_TRUE(wait_for([&] { return !s.login_requests().empty(); }, limit))
      << s.client.diagnostics();
  EXPECT_EQ(s.login_requests().front()["body"], R"({"username":"bob@kelta","password":"typed-Pw-3"})");
  EXPECT_TRUE(s.wait_vm_screen()) << s.client.diagnostics();
  EXPECT_EQ(s.client.log().find("typed-Pw-3"), std::string::npos);
}

// The first field of a fresh start has the keyboard in every language: typed "name, Tab,
// password, Enter" logs in, with no click anywhere, and the typed password is never logged.
TEST(LoginEndToEnd, NameTabPasswordEnterLogsInInEveryLanguage) {
  for (const char* locale : {"en-US", "zh-CN", "ja-JP", "ko-KR", "ru-RU"}) {
    SCOPED_TRACE(locale);
    Session s(json{{"ignore_ssl", true}, {"language", locale}});
    // Drawn with the focus in the name field (the dump's first line names the focus).
    ASSERT_TRUE(wait_for([&] {
      auto lines = kelta_testing::json_lines(s.client.dump_file());
      return !lines.empty() && lines[0].contains("focus") && lines[0]["focus"]["window"] == "##login_screen" &&
             s.client.item(lines[0]["focus"]["label"].get<std::string>(), "##login_screen").has_value() &&
             s.client.item(lines[0]["focus"]["label"].get<std::string>(), "##login_screen")->kind == "input";
    }, limit)) << s.client.diagnostics();
    // A key of no meaning gives the window the keyboard first (no window manager does).
    ASSERT_TRUE(s.client.key("shift"));
    ASSERT_TRUE(s.client.type("bob"));
    ASSERT_TRUE(s.client.key("Tab"));
    ASSERT_TRUE(s.client.type("typed-Pw-4"));
    ASSERT_TRUE(s.client.key("Return"));
    ASSERT_TRUE(wait_for([&] { return !s.login_requests().empty(); }, limit)) << s.client.diagnostics();
    EXPECT_EQ(s.login_requests().front()["body"], R"({"username":"bob@kelta","password":"typed-Pw-4"})");
    EXPECT_TRUE(s.wait_vm_screen()) << s.client.diagnostics();
    EXPECT_EQ(s.login_requests().size(), 1u);
    EXPECT_EQ(s.client.log().find("typed-Pw-4"), std::string::npos);
  }
}
