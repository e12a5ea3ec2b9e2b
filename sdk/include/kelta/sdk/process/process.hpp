// Starting programs. Everything the system runs goes through here: an argv vector (never a
// shell string), vfork and exec, no descriptor or signal state leaking into the child, a
// parent-death signal so no child outlives its starter unless asked to, and every child
// reaped by its own pid (no waitpid(-1), no SIGCHLD handler, SIGCHLD never ignored).
// Nothing here logs arguments or environment values; callers log masked forms.
#pragma once

#include <sys/types.h>

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelta_process {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Reads what is available (blocking until something is), retrying after interruptions.
// 0 means end of stream.
std::expected<std::size_t, std::string> read_some(int fd, char* buffer, std::size_t size);

// Writes all bytes, retrying after interruptions and partial writes. A reader that has gone
// away gives an error (EPIPE) and never raises SIGPIPE in this process.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// How a child ended.
class ExitStatus {
 public:
  static ExitStatus exited(int code) { return ExitStatus(false, code); }
  static ExitStatus signaled(int signal) { return ExitStatus(true, signal); }
  // From a waitpid status word.
  static ExitStatus from_wait_status(int status);

  // The exit code (0..255) when the child exited normally.
  std::optional<int> code() const { return signaled_ ? std::nullopt : std::optional<int>(value_); }
  // The terminating signal when a signal ended the child.
  std::optional<int> signal() const { return signaled_ ? std::optional<int>(value_) : std::nullopt; }
  bool success() const { return !signaled_ && value_ == 0; }
  // "exit code 3" or "signal 9".
  std::string describe() const;

  bool operator==(const ExitStatus&) const = default;

 private:
  ExitStatus(bool signaled, int value) : signaled_(signaled), value_(value) {}
  bool signaled_;
  int value_;
};

// What a standard stream of the child is connected to.
enum class Stdio : std::uint8_t { Inherit, Pipe, Null };

// What dropping a Child handle does to a child that has not been reaped yet.
enum class OnDrop : std::uint8_t {
  Kill,    // SIGKILL, then reap
  Detach,  // leave it running; a waiter thread reaps exactly that pid when it ends
};

// One change to the inherited environment: set `name` to `value`, or remove it (nullopt).
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

struct SpawnOptions {
  // Applied in order on top of the current environment.
  std::vector<EnvChange> env;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // The child's working directory; unset keeps ours.
  std::optional<std::filesystem::path> cwd;
  OnDrop on_drop = OnDrop::Kill;
  // Sent to the child when its starter goes, however it goes (kill -9, a crash), so no
  // client is left running unsupervised; SIGTERM lets it clean up (unmount what it
  // mounted). 0: none, for a child meant to outlive this process. The kernel ties the signal
  // to the thread that started the child: a child that must outlive its starting thread but
  // not the process is started from a thread that lives as long as the child should.
  // A child whose starter is already gone by the time it could ask does not run at all.
  int parent_death_signal = SIGTERM;
  // The child leads a process group of its own (its process id is the group's), so that it and
  // whatever it starts can be ended together.
  bool own_process_group = false;
};

class Child;

// Starts argv[0] with the arguments argv[1..]. A program name without "/" is looked up with
// `find_executable` on the PATH the child will get; a name with "/" is used as given (made
// absolute against our working directory when `cwd` is set). The child sees argv exactly,
// argv[0] included. The error is the system's error text ("No such file or directory" for a
// program that is not found), or a text naming what is wrong with argv or the environment
// changes (an empty argv, a NUL byte, an invalid variable name).
std::expected<Child, std::string> spawn(const std::vector<std::string>& argv,
                                        const SpawnOptions& options = {});

// A running (or ended, not yet dropped) child. Move-only; not synchronised, so an owner that
// shares it between threads keeps it behind a mutex. Once the child has been reaped its
// status is kept, and no signal is ever sent to that pid again (it may belong to another
// process by then).
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // -1 for an empty (moved-from or detached) handle.
  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes asked for (close-on-exec); empty Fd otherwise or once
  // taken. Closing the stdin pipe is how the child sees end of input.
  Fd& stdin_pipe() { return stdin_; }
  Fd& stdout_pipe() { return stdout_; }
  Fd& stderr_pipe() { return stderr_; }
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

  // The status once the child has been reaped, without asking the system.
  std::optional<ExitStatus> status() const { return status_; }

  // Non-blocking: nullopt while the child runs, its status once it has ended.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Blocks until the child ends.
  std::expected<ExitStatus, std::string> wait();
  // Sends `signal` to a child that has not been reaped yet; refuses otherwise.
  std::expected<void, std::string> send_signal(int signal);
  // SIGKILL, then reap. A child already reaped gets no signal; its status is returned.
  std::expected<ExitStatus, std::string> kill();
  // Waits at most `limit` for the child's end (reaping it); nullopt while it still runs.
  std::expected<std::optional<ExitStatus>, std::string> wait_for(std::chrono::milliseconds limit);
  // Asks the child to end (SIGTERM) and waits up to `grace` for it, then SIGKILL and reap;
  // a program that cleans up at SIGTERM gets the chance. A child already reaped gets no
  // signal; its status is returned.
  std::expected<ExitStatus, std::string> terminate(std::chrono::milliseconds grace);
  // Leaves the child running and hands its reaping to a waiter thread now; the handle
  // becomes empty (its pipes are closed). `on_end`, when given, runs once the child has
  // ended: on the waiter thread after the reaping, or at once when it has ended already.
  void detach(std::function<void()> on_end = {});

 private:
  friend std::expected<Child, std::string> spawn(const std::vector<std::string>& argv,
                                                 const SpawnOptions& options);
  void drop();

  pid_t pid_ = -1;
  OnDrop on_drop_ = OnDrop::Kill;
  std::optional<ExitStatus> status_;
  Fd stdin_, stdout_, stderr_;
};

// The most output of one stream run_capture keeps: the commands it runs print a few KiB to a
// few hundred (xrandr with every mode); one that goes on without end must not fill memory.
inline constexpr std::size_t kMaxCapturedOutput = 16u << 20;

// How long each kind of command may run before run_capture ends it. A tool that never answers
// (an X server stuck reading a monitor, a NetworkManager that hangs) must not hold the thread
// that waits for it, the GUI thread most of all.
namespace time_limits {
// A question that reads the X server or NetworkManager: xrandr's listing, xrdb, xdpyinfo,
// nmcli's lists and shows.
inline constexpr std::chrono::milliseconds kQuery{5000};
// A change that takes effect at once: nmcli's rescan, delete and disconnect, the layout
// tool's keep.
inline constexpr std::chrono::milliseconds kChange{15000};
// Switching the outputs' modes: xrandr applying a layout waits for every monitor to sync.
inline constexpr std::chrono::milliseconds kDisplayApply{30000};
// The layout tool's apply: its own xrandr run (kDisplayApply) and the file it writes.
inline constexpr std::chrono::milliseconds kLayoutApply{40000};
// Joining a Wi-Fi network: nmcli itself waits up to 90 s for the activation.
inline constexpr std::chrono::milliseconds kNetworkConnect{100000};
// systemctl reboot and poweroff: they return once the system manager took the job.
inline constexpr std::chrono::milliseconds kPower{30000};
// The default, a bound for a command that fits none of the above (a build step of a test);
// every run in the programs names the limit of its kind.
inline constexpr std::chrono::milliseconds kDefault{600000};
}  // namespace time_limits

// How long a child ended at its time limit (or at a stop request) has after SIGTERM before
// SIGKILL.
inline constexpr std::chrono::milliseconds kEndGrace{500};
// How long a run may still take once the program has been asked to stop: enough for a revert
// of the display layout on the way out, short enough that the program ends in a few seconds.
inline constexpr std::chrono::milliseconds kStopLimit{2000};

struct RunOptions {
  std::vector<EnvChange> env;
  std::optional<std::filesystem::path> cwd;
  // Fed to the child's standard input, which is then closed; without it standard input is
  // /dev/null.
  std::optional<std::string> input;
  // Pipe: captured into Output::stderr_bytes; Inherit or Null: not captured.
  Stdio stderr_mode = Stdio::Pipe;
  // Output past this many bytes on either stream ends the run (the child is killed) with
  // the error "output larger than N bytes".
  std::size_t max_output = kMaxCapturedOutput;
  // From the start to the reaping. At the limit the child and whatever it started (it runs in
  // a process group of its own) get SIGTERM, SIGKILL kEndGrace later; an ERROR line names the
  // tool and says it timed out, and the run fails with the error "timed out after N ms".
  std::chrono::milliseconds time_limit = time_limits::kDefault;
  // What the ERROR line calls the tool; empty: argv[0]'s file name.
  std::string name;
};

struct Output {
  ExitStatus status = ExitStatus::exited(0);
  std::string stdout_bytes;  // as the child wrote them (callers apply utf8_lossy)
  std::string stderr_bytes;
};

// Runs a short command to its end: feeds the input, reads standard output and standard error
// at the same time (so neither pipe can fill up and stall the child), then reaps it, all
// within options.time_limit (and within kStopLimit once request_stop has been called). The
// error is the start failure's text, a read/wait failure's, "timed out after N ms", or
// "stopped" for a run cut short by a stop request.
std::expected<Output, std::string> run_capture(const std::vector<std::string>& argv,
                                               const RunOptions& options = {});

// A stop request for the whole process: the program is ending (a stop signal came), so every
// run_capture under way or started later ends its child within kStopLimit. watch_stop_requests
// makes what request_stop writes to; call it before installing the handler that calls
// request_stop. request_stop is async-signal-safe and does nothing before watch_stop_requests.
void watch_stop_requests();
void request_stop() noexcept;
bool stop_requested();

// The program `name` on the PATH of this process: the first entry, in order, that holds a
// regular file we may execute. Empty and relative PATH entries are skipped (they would make
// the result depend on the working directory); an unset PATH means the system's default
// search path. A name containing "/" is returned as given when it names such a file.
std::optional<std::filesystem::path> find_executable(std::string_view name);

// The same lookup on an explicit search path (a colon-separated list).
std::optional<std::filesystem::path> find_executable_in(std::string_view name,
                                                        std::string_view search_path);

}  // namespace kelta_process
