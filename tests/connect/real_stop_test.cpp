// The real kelta-connect running Debian's FreeRDP 3 client in a session with the real RDP
// server: whether the runner is stopped (SIGTERM) or killed (kill -9), the client is asked to
// end, takes down the FUSE mount of its clipboard files and ends; nothing of it is left.
#include <signal.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "kelta/testing/rdp_server.hpp"
#include "session_support.hpp"

namespace {

using namespace kelta_connect_testing;

constexpr const char* kClient = "/usr/bin/xfreerdp3";
constexpr const char* kUser = "carol";

// The mount points under `dir`, from the system's mount table.
std::vector<std::string> mounts_under(const fs::path& dir) {
  std::vector<std::string> points;
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, point;
    fields >> source >> point;
    if (point.rfind(dir.string() + "/", 0) == 0) points.push_back(point);
  }
  return points;
}

class RealStop : public SessionFixture {
 protected:
  void SetUp() override {
    KELTA_REQUIRE_CLIENT(kClient);
    if (auto tool = kelta_testing::RdpServer::missing())
      GTEST_SKIP() << *tool << " is not installed (scripts/install-deps.sh installs it)";
    SessionFixture::SetUp();
    server_.emplace(kUser, kPassword);
    ASSERT_TRUE(server_->ready()) << server_->failure();
    display_.emplace();
    ASSERT_FALSE(display_->name().empty());
    tmp_ = root_.path() / "tmp";
    fs::create_directories(tmp_);
    extra_env_ = {{"DISPLAY", display_->name()}, {"TMPDIR", tmp_.string()}};
  }

  void TearDown() override {
    // Nothing may outlive the case, whatever it found.
    for (const auto& point : mounts_under(tmp_)) {
      (void)kelta_process::run_capture({"/usr/bin/umount", "-l", point});
    }
    display_.reset();
    server_.reset();
  }

  std::optional<kelta_testing::RdpServer> server_;
  std::optional<kelta_testing::VirtualDisplay> display_;
  fs::path tmp_;
};

TEST_F(RealStop, AStoppedOrKilledRunnerLetsItsClientUnmountAndEnd) {
  for (int signal : {SIGKILL, SIGTERM}) {
    const std::string name = sigabbrev_np(signal);
    auto record = rdp_record();
    record["freerdp_version"] = "3";
    record["username"] = kUser;
    record["rdp_args"] = {"/v:" + server_->host(), fmt::format("/port:{}", server_->port()),
                          "/cert:ignore", std::string("/u:") + kUser, std::string("/p:") + kPassword};
    const std::size_t before = server_->sessions();
    auto runner = start_program(record.dump());
    ASSERT_TRUE(runner.has_value()) << runner.error();
    ASSERT_TRUE(server_->wait_sessions(before)) << name << "\n" << read_log();

    std::optional<kelta_testing::ProcessInfo> client;
    for (const auto& p : kelta_testing::descendants(runner->pid()))
      if (!p.argv.empty() && p.argv[0] == kClient) client = p;
    ASSERT_TRUE(client) << name;
    // The clipboard's files are mounted once the session runs.
    ASSERT_TRUE(kelta_testing::wait_for([&] { return !mounts_under(tmp_).empty(); },
                                        std::chrono::seconds(20)))
        << name;

    ASSERT_EQ(::kill(runner->pid(), signal), 0);
    ASSERT_TRUE(runner->wait().has_value());
    EXPECT_TRUE(kelta_testing::wait_for([&] { return !kelta_testing::still_running(*client); },
                                        std::chrono::seconds(20)))
        << name;
    EXPECT_TRUE(kelta_testing::wait_for([&] { return mounts_under(tmp_).empty(); },
                                        std::chrono::seconds(10)))
        << name << ": " << ::testing::PrintToString(mounts_under(tmp_));
    if (kelta_testing::still_running(*client)) ::kill(client->pid, SIGKILL);
  }
}

}  // namespace
