// The package as a terminal has it (make package-test): installed with apt into a pristine
// Debian 12 root, which has FreeRDP 2 alone, by scripts/package-test.sh, which runs this
// program as root with KELTA_PACKAGE_ROOT naming that root. The installed client is started
// there (chroot); its X server, the stub management server and FreeRDP's shadow server run
// outside the root, on this machine's loopback addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kelta/sdk/config/accessors.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/client_session.hpp"
#include "kelta/testing/rdp_server.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

namespace {

// The terminal's login is the virtual machine's domain account: the session needs no password
// the server encrypted with the package's keys. The account is the login name as the client
// saves it, with the "@kelta" the login adds to a name typed without a domain.
constexpr const char* kUser = "pkg-user";
constexpr const char* kAccount = "pkg-user@kelta";
constexpr const char* kPassword = "Pkg-Rdp-Pw#5";
constexpr const char* kCjkName = "開発用デスクトップ";
// As many characters, each the one a missing glyph is drawn as.
constexpr const char* kMissingGlyphs = "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD";

// The rectangle's pixels, one grey byte each.
std::string grey_pixels(const fs::path& shot, int x, int y, int w, int h) {
  kelta_process::RunOptions o;
  auto out = kelta_process::run_capture({"convert", shot.string(), "-crop", fmt::format("{}x{}+{}+{}", w, h, x, y),
                                         "+repage", "-colorspace", "Gray", "-depth", "8", "gray:-"},
                                        o);
  EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error());
  return out ? out->stdout_bytes : std::string();
}

// The client's session processes this test started: they outlive the client.
void end_sessions(int port) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (kelta_testing::read_proc_file(pid, "cmdline").find(fmt::format("/port:{}", port)) != std::string::npos)
      ::kill(pid, SIGTERM);
  }
}

TEST(InstalledPackage, LogsInDrawsCjkNamesAndStartsADefaultSessionWithTheStockFreeRdp) {
  const char* root_env = std::getenv("KELTA_PACKAGE_ROOT");
  ASSERT_NE(root_env, nullptr) << "KELTA_PACKAGE_ROOT names the root the package is installed in";
  const fs::path root = root_env;
  ASSERT_TRUE(fs::exists(root / "usr/bin/kelta-client"));
  ASSERT_TRUE(fs::exists(root / "usr/bin/xfreerdp")) << "the package's dependencies bring FreeRDP 2";
  ASSERT_FALSE(fs::exists(root / "usr/bin/xfreerdp3")) << "the stock suite has no FreeRDP 3";
  if (auto tool = kelta_testing::RdpServer::missing()) FAIL() << *tool << " is not installed";
  kelta_testing::RdpServer server(kAccount, kPassword);
  ASSERT_TRUE(server.ready()) << server.failure();

  kelta_testing::StubbedClientOptions o;
  o.launcher = {"/usr/sbin/chroot", root.string()};
  o.client_bin = "/usr/bin/kelta-client";
  o.stub_bin = KELTA_STUB_SERVER_BIN;
  o.config = {{"autologin", true},
              {"username", kUser},
              {"save_password", true},
              {"password", kelta_config::scramble_password(kPassword)},
              {"ignore_ssl", true}};
  const ordered_json pool = {{"poolname", "開発プール"}, {"connecttype", "freerdp3"}};
  o.routes = ordered_json::array(
      {{{"method", "POST"},
        {"path", "/api/custom/login"},
        {"json", {{"success", true}, {"data", {{"accessToken", "pkg-token-8"}, {"name", "Pkg User"}}}}}},
       {{"method", "GET"},
        {"path", "/api/custom/getUserVmList"},
        {"json", {{"success", true},
                  {"data", ordered_json::array({{{"vmid", "cjk"}, {"vmname", kCjkName}, {"status", "running"}, {"pool", pool}},
                                                {{"vmid", "boxes"}, {"vmname", kMissingGlyphs}, {"status", "stopped"},
                                                 {"pool", pool}}})}}}},
       {{"method", "GET"},
        {"path", "/api/custom/getVmConfig"},
        {"json", {{"success", true},
                  {"data", {{"ip", server.host()},
                            {"ostype", "win10"},
                            {"pool", {{"pool", {{"connecttype", "freerdp3"},
                                                {"accounttype", "ad"},
                                                {"rdpport", server.port()},
                                                {"usegw", false},
                                                {"resource", {{"sounds", false}, {"mic", false}, {"usbs", false}}}}}}}}}}}}});
  kelta_testing::StubbedClient s(std::move(o));

  ASSERT_TRUE(s.wait_item(kCjkName, "##vm_list")) << s.log();
  ASSERT_TRUE(s.wait_item(kMissingGlyphs, "##vm_list")) << s.log();
  const auto logins = s.requests_to("/api/custom/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_THAT(logins[0].dump(), HasSubstr(kAccount));

  // The name is drawn with the fonts the package brought: its glyphs have ink and are not the
  // missing-glyph boxes a name of as many characters shows.
  ASSERT_TRUE(s.wait_new_frame());
  kelta_testing::TempDir shots;
  const fs::path shot = shots.path() / "list.png";
  ASSERT_TRUE(s.screenshot(shot));
  if (const char* keep = std::getenv("KELTA_KEEP_SHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
  const auto cjk = *s.item(kCjkName, "##vm_list");
  const auto boxes = *s.item(kMissingGlyphs, "##vm_list");
  const int w = static_cast<int>(std::max(cjk["w"].get<double>(), boxes["w"].get<double>()));
  const int h = static_cast<int>(std::max(cjk["h"].get<double>(), boxes["h"].get<double>()));
  ASSERT_GT(w, 0);
  ASSERT_GT(h, 0);
  const std::string drawn = grey_pixels(shot, static_cast<int>(cjk["x"].get<double>()), static_cast<int>(cjk["y"].get<double>()), w, h);
  const std::string missing =
      grey_pixels(shot, static_cast<int>(boxes["x"].get<double>()), static_cast<int>(boxes["y"].get<double>()), w, h);
  ASSERT_EQ(drawn.size(), static_cast<std::size_t>(w * h));
  ASSERT_EQ(missing.size(), drawn.size());
  std::size_t ink = 0;
  for (unsigned char px : drawn) ink += px < 128;
  EXPECT_GT(ink, static_cast<std::size_t>(w * h / 50)) << "no glyphs drawn for " << kCjkName;
  EXPECT_NE(drawn, missing) << kCjkName << " is drawn as missing-glyph boxes";

  // A session of the default pool type with FreeRDP 2, through the installed kelta-connect.
  const std::size_t before = server.sessions();
  s.xdotool({"windowfocus", "--sync", s.window_id()});
  ASSERT_TRUE(s.click(kCjkName, "##vm_list"));
  ASSERT_TRUE(kelta_testing::wait_for([&] { return s.log().find("Connection successful: cjk") != std::string::npos; },
                                      std::chrono::seconds(60)))
      << s.log();
  EXPECT_TRUE(server.wait_sessions(before)) << server.log() << s.log();
  EXPECT_THAT(s.log(), HasSubstr("Starting kelta-connect wrapper (RDP): /usr/bin/kelta-connect"));
  EXPECT_THAT(s.log(), HasSubstr("Spawning xfreerdp: /usr/bin/xfreerdp "));
  // It holds: a refused or dropped session would end the client or come back as another one.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(server.sessions(), before + 1) << server.log();
  EXPECT_EQ(s.log().find("RDP disconnected"), std::string::npos) << s.log();
  end_sessions(server.port());
}

}  // namespace
