// Start-up, memory and session-start figures of kelta-client beside the bare window, under a
// private Xvfb:
//   - for the bare window, the client's login screen and its VM screen with 40 VMs (from
//     kelta-stub-server over HTTPS, after an automatic login): time from exec to the mapped
//     window, to the first drawn frame, and RSS and PSS 4 s after the start; the medians of
//     BENCH_RUNS runs (5 unless set) and the client-to-bare ratios;
//   - the first frame again over BENCH_FRAME_RUNS (20 unless set) more starts of the bare
//     window and the login screen, taking turns, and its client-to-bare ratio;
//   - the longest frame on the VM screen after the first one (the list's names bring new
//     glyphs);
//   - session start: from the connection-data reply (fetched from kelta-stub-server over
//     HTTPS by the VM screen's own fetch) to the exec of a fake RDP client started by the
//     real launcher and kelta-connect, the first run (option probe) and the later ones (its
//     kept answer); and the fetch's own time, click to reply.
//
//   bench-startup            all of it
//   bench-startup --drive URL CA.pem   (internal) one launcher run, see session_start()
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelta/client/message_box.hpp"
#include "kelta/connection/connection.hpp"
#include "kelta/sdk/api_http.hpp"
#include "kelta/sdk/api_runtime.hpp"
#include "kelta/sdk/api_slot.hpp"
#include "kelta/vm/connect.hpp"
#include "kelta/sdk/config.hpp"
#include "kelta/sdk/config_accessors.hpp"
#include "kelta/sdk/dpi.hpp"
#include "kelta/sdk/log.hpp"

// Last: its macros (Success, None) would clash with the names above.
#include <X11/Xlib.h>

extern char** environ;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms_since(steady::time_point t) {
  return std::chrono::duration<double, std::milli>(steady::now() - t).count();
}

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Standard output to `out_fd` when given (else /dev/null), standard error to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int st = 0;
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, &st, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
}

// A program started with a pipe on its standard output; its first line starting with
// `prefix`.
struct Piped {
  pid_t pid = -1;
  std::string line;
};
Piped spawn_reading_line(const std::vector<std::string>& argv, std::string_view prefix = {}) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  Piped r;
  r.pid = spawn(argv, p[1]);
  close(p[1]);
  char c = 0;
  pollfd pf{p[0], POLLIN, 0};
  for (;;) {
    r.line.clear();
    while (poll(&pf, 1, 10000) > 0 && read(p[0], &c, 1) == 1 && c != '\n') r.line += c;
    if (r.line.rfind(prefix, 0) == 0 || c != '\n') break;
    c = 0;
  }
  close(p[0]);
  return r;
}

// A program started with a pipe on its standard output, read until it printed a line
// starting with each of `prefixes`, in that order; waited for. The lines found.
std::vector<std::string> spawn_reading_lines(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& prefixes) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  pid_t pid = spawn(argv, p[1]);
  close(p[1]);
  std::vector<std::string> found;
  std::string line;
  char c = 0;
  pollfd pf{p[0], POLLIN, 0};
  while (found.size() < prefixes.size() && poll(&pf, 1, 10000) > 0 && read(p[0], &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind(prefixes[found.size()], 0) == 0) found.push_back(line);
    line.clear();
  }
  close(p[0]);
  int st = 0;
  if (pid > 0) waitpid(pid, &st, 0);
  return found;
}

// "Rss" and "Pss" of smaps_rollup, in KiB.
std::pair<long, long> rss_pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0, rss = -1, pss = -1;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    if (!(f >> key >> value)) continue;
    if (key == "Rss:") rss = value;
    if (key == "Pss:") pss = value;
  }
  return {rss, pss};
}

struct Run {
  double window_ms = -1, first_frame_ms = -1, list_ms = -1, max_later_frame_ms = -1;
  double max_glyph_frame_ms = -1;  // frames that put a newly baked atlas in place
  long rss = -1, pss = -1;
};

// Watches the X server for the first top-level window mapped after `since`.
class MapWatcher {
 public:
  explicit MapWatcher(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_) XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask), XSync(dpy_, True);
  }
  ~MapWatcher() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  void drain() {
    if (!dpy_) return;
    XSync(dpy_, False);
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
    }
  }
  // Milliseconds from `since` to a MapNotify, checked without blocking.
  std::optional<double> mapped(steady::time_point since) {
    if (!dpy_) return std::nullopt;
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == MapNotify) return ms_since(since);
    }
    return std::nullopt;
  }

 private:
  Display* dpy_;
};

struct Frame {
  double ms;
  bool new_atlas;
};
std::vector<Frame> frame_times(const fs::path& file) {
  std::vector<Frame> out;
  std::ifstream in(file);
  double v = 0;
  int swapped = 0;
  while (in >> v >> swapped) out.push_back({v, swapped != 0});
  return out;
}

bool has_label(const fs::path& dump, const std::string& label) {
  return slurp(dump).find("\"label\":\"" + label + "\"") != std::string::npos;
}

struct Setup {
  std::string display;
  fs::path dir;
  MapWatcher* watch;
};

// Whether the program ended (reaped here), said on standard error: it gives no figures.
bool exited(pid_t pid, const std::string& bin) {
  int st = 0;
  if (waitpid(pid, &st, WNOHANG) != pid) return false;
  std::fprintf(stderr, "bench-startup: %s ended before its first frame (status %d)\n", bin.c_str(),
               WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  return true;
}

// One start timed to the first frame only, in a home made anew.
double first_frame(const Setup& s, const std::string& bin, const fs::path& home) {
  fs::remove_all(home);
  fs::create_directories(home);
  auto dump = s.dir / "dump.jsonl";
  fs::remove(dump);
  setenv("KELTA_UI_DUMP", dump.c_str(), 1);
  unsetenv("KELTA_FRAME_TIMES");
  setenv("HOME", home.c_str(), 1);
  auto start = steady::now();
  pid_t pid = spawn({bin, "--info"});
  if (pid <= 0) return -1;
  double ms = -1;
  for (auto deadline = start + 30s; steady::now() < deadline; std::this_thread::sleep_for(1ms)) {
    if (fs::exists(dump)) {
      ms = ms_since(start);
      break;
    }
    if (exited(pid, bin)) return -1;
  }
  stop(pid);
  return ms;
}

// One program: window, first frame, and the memory 4 s after the start. With `list_label`
// it also waits for that item (the pointer moved now and then, as a user would) and
// measures at 4 s or one second after the list, whichever is later.
Run measure(const Setup& s, const std::string& bin, const fs::path& home,
            const std::string& list_label = {}) {
  Run r;
  auto dump = s.dir / "dump.jsonl";
  auto times = s.dir / "frames.txt";
  fs::remove(dump);
  fs::remove(times);
  setenv("KELTA_UI_DUMP", dump.c_str(), 1);
  setenv("KELTA_FRAME_TIMES", times.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  s.watch->drain();
  auto start = steady::now();
  pid_t pid = spawn({bin, "--info"});
  if (pid <= 0) return r;
  auto deadline = start + 30s;
  while (steady::now() < deadline && (r.window_ms < 0 || r.first_frame_ms < 0)) {
    if (r.window_ms < 0)
      if (auto m = s.watch->mapped(start)) r.window_ms = *m;
    if (r.first_frame_ms < 0 && fs::exists(dump)) r.first_frame_ms = ms_since(start);
    if (r.first_frame_ms < 0 && exited(pid, bin)) return r;
    std::this_thread::sleep_for(1ms);
  }
  auto measure_at = start + 4s;
  if (!list_label.empty()) {
    int moves = 0;
    while (steady::now() < deadline && !has_label(dump, list_label)) {
      if (++moves % 25 == 0)
        spawn({"/usr/bin/xdotool", "mousemove", std::to_string(100 + moves % 7), "100"});
      std::this_thread::sleep_for(20ms);
    }
    if (has_label(dump, list_label)) r.list_ms = ms_since(start);
    measure_at = std::max(measure_at, steady::now() + 1s);
  }
  std::this_thread::sleep_until(measure_at);
  std::tie(r.rss, r.pss) = rss_pss_kib(pid);
  auto frames = frame_times(times);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    r.max_later_frame_ms = std::max(r.max_later_frame_ms, frames[i].ms);
    if (frames[i].new_atlas) r.max_glyph_frame_ms = std::max(r.max_glyph_frame_ms, frames[i].ms);
  }
  if (std::getenv("BENCH_SHOW_FRAMES")) {
    std::fprintf(stderr, "%s frames:", bin.c_str());
    for (const auto& f : frames) std::fprintf(stderr, " %.1f%s", f.ms, f.new_atlas ? "*" : "");
    std::fprintf(stderr, "\n");
  }
  stop(pid);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return r;
}

double median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Summary {
  double window_ms, first_frame_ms, rss_mb, pss_mb, max_later_frame_ms, list_ms, max_glyph_frame_ms;
};
Summary summarise(const std::vector<Run>& runs) {
  std::vector<double> w, f, rss, pss, later, list, glyph;
  for (const auto& r : runs) {
    w.push_back(r.window_ms);
    f.push_back(r.first_frame_ms);
    rss.push_back(r.rss / 1024.0);
    pss.push_back(r.pss / 1024.0);
    later.push_back(r.max_later_frame_ms);
    list.push_back(r.list_ms);
    glyph.push_back(r.max_glyph_frame_ms);
  }
  return {median(w), median(f), median(rss), median(pss), median(later), median(list), median(glyph)};
}

nlohmann::ordered_json forty_vms() {
  // Names in several scripts, so the list brings characters the login screen did not bake.
  const char* names[] = {"desk", "Рабочий", "開発机", "테스트", "ทดสอบ", "büro", "서버", "実験室"};
  const char* states[] = {"running", "stopped", "paused"};
  auto list = nlohmann::ordered_json::array();
  for (int i = 0; i < 40; ++i)
    list.push_back({{"vmid", std::to_string(1000 + i)},
                    {"vmname", std::string(names[i % 8]) + "-" + std::to_string(i)},
                    {"status", states[i % 3]}});
  return list;
}

// Session start, the launcher's side, as kelta-client runs it when a VM is clicked: the
// display's DPI asked and kept as the VM screen asks it when it opens, long before a click;
// then the VM screen's fetch of the connection data from the stub over HTTPS, then the real
// launcher on the connection thread. CLICK is the fetch's start, T0 the reply in hand.
int drive(const std::string& base_url, const std::string& ca_file) {
  signal(SIGPIPE, SIG_IGN);  // the bench stops reading after T0; later log lines may fail
  kelta_config::init();
  kelta_log::init_logger(kelta_log::LogLevel::Info);
  kelta_api::HttpSettings settings;
  settings.user_agent = std::string(kelta_api::kUserAgent);
  settings.ca_file = ca_file;
  auto made = kelta_api::KeltaClient::create(base_url, settings);
  if (!made) {
    std::fprintf(stderr, "bench-startup: %s\n", made.error().c_str());
    return 1;
  }
  {
    std::unique_lock lock(kelta_api::API_CLIENT->mutex);
    kelta_api::API_CLIENT->client = *made;
  }
  kelta_api::set_api_token("bench-token");
  if (auto asked = kelta_system::refresh_dpi(); asked.valid()) asked.wait();

  auto real = kelta_vm::ConnectLauncher::real();
  auto launcher = std::make_shared<kelta_vm::ConnectLauncher>(real);
  launcher->connect_vm = [real](const kelta_api::Json& reply, std::string_view protocol,
                                std::string_view vm_id, std::string_view name) {
    std::printf("T0 %lld\n", monotonic_ns());
    std::fflush(stdout);
    return real.connect_vm(reply, protocol, vm_id, name);
  };
  auto [sender, receiver] = kelta_vm::ConnectChannel::create();
  std::printf("CLICK %lld\n", monotonic_ns());
  std::fflush(stdout);
  kelta_api::HTTP_RUNTIME->spawn(kelta_vm::fetch_vm_connection(kelta_vm::ConnectRequest{
      sender, "vm-1", kelta_vm::requested_type("freerdp2"), "freerdp2", "Desk",
      kelta_client::MessageBoxManager(), launcher}));
  for (int i = 0; i < 3000; ++i) {
    if (auto event = receiver.try_recv()) {
      const auto* done = std::get_if<kelta_vm::ConnectEvent::Finished>(&event->value);
      std::printf("RESULT %s\n", done && done->success ? "success" : "failure");
      return done && done->success ? 0 : 1;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::printf("RESULT none\n");
  return 1;
}

// The launcher (this program, copied), kelta-connect and the fake client side by side, as
// the launcher looks for kelta-connect beside itself and kelta-connect for the client.
struct SessionStart {
  double reply_to_exec_ms = -1;  // the reply in hand to the RDP client's exec
  double click_to_reply_ms = -1;
};

std::vector<SessionStart> session_start(const fs::path& dir, int runs) {
  auto app = dir / "app";
  fs::create_directories(app);
  auto home = dir / "session-home";
  fs::create_directories(home);
  for (auto [from, to] : {std::pair<fs::path, const char*>{"/proc/self/exe", "bench-startup"},
                          {KELTA_CONNECT_BIN, "kelta-connect"},
                          {FAKE_RDP_CLIENT_BIN, "xfreerdp"}}) {
    fs::copy_file(fs::canonical(from), app / to, fs::copy_options::overwrite_existing);
    fs::permissions(app / to, fs::perms::owner_all);
  }
  nlohmann::json answer = {
      {"success", true},
      {"data",
       {{"ip", "127.0.0.2"},
        {"ostype", "win10"},
        {"pool",
         {{"pool",
           {{"connecttype", "freerdp2"},
            {"accountUser", "bench"},
            {"accountPassword", "Bench-Pw-1"},
            {"rdpport", 3389},
            {"usegw", false},
            {"resource", {{"usbs", false}}}}}}}}}};
  nlohmann::ordered_json scenario = {
      {"transport", "https"},
      {"routes", {{{"method", "GET"}, {"path", "/api/custom/getVmConfig"}, {"json", answer}}}}};
  std::ofstream(dir / "session-scenario.json") << scenario.dump();
  auto ca = dir / "session-ca.pem";
  auto stub = spawn_reading_line({KELTA_STUB_SERVER_BIN, (dir / "session-scenario.json").string(),
                                  (dir / "session-requests.jsonl").string(), "--cert-out", ca.string()});
  const std::string url = "https://127.0.0.1:" + stub.line;
  auto execs = dir / "execs.txt";
  setenv("BENCH_EXEC_FILE", execs.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CACHE_HOME");
  std::vector<SessionStart> out;
  for (int i = 0; i < runs; ++i) {
    fs::remove(execs);
    auto r = spawn_reading_lines({(app / "bench-startup").string(), "--drive", url, ca.string()},
                                 {"CLICK ", "T0 "});
    long long click = r.size() == 2 ? std::atoll(r[0].c_str() + 6) : -1;
    long long t0 = r.size() == 2 ? std::atoll(r[1].c_str() + 3) : -1;
    std::ifstream in(execs);
    long long t1 = -1;
    in >> t1;
    SessionStart one;
    if (t0 > 0 && t1 > 0) one.reply_to_exec_ms = (t1 - t0) / 1e6;
    if (click > 0 && t0 > 0) one.click_to_reply_ms = (t0 - click) / 1e6;
    out.push_back(one);
    // The fake client stays a few seconds; let it go before the next run.
    std::this_thread::sleep_for(1500ms);
  }
  stop(stub.pid);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--drive") return drive(argv[2], argv[3]);
  const int runs = std::getenv("BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("BENCH_RUNS"))) : 5;
  const int frame_runs =
      std::getenv("BENCH_FRAME_RUNS") ? std::max(1, std::atoi(std::getenv("BENCH_FRAME_RUNS"))) : 20;
  auto dir = fs::temp_directory_path() / ("kelta-startup-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);

  auto x = spawn_reading_line({"/usr/bin/Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1400x1000x24",
                               "-nolisten", "tcp"});
  if (x.line.empty()) {
    std::fprintf(stderr, "bench-startup: Xvfb did not start\n");
    return 1;
  }
  std::string display = ":" + x.line;
  setenv("DISPLAY", display.c_str(), 1);
  setenv("LANG", "C", 1);
  unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  auto watch = std::make_unique<MapWatcher>(display);
  Setup setup{display, dir, watch.get()};

  // The login screen: a home with no configuration.
  auto login_home = dir / "login-home";
  // The VM screen: automatic login against the stub.
  auto vm_home = dir / "vm-home";
  nlohmann::ordered_json scenario = {
      {"transport", "https"},
      {"routes",
       {{{"method", "POST"},
         {"path", "/api/custom/login"},
         {"json", {{"success", true}, {"data", {{"accessToken", "bench-token"}, {"name", "Bench"}}}}}},
        {{"method", "GET"},
         {"path", "/api/custom/getUserVmList"},
         {"json", {{"success", true}, {"data", forty_vms()}}}}}}};
  std::ofstream(dir / "scenario.json") << scenario.dump();
  auto stub = spawn_reading_line({KELTA_STUB_SERVER_BIN, (dir / "scenario.json").string(),
                                  (dir / "requests.jsonl").string()});
  nlohmann::json config = {{"server", "https://127.0.0.1:" + stub.line},
                           {"autologin", true},
                           {"username", "bench"},
                           {"save_password", true},
                           {"password", kelta_config::scramble_password("Bench-Pw-1")},
                           {"ignore_ssl", true}};

  std::vector<Run> bare, login, vm;
  for (int i = 0; i < runs; ++i) {
    for (const auto& h : {login_home, vm_home}) fs::remove_all(h);
    fs::create_directories(login_home);
    fs::create_directories(vm_home / ".dunmarch");
    std::ofstream(vm_home / ".dunmarch" / "keltaconfig.json") << config.dump(2);
    bare.push_back(measure(setup, BARE_WINDOW_BIN, login_home));
    login.push_back(measure(setup, KELTA_CLIENT_BIN, login_home));
    vm.push_back(measure(setup, KELTA_CLIENT_BIN, vm_home, "desk-0"));
  }
  // The first frame moves by more than its target's margin from start to start: more starts,
  // without the 4 s waits, the bare window and the login screen taking turns.
  std::vector<double> bare_frames, login_frames;
  for (int i = 0; i < frame_runs; ++i) {
    bare_frames.push_back(first_frame(setup, BARE_WINDOW_BIN, dir / "frame-home"));
    login_frames.push_back(first_frame(setup, KELTA_CLIENT_BIN, dir / "frame-home"));
  }
  auto b = summarise(bare), l = summarise(login), v = summarise(vm);
  std::printf("medians of %d runs        window ms  first frame ms    RSS MB    PSS MB  longest later frame ms\n", runs);
  auto row = [](const char* name, const Summary& s) {
    std::printf("%-26s %9.1f %15.1f %9.1f %9.1f %23.1f\n", name, s.window_ms, s.first_frame_ms,
                s.rss_mb, s.pss_mb, s.max_later_frame_ms);
  };
  row("bare window", b);
  row("kelta-client login", l);
  row("kelta-client VM (40 VMs)", v);
  std::printf("client/bare over these runs: window %.2fx, first frame %.2fx\n", l.window_ms / b.window_ms,
              l.first_frame_ms / b.first_frame_ms);
  const double bare_frame = median(bare_frames), login_frame = median(login_frames);
  std::printf("first frame over %d more starts each, taking turns: bare window %.1f ms, kelta-client login %.1f ms, "
              "client/bare %.2fx (target <= 1.5x)\n",
              frame_runs, bare_frame, login_frame, login_frame / bare_frame);
  std::printf("client/bare: RSS login %.2fx (+%.1f MB, target <= +40), VM %.2fx (+%.1f MB, target <= +60)\n",
              l.rss_mb / b.rss_mb, l.rss_mb - b.rss_mb, v.rss_mb / b.rss_mb, v.rss_mb - b.rss_mb);
  std::printf("client/bare: PSS login %.2fx (+%.1f MB), VM %.2fx (+%.1f MB)\n", l.pss_mb / b.pss_mb,
              l.pss_mb - b.pss_mb, v.pss_mb / b.pss_mb, v.pss_mb - b.pss_mb);
  std::printf("VM list drawn %.0f ms after the start; longest frame after the first on the VM screen %.1f ms\n",
              v.list_ms, v.max_later_frame_ms);
  std::printf("longest frame that put newly baked glyphs in place: login %.1f ms, VM screen %.1f ms (target <= 16)\n",
              l.max_glyph_frame_ms, v.max_glyph_frame_ms);
  stop(stub.pid);
  watch.reset();

  auto starts = session_start(dir, runs);
  auto reply_to_exec = [&](std::size_t from) {
    std::vector<double> v;
    for (std::size_t i = from; i < starts.size(); ++i) v.push_back(starts[i].reply_to_exec_ms);
    return median(v);
  };
  std::vector<double> fetches;
  for (const auto& s : starts) fetches.push_back(s.click_to_reply_ms);
  std::printf("session start, reply to RDP client exec: first run (probe) %.1f ms", starts[0].reply_to_exec_ms);
  if (starts.size() > 1)
    std::printf(", later runs (kept answer) median %.1f ms (target < 50)", reply_to_exec(1));
  std::printf("; the fetch before it, click to reply: median %.1f ms\n", median(fetches));

  stop(x.pid);
  fs::remove_all(dir);
  return 0;
}
