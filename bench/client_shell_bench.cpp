// Runs kelta-client and the bare window under the tests' private Xvfb and prints, for each: time
// from exec to the first presented frame, resident memory after it, and CPU time over an
// idle period (30 s unless BENCH_IDLE_SECONDS says otherwise).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelta/testing/virtual_display.hpp"

extern char** environ;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

pid_t spawn(std::vector<std::string> argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Figures {
  double first_frame_ms = -1, idle_cpu_percent = -1;
  long rss = -1;
};

Figures measure(const std::string& bin, const fs::path& dir, int idle_s) {
  Figures f;
  auto marker = dir / (fs::path(bin).filename().string() + ".marker");
  fs::remove(marker);
  setenv("KELTA_UI_DUMP", marker.c_str(), 1);
  auto start = steady::now();
  pid_t pid = spawn({bin});
  if (pid <= 0) return f;
  while (!fs::exists(marker) && steady::now() - start < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  f.first_frame_ms = std::chrono::duration<double, std::milli>(steady::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the extra frames pass
  f.rss = rss_kib(pid);
  double c0 = cpu_seconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  f.idle_cpu_percent = (cpu_seconds(pid) - c0) / idle_s * 100.0;
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  return f;
}

}  // namespace

int main() {
  int idle_s = std::getenv("BENCH_IDLE_SECONDS") ? std::atoi(std::getenv("BENCH_IDLE_SECONDS")) : 30;
  auto dir = fs::temp_directory_path() / ("kelta-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "home");
  kelta_testing::VirtualDisplay x;
  if (x.name().empty()) {
    std::fprintf(stderr, "bench-client-shell: Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", x.name().c_str(), 1);
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("LANG", "C", 1);

  auto bare = measure(BARE_WINDOW_BIN, dir, idle_s);
  auto client = measure(KELTA_CLIENT_BIN, dir, idle_s);
  std::printf("%-14s %16s %14s %22s\n", "program", "first frame ms", "RSS KiB", "idle CPU % of a core");
  std::printf("%-14s %16.1f %14ld %22.3f\n", "bare window", bare.first_frame_ms, bare.rss, bare.idle_cpu_percent);
  std::printf("%-14s %16.1f %14ld %22.3f\n", "kelta-client", client.first_frame_ms, client.rss,
              client.idle_cpu_percent);
  std::printf("first frame ratio: %.2fx (target within 2x); idle CPU target under 1%%\n",
              client.first_frame_ms / bare.first_frame_ms);
  fs::remove_all(dir);
  return 0;
}
