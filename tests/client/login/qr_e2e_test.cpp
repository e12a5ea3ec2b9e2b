// The QR-code login of the real kelta-client in a virtual X server against
// kelta-stub-server: the QR link opens the window, the server's PNG code is drawn readable
// on the screen, and the confirmed scan hands the token to the VM screen.
#include <gtest/gtest.h>

#include "kelta/sdk/util/util.hpp"
#include "kelta/testing/client_session.hpp"

using kelta_testing::read_or_empty;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* token = "qr-e2e-token-81";
constexpr const char* payload = "KELTA-QR-LOGIN-e2e-5521";

bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(40)) {
  return kelta_testing::wait_for(ready, limit);
}

std::string run(const std::vector<std::string>& argv) {
  auto out = kelta_process::run_capture(argv);
  EXPECT_TRUE(out && out->status.success()) << argv[0] << (out ? out->stderr_bytes : out.error());
  return out ? out->stdout_bytes : "";
}

}  // namespace

TEST(QrLoginEndToEnd, ScannedCodeLogsInAndReachesTheVmScreen) {
  kelta_testing::TempDir work;
  auto png = work.path() / "code.png";
  run({"/usr/bin/qrencode", "-t", "PNG", "-s", "7", "-m", "2", "-o", png.string(), payload});
  std::string data_url = "data:image/png;base64," + kelta_util::base64_encode(kelta_testing::read_file(png));
  auto expire_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch() + std::chrono::minutes(5))
                       .count();
  ordered_json routes = ordered_json::array(
      {{{"method", "GET"},
        {"path", "/api/custom/public/qr/generate"},
        {"json", {{"success", true},
                  {"data", {{"sessionId", "e2e-qr-1"}, {"qrDataUrl", data_url}, {"expireAt", expire_at}}}}}},
       // Held long enough for the code to be looked at on the screen.
       {{"method", "GET"},
        {"path", "/api/custom/public/qr/status/e2e-qr-1"},
        {"delay_ms", 6000},
        {"json", {{"success", true},
                  {"data", {{"status", "confirmed"}, {"accessToken", token}, {"username", "qr.user@kelta"},
                            {"name", "QR User"}}}}}},
       {{"method", "GET"},
        {"path", "/api/custom/getUserVmList"},
        {"json", {{"success", true},
                  {"data", ordered_json::array({{{"vmid", "101"}, {"vmname", "e2e-desktop"}, {"status", "running"}}})}}}}});
  kelta_testing::StubbedClientOptions options;
  options.client_bin = KELTA_CLIENT_BIN;
  options.stub_bin = KELTA_STUB_SERVER_BIN;
  options.config = json{{"ignore_ssl", true}};
  options.routes = routes;
  kelta_testing::StubbedClient s(std::move(options));
  ASSERT_TRUE(s.wait_item("QR Login")) << s.log();
  ASSERT_TRUE(s.wait_new_frame());  // the panel is placed by its second frame
  std::string wid = s.window_id();
  ASSERT_FALSE(wid.empty());
  s.xdotool({"windowfocus", "--sync", wid});
  ASSERT_TRUE(s.click("QR Login"));
  ASSERT_TRUE(s.wait_item("qr_code")) << s.log() << read_or_empty(s.dump_file());

  // What is on the screen reads back as the code the server sent.
  auto shot = work.path() / "screen.png";
  bool decoded = wait_for([&] {
    if (!s.screenshot(shot)) return false;
    auto out = kelta_process::run_capture({"/usr/bin/zbarimg", "--quiet", "--raw", shot.string()});
    return out && out->stdout_bytes.find(payload) != std::string::npos;
  }, std::chrono::seconds(5));
  EXPECT_TRUE(decoded) << s.log();

  // The VM screen is up under the scanned user, and asked for its list with the QR token.
  auto lists = [&] { return s.requests_to("/api/custom/getUserVmList"); };
  EXPECT_TRUE(s.wait_item("\U0001F464 QR User", "##vm_user_bar") && s.wait_item("e2e-desktop", "##vm_list") &&
              wait_for([&] { return !lists().empty(); }))
      << s.log() << read_or_empty(s.dump_file());
  if (!lists().empty()) {
    EXPECT_EQ(lists().front()["headers"].value("authorization", ""), std::string("Bearer ") + token);
  }
  std::string log = s.log();
  EXPECT_NE(log.find("QR login success: qr.user@kelta"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos);
  auto home_config = json::parse(read_or_empty(s.config_file()));
  EXPECT_EQ(home_config.value("username", ""), "qr.user@kelta");
}
