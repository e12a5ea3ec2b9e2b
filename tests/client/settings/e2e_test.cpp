// The settings window in the real kelta-client under a virtual X server: opened with
// Ctrl+Alt+K, a saved server address that the next login goes to, and a switch to Korean
// whose gaps show the English texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelta/testing/e2e.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using kelta_testing::wait_for;

namespace {

constexpr const char* settings_window = "Settings###kelta_settings_window";
constexpr const char* login_path = "/api/custom/login";
constexpr auto limit = kelta_testing::e2e_limit;

ordered_json login_routes(const std::string& name) {
  return ordered_json::array(
      {{{"method", "POST"},
        {"path", login_path},
        {"json", {{"success", true}, {"data", {{"accessToken", "settings-e2e-token"}, {"name", name}}}}}},
       {{"method", "GET"},
        {"path", "/api/custom/getUserVmList"},
        {"json", {{"success", true}, {"data", ordered_json::array()}}}}});
}

std::string saved(const kelta_testing::ClientSession& client, const std::string& key) {
  auto config = json::parse(kelta_testing::read_or_empty(client.config_file()), nullptr, false);
  return config.is_object() ? config.value(key, "") : "";
}

// Opens the settings window with the keyboard shortcut, once the login screen is up.
void open_settings(const kelta_testing::ClientSession& client) {
  ASSERT_TRUE(client.wait_item("Login", "##login_screen")) << client.diagnostics();
  ASSERT_TRUE(client.key("ctrl+alt+k"));
  ASSERT_TRUE(wait_for([&] { return client.has_window(settings_window); }, limit)) << client.diagnostics();
}

}  // namespace

TEST(SettingsEndToEnd, SavedServerTakesTheNextLogin) {
  kelta_testing::VirtualDisplay display;
  kelta_testing::StubProcess old_server(KELTA_STUB_SERVER_BIN, login_routes("Old Server"));
  kelta_testing::StubProcess new_server(KELTA_STUB_SERVER_BIN, login_routes("New Server"));
  ASSERT_NE(old_server.url(), new_server.url());
  kelta_testing::ClientSession client(KELTA_CLIENT_BIN, display, {{"server", old_server.url()}, {"ignore_ssl", true}});
  open_settings(client);

  ASSERT_TRUE(client.click("server_address", settings_window)) << client.diagnostics();
  ASSERT_TRUE(client.key("ctrl+a"));
  ASSERT_TRUE(client.type(new_server.url() + "/"));
  ASSERT_TRUE(client.click("Save", settings_window)) << client.diagnostics();
  ASSERT_TRUE(wait_for([&] { return saved(client, "server") == new_server.url(); }, limit))
      << saved(client, "server") << client.diagnostics();
  // The success box closes by itself; its backdrop covers the screen until then.
  ASSERT_TRUE(client.wait_item("OK", "Settings saved")) << client.diagnostics();
  ASSERT_TRUE(wait_for([&] { return !client.has_window("Settings saved"); }, limit)) << client.diagnostics();
  ASSERT_TRUE(client.click("Close", settings_window)) << client.diagnostics();
  ASSERT_TRUE(wait_for([&] { return !client.has_window(settings_window); }, limit)) << client.diagnostics();

  ASSERT_TRUE(client.click("Username"));
  ASSERT_TRUE(client.type("erin"));
  ASSERT_TRUE(client.click("Password"));
  ASSERT_TRUE(client.type("settings-e2e-Pw-4"));
  ASSERT_TRUE(client.click("Login"));
  ASSERT_TRUE(wait_for([&] { return !new_server.requests(login_path).empty(); }, limit)) << client.diagnostics();
  EXPECT_EQ(new_server.requests(login_path)[0]["body"],
            R"({"username":"erin@kelta","password":"settings-e2e-Pw-4"})");
  EXPECT_TRUE(client.wait_item("\U0001F464 New Server", "##vm_user_bar")) << client.diagnostics();
  EXPECT_TRUE(old_server.requests().empty());
  EXPECT_EQ(client.log().find("settings-e2e-Pw-4"), std::string::npos);
}

TEST(SettingsEndToEnd, KoreanTitleWithEnglishTextsForItsGaps) {
  kelta_testing::VirtualDisplay display;
  kelta_testing::StubProcess server(
      KELTA_STUB_SERVER_BIN,
      ordered_json::array({{{"method", "GET"}, {"path", "/api/ad/getDomainList"}, {"json", {{"success", true}}}}}));
  kelta_testing::ClientSession client(KELTA_CLIENT_BIN, display, {{"server", server.url()}, {"ignore_ssl", true}});
  open_settings(client);
  EXPECT_TRUE(client.item("Settings", settings_window));  // the title bar

  ASSERT_TRUE(client.click("language_combo", settings_window)) << client.diagnostics();
  ASSERT_TRUE(client.click("한국어")) << client.diagnostics();
  ASSERT_TRUE(client.wait_item("설정", settings_window)) << client.diagnostics();  // the title bar
  EXPECT_EQ(saved(client, "language"), "ko-KR");
  EXPECT_NE(client.log().find("language updated: ko-KR"), std::string::npos) << client.log();

  // The test's success title has no Korean text: the box shows the English one, with the
  // Korean OK button.
  ASSERT_TRUE(client.click("테스트")) << client.diagnostics();
  EXPECT_TRUE(client.wait_item("확인", "Test Successful")) << client.diagnostics();
  EXPECT_EQ(server.requests("/api/ad/getDomainList").size(), 1u);
}
