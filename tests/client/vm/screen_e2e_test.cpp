// The VM screen in the real kelta-client under a virtual X server against kelta-stub-server:
// the cards after an automatic login (with a screenshot), the refresh button, the logout to a
// login screen that does not log in again, and a rejected token that returns to it once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "kelta/sdk/config/accessors.hpp"
#include "kelta/testing/e2e.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using kelta_testing::wait_for;

namespace {

constexpr const char* token = "vm-e2e-token-77a1";
constexpr const char* user_button = "\U0001F464 VM Tester";
constexpr const char* login_path = "/api/custom/login";
constexpr const char* list_path = "/api/custom/getUserVmList";
constexpr auto limit = kelta_testing::e2e_limit;

ordered_json routes(const ordered_json& list_route) {
  return ordered_json::array(
      {{{"method", "POST"},
        {"path", login_path},
        {"json", {{"success", true}, {"data", {{"accessToken", token}, {"name", "VM Tester"}}}}}},
       list_route});
}

ordered_json three_vms() {
  return {{"method", "GET"},
          {"path", list_path},
          {"json",
           {{"success", true},
            {"data", ordered_json::array({{{"vmid", "201"}, {"vmname", "desk-running"}, {"status", "running"}},
                                          {{"vmid", "202"}, {"vmname", "desk-stopped"}, {"status", "stopped"}},
                                          {{"vmid", "203"}, {"vmname", "desk-paused"}, {"status", "paused"}}})}}}};
}

// Automatic login is on, so every login screen that is not told otherwise logs in at once.
json autologin_config(const std::string& server) {
  return {{"server", server},
          {"autologin", true},
          {"username", "carol"},
          {"save_password", true},
          {"password", kelta_config::scramble_password("vm-e2e-Pw-9")},
          {"ignore_ssl", true}};
}

struct Session {
  explicit Session(const ordered_json& list_route)
      : stub(KELTA_STUB_SERVER_BIN, routes(list_route)),
        client(KELTA_CLIENT_BIN, display, autologin_config(stub.url())) {}

  std::size_t count_in_log(std::string_view line) const {
    std::string log = client.log();
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
  // The login panel is drawn (its button sits in the full-window login screen).
  bool login_screen_drawn() const { return client.item("Login", "##login_screen").has_value(); }

  kelta_testing::VirtualDisplay display;
  kelta_testing::StubProcess stub;
  kelta_testing::ClientSession client;
};

// The share of pixels of a rectangle of the screenshot within 8% of white.
double white_share(const std::filesystem::path& shot, const kelta_testing::DumpItem& r) {
  kelta_process::RunOptions o;
  auto out = kelta_process::run_capture(
      {"convert", shot.string(), "-crop",
       std::to_string(static_cast<int>(r.w)) + "x" + std::to_string(static_cast<int>(r.h)) + "+" +
           std::to_string(static_cast<int>(r.x)) + "+" + std::to_string(static_cast<int>(r.y)),
       "+repage", "-fuzz", "8%", "-fill", "black", "+opaque", "white", "-fill", "white", "-opaque", "white",
       "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"},
      o);
  EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error());
  return out ? std::atof(out->stdout_bytes.c_str()) : -1;
}

}  // namespace

TEST(VmScreenEndToEnd, CardsRefreshAndLogoutToALoginWithoutAutoLogin) {
  Session s(three_vms());
  ASSERT_TRUE(s.client.wait_item(user_button, "##vm_user_bar")) << s.client.diagnostics();
  for (const char* name : {"desk-running", "desk-stopped", "desk-paused"})
    ASSERT_TRUE(s.client.wait_item(name, "##vm_list")) << name << s.client.diagnostics();
  auto lists = s.stub.requests(list_path);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]["headers"].value("authorization", ""), std::string("Bearer ") + token);

  // The cards are on the screen: their white faces, and not the background around them.
  kelta_testing::TempDir shots;
  auto shot = shots.path() / "vm.png";
  ASSERT_TRUE(s.client.screenshot(shot));
  if (const char* keep = std::getenv("KELTA_KEEP_SHOT"))
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
  auto card = *s.client.item("desk-running", "##vm_list");
  EXPECT_GT(white_share(shot, card), 0.5);
  kelta_testing::DumpItem left_of_cards{"", "", 0, card.y, card.x - 30, card.h, ""};
  EXPECT_LT(white_share(shot, left_of_cards), 0.1);

  ASSERT_TRUE(s.client.click("Refresh List")) << s.client.diagnostics();
  ASSERT_TRUE(wait_for([&] { return s.stub.requests(list_path).size() == 2; }, limit)) << s.client.diagnostics();
  EXPECT_EQ(s.stub.requests(list_path)[1]["headers"].value("authorization", ""), std::string("Bearer ") + token);

  ASSERT_TRUE(s.client.click(user_button, "##vm_user_bar")) << s.client.diagnostics();
  ASSERT_TRUE(s.client.click("Logout")) << s.client.diagnostics();
  ASSERT_TRUE(wait_for([&] { return s.login_screen_drawn(); }, limit)) << s.client.diagnostics();
  // The new login screen would have started its automatic login in its first frame, before
  // that frame was drawn.
  EXPECT_EQ(s.count_in_log("auto login start!"), 1u) << s.client.log();
  EXPECT_EQ(s.stub.requests(login_path).size(), 1u);
  EXPECT_FALSE(s.client.item(user_button));
  // Only that screen skips it: the configuration still asks for it.
  auto config = json::parse(kelta_testing::read_file(s.client.config_file()));
  EXPECT_EQ(config.value("autologin", false), true);
  std::string log = s.client.log();
  for (const char* secret : {"vm-e2e-Pw-9", token}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(VmScreenEndToEnd, RejectedTokenReturnsToTheLoginScreenOnce) {
  Session s({{"method", "GET"}, {"path", list_path}, {"status", 401}, {"json", {{"success", false}}}});
  ASSERT_TRUE(wait_for([&] { return s.count_in_log("Token expired, returning to login") > 0; }, limit))
      << s.client.diagnostics();
  // A frame dumped after this one comes after the frame that gave up the VM screen (the
  // last dump may still be older than the line, and show the first login screen).
  auto seen_at = s.client.frame();
  ASSERT_TRUE(wait_for([&] { return s.client.frame() > seen_at && s.login_screen_drawn(); }, limit))
      << s.client.diagnostics();
  EXPECT_FALSE(s.client.item(user_button));
  EXPECT_EQ(s.count_in_log("auto login start!"), 1u) << s.client.log();
  EXPECT_EQ(s.stub.requests(login_path).size(), 1u);
  EXPECT_EQ(s.stub.requests(list_path).size(), 1u);
}

// Forty VMs at the client's window size: the last card is below the first screenful; the
// End key brings it into view, and a click on it asks for its power-on.
TEST(VmScreenEndToEnd, TheFortiethCardIsReachedByKeyboardAndClicked) {
  ordered_json vms = ordered_json::array();
  for (int i = 1; i <= 40; ++i)
    vms.push_back({{"vmid", std::to_string(200 + i)}, {"vmname", "desk-" + std::to_string(i)}, {"status", "stopped"}});
  Session s({{"method", "GET"}, {"path", list_path}, {"json", {{"success", true}, {"data", vms}}}});
  ASSERT_TRUE(s.client.wait_item("desk-1", "##vm_list")) << s.client.diagnostics();
  EXPECT_FALSE(s.client.item("desk-40", "##vm_list"));
  ASSERT_TRUE(s.client.key("End")) << s.client.diagnostics();
  ASSERT_TRUE(s.client.wait_item("desk-40", "##vm_list")) << s.client.diagnostics();
  EXPECT_FALSE(s.client.item("desk-1", "##vm_list"));
  ASSERT_TRUE(s.client.click("desk-40", "##vm_list")) << s.client.diagnostics();
  ASSERT_TRUE(wait_for([&] { return !s.stub.requests("/api/custom/vm/status/start").empty(); }, limit))
      << s.client.diagnostics();
  auto power = s.stub.requests("/api/custom/vm/status/start");
  ASSERT_EQ(power.size(), 1u);
  EXPECT_NE(power[0].dump().find("vmid=240"), std::string::npos) << power[0].dump();
}
