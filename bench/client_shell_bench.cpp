// Runs kelta-client and the bare window under the tests' private Xvfb and prints, for each: time
// from exec to the first presented frame, resident memory after it, and CPU time over an
// idle period (30 s unless BENCH_IDLE_SECONDS says otherwise). Then kelta-connect's CPU time
// per 20 s of a session (over BENCH_SESSION_SECONDS, 20 unless set) beside a floor measured
// over the same seconds. BENCH_ONLY=session runs that part alone.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// kelta-connect running a session of a stand-in RDP client that only sleeps (the client's
// own CPU is not the runner's), and beside it a floor started with it: a program whose only
// work is a 10 ms sleep, again and again, as the runner's wait loop sleeps. Both CPU times
// (user and system) over the same `seconds`, scaled to 20 s.
struct SessionCpu {
  double runner = -1, floor = -1;
};

SessionCpu session_cpu(const fs::path& dir, int seconds) {
  SessionCpu out;
  auto app = dir / "session";
  fs::create_directories(app);
  const char* other = std::getenv("BENCH_KELTA_CONNECT");
  fs::copy_file(other && *other ? other : KELTA_CONNECT_BIN, app / "kelta-connect",
                fs::copy_options::overwrite_existing);
  std::ofstream(app / "xfreerdp") << "#!/bin/sh\n"
                                     "for a in \"$@\"; do [ \"$a\" = /version ] && exit 0; done\n"
                                     ": > \"$(dirname \"$0\")/started\"\n"
                                     "exec sleep 3600\n";
  for (const char* name : {"kelta-connect", "xfreerdp"}) fs::permissions(app / name, fs::perms::owner_all);
  const std::string record =
      R"({"protocol":"rdp","title":"Bench","fullscreen":false,"multimon":false,"window_size":"1440x810",)"
      R"("usb":false,"usb_auto_connect":false,"spice_vv":null,"blackusb":null,)"
      R"("rdp_args":["/v:127.0.0.1","/u:bench"],"username":"bench","password":"","gateway_username":"",)"
      R"("gateway_password":"","vmid":"1",)"
      R"("vmname":"Bench","host":"127.0.0.1","freerdp_version":"2","language":"en","menubar":false})";
  pid_t runner = spawn({(app / "kelta-connect").string(), record});
  if (runner <= 0) return out;
  auto start = steady::now();
  while (!fs::exists(app / "started") && steady::now() - start < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t floor = spawn({fs::canonical("/proc/self/exe").string(), "--sleep-loop"});
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the runner's start-up work is done
  if (fs::exists(app / "started") && floor > 0) {
    const double r0 = cpu_seconds(runner), f0 = cpu_seconds(floor);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    out.runner = (cpu_seconds(runner) - r0) * 20.0 / seconds;
    out.floor = (cpu_seconds(floor) - f0) * 20.0 / seconds;
  }
  int st = 0;
  kill(runner, SIGTERM);  // it ends its client
  waitpid(runner, &st, 0);
  if (floor > 0) {
    kill(floor, SIGKILL);
    waitpid(floor, &st, 0);
  }
  return out;
}

void print_session_cpu(const fs::path& dir) {
  const char* set = std::getenv("BENCH_SESSION_SECONDS");
  const int seconds = set ? std::max(1, std::atoi(set)) : 20;
  const auto cpu = session_cpu(dir, seconds);
  std::printf("kelta-connect's CPU per 20 s of a session: %.3f s (floor, a 10 ms sleep loop: %.3f s; "
              "target under 0.1 s; measured over %d s)\n",
              cpu.runner, cpu.floor, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--sleep-loop")
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int idle_s = std::getenv("BENCH_IDLE_SECONDS") ? std::atoi(std::getenv("BENCH_IDLE_SECONDS")) : 30;
  auto dir = fs::temp_directory_path() / ("kelta-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "home");
  const char* only = std::getenv("BENCH_ONLY");
  if (only && std::string(only) == "session") {
    setenv("HOME", (dir / "home").c_str(), 1);
    print_session_cpu(dir);
    fs::remove_all(dir);
    return 0;
  }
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
  print_session_cpu(dir);
  fs::remove_all(dir);
  return 0;
}
