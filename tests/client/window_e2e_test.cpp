// The real kelta-client in a virtual X server: window, icon, screenshot, widget dump, and a
// clean exit on SIGTERM.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kelta/testing/support.hpp"

extern char** environ;
namespace fs = std::filesystem;

namespace {

pid_t spawn(const std::vector<std::string>& argv, const fs::path& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

TEST(WindowEndToEnd, OpensDrawsAndEndsCleanly) {
  kelta_testing::TempHome home;
  kelta_testing::TempDir work;
  std::string display = ":" + std::to_string(200 + getpid() % 500);
  pid_t xvfb = spawn({"/usr/bin/Xvfb", display, "-screen", "0", "1400x1000x24", "-nolisten", "tcp"},
                     work.path() / "xvfb.log");
  ASSERT_GT(xvfb, 0);
  std::string sock = "/tmp/.X11-unix/X" + display.substr(1);
  ASSERT_TRUE(wait_for([&] { return fs::exists(sock); }, std::chrono::seconds(20)));

  kelta_testing::ScopedEnv d("DISPLAY", display);
  kelta_testing::ScopedEnv dump("KELTA_UI_DUMP", (work.path() / "ui.jsonl").string());
  kelta_testing::ScopedEnv lang("LANG", "C");
  auto cwd = fs::current_path();
  fs::current_path(work.path());
  pid_t client = spawn({KELTA_CLIENT_BIN, "--info"}, work.path() / "client.log");
  fs::current_path(cwd);
  ASSERT_GT(client, 0);

  std::string items;
  ASSERT_TRUE(wait_for([&] {
    items = fs::exists(work.path() / "ui.jsonl") ? kelta_testing::read_file(work.path() / "ui.jsonl") : "";
    return items.find("\"label\":\"Continue\"") != std::string::npos;
  }, std::chrono::seconds(30)))
      << kelta_testing::read_file(work.path() / "client.log");
  EXPECT_NE(items.find("\"window\":\"Login (placeholder)\""), std::string::npos) << items;

  std::string prefix = "DISPLAY=" + display + " ";
  std::string wid = run(prefix + "xdotool search --name 'KELTA Thin Client' | head -1");
  ASSERT_FALSE(wid.empty());
  wid.pop_back();
  std::string info = run(prefix + "xwininfo -id " + wid);
  EXPECT_NE(info.find("Width: 1200"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 800"), std::string::npos) << info;
  std::string props = run(prefix + "xprop -id " + wid + " WM_NAME");
  EXPECT_NE(props.find("\"KELTA Thin Client\""), std::string::npos) << props;
  std::string icon = run(prefix + "xprop -id " + wid + " _NET_WM_ICON | head -c 200");
  EXPECT_NE(icon.find("Icon ("), std::string::npos) << icon;

  auto shot = work.path() / "shot.png";
  run(prefix + "/usr/bin/import -window " + wid + " " + shot.string());
  std::string spread = run("/usr/bin/convert " + shot.string() + " -format '%[fx:standard_deviation]' info:");
  EXPECT_GT(std::atof(spread.c_str()), 0.01) << spread;

  kill(client, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(client, &status, 0), client);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto log = kelta_testing::read_file(work.path() / "client.log");
  EXPECT_NE(log.find("Footer初始化"), std::string::npos);
  EXPECT_NE(log.find("Kelta Systems v"), std::string::npos);
  EXPECT_FALSE(fs::exists(work.path() / "imgui.ini"));
  EXPECT_FALSE(fs::exists(home.path() / "imgui.ini"));

  kill(xvfb, SIGTERM);
  waitpid(xvfb, &status, 0);
}
