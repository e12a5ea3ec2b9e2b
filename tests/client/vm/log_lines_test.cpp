// Texts the management server supplies (VM ids and names, refusal messages) reach the log
// only as parts of one line: the VM screen against a real HTTPS server on 127.0.0.1 whose
// replies try to start log entries of their own.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "kelta/client/app.hpp"
#include "kelta/gui/headless.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/testing/stub_client.hpp"
#include "kelta/testing/stub_server.hpp"
#include "kelta/testing/support.hpp"
#include "kelta/vm/vm_view.hpp"
#include "screen_parts.hpp"

using namespace kelta_vm;
using kelta_testing::StubReply;
using kelta_testing::StubServer;
using Json = kelta_api::Json;

namespace {

const std::string kForged = "\n[ERROR] [2026-01-01 00:00:00] [ui_vm] forged entry\r\x1b[2K";
const std::regex kLine(R"(\[(ERROR|WARN|INFO|DEBUG|TRACE)\] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[[a-z_]+\] .*)");

struct Screen {
  kelta_testing::TempHome home;
  StubServer server;
  kelta_gui::HeadlessUi ui;
  std::unique_ptr<VmView> app;

  explicit Screen(const Json& vms, bool autologin) {
    kelta_config::init();
    auto map = kelta_config::snapshot();
    map.clear();
    if (autologin) map["autologin"] = true;
    kelta_config::replace_config_map(map);
    kelta_testing::set_test_focused(true);
    kelta_testing::hold_stub_client(server, kelta_testing::test_slot());
    kelta_api::set_api_token(kelta_testing::test_slot(), "tok-1");
    server.set_reply("GET", std::string(vm_list_path), StubReply::json({{"success", true}, {"data", vms}}));
  }
  ~Screen() {
    std::unique_lock lock(kelta_testing::test_slot().mutex);
    kelta_testing::test_slot().client.reset();
  }

  // Frames until a message box shows (bounded by a generous limit, not a timing check).
  bool until_box() {
    for (int i = 0; i < 3000; ++i) {
      ui.frame([&] { app->update(); });
      if (app->flow().message_boxes().current) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// Every line of the captured output is one whole log line.
void expect_whole_lines(const std::string& log, const std::string& what) {
  std::istringstream in(log);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    EXPECT_TRUE(std::regex_match(line, kLine)) << what << ": " << line;
    EXPECT_FALSE(line.starts_with("[ERROR] [2026-01-01")) << what;
  }
  EXPECT_GT(lines, 0) << what;
  EXPECT_EQ(log.find('\r'), std::string::npos) << what;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << what;
}

}  // namespace

TEST(VmScreenLogLines, ServerTextsNeverStartALineOfTheirOwn) {
  kelta_log::set_log_level(kelta_log::LogLevel::Debug);
  const std::string escaped = "\\n[ERROR] [2026-01-01 00:00:00] [ui_vm] forged entry\\x0d\\x1b[2K";

  {
    // A single stopped VM is powered on by the automatic start: its id and name are logged.
    Screen s(Json::array({{{"vmid", "v1" + kForged},
                           {"vmname", "Desk" + kForged},
                           {"status", "stopped"},
                           {"pool", {{"poolname", "P"}, {"connecttype", "kelta"}}}}}),
             true);
    s.server.set_reply("POST", "/api/custom/vm/status/start", StubReply::json({{"success", true}}));
    std::string log = kelta_testing::capture_stdout([&] {
      s.app = VmView::create("alice@kelta", "Alice", kelta_vm_test::test_screen_parts());
      ASSERT_TRUE(s.until_box());
    });
    expect_whole_lines(log, "auto power-on");
    EXPECT_NE(log.find("[ui_vm] Auto powering on single VM: Desk" + escaped + " (v1" + escaped + ")"),
              std::string::npos)
        << log;
    // The id itself still reaches the server whole.
    std::vector<std::string> posts;
    for (const auto& r : s.server.requests())
      if (r.method == "POST") posts.push_back(r.target);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].find("vmid=v1%0A%5BERROR%5D"), std::string::npos) << posts[0];
  }
  {
    // A refusal's message from the server.
    Screen s(Json::array(), false);
    s.server.set_reply("POST", "/api/custom/vm/status/stop",
                       StubReply::json({{"success", false}, {"message", "vm locked" + kForged}}));
    std::string log = kelta_testing::capture_stdout([&] {
      s.app = VmView::create("alice@kelta", "Alice", kelta_vm_test::test_screen_parts());
      s.app->flow().power_action("101", "stop");
      ASSERT_TRUE(s.until_box());
    });
    expect_whole_lines(log, "refusal");
    EXPECT_NE(log.find("[ui_vm] Power operation failed: vm locked" + escaped), std::string::npos) << log;
  }
}
