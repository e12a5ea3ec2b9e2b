// The real kelta-client in a virtual X server against kelta-stub-server: automatic login
// from a saved user, a refused self-signed certificate, and a login typed with xdotool.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelta/sdk/config/accessors.hpp"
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

namespace {

// The label of the item the keyboard's focus mark framed in the last frame ("" for none).
std::string focused(const kelta_testing::ClientWindow& w) {
  auto lines = kelta_testing::json_lines(w.dump_file());
  if (lines.empty() || !lines[0].contains("focus")) return "";
  return lines[0]["focus"].value("label", "");
}

// Tab until the focus is on `label` (a round of the screen at most).
bool tab_to(const kelta_testing::ClientWindow& w, std::string_view label) {
  for (int i = 0; i < 16; ++i) {
    if (focused(w) == label) return true;
    if (!w.key("Tab")) return false;
  }
  return focused(w) == label;
}

}  // namespace

// A user with no pointer: logs in, connects to a VM, changes the password, logs out, opens
// and closes the settings, all with keys typed into the real window.
TEST(LoginEndToEnd, AUserWithoutAPointerGoesThroughEveryScreen) {
  kelta_testing::TempDir bin;
  const std::filesystem::path client = bin.path() / "kelta-client";
  std::filesystem::copy_file(KELTA_CLIENT_BIN, client);
  const std::filesystem::path calls = bin.path() / "rdp-calls";
  // The RDP client is looked for beside the program: this one records its start and ends.
  kelta_testing::write_script(bin.path(), "xfreerdp3", "printf '%s\\n' \"$*\" >> '" + calls.string() + "'\n");
  auto r = routes();
  r[1]["json"]["data"] = ordered_json::array(
      {{{"vmid", "401"}, {"vmname", "rdp-desk"}, {"status", "running"},
        {"pool", {{"poolname", "P"}, {"connecttype", "freerdp3"}}}}});
  r.push_back({{"method", "GET"},
               {"path", "/api/custom/getVmConfig"},
               {"json", {{"success", true}, {"data", {{"ip", "10.9.8.7"}, {"ostype", "win10"}}}}}});
  r.push_back({{"method", "POST"}, {"path", "/api/custom/changePassword"}, {"json", {{"success", true}}}});
  kelta_testing::VirtualDisplay display;
  kelta_testing::StubProcess stub(KELTA_STUB_SERVER_BIN, r);
  // Without automatic login, which would also connect to the only VM by itself.
  kelta_testing::ClientSession w(client, display,
                                 json{{"ignore_ssl", true}, {"autologin", false}, {"server", stub.url()}});

  ASSERT_TRUE(wait_for([&] { return focused(w) == "Username"; }, limit)) << w.diagnostics();
  ASSERT_TRUE(w.key("shift"));
  ASSERT_TRUE(w.type("bob"));
  ASSERT_TRUE(w.key("Tab"));
  ASSERT_TRUE(w.type("typed-Pw-5"));
  ASSERT_TRUE(w.key("Return"));
  ASSERT_TRUE(w.wait_item("rdp-desk", "##vm_list")) << w.diagnostics();

  // Choose the VM and connect.
  ASSERT_TRUE(tab_to(w, "rdp-desk")) << w.diagnostics();
  ASSERT_TRUE(w.key("Return"));
  ASSERT_TRUE(wait_for([&] { return w.log().find("Connection successful: 401") != std::string::npos; }, limit))
      << w.diagnostics();
  EXPECT_NE(kelta_testing::read_or_empty(calls).find("/v:10.9.8.7"), std::string::npos);
  // The connecting overlay holds the keyboard until the session has ended.
  ASSERT_TRUE(wait_for([&] { return !w.item("connecting", "##vm_connecting_overlay"); }, limit)) << w.diagnostics();

  // Change the password: user button, Enter, Change Password, the three fields, Enter.
  ASSERT_TRUE(tab_to(w, "\U0001F464 E2E User")) << w.diagnostics();
  ASSERT_TRUE(w.key("Return"));
  ASSERT_TRUE(wait_for([&] { return focused(w) == "Change Password"; }, limit)) << w.diagnostics();
  ASSERT_TRUE(w.key("Return"));
  ASSERT_TRUE(wait_for([&] { return focused(w) == "vm_old_password"; }, limit)) << w.diagnostics();
  ASSERT_TRUE(w.type("Old-Pw-1"));
  ASSERT_TRUE(w.key("Tab"));
  ASSERT_TRUE(w.type("New-Pw-2"));
  ASSERT_TRUE(w.key("Tab"));
  ASSERT_TRUE(w.type("New-Pw-2"));
  ASSERT_TRUE(w.key("Return"));
  auto posts = [&] { return stub.requests("/api/custom/changePassword"); };
  ASSERT_TRUE(wait_for([&] { return !posts().empty(); }, limit)) << w.diagnostics();
  EXPECT_EQ(posts().front()["body"], R"({"oldPassword":"Old-Pw-1","newPassword":"New-Pw-2"})");
  ASSERT_TRUE(wait_for([&] { return focused(w) == "OK"; }, limit)) << w.diagnostics();
  ASSERT_TRUE(w.key("Return"));

  // Log out: user button, Enter, Tab to Logout, Enter.
  ASSERT_TRUE(wait_for([&] { return focused(w) == "\U0001F464 E2E User"; }, limit)) << w.diagnostics();
  ASSERT_TRUE(w.key("Return"));
  ASSERT_TRUE(wait_for([&] { return focused(w) == "Change Password"; }, limit)) << w.diagnostics();
  ASSERT_TRUE(w.key("Tab"));
  ASSERT_TRUE(w.key("Return"));
  ASSERT_TRUE(w.wait_item("Login", "##login_screen")) << w.diagnostics();

  // Open the settings from their link and close them with Escape.
  ASSERT_TRUE(wait_for([&] { return !focused(w).empty(); }, limit)) << w.diagnostics();
  ASSERT_TRUE(tab_to(w, "Settings")) << w.diagnostics();
  ASSERT_TRUE(w.key("Return"));
  ASSERT_TRUE(wait_for([&] { return w.has_window("Settings###kelta_settings_window"); }, limit)) << w.diagnostics();
  ASSERT_TRUE(w.key("Escape"));
  ASSERT_TRUE(wait_for([&] { return !w.has_window("Settings###kelta_settings_window"); }, limit))
      << w.diagnostics();
  std::string log = w.log();
  for (const char* secret : {"typed-Pw-5", "Old-Pw-1", "New-Pw-2"}) EXPECT_EQ(log.find(secret), std::string::npos);
}
