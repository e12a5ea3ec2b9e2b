/*
 * Builds the xfreerdp command line, runs the client as a child process and turns its exit code
 * into log lines and callbacks. spawn moves the credentials out of the arguments, starts the
 * child, marks the run as Running and hands the child to watch_child, whose end handler calls
 * report_end. A start that fails takes the same way out with code -1. The handle and that end
 * handler share one Cells object, so a run can still be reported after the handle is gone. Set the
 * callbacks before spawn, since it can report a failure before it returns.
 */
#include "kelta/connect/rdp_process.hpp"

#include <mutex>

#include "child_run.hpp"
#include "kelta/connection/freerdp.hpp"
#include "kelta/sdk/log/log.hpp"

namespace kelta_connect {

using kelta_log::log_fmt;
using kelta_log::LogLevel;

namespace {
constexpr std::string_view kTag = "rdp";
}

// The name is for log lines and for the fallback text of rdp_exit_message. The two tables differ:
// 149 is "UNRECOGNIZED" here but has its own text there. The views point at string literals, so
// they stay valid.
std::string_view xfreerdp_exit_name(std::int32_t code) {
  switch (code) {
    case 0: return "SUCCESS";
    case 1: return "DISCONNECT";
    case 2: return "LOGOFF";
    case 3: return "IDLE_TIMEOUT";
    case 4: return "LOGON_TIMEOUT";
    case 5: return "CONN_REPLACED";
    case 6: return "OUT_OF_MEMORY";
    case 7: return "CONN_DENIED";
    case 11: return "DISCONNECT_BY_USER";
    case 128: return "PARSE_ARGUMENTS";
    case 131: return "CONN_FAILED";
    case 132: return "AUTH_FAILURE";
    case 133: return "NEGO_FAILURE";
    case 134: return "LOGON_FAILURE";
    case 135: return "ACCOUNT_LOCKED_OUT";
    case 136: return "PRE_CONNECT_FAILED";
    case 137: return "CONNECT_UNDEFINED";
    case 138: return "POST_CONNECT_FAILED";
    case 139: return "DNS_ERROR";
    case 140: return "DNS_NAME_NOT_FOUND";
    case 141: return "CONNECT_FAILED";
    case 143: return "TLS_CONNECT_FAILED";
    case 147: return "CONNECT_TRANSPORT_FAILED";
    case 148: return "PASSWORD_EXPIRED";
    case 154: return "WRONG_PASSWORD";
    case 155: return "ACCESS_DENIED";
    case 157: return "ACCOUNT_EXPIRED";
    case 159: return "NO_OR_MISSING_CREDENTIALS";
    case 160: return "TARGET_BOOTING";
    case 255: return "UNKNOWN";
    default: return "UNRECOGNIZED";
  }
}

// No value means an ordinary end, which report_end does not treat as an error. Codes that share a
// text carry their number in it. A code without a case, such as 6, becomes "xfreerdp exited with
// code 6 (OUT_OF_MEMORY)".
std::optional<std::string> rdp_exit_message(std::int32_t code) {
  switch (code) {
    case 0: case 1: case 2: case 11: return std::nullopt;
    case 3: return "Idle timeout";
    case 4: return "Logon timeout";
    case 5: return "Connection replaced by another session";
    case 7: case 8: return "Connection denied by server";
    case 17: case 18: case 26: return fmt::format("License error (exit_code={})", code);
    case 128: return "Invalid xfreerdp arguments";
    case 131: case 141: case 142: case 147:
      return fmt::format("Connection failed (exit_code={})", code);
    case 132: case 134: case 154: return "Authentication failed (invalid credentials)";
    case 133: return "Security negotiation failed";
    case 135: return "Account locked out";
    case 139: case 140: return fmt::format("DNS resolution failed (exit_code={})", code);
    case 143: return "TLS connection failed";
    case 148: case 152: return "Password expired";
    case 149: return "Password must be changed";
    case 151: return "Account disabled";
    case 155: return "Access denied";
    case 157: return "Account expired";
    case 159: return "No or missing credentials";
    case 160: return "Target machine is booting";
    default:
      return fmt::format("xfreerdp exited with code {} ({})", code, xfreerdp_exit_name(code));
  }
}

// The client path comes first, then the switches, then the caller's arguments. The result can
// still hold passwords, so spawn passes it through move_credentials_to_stdin before using it.
// `multimon` has an effect only together with `fullscreen`.
std::vector<std::string> rdp_command_line(const std::string& client_path,
                                          const std::vector<std::string>& args,
                                          const RdpSwitches& s) {
  std::vector<std::string> argv{client_path};
  if (s.fullscreen) {
    argv.push_back("/f");
    if (s.multimon) argv.push_back("/multimon:force");
  } else {
    argv.push_back("/dynamic-resolution");
    argv.push_back("/size:75%");
  }
  // Both sides must be non-zero: 1280 by 0 adds nothing, while 1280 by 720 adds "/size:1280x720",
  // in a windowed run after the "/size:75%" above.
  if (s.width != 0 && s.height != 0) argv.push_back(fmt::format("/size:{}x{}", s.width, s.height));
  if (s.socket_path) argv.push_back(fmt::format("/kelta-ipc:{}", *s.socket_path));
  if (s.menubar) argv.push_back("/floatbar:show:always,default:hidden,sticky:off");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Held by shared_ptr from both the handle and the end handler given to watch_child, so neither
// depends on the other's lifetime.
struct RdpProcess::Cells {
  std::shared_ptr<detail::ChildCell> child = std::make_shared<detail::ChildCell>();
  struct State {
    // Guards `value` alone and is not held while a callback runs.
    std::mutex mutex;
    RdpRunState value = RdpRunState::Idle;
  };
  State state;
  detail::CallbackCell<ExitCallback> exit;
  detail::CallbackCell<ErrorCallback> error;
};

namespace {

// Steps 6 to 8 of the end of a run: the exit line, the error report, then the exit report
// once per run. `disconnected_line` is false for a failed start. (A template: the cells'
// type is private to the handle.)
template <typename Cells>
void report_end(std::int32_t code, const std::string& tail, Cells& cells, bool disconnected_line) {
  // An ordinary end such as code 2 skips this block, so neither the output tail nor the error
  // callback is used. The error callback is called before the state becomes Exited.
  if (auto message = rdp_exit_message(code)) {
    log_fmt(LogLevel::Error, kTag, "RDP error: {} (exit_code={})", *message, code);
    if (!tail.empty()) log_fmt(LogLevel::Error, kTag, "xfreerdp output before exit:\n{}", tail);
    cells.error.call(*message);
  }
  {
    // Test and set happen under one lock, so of two callers only the first goes on to the exit
    // callback. The lock ends with this block because a callback may call state(), which takes the
    // same mutex and would deadlock.
    std::lock_guard lock(cells.state.mutex);
    if (cells.state.value == RdpRunState::Exited) return;
    cells.state.value = RdpRunState::Exited;
  }
  if (disconnected_line) log_fmt(LogLevel::Info, kTag, "RDP disconnected, exit_code={}", code);
  cells.exit.call(code);
}

}  // namespace

RdpProcess::RdpProcess() : cells_(std::make_shared<Cells>()) {}

RdpProcess::~RdpProcess() {
  detail::kill_on_drop(*cells_->child, kTag, "RdpProcess dropped, killing xfreerdp");
}

void RdpProcess::set_exit_callback(ExitCallback callback) { cells_->exit.set(std::move(callback)); }

void RdpProcess::set_error_callback(ErrorCallback callback) { cells_->error.set(std::move(callback)); }

RdpRunState RdpProcess::state() const {
  std::lock_guard lock(cells_->state.mutex);
  return cells_->state.value;
}

// Success means that the client was started and is being watched, not that it reached the server;
// a connection failure arrives later through the callbacks.
std::expected<void, std::string> RdpProcess::spawn(const std::string& client_path,
                                                   const std::vector<std::string>& args,
                                                   const RdpSwitches& switches) {
  const std::optional<std::string>& socket_path = switches.socket_path;
  // The passwords go to the client's standard input, not onto its command line.
  auto moved = kelta_connection::move_credentials_to_stdin(rdp_command_line(client_path, args, switches));
  // A reference into `moved`, which therefore has to outlive the start below.
  const auto& argv = moved.args;
  log_fmt(LogLevel::Info, kTag, "Spawning xfreerdp: {} [args redacted, ipc={}]", client_path,
          socket_path ? fmt::format("Some(\"{}\")", *socket_path) : std::string("None"));

  kelta_process::SpawnOptions options;
  // Without credentials to send, standard input keeps the default mode of SpawnOptions.
  if (!moved.input.empty()) options.stdin_mode = kelta_process::Stdio::Pipe;
  options.stdout_mode = kelta_process::Stdio::Pipe;
  options.stderr_mode = kelta_process::Stdio::Pipe;
  auto child = kelta_process::spawn(argv, options);
  if (!child) {
    std::string text = fmt::format("failed to spawn {}: {}", client_path, child.error());
    log_fmt(LogLevel::Error, kTag, "{}", text);
    cells_->error.call(text);
    // The -1 has no case in rdp_exit_message, so the error callback also gets "xfreerdp exited
    // with code -1 (UNRECOGNIZED)" after the text above.
    report_end(-1, std::string(), *cells_, false);
    return std::unexpected(std::move(text));
  }

  if (!moved.input.empty()) {
    // Has to be taken before `child` is moved into watch_child.
    kelta_process::Fd in = child->take_stdin();
    // A few lines, far below a pipe's buffer; a client that ended early reports its own exit.
    (void)kelta_process::write_all(in.get(), moved.input);
  }
  {
    // Set before the watch begins: a client that quits at once could otherwise be marked Exited
    // first and then be overwritten with Running for good.
    std::lock_guard lock(cells_->state.mutex);
    cells_->state.value = RdpRunState::Running;
  }
  const detail::WatchNames names{.client = "xfreerdp",
                                 .client_path = client_path,
                                 .tag = std::string(kTag),
                                 .stderr_end = "xfreerdp stderr reader thread exited",
                                 .stdout_end = ""};
  // The handler captures the shared cells and not `this`, since the client's end may come after
  // the handle's destruction.
  auto watched = detail::watch_child(cells_->child, std::move(*child), names,
                                     [cells = cells_](std::int32_t code, const std::string& tail) {
    log_fmt(LogLevel::Info, kTag, "xfreerdp exited, code={} ({})", code, xfreerdp_exit_name(code));
    report_end(code, tail, *cells, true);
  });
  if (!watched) {
    // Ended like a client that could not be started.
    cells_->error.call(watched.error());
    // The state is already Running here, so report_end moves it to Exited; `false` leaves out the
    // "RDP disconnected" line.
    report_end(-1, std::string(), *cells_, false);
    return std::unexpected(std::move(watched.error()));
  }
  return {};
}

}  // namespace kelta_connect
