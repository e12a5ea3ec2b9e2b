// The real kelta-connect copied into a temporary directory beside fake clients that record
// their arguments and their parent's command line and end as a script of codes says.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/support.hpp"

namespace kelta_connect_testing {

namespace fs = std::filesystem;

inline constexpr const char* kPassword = "Pw9#session-secret";
inline constexpr const char* kGatewayPassword = "Gw4%session-secret";

// Start n reads line n of "codes": an exit code, "hold" (write its pid to "pid.<n>" and run
// until the file "release" appears), "sleep N" (run N seconds, then end with 0), "signal"
// (end by SIGKILL) or "ipc1" (send one request through "ipc_peer" beside it to the socket
// option's path, then end with 1) or "opt23" (end with 23, the client's command-line error,
// when started with the socket option, else with 0) or "flood N" (a line that is not UTF-8, then N
// lines as fast as it can, all on standard output, then end with 131). The option probe ("/version") is answered with the code
// in "probe" (0 when absent) and not counted as a start. Started with
// "/from-stdin:force" it records what it reads from standard input. Each start records its
// LD_PRELOAD in "preload.<n>" (a wrapper in front of it would set one), its parent's command
// line ("parent.<n>") and what the parent has mapped ("parent_maps.<n>"), and a SIGTERM it
// receives by the file "term.<n>" (then it ends with 143).
inline constexpr const char* kFakeClient = R"SH(dir=$(dirname "$0")
for a in "$@"; do
  if [ "$a" = /version ]; then
    printf '%s\n' "$@" > "$dir/probe_argv"
    exit "$(cat "$dir/probe" 2>/dev/null || echo 0)"
  fi
done
n=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
echo $n > "$dir/count"
trap 'touch "$dir/term.$n"; exit 143' TERM
printf '%s\n' "$@" > "$dir/argv.$n"
for a in "$@"; do [ "$a" = /from-stdin:force ] && cat > "$dir/stdin.$n"; done
tr '\0' '\n' < /proc/$PPID/cmdline > "$dir/parent.$n"
printf '%s' "${LD_PRELOAD-}" > "$dir/preload.$n"
cat /proc/$PPID/maps > "$dir/parent_maps.$n"
echo "client output line $n"
echo "client error line $n" >&2
code=$(sed -n "${n}p" "$dir/codes")
case "$code" in
  hold) echo $$ > "$dir/pid.$n"; touch "$dir/ready.$n"; while [ ! -e "$dir/release" ]; do sleep 0.05; done; exit 0 ;;
  ipc1) for a in "$@"; do case "$a" in /kelta-ipc:*) "$dir/ipc_peer" "${a#/kelta-ipc:}" 'USB_LIST
' > "$dir/ipc_reply.$n" ;; esac; done; exit 1 ;;
  signal) kill -9 $$ ;;
  opt23) for a in "$@"; do case "$a" in /kelta-ipc:*) exit 23 ;; esac; done; exit 0 ;;
  sleep*) sleep ${code#sleep } ; exit 0 ;;
  flood*) printf 'not utf-8 \377\376 line\n'
    yes 'flood line of a client printing as fast as it can' | head -n "${code#flood }"; exit 131 ;;
esac
exit "$code"
)SH";

struct RunResult {
  kelta_process::ExitStatus status = kelta_process::ExitStatus::exited(0);
  std::string out;
  std::string err;
  std::string log;
};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = root_.path() / "app";
    fs::create_directories(app_);
    program_ = app_ / "kelta-connect";
    fs::copy_file(KELTA_CONNECT_BINARY, program_);
    fs::permissions(program_, fs::perms::owner_all);
  }

  void install(const std::string& name, const std::vector<std::string>& codes) {
    kelta_testing::write_script(app_, name, kFakeClient);
    std::string text;
    for (const auto& c : codes) text += c + "\n";
    kelta_testing::write_file(app_ / "codes", text);
  }

  int starts() const {
    if (!fs::exists(app_ / "count")) return 0;
    return std::stoi(kelta_testing::read_file(app_ / "count"));
  }
  std::vector<std::string> argv_of(int n) const {
    return lines_of(kelta_testing::read_file(app_ / ("argv." + std::to_string(n))));
  }
  // What start n read from standard input (empty when it read nothing).
  std::string stdin_of(int n) const {
    const fs::path file = app_ / ("stdin." + std::to_string(n));
    return fs::exists(file) ? kelta_testing::read_file(file) : std::string();
  }
  // The parent's command line as the system shows it, empty pieces left out.
  std::vector<std::string> parent_of(int n) const {
    std::vector<std::string> pieces;
    for (auto& l : lines_of(kelta_testing::read_file(app_ / ("parent." + std::to_string(n))))) {
      if (!l.empty()) pieces.push_back(l);
    }
    return pieces;
  }

  std::vector<kelta_process::EnvChange> environment() const {
    std::vector<kelta_process::EnvChange> env{{"HOME", home_.path().string()},
                                              {"USERPROFILE", std::nullopt},
                                              {"XDG_CACHE_HOME", std::nullopt},
                                              {"DISPLAY", std::nullopt},
                                              {"XDG_RUNTIME_DIR", std::nullopt},
                                              {"WAYLAND_DISPLAY", std::nullopt}};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }

  std::string read_log() const {
    std::string all;
    fs::path dir = home_.path() / ".dunmarch" / "logs";
    if (!fs::exists(dir)) return all;
    for (const auto& entry : fs::directory_iterator(dir)) all += kelta_testing::read_file(entry.path());
    return all;
  }

  // Runs the program to its end; checks that no secret reached its output or the log.
  // With `input`, the program reads that from its standard input.
  // `args` to kelta-connect, or to `through` (a shell that starts it its own way).
  RunResult run(const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt,
                const std::optional<std::filesystem::path>& through = std::nullopt) {
    std::vector<std::string> argv{(through ? *through : program_).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    kelta_process::RunOptions options;
    options.env = environment();
    options.input = input;
    options.cwd = cwd_;
    auto out = kelta_process::run_capture(argv, options);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    RunResult r;
    if (!out) return r;
    r.status = out->status;
    r.out = out->stdout_bytes;
    r.err = out->stderr_bytes;
    r.log = read_log();
    expect_no_secret(r);
    return r;
  }

  void expect_no_secret(const RunResult& r) const {
    for (const std::string* text : {&r.out, &r.err, &r.log}) {
      EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr(kPassword)));
      EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr(kGatewayPassword)));
      EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("session-secret")));
    }
  }

  // Starts the program with `arg` in the background, its output thrown away.
  std::expected<kelta_process::Child, std::string> start_program(const std::string& arg) const {
    kelta_process::SpawnOptions options;
    options.env = environment();
    options.stdout_mode = kelta_process::Stdio::Null;
    options.stderr_mode = kelta_process::Stdio::Null;
    return kelta_process::spawn({program_.string(), arg}, options);
  }

  // Waits (bounded, so a broken program fails instead of hanging) for a file to appear.
  static bool wait_for(const fs::path& p) {
    for (int i = 0; i < 400; ++i) {
      if (fs::exists(p)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  kelta_testing::TempDir root_;
  kelta_testing::TempDir home_;
  fs::path app_;
  fs::path program_;
  std::vector<kelta_process::EnvChange> extra_env_;
  std::optional<fs::path> cwd_;  // the working folder run() starts the program in
};

// A tagged RDP record with the secrets above.
inline nlohmann::ordered_json rdp_record() {
  return {{"protocol", "rdp"},
          {"title", "KELTA Desk"},
          {"fullscreen", false},
          {"multimon", false},
          {"window_size", "1440x810"},
          {"usb", false},
          {"usb_auto_connect", true},
          {"spice_vv", nullptr},
          {"blackusb", nullptr},
          {"rdp_args", {"/v:127.0.0.1", "/u:carol", std::string("/p:") + kPassword, "/bpp:32"}},
          {"username", "carol"},
          {"password", kPassword},
          {"gateway_username", "gwu"},
          {"gateway_password", kGatewayPassword},
          {"vmid", "vm-7"},
          {"vmname", "Desk"},
          {"host", "127.0.0.1"},
          {"freerdp_version", "2"},
          {"language", "en"},
          {"menubar", false}};
}

}  // namespace kelta_connect_testing
