// Test helpers: temporary directories and homes, whole-file reads and writes, fake programs,
// and running a scenario in a forked child so process-wide state starts fresh.
#pragma once

#include <sys/types.h>

#include <string_view>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelta_testing {

// A TCP socket listening on 127.0.0.1 at a free port, for a case that looks at what connects
// to it (a program that must, a step that must not); closed with the object. Connections are
// taken only by the case (accept on fd()).
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int fd() const { return fd_; }
  // 0 when the socket could not be made or bound.
  int port() const { return port_; }
  // Whether a connection is waiting within `wait` (none: only what is there now).
  bool connection_waiting(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A fresh directory under the system's temporary folder, removed with everything in it when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets an environment variable and restores the old value on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A temporary directory that is HOME for the object's lifetime (USERPROFILE unset).
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv profile_;
};

std::string read_file(const std::filesystem::path& p);
// /proc/<pid>/<name> whole, or "" when the process is gone: also when it is reaped between
// the open and the read, whose ESRCH the standard streams throw as an exception.
std::string read_proc_file(pid_t pid, std::string_view name);
void write_file(const std::filesystem::path& p, const std::string& content);

// Writes an executable shell script `name` into `dir` with the given body (after a
// "#!/bin/sh" line) and returns its path.
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& body);

// Runs `body` in a forked child and returns its exit status (the child's gtest failures make
// it exit 1). Use it for scenarios that need process-wide state (the log slot, the
// configuration store) in a fresh state while the whole binary runs in one process.
int run_in_child(const std::function<void()>& body);

// Files that are not what they seem, for the readers of files a user controls: a FIFO nobody
// writes to (an open that waits never returns), a link to /dev/zero (endless; as root to a
// private copy of that device), a folder, and a sparse regular file one byte larger than the
// reader's `max_bytes`.
enum class Unusable { Fifo, LinkToDevZero, Folder, TooLarge };
inline constexpr Unusable kUnusableFiles[] = {Unusable::Fifo, Unusable::LinkToDevZero, Unusable::Folder,
                                              Unusable::TooLarge};
const char* unusable_name(Unusable kind);
// For a child (run_in_child) reading such a file: a read that waits ends it by SIGALRM after
// `seconds`, an endless one by running out of a 4 GiB address space (not under the address
// sanitizer, whose shadow memory needs far more) instead of taking the machine's memory.
void bound_child(unsigned seconds);
// Puts `kind` at `path` (its folder made); the reason a reader gives for refusing it.
std::string put_unusable(Unusable kind, const std::filesystem::path& path, std::size_t max_bytes);

// Runs the whole process (every thread) under another user and group id, root kept as the saved
// id so the destructor can take root back; for a forked child (run_in_child).
class AsUser {
 public:
  explicit AsUser(uid_t id);
  ~AsUser();
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
};

// Holds this process to the threads it runs now plus `more` (RLIMIT_NPROC). Call it in a child
// of run_in_child that runs under a user id of its own: the limit counts every process of the
// user, and root is not held to it. False (a test failure) when the limit cannot be set.
// With `more` 0 no thread starts at all; otherwise a thread that ends after the count leaves
// its place to a new one, so call it where no thread is about to end.
bool limit_threads(unsigned more);

// Standard output of `body`, captured while it runs (file-descriptor level, so it also
// catches what C stdio and direct write(2) calls print).
std::string capture_stdout(const std::function<void()>& body);

// Starts argv (argv[0] a path) with standard output to `out` and standard error to `err`
// (the same file when not given); the pid, or -1 when it could not start.
pid_t spawn_to_files(const std::vector<std::string>& argv, const std::filesystem::path& out,
                     const std::filesystem::path& err = {});

// Standard output of a shell command line (test tooling such as xprop or xdotool).
std::string shell_output(const std::string& command);

// Xvfb's command line for a private display of `screen` (WxHxDepth): it picks a free display
// number and writes it to standard output (-displayfd 1), and it stays as it is when its last
// client leaves (-noreset). A server that resets then refuses the next client for a moment, so
// a program started right after a check client had left failed "to open display" under load.
std::vector<std::string> xvfb_command(const std::string& screen = "1400x1000x24");

// Xorg with the dummy video driver switches RandR modes for real (Xvfb's screen keeps its
// size): a screen of 1280x1024 with the modes 1024x768 and 800x600. The reason it cannot run
// here (it needs root, and the packages), or empty.
std::string dummy_xorg_unavailable();
// Its command line, with its configuration and log (xorg.log) in `dir`; it writes its display
// number to standard output (-displayfd 1).
std::vector<std::string> dummy_xorg_command(const std::filesystem::path& dir);

// A process's arguments, as the system keeps them; empty once it is gone.
std::vector<std::string> process_argv(pid_t pid);

// Every process (this one left out) for which `match` holds on its arguments.
std::vector<pid_t> processes(const std::function<bool(const std::vector<std::string>&)>& match);

// The processes that descend from `pid` now (its children, theirs, ...), with their arguments.
struct ProcessInfo {
  pid_t pid = 0;
  std::vector<std::string> argv;
};
std::vector<ProcessInfo> descendants(pid_t pid);

// Whether `process` still runs: its pid is taken by a process with the same arguments that
// has not ended (a zombie has ended).
bool still_running(const ProcessInfo& process);

// Polls `ready` every 100 ms until it holds or `limit` passes.
bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit);

}  // namespace kelta_testing
