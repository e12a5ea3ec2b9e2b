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
//     real launcher and kelta-connect, the first run (the first of a fresh home, whose client
//     option was asked ahead when the VM screen opened) and the later ones (at least ten), each
//     against the floor, a two-hop exec chain of empty programs measured in turns with them;
//     and the fetch's own time, click to reply;
//   - the login, the lists of 40, 4,000 and 40,000 VMs and the session start from a click on
//     the real client's card, each quiet and under a busy loop per core the benchmark makes
//     (the click with each of its path's speed tricks off by its switch, against all on);
//   - the client's start-up tricks, each turned off by its switch, against all of them on and the
//     bare window: first frame (BENCH_FRAME_RUNS starts each), window, RSS and PSS (BENCH_RUNS).
//
//   bench-startup            all of it (BENCH_ONLY=session: the session start alone;
//                            BENCH_ONLY=list: the login and list figures alone;
//                            BENCH_ONLY=login: the login and its floor alone;
//                            BENCH_ONLY=click: the clicked session start alone;
//                            BENCH_ONLY=tricks: the start-up tricks, each off against all on;
//                            BENCH_KELTA_CONNECT=PATH: time that runner instead;
//                            BENCH_KELTA_CLIENT=PATH: that client in the user's path)
//   bench-startup --drive URL CA.pem   (internal) one launcher run, see session_start()
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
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

#include "kelta/gui/message_box.hpp"
#include "kelta/connection/connection.hpp"
#include "kelta/connection/option_probe.hpp"
#include "kelta/sdk/api/http.hpp"
#include "kelta/sdk/api/runtime.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/vm/connect.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/config/accessors.hpp"
#include "kelta/sdk/system/dpi.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/work_ahead.hpp"
#include "kelta/testing/stub_server.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

// Last: its macros (Success, None) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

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

// One line of the client's KELTA_FRAME_TIMES file.
struct Frame {
  double ms;
  bool new_atlas;
  double cpu_ms;       // the GUI thread's CPU time in the frame
  long long end_ns;    // CLOCK_MONOTONIC when it was presented
};
std::vector<Frame> frame_times(const fs::path& file) {
  std::vector<Frame> out;
  std::ifstream in(file);
  double v = 0, cpu = 0;
  int swapped = 0;
  long long end = 0;
  while (in >> v >> swapped >> cpu >> end) out.push_back({v, swapped != 0, cpu, end});
  return out;
}

bool has_label(const fs::path& dump, const std::string& label) {
  return slurp(dump).find("\"label\":\"" + label + "\"") != std::string::npos;
}

// The first frame, in milliseconds from `start_ns` (CLOCK_MONOTONIC) to its presentation: the
// client's first line of `times` (written before its UI dump appears), or the moment the bare
// window writes into its marker. Not the marker's appearance: the client's UI dump, which the
// tests read, is built after the frame and is no part of it.
double presented_ms(long long start_ns, const fs::path& marker, const fs::path& times) {
  long long at = -1;
  if (auto frames = frame_times(times); !frames.empty()) {
    at = frames.front().end_ns;
  } else {
    std::ifstream in(marker);
    in >> at;
  }
  return at > start_ns ? (at - start_ns) / 1e6 : -1;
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
  auto times = s.dir / "first-frame.txt";
  fs::remove(dump);
  fs::remove(times);
  setenv("KELTA_UI_DUMP", dump.c_str(), 1);
  setenv("KELTA_FRAME_TIMES", times.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  auto start = steady::now();
  const long long start_ns = monotonic_ns();
  pid_t pid = spawn({bin, "--info"});
  if (pid <= 0) return -1;
  double ms = -1;
  for (auto deadline = start + 30s; steady::now() < deadline; std::this_thread::sleep_for(1ms)) {
    if (fs::exists(dump)) {
      ms = presented_ms(start_ns, dump, times);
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
  const long long start_ns = monotonic_ns();
  pid_t pid = spawn({bin, "--info"});
  if (pid <= 0) return r;
  auto deadline = start + 30s;
  while (steady::now() < deadline && (r.window_ms < 0 || r.first_frame_ms < 0)) {
    if (r.window_ms < 0)
      if (auto m = s.watch->mapped(start)) r.window_ms = *m;
    if (r.first_frame_ms < 0 && fs::exists(dump)) r.first_frame_ms = presented_ms(start_ns, dump, times);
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
    // Timed at the presentation of the frame the dump was read from (its "frame" count is
    // the line of the frame times), not when this poll saw it.
    if (has_label(dump, list_label)) {
      const std::string text = slurp(dump);
      const auto head = nlohmann::json::parse(text.substr(0, text.find('\n')), nullptr, false);
      const auto frames = frame_times(times);
      const std::size_t n = head.is_object() && head.contains("frame") ? head["frame"].get<std::size_t>() : 0;
      if (n >= 1 && n <= frames.size()) r.list_ms = (frames[n - 1].end_ns - start_ns) / 1e6;
    }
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

// The figures a series could not take, each with why its runs gave none: printed at the end,
// and the benchmark then exits non-zero, so a series that stopped measuring never passes for
// one that measured.
std::vector<std::string>& figures_not_taken() {
  static std::vector<std::string> lines;
  return lines;
}

// Why runs gave no figure, each reason once, in the order first seen.
struct Reasons {
  std::vector<std::string> seen;
  void add(const std::string& why) {
    if (!why.empty() && std::find(seen.begin(), seen.end(), why) == seen.end()) seen.push_back(why);
  }
  static Reasons one(const std::string& why) {
    Reasons r;
    r.add(why);
    return r;
  }
  std::string text() const {
    std::string out;
    for (const auto& w : seen) out += (out.empty() ? "" : "; ") + w;
    return out.empty() ? "no run gave it" : out;
  }
};

// `value` as it is; a negative one (no run gave it) is noted under `series` with `why`.
double taken(double value, const std::string& series, const Reasons& why = {}) {
  if (value < 0) figures_not_taken().push_back(series + ": " + why.text());
  return value;
}

// Said on standard error; false when a figure was not taken.
bool report_figures_not_taken() {
  for (const auto& line : figures_not_taken()) std::fprintf(stderr, "bench-startup: not taken: %s\n", line.c_str());
  return figures_not_taken().empty();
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

// `s` with each of its start-up figures noted as not taken when no start gave it.
Summary checked(const std::string& series, const Summary& s) {
  const Reasons why = Reasons::one("no start gave it");
  taken(s.window_ms, series + ", window", why);
  taken(s.first_frame_ms, series + ", first frame", why);
  taken(s.rss_mb, series + ", RSS", why);
  taken(s.pss_mb, series + ", PSS", why);
  return s;
}

// The lower quartile, the median and the upper quartile of `v` (its negative values left out).
struct Spread {
  double low = -1, mid = -1, high = -1;
};
Spread spread(std::vector<double> v) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 4], v[v.size() / 2], v[(v.size() * 3) / 4]};
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = -1, five = -1;
  in >> one >> five;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f (1 min), %.2f (5 min)", one, five);
  return text;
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
// display's DPI and the RDP client's socket option asked and kept as the VM screen asks them
// ahead, long before a click; then the VM screen's fetch of the connection data from
// the stub over HTTPS, then the real launcher on the connection thread. CLICK is the fetch's
// start, T0 the reply in hand.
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
  kelta_api::set_api_token(kelta_api::api_client_slot(), "bench-token");
  auto dpi = kelta_system::refresh_dpi();
  auto option = kelta_connection::probe_ipc_option_ahead(kelta_connection::kIpcOptionProbeAfterOpen);
  if (dpi.valid()) dpi.wait();
  if (option.valid()) option.wait();

  auto real = kelta_vm::ConnectParts::real();
  auto launcher = std::make_shared<kelta_vm::ConnectParts>(real);
  launcher->connect_vm = [real](const kelta_connection::VmConnectRequest& request,
                                const kelta_connection::SessionConfig& config) {
    std::printf("T0 %lld\n", monotonic_ns());
    std::fflush(stdout);
    return real.connect_vm(request, config);
  };
  auto [sender, receiver] = kelta_vm::ConnectChannel::create();
  std::printf("CLICK %lld\n", monotonic_ns());
  std::fflush(stdout);
  kelta_api::HTTP_RUNTIME->spawn(kelta_vm::fetch_vm_connection(kelta_vm::ConnectRequest{
      .links = {.sender = sender, .boxes = kelta_gui::MessageBoxManager(), .launcher = launcher},
      .vm_id = "vm-1",
      .requested = kelta_vm::requested_type("freerdp2"),
      .protocol = "freerdp2",
      .display_name = "Desk",
      .start_thread = kelta_client::detached_thread_starter(),
      .api_client = &kelta_api::api_client_slot()}));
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

// BENCH_KELTA_CLIENT names another kelta-client for the login, list and clicked-session
// series, so two builds can be compared with the same benchmark.
const char* client_bin() {
  const char* other = std::getenv("BENCH_KELTA_CLIENT");
  return other && *other ? other : KELTA_CLIENT_BIN;
}

// BENCH_KELTA_CONNECT names another runner to time in place of this build's, so two
// builds can be compared in one run.
const char* connect_runner() {
  const char* other = std::getenv("BENCH_KELTA_CONNECT");
  return other && *other ? other : KELTA_CONNECT_BIN;
}

// A two-hop exec chain of empty dynamic programs: spawn, exec, exec; from before the spawn
// to the last program's start.
double exec_chain_ms(const fs::path& dir) {
  auto file = dir / "hop.txt";
  fs::remove(file);
  setenv("BENCH_EXEC_FILE", file.c_str(), 1);
  long long t0 = monotonic_ns();
  pid_t pid = spawn({EXEC_HOP_BIN, EXEC_HOP_BIN});
  int st = 0;
  if (pid > 0) waitpid(pid, &st, 0);
  std::ifstream in(file);
  long long t1 = -1;
  in >> t1;
  return t1 > 0 ? (t1 - t0) / 1e6 : -1;
}

// The launcher (this program, copied), kelta-connect and the fake client side by side, as
// the launcher looks for kelta-connect beside itself and kelta-connect for the client.
struct SessionStart {
  double reply_to_exec_ms = -1;  // the reply in hand to the RDP client's exec
  double click_to_reply_ms = -1;
  std::string failure;  // why there are no figures
};

struct SessionStarts {
  std::vector<SessionStart> starts;
  std::vector<double> floor_ms;  // the two-hop chain, taken in turns with the starts
};

// The connection data of the sessions started: an RDP pool whose client is the fake one.
nlohmann::json session_config_answer() {
  return {{"success", true},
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
}

// The floor is measured in turns with the starts, a few chains before each, so that a
// machine that slows down or speeds up during the runs moves both alike.
SessionStarts session_start(const fs::path& dir, int runs) {
  auto app = dir / "app";
  fs::create_directories(app);
  auto home = dir / "session-home";
  fs::create_directories(home);
  for (auto [from, to] : {std::pair<fs::path, const char*>{"/proc/self/exe", "bench-startup"},
                          {connect_runner(), "kelta-connect"},
                          {FAKE_RDP_CLIENT_BIN, "xfreerdp"}}) {
    fs::copy_file(fs::canonical(from), app / to, fs::copy_options::overwrite_existing);
    fs::permissions(app / to, fs::perms::owner_all);
  }
  const nlohmann::json answer = session_config_answer();
  nlohmann::ordered_json scenario = {
      {"transport", "https"},
      {"routes", {{{"method", "GET"}, {"path", "/api/custom/getVmConfig"}, {"json", answer}}}}};
  std::ofstream(dir / "session-scenario.json") << scenario.dump();
  auto ca = dir / "session-ca.pem";
  auto stub = spawn_reading_line({KELTA_STUB_SERVER_BIN, (dir / "session-scenario.json").string(),
                                  (dir / "session-requests.jsonl").string(), "--cert-out", ca.string()});
  const std::string url = "https://127.0.0.1:" + stub.line;
  auto execs = dir / "execs.txt";
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CACHE_HOME");
  SessionStarts out;
  for (int i = 0; i < runs; ++i) {
    for (int hop = 0; hop < 3; ++hop) out.floor_ms.push_back(exec_chain_ms(dir));
    setenv("BENCH_EXEC_FILE", execs.c_str(), 1);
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
    if (t0 <= 0) one.failure = "the driver's launcher got no connection data";
    else if (t1 <= 0) one.failure = "no RDP client started";
    out.starts.push_back(one);
    // The fake client stays a few seconds; let it go before the next run.
    std::this_thread::sleep_for(1500ms);
  }
  stop(stub.pid);
  return out;
}

// ---- floors and the user's path, each against a floor of the same run ----

// The median of non-negative values, or -1.
double median_of(std::vector<double> v) { return median(std::move(v)); }

// One TLS round trip: a fresh connection, its handshake, one small request and its reply.
double tls_round_trip_ms(const std::string& url, const fs::path& ca) {
  CURL* c = curl_easy_init();
  if (!c) return -1;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t a, size_t b, void*) { return a * b; });
  auto t0 = steady::now();
  const bool ok = curl_easy_perform(c) == CURLE_OK;
  double ms = ms_since(t0);
  curl_easy_cleanup(c);
  return ok ? ms : -1;
}

// Input into the client's window through the XTEST extension, loaded at run time (only its
// run-time library is installed).
class FakeInput {
 public:
  explicit FakeInput(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (void* lib = dlopen("libXtst.so.6", RTLD_NOW)) {
      key_ = reinterpret_cast<KeyFn>(dlsym(lib, "XTestFakeKeyEvent"));
      button_ = reinterpret_cast<ButtonFn>(dlsym(lib, "XTestFakeButtonEvent"));
      motion_ = reinterpret_cast<MotionFn>(dlsym(lib, "XTestFakeMotionEvent"));
    }
  }
  ~FakeInput() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool usable() const { return dpy_ && key_ && button_ && motion_; }
  void move(int x, int y) {
    motion_(dpy_, -1, x, y, 0);
    XFlush(dpy_);
  }
  void click(int x, int y) {
    move(x, y);
    button_(dpy_, 1, True, 0);
    button_(dpy_, 1, False, 0);
    XFlush(dpy_);
  }
  void key(KeySym sym) {
    unsigned code = XKeysymToKeycode(dpy_, sym);
    key_(dpy_, code, True, 0);
    key_(dpy_, code, False, 0);
    XFlush(dpy_);
  }

 private:
  using KeyFn = int (*)(Display*, unsigned, Bool, unsigned long);
  using ButtonFn = int (*)(Display*, unsigned, Bool, unsigned long);
  using MotionFn = int (*)(Display*, int, int, int, unsigned long);
  Display* dpy_;
  KeyFn key_ = nullptr;
  ButtonFn button_ = nullptr;
  MotionFn motion_ = nullptr;
};

// The client's item dump as it stands: its frame number and item lines.
struct Dump {
  long frame = -1;
  std::vector<nlohmann::json> items;
  std::optional<nlohmann::json> find(const std::string& label) const {
    for (const auto& i : items)
      if (i.value("label", "") == label) return i;
    return std::nullopt;
  }
};
Dump read_dump(const fs::path& path) {
  Dump d;
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return d;
  auto head = nlohmann::json::parse(line, nullptr, false);
  if (head.is_discarded()) return d;
  d.frame = head.value("frame", -1L);
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) d.items.push_back(std::move(j));
  }
  return d;
}

// Polls the dump until a frame after `after_frame` holds `label`; that frame's number.
long wait_for_label(const fs::path& dump, const std::string& label, long after_frame,
                    std::chrono::milliseconds limit = 20s) {
  long seen = -1;
  for (auto end = steady::now() + limit; steady::now() < end; std::this_thread::sleep_for(500us)) {
    auto d = read_dump(dump);
    if (d.frame == seen || d.frame <= after_frame) continue;
    seen = d.frame;
    if (d.find(label)) return d.frame;
  }
  return -1;
}

// A client started in a home of its own, with its dump and frame-times files.
struct Client {
  pid_t pid = -1;
  fs::path dump, times;
  const Frame* frame(const std::vector<Frame>& frames, long number) const {
    return number >= 1 && static_cast<std::size_t>(number) <= frames.size() ? &frames[number - 1] : nullptr;
  }
};
Client start_client(const fs::path& dir, const fs::path& home, const nlohmann::json& config) {
  fs::remove_all(home);
  fs::create_directories(home / ".dunmarch");
  if (!config.is_null()) std::ofstream(home / ".dunmarch" / "keltaconfig.json") << config.dump(2);
  Client c{-1, dir / "path-dump.jsonl", dir / "path-frames.txt"};
  fs::remove(c.dump);
  fs::remove(c.times);
  setenv("KELTA_UI_DUMP", c.dump.c_str(), 1);
  setenv("KELTA_FRAME_TIMES", c.times.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  c.pid = spawn({client_bin(), "--info"});
  return c;
}

// `count` plain VMs; with a round, 80 VMs first whose names hold CJK characters no other
// round used (first, so the cards on screen bring new glyphs).
nlohmann::ordered_json vm_list_json(int count, int round = -1) {
  auto list = nlohmann::ordered_json::array();
  if (round >= 0)
    for (int i = 0; i < 80; ++i) {
      std::string utf8;
      for (int k = 0; k < 3; ++k) {
        const char32_t c = static_cast<char32_t>(0x4E00 + (round * 80 + i) * 3 + k);
        utf8 += static_cast<char>(0xE0 | (c >> 12));
        utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
      }
      list.push_back({{"vmid", "r" + std::to_string(round) + "-" + std::to_string(i)},
                      {"vmname", utf8 + "-" + std::to_string(i)},
                      {"status", "running"}});
    }
  for (int i = 0; i < count; ++i)
    list.push_back({{"vmid", std::to_string(1000 + i)},
                    {"vmname", "desk-" + std::to_string(i)},
                    {"status", i % 3 ? "running" : "stopped"}});
  return list;
}

nlohmann::ordered_json list_reply(const nlohmann::ordered_json& list) {
  return {{"success", true}, {"data", list}};
}

// The stub in this process, so that replies change between rounds and each request's
// arrival is timed on the same clock as the client's frames.
struct TimedStub {
  kelta_testing::StubServer server;
  std::mutex mutex;
  std::vector<std::pair<std::string, long long>> arrivals;  // path, CLOCK_MONOTONIC
  TimedStub() {
    server.set_reply("POST", "/api/custom/login",
                     kelta_testing::StubReply::json(
                         {{"success", true}, {"data", {{"accessToken", "bench-token"}, {"name", "Bench"}}}}));
    server.set_reply("GET", "/ping", kelta_testing::StubReply::json({{"success", true}}));
    server.set_observer([this](const kelta_testing::RecordedRequest& r) {
      std::lock_guard lock(mutex);
      arrivals.emplace_back(r.target.substr(0, r.target.find('?')), monotonic_ns());
    });
  }
  void list(const nlohmann::ordered_json& vms) {
    server.set_reply("GET", "/api/custom/getUserVmList", kelta_testing::StubReply::json(list_reply(vms)));
  }
  // The last arrival of `path`, or -1.
  long long last(const std::string& path) {
    std::lock_guard lock(mutex);
    for (auto it = arrivals.rbegin(); it != arrivals.rend(); ++it)
      if (it->first == path) return it->second;
    return -1;
  }
  void clear() {
    std::lock_guard lock(mutex);
    arrivals.clear();
  }
  nlohmann::json config(bool autologin) const {
    return {{"server", server.base_url()},
            {"autologin", autologin},
            {"username", "bench"},
            {"save_password", true},
            {"password", kelta_config::scramble_password("Bench-Pw-1")},
            {"ignore_ssl", true}};
  }
};

void stop_client(Client& c) {
  stop(c.pid);
  c.pid = -1;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// A list of `count` VMs after an automatic login: from the list request's arrival at the
// stub to the presented frame that first drew the first card, and the GUI thread's CPU
// time in that frame.
struct ListFigures {
  double drawn_ms = -1, arrival_cpu_ms = -1;
  std::string failure;  // why there are no figures
};
// What the client's screen shows that a run did not expect: the titles of its boxes and
// dialogs, for the reason of a figure not taken.
std::string titles_shown(const Dump& d) {
  std::string out;
  for (const auto& i : d.items)
    if (i.value("kind", "") == "title") out += (out.empty() ? "" : ", ") + ("\"" + i.value("label", "") + "\"");
  return out.empty() ? "" : " (the screen shows " + out + ")";
}

// The figures of the frame `frame` of `c` that drew `label`, a list asked for at `asked`.
ListFigures list_drawn(const Client& c, long frame, long long asked, const std::string& label) {
  ListFigures f;
  if (frame < 0) {
    f.failure = "no frame drew \"" + label + "\"" + titles_shown(read_dump(c.dump));
    return f;
  }
  std::this_thread::sleep_for(300ms);
  auto frames = frame_times(c.times);
  const Frame* fr = c.frame(frames, frame);
  if (asked <= 0) {
    f.failure = "no list request reached the stub";
  } else if (!fr) {
    f.failure = "frame " + std::to_string(frame) + " is not in the frame times (" + std::to_string(frames.size()) +
                " lines)";
  } else if (fr->end_ns <= asked) {
    f.failure = "the last list request came after the frame that drew \"" + label + "\"";
  } else {
    f.drawn_ms = (fr->end_ns - asked) / 1e6;
    f.arrival_cpu_ms = fr->cpu_ms;
  }
  return f;
}

ListFigures list_run(const fs::path& dir, TimedStub& stub, int count) {
  stub.list(vm_list_json(count));
  stub.clear();
  auto c = start_client(dir, dir / "list-home", stub.config(true));
  const long frame = wait_for_label(c.dump, "desk-0", 0, 30s);
  ListFigures f = list_drawn(c, frame, stub.last("/api/custom/getUserVmList"), "desk-0");
  stop_client(c);
  return f;
}

// The same list brought by a Refresh click on a screen that shows two VMs: from the refresh's
// request at the stub to the presented frame that first drew the new list's first card. The
// first list after a login is asked for as the login's reply is read, while the client may
// still be busy with its start; a refresh times the list alone. Not one VM: a single one is
// powered on or connected to by itself after the automatic login, and the box of that
// request (the stub has no reply for it) would take the click.
ListFigures refresh_list_run(const fs::path& dir, TimedStub& stub, FakeInput& input, int count) {
  stub.list(vm_list_json(2));
  auto c = start_client(dir, dir / "refresh-home", stub.config(true));
  ListFigures f;
  if (wait_for_label(c.dump, "desk-0", 0, 30s) < 0) {
    f.failure = "the screen before the refresh drew no \"desk-0\"" + titles_shown(read_dump(c.dump));
    stop_client(c);
    return f;
  }
  std::this_thread::sleep_for(1s);
  auto rows = vm_list_json(count);
  for (auto& vm : rows) vm["vmname"] = "row-" + vm["vmname"].get<std::string>().substr(5);
  stub.list(rows);
  stub.clear();
  auto d = read_dump(c.dump);
  if (auto button = d.find("Refresh List")) {
    input.click(static_cast<int>(button->value("x", 0.0) + button->value("w", 0.0) / 2),
                static_cast<int>(button->value("y", 0.0) + button->value("h", 0.0) / 2));
    const long frame = wait_for_label(c.dump, "row-0", d.frame, 30s);
    f = list_drawn(c, frame, stub.last("/api/custom/getUserVmList"), "row-0");
  } else {
    f.failure = "no \"Refresh List\" button" + titles_shown(d);
  }
  stop_client(c);
  return f;
}

// One busy loop per core, made and ended by the benchmark, so a series can be taken under a
// load of its own beside the same series on the quiet machine.
class BusyLoad {
 public:
  BusyLoad() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i)
      loops_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyLoad() {
    stop_ = true;
    for (auto& t : loops_) t.join();
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> loops_;
};

// `series` taken twice: on the machine as it is, then under a busy loop per core; each
// figure against its floor measured in the same conditions.
void quiet_and_loaded(const std::function<void(const char* condition)>& series) {
  series("quiet");
  BusyLoad load;
  series("loaded");
}

// A speed trick of the client's, with the environment variable that turns it off.
struct SpeedSwitch {
  const char* name;
  const char* off_switch;  // none: every trick on
};
// The login's: each off against all on, the clients taking turns.
constexpr SpeedSwitch login_variants[] = {{"all tricks on", nullptr}, {"no TLS ready", "KELTA_NO_TLS_READY"}};

// Login: the password field clicked, then Enter; from the key's sending to the presented
// frame that first drew a card, and the stub's clock between: Enter to the login request,
// the login request to the list request.
struct LoginFigures {
  double enter_to_cards_ms = -1, enter_to_login_ms = -1, login_to_list_ms = -1, list_to_cards_ms = -1;
  std::string failure;  // why there are none
};
LoginFigures login_split_run(const fs::path& dir, TimedStub& stub, FakeInput& input) {
  stub.list(vm_list_json(40));
  auto c = start_client(dir, dir / "login-path-home", stub.config(false));
  long frame = wait_for_label(c.dump, "Login", 0, 30s);
  std::this_thread::sleep_for(1s);  // the start-up's own frames are done
  auto d = read_dump(c.dump);
  LoginFigures ms;
  std::optional<nlohmann::json> field;
  for (const auto& i : d.items)
    if (i.value("kind", "") == "input") field = i;  // the last field: the password
  if (frame < 0 || !field) {
    ms.failure = "no login screen with its password field" + titles_shown(d);
  } else {
    input.click(static_cast<int>(field->value("x", 0.0) + 20), static_cast<int>(field->value("y", 0.0) + 10));
    std::this_thread::sleep_for(300ms);
    long before = read_dump(c.dump).frame;
    stub.clear();
    long long t0 = monotonic_ns();
    input.key(XK_Return);
    long drawn = wait_for_label(c.dump, "desk-0", before, 20s);
    std::this_thread::sleep_for(200ms);
    auto frames = frame_times(c.times);
    const long long login = stub.last("/api/custom/login"), list = stub.last("/api/custom/getUserVmList");
    if (const Frame* fr = c.frame(frames, drawn)) {
      ms.enter_to_cards_ms = (fr->end_ns - t0) / 1e6;
      if (list > 0) ms.list_to_cards_ms = (fr->end_ns - list) / 1e6;
    }
    if (login > 0) ms.enter_to_login_ms = (login - t0) / 1e6;
    if (login > 0 && list > 0) ms.login_to_list_ms = (list - login) / 1e6;
    if (drawn < 0) ms.failure = "no frame drew \"desk-0\" after the Enter" + titles_shown(read_dump(c.dump));
    else if (login <= 0 || list <= 0) ms.failure = "the stub saw no login or no list request after the Enter";
  }
  stop_client(c);
  return ms;
}

// Rounds of 80 new CJK names brought by a Refresh click on the VM screen with 40 VMs: the
// GUI thread's CPU time in the longest frame from the click to the list drawn, and in the
// frame that put the newly baked glyphs in place.
struct GlyphRound {
  double refresh_cpu_ms = -1, refresh_ms = -1, glyph_cpu_ms = -1, glyph_ms = -1;
};
std::vector<GlyphRound> glyph_rounds(const fs::path& dir, TimedStub& stub, FakeInput& input, int rounds) {
  stub.list(vm_list_json(40));
  auto c = start_client(dir, dir / "glyph-home", stub.config(true));
  std::vector<GlyphRound> out;
  if (wait_for_label(c.dump, "desk-0", 0, 30s) < 0) {
    stop_client(c);
    return out;
  }
  std::this_thread::sleep_for(1s);
  for (int r = 0; r < rounds; ++r) {
    stub.list(vm_list_json(40, r));
    auto d = read_dump(c.dump);
    auto button = d.find("Refresh List");
    if (!button) break;
    const std::size_t frames_before = frame_times(c.times).size();
    input.click(static_cast<int>(button->value("x", 0.0) + button->value("w", 0.0) / 2),
                static_cast<int>(button->value("y", 0.0) + button->value("h", 0.0) / 2));
    // The first new name drawn, then the frame that swaps its glyphs in.
    const std::string first_new = vm_list_json(0, r)[0]["vmname"];
    long drawn = wait_for_label(c.dump, first_new, d.frame, 10s);
    GlyphRound g;
    for (auto end = steady::now() + 5s; steady::now() < end; std::this_thread::sleep_for(20ms)) {
      auto frames = frame_times(c.times);
      bool swapped = false;
      for (std::size_t i = std::max<long>(drawn, 1); i < frames.size(); ++i)
        if (frames[i].new_atlas) swapped = true;
      if (swapped || drawn < 0) break;
    }
    std::this_thread::sleep_for(300ms);
    auto frames = frame_times(c.times);
    for (std::size_t i = frames_before; i < frames.size(); ++i) {
      const long number = static_cast<long>(i) + 1;
      if (drawn < 0 || number <= drawn) {
        g.refresh_cpu_ms = std::max(g.refresh_cpu_ms, frames[i].cpu_ms);
        g.refresh_ms = std::max(g.refresh_ms, frames[i].ms);
      } else if (frames[i].new_atlas && g.glyph_cpu_ms < 0) {
        g.glyph_cpu_ms = frames[i].cpu_ms;
        g.glyph_ms = frames[i].ms;
      }
    }
    out.push_back(g);
    input.move(5 + r, 5);  // off the button, so its hover does not hold frames going
    std::this_thread::sleep_for(500ms);
  }
  stop_client(c);
  return out;
}

// The first presented frame of the login screen against the screen 2 s later: the items
// (label, kind, place and size) that differ between the two, as text.
std::vector<std::string> first_frame_differences(const fs::path& dir) {
  auto c = start_client(dir, dir / "first-home", nullptr);
  Dump first;
  for (auto end = steady::now() + 30s; steady::now() < end && first.frame < 0; std::this_thread::sleep_for(200us))
    first = read_dump(c.dump);
  std::vector<std::string> diff;
  if (first.frame != 1) {
    diff.push_back(first.frame < 0 ? "no first frame" : "frame 1 was overwritten before it was read");
  } else {
    std::this_thread::sleep_for(2s);
    auto later = read_dump(c.dump);
    auto text = [](const std::vector<nlohmann::json>& items) {
      std::vector<std::string> v;
      for (auto i : items) v.push_back(i.dump());
      std::sort(v.begin(), v.end());
      return v;
    };
    auto a = text(first.items), b = text(later.items);
    std::vector<std::string> only_first, only_later;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_first));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_later));
    for (auto& s : only_first) diff.push_back("frame 1 only: " + s);
    for (auto& s : only_later) diff.push_back("after 2 s only: " + s);
  }
  stop_client(c);
  return diff;
}

// The login and list figures, each against its floor measured in the same runs, under
// `condition` (the label printed); without `lists`, the login and its floor alone.
void login_and_list_figures(const fs::path& dir, TimedStub& stub, FakeInput& input, int runs,
                            const char* condition, bool lists = true) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string ping = stub.server.base_url() + "/ping";
  tls_round_trip_ms(ping, stub.server.ca_file());  // libcurl's first use is not the floor
  constexpr std::size_t n_login = std::size(login_variants);
  std::vector<double> tls, login, to_login, to_list, list_to_cards, variant_login[n_login], variant_to_login[n_login];
  Reasons login_failures, variant_failures[n_login];
  std::vector<ListFigures> small, large, huge, r_small, r_large, r_huge;
  for (int i = 0; i < runs; ++i) {
    tls.push_back(tls_round_trip_ms(ping, stub.server.ca_file()));
    for (std::size_t k = 0; k < n_login && input.usable(); ++k) {
      const std::size_t v = (k + static_cast<std::size_t>(i)) % n_login;  // the order turns
      if (login_variants[v].off_switch) setenv(login_variants[v].off_switch, "1", 1);
      const LoginFigures l = login_split_run(dir, stub, input);
      if (login_variants[v].off_switch) unsetenv(login_variants[v].off_switch);
      variant_login[v].push_back(l.enter_to_cards_ms);
      variant_to_login[v].push_back(l.enter_to_login_ms);
      variant_failures[v].add(l.failure);
      if (v != 0) continue;
      login.push_back(l.enter_to_cards_ms);
      to_login.push_back(l.enter_to_login_ms);
      to_list.push_back(l.login_to_list_ms);
      list_to_cards.push_back(l.list_to_cards_ms);
      login_failures.add(l.failure);
    }
    if (!lists) continue;
    small.push_back(list_run(dir, stub, 40));
    large.push_back(list_run(dir, stub, 4000));
    huge.push_back(list_run(dir, stub, 40000));
    if (input.usable()) {
      r_small.push_back(refresh_list_run(dir, stub, input, 40));
      r_large.push_back(refresh_list_run(dir, stub, input, 4000));
      r_huge.push_back(refresh_list_run(dir, stub, input, 40000));
    }
  }
  const std::string at = std::string("[") + condition + "] ";
  if (!input.usable()) login_failures.add("no XTEST on this display");
  const double tls_ms =
      taken(median_of(tls), at + "one TLS round trip", Reasons::one("no request to the stub went through"));
  const double login_ms = taken(median_of(login), at + "login, Enter to cards", login_failures);
  const double enter_to_login = taken(median_of(to_login), at + "login, Enter to the login request", login_failures);
  const double login_to_list = taken(median_of(to_list), at + "login, login request to the list's", login_failures);
  const double to_cards = taken(median_of(list_to_cards), at + "login, list request to the cards", login_failures);
  std::printf("[%s] login, Enter to the VM screen with its cards: %.1f ms; one TLS round trip %.1f ms; %.2f round trips "
              "(target <= 3)\n",
              condition, login_ms, tls_ms, login_ms / tls_ms);
  std::printf("[%s]   at the stub: Enter to the login request %.1f ms, login request to the list request %.1f ms, "
              "list request to the cards %.1f ms\n",
              condition, enter_to_login, login_to_list, to_cards);
  for (std::size_t v = 1; v < n_login && input.usable(); ++v) {
    const std::string which = at + "login, " + login_variants[v].name;
    const double off = taken(median_of(variant_login[v]), which, variant_failures[v]);
    const double off_to_login = taken(median_of(variant_to_login[v]), which + ", to the login request", variant_failures[v]);
    std::printf("[%s] login, %s, the clients taking turns with all tricks on: Enter to cards %.1f ms (%.2fx all on), "
                "%.2f round trips; Enter to the login request at the stub %.1f ms (%.2fx all on)\n",
                condition, login_variants[v].name, off, off / login_ms, off / tls_ms, off_to_login,
                off_to_login / enter_to_login);
  }
  if (!lists) return;
  // The median of one figure over the runs, noted as not taken (with the runs' reasons)
  // when no run gave it.
  auto pick = [&](const std::vector<ListFigures>& v, double ListFigures::*m, const std::string& series) {
    std::vector<double> out;
    Reasons why;
    for (const auto& f : v) out.push_back(f.*m), why.add(f.failure);
    return taken(median_of(out), at + series, why);
  };
  // Both figures of the three sizes.
  struct Sizes {
    double drawn[3], cpu[3];
  };
  auto sizes = [&](const std::string& series, std::array<const std::vector<ListFigures>*, 3> runs) {
    const char* names[] = {"40", "4,000", "40,000"};
    Sizes out{};
    for (std::size_t k = 0; k < 3; ++k) {
      out.drawn[k] = pick(*runs[k], &ListFigures::drawn_ms, series + ", " + names[k] + " VMs drawn");
      out.cpu[k] = pick(*runs[k], &ListFigures::arrival_cpu_ms, series + ", " + names[k] + " VMs' arrival frame");
    }
    return out;
  };
  const Sizes first = sizes("VM list", {&small, &large, &huge});
  const double d40 = first.drawn[0], d4k = first.drawn[1], d40k = first.drawn[2];
  std::printf("[%s] VM list, request at the stub to drawn: 40 VMs %.1f ms, 4,000 VMs %.1f ms (%.2fx; target <= 100 ms, "
              "quiet <= 1.5x), 40,000 VMs %.1f ms (quiet target <= 500 ms)\n",
              condition, d40, d4k, d4k / d40, d40k);
  std::printf("[%s] VM list, GUI-thread CPU in the arrival frame: 40 VMs %.1f ms, 4,000 VMs %.1f ms, 40,000 VMs %.1f ms "
              "(target <= 5 ms)\n",
              condition, first.cpu[0], first.cpu[1], first.cpu[2]);
  if (!r_small.empty()) {
    const Sizes r = sizes("Refresh", {&r_small, &r_large, &r_huge});
    std::printf("[%s] VM list after a Refresh click, request at the stub to drawn: 40 VMs %.1f ms, 4,000 VMs %.1f ms "
                "(%.2fx), 40,000 VMs %.1f ms; arrival frame's GUI-thread CPU %.1f / %.1f / %.1f ms\n",
                condition, r.drawn[0], r.drawn[1], r.drawn[1] / r.drawn[0], r.drawn[2], r.cpu[0], r.cpu[1], r.cpu[2]);
  }
}

// Session start as the user waits for it: kelta-client (copied beside kelta-connect and the
// fake RDP client, where it looks for them) logged in by itself, its running card clicked through
// XTEST; from the connection-data request's arrival at the stub (its reply leaves at once) to
// the RDP client's exec. Two clicks per client, the first of its process and a later one,
// each series against the two-hop exec chain taken in turns with it, in the same conditions.
// Each round starts one client of each variant (the speed tricks of the click's path, each
// off by its switch, against all on), in an order that turns from round to round.
using ClickVariant = SpeedSwitch;
constexpr ClickVariant click_variants[] = {{"all tricks on", nullptr}, {"no frame hold", "KELTA_NO_FRAME_HOLD"}};

struct ClickSeries {
  std::vector<double> first, later;
  Reasons first_failures, later_failures;
};

void clicked_session_figures(const fs::path& dir, FakeInput& input, int runs, const char* condition) {
  auto app = dir / "click-app";
  fs::create_directories(app);
  for (auto [from, to] : {std::pair<fs::path, const char*>{client_bin(), "kelta-client"},
                          {connect_runner(), "kelta-connect"},
                          {FAKE_RDP_CLIENT_BIN, "xfreerdp"}}) {
    fs::copy_file(fs::canonical(from), app / to, fs::copy_options::overwrite_existing);
    fs::permissions(app / to, fs::perms::owner_all);
  }
  TimedStub stub;
  // Two VMs: a single one would be connected to by itself after the automatic login.
  stub.list({{{"vmid", "vm-1"}, {"vmname", "Desk"}, {"status", "running"},
              {"pool", {{"poolname", "P"}, {"connecttype", "freerdp2"}}}},
             {{"vmid", "vm-2"}, {"vmname", "Spare"}, {"status", "stopped"}}});
  stub.server.set_reply("GET", "/api/custom/getVmConfig", kelta_testing::StubReply::json(session_config_answer()));
  auto execs = dir / "click-execs.txt";
  setenv("BENCH_EXEC_FILE", execs.c_str(), 1);
  constexpr std::size_t n = std::size(click_variants);
  ClickSeries series[n];
  std::vector<double> floor;
  const std::string load_before = load_average();
  // One client of `variant`: its first click and a later one.
  auto one_client = [&](const ClickVariant& variant, ClickSeries& out) {
    for (int hop = 0; hop < 3; ++hop) floor.push_back(exec_chain_ms(dir));
    setenv("BENCH_EXEC_FILE", execs.c_str(), 1);
    auto home = dir / "click-home";
    fs::remove_all(home);
    fs::create_directories(home / ".dunmarch");
    std::ofstream(home / ".dunmarch" / "keltaconfig.json") << stub.config(true).dump(2);
    Client c{-1, dir / "click-dump.jsonl", dir / "click-frames.txt"};
    fs::remove(c.dump);
    fs::remove(c.times);
    setenv("KELTA_UI_DUMP", c.dump.c_str(), 1);
    setenv("KELTA_FRAME_TIMES", c.times.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    if (variant.off_switch) setenv(variant.off_switch, "1", 1);
    c.pid = spawn({(app / "kelta-client").string(), "--info"});
    if (variant.off_switch) unsetenv(variant.off_switch);
    if (wait_for_label(c.dump, "Desk", 0, 30s) < 0) {
      out.first_failures.add("no card \"Desk\" after the automatic login" + titles_shown(read_dump(c.dump)));
      stop_client(c);
      return;
    }
    // The RDP client's option and the display's DPI, asked ahead once the screen opened.
    std::this_thread::sleep_for(3s);
    for (auto* figures : {&out.first, &out.later}) {
      Reasons& failures = figures == &out.first ? out.first_failures : out.later_failures;
      const Dump before = read_dump(c.dump);
      auto card = before.find("Desk");
      if (!card) {
        failures.add("no card \"Desk\" to click" + titles_shown(before));
        break;
      }
      fs::remove(execs);
      stub.clear();
      const long long clicked = monotonic_ns();
      input.click(static_cast<int>(card->value("x", 0.0) + card->value("w", 0.0) / 2),
                  static_cast<int>(card->value("y", 0.0) + card->value("h", 0.0) / 2));
      long long t1 = -1;
      for (auto end = steady::now() + 10s; steady::now() < end && t1 < 0; std::this_thread::sleep_for(2ms)) {
        std::ifstream in(execs);
        in >> t1;
        if (!in) t1 = -1;
      }
      const long long t0 = stub.last("/api/custom/getVmConfig");
      figures->push_back(t0 > 0 && t1 > t0 ? (t1 - t0) / 1e6 : -1);
      if (std::getenv("BENCH_SHOW_FRAMES") && t0 > 0 && t1 > t0) {
        // Where the GUI thread was meanwhile: each frame presented from the click to the
        // exec, its end and length from the connection data's request, and its CPU time.
        std::this_thread::sleep_for(200ms);
        std::fprintf(stderr, "[%s, %s] request at the stub %lld ns; click at %.1f ms, exec at %.1f ms; frames (end, "
                     "length, CPU):", condition, variant.name, t0, (clicked - t0) / 1e6, (t1 - t0) / 1e6);
        for (const auto& f : frame_times(c.times))
          if (f.end_ns >= clicked && f.end_ns <= t1 + 100'000'000LL)
            std::fprintf(stderr, " %.1f/%.1f/%.1f", (f.end_ns - t0) / 1e6, f.ms, f.cpu_ms);
        std::fprintf(stderr, "\n");
      }
      if (t0 <= 0) failures.add("the click asked for no connection data" + titles_shown(before));
      else if (t1 <= t0) failures.add("no RDP client started within 10 s of the connection data");
      input.move(5, 5);
      // The next click waits for the end of this start: the fake client ends after four
      // seconds, the launcher then reports, and the screen takes its "connecting" overlay,
      // which takes every click, away. A start is looked at for at most ten seconds.
      const long started = read_dump(c.dump).frame;
      bool overlay_gone = false;
      for (auto end = steady::now() + 20s; steady::now() < end && !overlay_gone; std::this_thread::sleep_for(20ms)) {
        const Dump now = read_dump(c.dump);
        overlay_gone = now.frame > started && !now.find("connecting");
      }
      if (!overlay_gone) {
        if (figures == &out.first) out.later_failures.add("the first start's \"connecting\" overlay stayed for 20 s");
        break;
      }
      std::this_thread::sleep_for(500ms);
    }
    stop_client(c);
  };
  for (int i = 0; i < runs; ++i)
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t v = (k + static_cast<std::size_t>(i)) % n;
      one_client(click_variants[v], series[v]);
    }
  const std::string at = std::string("[") + condition + "] session start from a click, ";
  const double hop = taken(median_of(floor), at + "the exec chain's floor", Reasons::one("no chain ran to its end"));
  std::printf("[%s] session start from a click, config reply to RDP client exec, %d clients of each variant; load "
              "average before %s, after %s; floor, a two-hop exec chain: %.1f ms (target quiet <= 2x, loaded <= 3x)\n",
              condition, runs, load_before.c_str(), load_average().c_str(), hop);
  for (std::size_t k = 0; k < n; ++k) {
    const std::string which = at + click_variants[k].name + ", ";
    const double a = taken(median_of(series[k].first), which + "the first of a client", series[k].first_failures);
    const double b = taken(median_of(series[k].later), which + "a later one", series[k].later_failures);
    std::printf("  %-14s first of a client %6.1f ms (%.2fx), later %6.1f ms (%.2fx)\n", click_variants[k].name, a,
                a / hop, b, b / hop);
  }
}

// The login, list, glyph and first-frame figures; false when the first frame is not the
// settled screen.
bool user_path(const fs::path& dir, const std::string& display, int runs) {
  FakeInput input(display);
  TimedStub stub;
  quiet_and_loaded([&](const char* condition) { login_and_list_figures(dir, stub, input, runs, condition); });

  if (input.usable()) {
    auto rounds = glyph_rounds(dir, stub, input, 8);
    std::printf("rounds of 80 new CJK names after a Refresh click, GUI-thread CPU (wall) ms, target <= 16 CPU:\n");
    std::vector<double> rc, gc;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
      std::printf("  round %zu: Refresh frames %.1f (%.1f), new-glyph frame %.1f (%.1f)\n", r + 1,
                  rounds[r].refresh_cpu_ms, rounds[r].refresh_ms, rounds[r].glyph_cpu_ms, rounds[r].glyph_ms);
      rc.push_back(rounds[r].refresh_cpu_ms);
      gc.push_back(rounds[r].glyph_cpu_ms);
    }
    const Reasons none = Reasons::one(rounds.empty() ? "no VM screen to click Refresh on" : "no round gave it");
    taken(median_of(rc), "glyph rounds, the Refresh frames", none);
    taken(median_of(gc), "glyph rounds, the new-glyph frame", none);
    double worst_r = rc.empty() ? -1 : *std::max_element(rc.begin(), rc.end());
    double worst_g = gc.empty() ? -1 : *std::max_element(gc.begin(), gc.end());
    std::printf("  median / worst: Refresh %.1f / %.1f ms, new glyphs %.1f / %.1f ms; worst against a 16 ms frame %.2fx\n",
                median_of(rc), worst_r, median_of(gc), worst_g, std::max(worst_r, worst_g) / 16.0);
  } else {
    std::printf("login and glyph rounds left out: no XTEST on this display\n");
    taken(-1, "glyph rounds and the clicked session start", Reasons::one("no XTEST on this display"));
  }

  if (input.usable()) {
    const int clicks = std::max(3, runs);
    quiet_and_loaded([&](const char* condition) { clicked_session_figures(dir, input, clicks, condition); });
  }

  auto diff = first_frame_differences(dir);
  std::printf("first presented frame against the login screen after 2 s: %s\n",
              diff.empty() ? "equal" : "DIFFERENT (fail)");
  for (const auto& d : diff) std::printf("  %s\n", d.c_str());
  return diff.empty();
}

// The client's start-up tricks (memory measures), each with the environment variable that turns it off.
using StartupTrick = SpeedSwitch;
constexpr StartupTrick startup_tricks[] = {{"all tricks on", nullptr},
                                       {"no one heap", "KELTA_NO_ONE_HEAP"},
                                       {"no font page release", "KELTA_NO_FONT_PAGE_RELEASE"}};

// Each start-up trick against the client with all of them on and against the bare window, the
// floor: the login screen's first frame over `frame_runs` rounds and its window, first frame
// and memory 4 s after the start over `runs` rounds, every variant started once a round, in
// an order that turns from round to round.
void startup_trick_figures(const Setup& s, int frame_runs, int runs) {
  constexpr std::size_t n = std::size(startup_tricks);
  const std::string bin = client_bin();
  auto with = [](const StartupTrick& t, auto&& start) {
    if (t.off_switch) setenv(t.off_switch, "1", 1);
    auto r = start();
    if (t.off_switch) unsetenv(t.off_switch);
    return r;
  };
  const std::string load_before = load_average();
  std::vector<double> bare_frames, frames[n];
  for (int i = 0; i < frame_runs; ++i) {
    bare_frames.push_back(first_frame(s, BARE_WINDOW_BIN, s.dir / "trick-home"));
    for (std::size_t k = 0; k < n; ++k) {
      const auto& t = startup_tricks[(k + i) % n];
      frames[(k + i) % n].push_back(with(t, [&] { return first_frame(s, bin, s.dir / "trick-home"); }));
    }
  }
  std::vector<Run> bare_runs, trick_runs[n];
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(s.dir / "trick-home");
    fs::create_directories(s.dir / "trick-home");
    bare_runs.push_back(measure(s, BARE_WINDOW_BIN, s.dir / "trick-home"));
    for (std::size_t k = 0; k < n; ++k) {
      const auto& t = startup_tricks[(k + i) % n];
      fs::remove_all(s.dir / "trick-home");
      fs::create_directories(s.dir / "trick-home");
      trick_runs[(k + i) % n].push_back(with(t, [&] { return measure(s, bin, s.dir / "trick-home"); }));
    }
  }
  std::printf("start-up tricks, kelta-client's login screen; load average before %s, after %s\n", load_before.c_str(),
              load_average().c_str());
  const Spread bare = spread(bare_frames);
  const Spread on = spread(frames[0]);
  taken(bare.mid, "start-up tricks, the bare window's first frame", Reasons::one("no start gave it"));
  for (std::size_t k = 0; k < n; ++k)
    taken(spread(frames[k]).mid, std::string("start-up tricks, first frame with ") + startup_tricks[k].name,
          Reasons::one("no start gave it"));
  std::printf("  first frame over %d starts each, taking turns, median [quartiles] ms, /bare, /all on:\n", frame_runs);
  std::printf("  %-22s %7.1f [%7.1f %7.1f]\n", "bare window", bare.mid, bare.low, bare.high);
  for (std::size_t k = 0; k < n; ++k) {
    const Spread f = spread(frames[k]);
    std::printf("  %-22s %7.1f [%7.1f %7.1f] %5.2fx %5.2fx\n", startup_tricks[k].name, f.mid, f.low, f.high,
                f.mid / bare.mid, f.mid / on.mid);
  }
  // Window and first frame as medians; memory with its quartiles, in MB.
  auto memory = [](const std::vector<Run>& rs) {
    std::vector<double> rss, pss;
    for (const auto& r : rs) rss.push_back(r.rss / 1024.0), pss.push_back(r.pss / 1024.0);
    return std::pair{spread(rss), spread(pss)};
  };
  std::printf("  over %d starts each, taking turns: window ms, first frame ms (medians); RSS, PSS at 4 s, median "
              "[quartiles] MB; RSS /bare, /all on:\n",
              runs);
  const Spread bare_rss = memory(bare_runs).first, on_rss = memory(trick_runs[0]).first;
  auto memory_row = [&](const char* name, const std::vector<Run>& rs) {
    const Summary t = checked(std::string("start-up tricks, ") + name, summarise(rs));
    const auto [rss, pss] = memory(rs);
    std::printf("  %-22s %7.1f %7.1f %6.1f [%6.1f %6.1f] %6.1f [%6.1f %6.1f] %5.2fx %5.2fx\n", name, t.window_ms,
                t.first_frame_ms, rss.mid, rss.low, rss.high, pss.mid, pss.low, pss.high, rss.mid / bare_rss.mid,
                rss.mid / on_rss.mid);
  };
  memory_row("bare window", bare_runs);
  for (std::size_t k = 0; k < n; ++k) memory_row(startup_tricks[k].name, trick_runs[k]);
}

}  // namespace

int main(int argc, char** argv) {
  // The driven session asks for the DPI and the RDP client's option on workers.
  kelta_util::SettleWorkAheadAtEnd settle_work_ahead;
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
  // BENCH_ONLY=session: the session start and its floor alone; BENCH_ONLY=list: the login
  // and list figures alone.
  const char* only = std::getenv("BENCH_ONLY");
  const bool session_only = only && std::string(only) == "session";
  if (only && std::string(only) == "click") {
    {
      FakeInput input(display);
      quiet_and_loaded([&](const char* condition) { clicked_session_figures(dir, input, runs, condition); });
    }
    stop(x.pid);
    fs::remove_all(dir);
    return report_figures_not_taken() ? 0 : 1;
  }
  if (only && std::string(only) == "tricks") {
    {
      MapWatcher watch(display);
      startup_trick_figures({display, dir, &watch}, frame_runs, runs);
    }
    stop(x.pid);
    fs::remove_all(dir);
    return report_figures_not_taken() ? 0 : 1;
  }
  if (only && (std::string(only) == "list" || std::string(only) == "login")) {
    {
      FakeInput input(display);
      TimedStub stub;
      const bool lists = std::string(only) == "list";
      quiet_and_loaded(
          [&](const char* condition) { login_and_list_figures(dir, stub, input, runs, condition, lists); });
    }  // the display connection closed before its server stops
    stop(x.pid);
    fs::remove_all(dir);
    return report_figures_not_taken() ? 0 : 1;
  }
  bool first_frame_settled = true;
  if (!session_only) {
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
    auto b = checked("bare window", summarise(bare)), l = checked("kelta-client login", summarise(login)),
         v = checked("kelta-client VM (40 VMs)", summarise(vm));
    taken(v.list_ms, "kelta-client VM (40 VMs), list drawn", Reasons::one("no start drew \"desk-0\""));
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
    const double bare_frame = taken(median(bare_frames), "first frame, bare window", Reasons::one("no start gave it"));
    const double login_frame =
        taken(median(login_frames), "first frame, kelta-client login", Reasons::one("no start gave it"));
    std::printf("first frame over %d more starts each, taking turns: bare window %.1f ms, kelta-client login %.1f ms, "
                "client/bare %.2fx (target <= 1.25x)\n",
                frame_runs, bare_frame, login_frame, login_frame / bare_frame);
    std::printf("client/bare: RSS login %.2fx (+%.1f MB, target <= +25), VM %.2fx (+%.1f MB, target <= +60)\n",
                l.rss_mb / b.rss_mb, l.rss_mb - b.rss_mb, v.rss_mb / b.rss_mb, v.rss_mb - b.rss_mb);
    std::printf("client/bare: PSS login %.2fx (+%.1f MB), VM %.2fx (+%.1f MB)\n", l.pss_mb / b.pss_mb,
                l.pss_mb - b.pss_mb, v.pss_mb / b.pss_mb, v.pss_mb - b.pss_mb);
    std::printf("VM list drawn %.0f ms after the start; longest frame after the first on the VM screen %.1f ms\n",
                v.list_ms, v.max_later_frame_ms);
    // A screen whose first frame baked every glyph it draws has no such frame: "none", not a figure.
    auto glyph_frame = [](double ms) {
      char text[32];
      std::snprintf(text, sizeof text, "%.1f ms", ms);
      return ms < 0 ? std::string("none") : std::string(text);
    };
    std::printf("longest frame that put newly baked glyphs in place: login %s, VM screen %s (target <= 16)\n",
                glyph_frame(l.max_glyph_frame_ms).c_str(), glyph_frame(v.max_glyph_frame_ms).c_str());
    stop(stub.pid);
    startup_trick_figures(setup, frame_runs, runs);
    watch.reset();

    first_frame_settled = user_path(dir, display, runs);
  }

  auto measured = session_start(dir, std::max(runs, 11));
  const auto& starts = measured.starts;
  const double hop_ms = median(measured.floor_ms);
  taken(hop_ms, "session start, the exec chain's floor", Reasons::one("no chain ran to its end"));
  // The median of the runs [from, to).
  auto reply_to_exec = [&](std::size_t from, std::size_t to, const std::string& series) {
    std::vector<double> v;
    Reasons why;
    for (std::size_t i = from; i < to; ++i) v.push_back(starts[i].reply_to_exec_ms), why.add(starts[i].failure);
    return taken(median(v), series, why);
  };
  const double first_start = reply_to_exec(0, 1, "session start, the first run");
  const double later_starts = starts.size() > 1 ? reply_to_exec(1, starts.size(), "session start, later runs") : -1;
  std::vector<double> fetches;
  Reasons fetch_failures;
  for (const auto& s : starts) fetches.push_back(s.click_to_reply_ms), fetch_failures.add(s.failure);
  const double fetch_ms = taken(median(fetches), "session start, the fetch before it", fetch_failures);
  if (connect_runner() != std::string_view(KELTA_CONNECT_BIN)) std::printf("runner timed: %s\n", connect_runner());
  std::printf("session start, reply to RDP client exec: first run %.1f ms (%.2fx the floor)", first_start,
              first_start / hop_ms);
  if (starts.size() > 1) std::printf(", later runs median %.1f ms (%.2fx)", later_starts, later_starts / hop_ms);
  std::printf("; floor, a two-hop exec chain of empty programs: %.1f ms (target <= 3x)\n", hop_ms);
  std::printf("the fetch before it, click to reply: median %.1f ms\n", fetch_ms);

  stop(x.pid);
  fs::remove_all(dir);
  return report_figures_not_taken() && first_frame_settled ? 0 : 1;
}
