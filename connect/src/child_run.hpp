// What the RDP client and Moonlight handles share: the child slot, the recent-output store,
// the pipe readers and the exit poll.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/process/process.hpp"

namespace kelta_connect::detail {

// The child of the latest successful start.
struct ChildCell {
  std::mutex mutex;
  std::optional<kelta_process::Child> child;
};

// A callback that the owner sets and the watch threads call, each under the cell's lock.
template <typename Fn>
class CallbackCell {
 public:
  void set(Fn fn) {
    std::lock_guard lock(mutex_);
    fn_ = std::move(fn);
  }
  template <typename... Args>
  void call(Args&&... args) {
    std::lock_guard lock(mutex_);
    if (fn_) fn_(std::forward<Args>(args)...);
  }

 private:
  std::mutex mutex_;
  Fn fn_;
};

// The last lines of a run's output, oldest first.
class OutputTail {
 public:
  static constexpr std::size_t kMaxLines = 200;
  void push(std::string line);
  // The entries joined with "\n".
  std::string joined() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// What the readers of one run share: the recent lines, every one of them, and the bound on
// the lines that reach the log (and standard output, and through it the journal): a client
// printing as fast as it can would otherwise fill the disk.
struct ClientOutput {
  static constexpr std::size_t kLoggedPerSecond = 50;
  ClientOutput();
  // One line to DEBUG as "[<client>:<stream>] <text>" when the bound lets it through, after
  // a WARN "N lines of client output left out" when lines were left out before it.
  void log(std::string_view tag, std::string_view client, std::string_view stream, std::string_view text);
  // That WARN line for the lines left out since the last one let through, if any.
  void report_left_out(std::string_view tag);

  OutputTail tail;
  kelta_log::LineLimiter log_lines;
  std::atomic<std::size_t> left_out{0};
};

// Starts a detached reader thread for one pipe of a client. Each line is logged as soon as
// its end has been read (a read returns what the pipe holds, never waiting to fill the
// buffer), so the log follows a running client without a wrapper that changes its
// buffering. Each line goes to DEBUG as "[<client>:<stream>] <line>", at most
// kLoggedPerSecond lines a second of the run's two streams together; the next line let
// through, or the stream's end, is preceded by a WARN "N lines of client output left out".
// Every line is stored in the tail as "[<stream>] <line>". A line that is not UTF-8 is logged
// and stored with its invalid bytes escaped (utf8_escaped). End of stream or a read error
// ends the thread, which then logs the end line (when not empty) at DEBUG. False when no thread
// could be started (the pipe is then closed).
struct ReaderNames {
  std::string client;    // "xfreerdp", "moonlight"
  std::string stream;    // "stderr", "stdout"
  std::string tag;       // the log tag
  std::string end_line;  // logged at DEBUG when the stream ends; empty: nothing
};
[[nodiscard]] bool start_reader(kelta_process::Fd fd, ReaderNames names, std::shared_ptr<ClientOutput> output);

// For a client whose reader or wait threads could not start: logs an ERROR, kills and reaps
// the client in `cell`, and gives "failed to spawn <client_path>: no thread to watch it".
std::string unwatched_client(ChildCell& cell, const std::string& client_path, std::string_view tag);

// Polls the child with `pid` in `cell` every 100 ms until it has ended. The exit code, -1
// for a signal; -1 too, after a WARN "try_wait on <client> failed: ...", when the check
// itself fails. Nothing when the slot no longer holds that child.
std::optional<std::int32_t> poll_exit(ChildCell& cell, pid_t pid, std::string_view client,
                                      std::string_view tag);

// What a watched client's threads and log lines are called.
struct WatchNames {
  std::string client;       // "xfreerdp", "moonlight"
  std::string client_path;  // the program started, named when it cannot be watched
  std::string tag;          // the log tag
  std::string stderr_end;   // logged at DEBUG when its standard error ends; empty: nothing
  std::string stdout_end;   // the same for its standard output
};

// Puts the started `child` in `cell` and watches it: a reader for each pipe it was given and
// a thread that waits for its end, lets the readers store what it wrote last, and calls
// `on_end(code, recent output)` there. When a thread cannot start, the client is ended
// (unwatched_client) and its text returned: a client nobody reads or waits for would block on
// a full pipe or be orphaned.
[[nodiscard]] std::expected<void, std::string> watch_child(
    std::shared_ptr<ChildCell> cell, kelta_process::Child child, const WatchNames& names,
    std::function<void(std::int32_t code, const std::string& tail)> on_end);

// How long a client asked to end (SIGTERM) has before it is killed: time to unmount what it
// mounted and close its connection, which a SIGKILL would leave behind (a dead FUSE mount).
inline constexpr std::chrono::milliseconds kClientStopGrace{3000};

// Drop behaviour: logs `line` at DEBUG and ends the child in the slot (SIGTERM, SIGKILL after
// kClientStopGrace) unless its end was already seen (the slot keeps it, so a wait thread
// still sees the end).
void kill_on_drop(ChildCell& cell, std::string_view tag, std::string_view line);

}  // namespace kelta_connect::detail
