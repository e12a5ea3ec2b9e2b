// The settings window in the real kelta-client under a virtual X server: opened with
// Ctrl+Alt+K, a saved server address that the next login goes to, and a switch to Korean
// whose gaps show the English texts; an xrandr that never answers neither freezes the window
// for good nor keeps SIGTERM from ending the client.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "kelta/sdk/util/thread_start.hpp"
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

// An xrandr that never answers and ignores SIGTERM (an X server stuck on a monitor's EDID),
// first on a test PATH; it notes its pid in `pids` each time it starts.
struct HungXrandr {
  kelta_testing::TempDir dir;
  std::filesystem::path pids = dir.path() / "pids";
  HungXrandr() {
    kelta_testing::write_script(dir.path(), "xrandr",
                                "trap '' TERM\necho $$ >>'" + pids.string() + "'\nwhile :; do sleep 0.05; done\n");
  }
  kelta_process::EnvChange path() const {
    return {"PATH", dir.path().string() + ":" + std::getenv("PATH")};
  }
  std::vector<pid_t> started() const {
    std::vector<pid_t> out;
    std::string text = kelta_testing::read_or_empty(pids);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(static_cast<pid_t>(std::stol(text.substr(start, end - start))));
    return out;
  }
  // Every stand-in started has gone (a zombie left to init counts as gone).
  bool all_gone() const {
    for (pid_t pid : started()) {
      std::string stat = kelta_testing::read_or_empty("/proc/" + std::to_string(pid) + "/stat");
      if (!stat.empty() && stat.find(") Z ") == std::string::npos) return false;
    }
    return true;
  }
};

}  // namespace

// The Monitor tab's refresh waits for xrandr on the GUI thread: the query's time limit ends
// the stand-in, the client draws again and the page says it found no display.
TEST(SettingsEndToEnd, AnXrandrThatNeverAnswersCostsTheQueryLimitOnly) {
  kelta_testing::VirtualDisplay display;
  HungXrandr xrandr;
  kelta_testing::ClientSession client(KELTA_CLIENT_BIN, display, {{"fullscreen", false}}, {xrandr.path()});
  open_settings(client);
  ASSERT_TRUE(client.click("Monitor", settings_window)) << client.diagnostics();
  ASSERT_EQ(xrandr.started().size(), 1u);
  EXPECT_TRUE(client.wait_item("No display detected", settings_window)) << client.diagnostics();
  const auto frame = client.frame();
  ASSERT_TRUE(client.key("Tab"));
  EXPECT_TRUE(client.wait_frame_after(frame)) << "the client draws and takes keys again";
  const std::string log = client.log();
  EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_NE(log.find("xrandr timed out after 5000 ms and was ended"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to run xrandr: timed out after 5000 ms"), std::string::npos) << log;
  EXPECT_TRUE(wait_for([&] { return xrandr.all_gone(); }, limit));
}

// SIGTERM while the GUI thread waits for that xrandr: the client ends the tool and itself in
// its own order, well before the query's limit, and leaves no stand-in behind.
TEST(SettingsEndToEnd, SigtermEndsTheClientWhileXrandrHangs) {
  kelta_testing::VirtualDisplay display;
  HungXrandr xrandr;
  kelta_testing::ClientSession client(KELTA_CLIENT_BIN, display, {{"fullscreen", false}}, {xrandr.path()});
  open_settings(client);
  // The click returns only once the frame that took it has ended: from another thread.
  auto clicking = kelta_util::start_thread("the Monitor tab's click",
                                           [&] { (void)client.click("Monitor", settings_window); });
  ASSERT_TRUE(clicking) << clicking.error();
  ASSERT_TRUE(wait_for([&] { return !xrandr.started().empty(); }, limit)) << client.diagnostics();
  ASSERT_EQ(::kill(client.process().pid(), SIGTERM), 0);
  auto ended = client.process().wait_for(limit);
  clicking->join();
  ASSERT_TRUE(ended && *ended) << "kelta-client still runs after SIGTERM";
  EXPECT_TRUE(wait_for([&] { return xrandr.all_gone(); }, limit));
  const std::string log = client.log();
  EXPECT_NE(log.find("xrandr was ended: the program is stopping"), std::string::npos) << log;
  EXPECT_EQ(log.find("xrandr timed out"), std::string::npos) << "ended by the stop, not by the limit: " << log;
}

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
