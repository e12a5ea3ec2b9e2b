#include "kelta/sdk/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/thread_start.hpp"
#include "kelta/sdk/util/util.hpp"

extern char** environ;

namespace kelta_process {

namespace {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text (not always into buf).
  return ::strerror_r(err, buf, sizeof buf);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string default_search_path() {
  std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/usr/bin:/bin";
  std::string path(n, '\0');
  ::confstr(_CS_PATH, path.data(), n);
  path.resize(n - 1);
  return path;
}

// write(2) that turns a vanished reader into EPIPE without a SIGPIPE reaching the process,
// whatever its SIGPIPE disposition: the signal is blocked in this thread for the call and a
// SIGPIPE the call raised is taken off the pending set again.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !already_pending) {
    timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

// Keeps our pipe ends off 0..2, so that the child's dup2 actions never read a source that an
// earlier action has already replaced (possible when this process runs with a standard
// stream closed).
std::expected<Fd, std::string> above_stdio(int fd) {
  Fd owned(fd);
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno_text(errno));
  return Fd(moved);
}

struct PipePair {
  Fd read_end, write_end;
};

std::expected<PipePair, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  auto r = above_stdio(fds[0]);
  auto w = above_stdio(fds[1]);
  if (!r) return std::unexpected(r.error());
  if (!w) return std::unexpected(w.error());
  return PipePair{std::move(*r), std::move(*w)};
}

bool valid_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && !has_nul(name);
}

// The child's environment: ours with the changes applied in order.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& change : changes) {
    std::string prefix = change.name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (change.value) env.push_back(prefix + *change.value);
  }
  return env;
}

void reap_in_background(pid_t pid, std::function<void()> on_end) {
  // No thread to spare: the ended child stays a zombie until this process exits.
  (void)kelta_util::start_detached("a child's reaper", [pid, on_end = std::move(on_end)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (on_end) on_end();
  });
}

// Everything the child does between vfork and exec, prepared by the parent: the child shares
// the parent's memory until it execs, so it only makes system calls on these values (no
// allocation, no lock) and reports a failure through `error`.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  std::array<int, 3> dup_from{-1, -1, -1};  // our pipe end for 0, 1, 2
  std::array<bool, 3> null{false, false, false};
  const char* cwd = nullptr;
  int death_signal = 0;
  bool own_group = false;
  pid_t parent = -1;
  volatile int error = 0;
};

[[noreturn]] void fail_in_child(ChildPlan& plan, int err) {
  plan.error = err;
  ::_exit(127);
}

[[noreturn]] void exec_in_child(ChildPlan& plan) {
  // Every signal at its default action before the mask opens, so no handler of ours runs in
  // the child and no disposition of ours (an ignored SIGPIPE) reaches the program.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)::sigaction(sig, &defaults, nullptr);  // the C library's own signals refuse; fine
  }
  if (plan.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) fail_in_child(plan, errno);
    // A parent that ended before the line above never sends the signal: the child would run
    // on under another parent, so it does not start at all.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.own_group && ::setpgid(0, 0) != 0) fail_in_child(plan, errno);
  for (int i = 0; i < 3; ++i) {
    if (plan.dup_from[i] >= 0) {
      if (::dup2(plan.dup_from[i], i) < 0) fail_in_child(plan, errno);
    } else if (plan.null[i]) {
      int fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) fail_in_child(plan, errno);
      if (fd != i) {
        if (::dup2(fd, i) < 0) fail_in_child(plan, errno);
        ::close(fd);
      }
    }
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail_in_child(plan, errno);
  // Our own descriptors are close-on-exec; this also catches those opened without it by
  // libraries or by other threads.
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  fail_in_child(plan, errno);
}

// vfork: the parent's pages are neither copied nor marked copy-on-write, which a fork of a
// large process would cost at every start; this thread waits until the child has exec'd.
// Every signal is blocked meanwhile so no handler runs in the child on our stack.
pid_t start_child(ChildPlan& plan) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) exec_in_child(plan);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<std::size_t, std::string> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(errno_text(errno));
  }
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  if (!kelta_util::write_all(fd, bytes, write_without_sigpipe)) return std::unexpected(errno_text(errno));
  return {};
}

ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFEXITED(status)) return exited(WEXITSTATUS(status));
  return signaled(WTERMSIG(status));
}

std::string ExitStatus::describe() const {
  return (signaled_ ? "signal " : "exit code ") + std::to_string(value_);
}

Child::~Child() { drop(); }

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      on_drop_(other.on_drop_),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
  other.pid_ = -1;
  other.status_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    drop();
    pid_ = other.pid_;
    on_drop_ = other.on_drop_;
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    other.pid_ = -1;
    other.status_.reset();
  }
  return *this;
}

void Child::drop() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ < 0) return;
  if (on_drop_ == OnDrop::Kill)
    (void)kill();
  else
    detach();
  pid_ = -1;
  status_.reset();
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (status_) return status_;
  if (pid_ < 0) return std::unexpected(std::string("no child process"));
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>();
    if (r == pid_) {
      status_ = ExitStatus::from_wait_status(status);
      return status_;
    }
    if (errno == EINTR) continue;
    return std::unexpected(errno_text(errno));
  }
}

std::expected<ExitStatus, std::string> Child::wait() {
  if (status_) return *status_;
  if (pid_ < 0) return std::unexpected(std::string("no child process"));
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      status_ = ExitStatus::from_wait_status(status);
      return *status_;
    }
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(errno_text(errno));
  }
}

std::expected<void, std::string> Child::send_signal(int signal) {
  if (pid_ < 0 || status_) return std::unexpected(std::string("the child has already been reaped"));
  if (::kill(pid_, signal) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<ExitStatus, std::string> Child::kill() {
  if (status_) return *status_;
  if (pid_ < 0) return std::unexpected(std::string("no child process"));
  // The pid is still ours (not reaped), so the signal cannot hit another process. ESRCH is
  // impossible for an unreaped child; any failure still leaves the wait below to report.
  (void)::kill(pid_, SIGKILL);
  return wait();
}

std::expected<std::optional<ExitStatus>, std::string> Child::wait_for(
    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The pidfd turns readable when the child ends: no polling steps.
  const int pidfd = status_ || pid_ < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  Fd owned(pidfd);
  std::chrono::milliseconds nap(1);
  for (;;) {
    auto state = try_wait();
    if (!state || *state) return state;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    if (owned) {
      pollfd p{owned.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {  // a kernel without pidfds: short, growing naps
      std::this_thread::sleep_for(std::min(nap, left));
      nap = std::min(nap * 2, std::chrono::milliseconds(16));
    }
  }
}

std::expected<ExitStatus, std::string> Child::terminate(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  if (pid_ < 0) return std::unexpected(std::string("no child process"));
  (void)::kill(pid_, SIGTERM);  // unreaped, so still ours
  auto ended = wait_for(grace);
  if (ended && *ended) return **ended;
  return kill();
}

void Child::detach(std::function<void()> on_end) {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ < 0) return;
  const pid_t pid = pid_;
  bool running = false;
  if (!status_) {
    auto now = try_wait();
    running = !now || !*now;
  }
  pid_ = -1;
  status_.reset();
  if (running) {
    reap_in_background(pid, std::move(on_end));
  } else if (on_end) {
    on_end();
  }
}

std::optional<std::filesystem::path> find_executable_in(std::string_view name,
                                                        std::string_view search_path) {
  if (name.empty() || has_nul(name)) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (is_executable_file(path)) return std::filesystem::path(path);
    return std::nullopt;
  }
  while (true) {
    std::size_t colon = search_path.find(':');
    std::string_view entry = search_path.substr(0, colon);
    // Empty and relative entries would resolve against the working directory.
    if (!entry.empty() && entry.front() == '/' && !has_nul(entry)) {
      std::string candidate(entry);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (is_executable_file(candidate)) return std::filesystem::path(candidate);
    }
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_executable(std::string_view name) {
  const char* path = std::getenv("PATH");
  return find_executable_in(name, path ? std::string(path) : default_search_path());
}

std::expected<Child, std::string> spawn(const std::vector<std::string>& argv,
                                        const SpawnOptions& options) {
  if (argv.empty()) return std::unexpected(std::string("empty command"));
  for (const auto& arg : argv)
    if (has_nul(arg)) return std::unexpected(std::string("an argument contains a NUL byte"));
  for (const auto& change : options.env) {
    if (!valid_env_name(change.name))
      return std::unexpected(std::string("invalid environment variable name"));
    if (change.value && has_nul(*change.value))
      return std::unexpected(std::string("an environment value contains a NUL byte"));
  }
  if (options.cwd && has_nul(options.cwd->native()))
    return std::unexpected(std::string("the working directory contains a NUL byte"));

  std::vector<std::string> env = child_environment(options.env);

  std::string program;
  if (argv[0].find('/') != std::string::npos) {
    std::filesystem::path given(argv[0]);
    if (options.cwd && given.is_relative()) {
      std::error_code ec;
      auto here = std::filesystem::current_path(ec);
      if (ec) return std::unexpected(ec.message());
      given = here / given;
    }
    program = given.string();
  } else {
    std::string search_path = default_search_path();
    for (const auto& entry : env)
      if (entry.starts_with("PATH=")) search_path = entry.substr(5);
    auto found = find_executable_in(argv[0], search_path);
    if (!found) return std::unexpected(errno_text(ENOENT));
    program = found->string();
  }

  const std::array<Stdio, 3> modes{options.stdin_mode, options.stdout_mode, options.stderr_mode};
  std::array<Fd, 3> parent_ends, child_ends;
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Pipe) continue;
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    if (i == 0) {
      parent_ends[i] = std::move(pipe->write_end);
      child_ends[i] = std::move(pipe->read_end);
    } else {
      parent_ends[i] = std::move(pipe->read_end);
      child_ends[i] = std::move(pipe->write_end);
    }
  }

  ChildPlan plan;
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) plan.dup_from[i] = child_ends[i].get();
    plan.null[i] = modes[i] == Stdio::Null;
  }
  if (options.cwd) plan.cwd = options.cwd->c_str();
  plan.death_signal = options.parent_death_signal;
  plan.own_group = options.own_process_group;
  plan.parent = ::getpid();

  std::vector<char*> argv_ptrs;
  argv_ptrs.reserve(argv.size() + 1);
  for (const auto& arg : argv) argv_ptrs.push_back(const_cast<char*>(arg.c_str()));
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  env_ptrs.reserve(env.size() + 1);
  for (auto& entry : env) env_ptrs.push_back(entry.data());
  env_ptrs.push_back(nullptr);
  plan.program = program.c_str();
  plan.argv = argv_ptrs.data();
  plan.envp = env_ptrs.data();

  const pid_t pid = start_child(plan);
  if (pid < 0) return std::unexpected(errno_text(errno));
  if (plan.error != 0) {
    // It ended without running the program; reap it here.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_text(plan.error));
  }

  Child child;
  child.pid_ = pid;
  child.on_drop_ = options.on_drop;
  child.stdin_ = std::move(parent_ends[0]);
  child.stdout_ = std::move(parent_ends[1]);
  child.stderr_ = std::move(parent_ends[2]);
  return child;
}

namespace {

// The stop request's pipe: request_stop writes a byte that is never read, so the read end
// stays readable from then on and every wait can poll it.
std::atomic<int> stop_read_end{-1};
std::atomic<int> stop_write_end{-1};

int stop_fd() { return stop_read_end.load(std::memory_order_acquire); }

using RunClock = std::chrono::steady_clock;

int poll_timeout(RunClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - RunClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT32_MAX));
}

// Waits until the child has ended without reaping it (so its process group id stays ours),
// at most until `deadline`; true when it ended.
bool ended_by(pid_t pid, int pidfd, RunClock::time_point deadline) {
  std::chrono::milliseconds nap(1);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    if (RunClock::now() >= deadline) return false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, poll_timeout(deadline));
    } else {
      std::this_thread::sleep_for(nap);
      nap = std::min(nap * 2, std::chrono::milliseconds(16));
    }
  }
}

// Ends a child that leads its own process group, and the group with it: SIGTERM, SIGKILL
// after kEndGrace to whatever is left, then the reaping. The group is signalled only while
// the leader is unreaped, so its id cannot belong to anyone else.
void end_group(Child& child, int pidfd) {
  if (child.status()) return;
  const pid_t pid = child.pid();
  (void)::kill(-pid, SIGTERM);
  (void)ended_by(pid, pidfd, RunClock::now() + kEndGrace);
  (void)::kill(-pid, SIGKILL);
  (void)child.wait();
}

std::string tool_name(const std::vector<std::string>& argv, const RunOptions& options) {
  if (!options.name.empty()) return options.name;
  return std::filesystem::path(argv.front()).filename().string();
}

}  // namespace

void watch_stop_requests() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    stop_read_end.store(fds[0], std::memory_order_release);
    stop_write_end.store(fds[1], std::memory_order_release);
  });
}

void request_stop() noexcept {
  const int fd = stop_write_end.load(std::memory_order_acquire);
  if (fd < 0) return;
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a request.
  [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  errno = saved;
}

bool stop_requested() {
  const int fd = stop_fd();
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::expected<Output, std::string> run_capture(const std::vector<std::string>& argv,
                                               const RunOptions& options) {
  const auto limit_deadline = RunClock::now() + options.time_limit;
  auto deadline = limit_deadline;
  SpawnOptions spawn_options;
  spawn_options.env = options.env;
  spawn_options.cwd = options.cwd;
  spawn_options.stdin_mode = options.input ? Stdio::Pipe : Stdio::Null;
  spawn_options.stdout_mode = Stdio::Pipe;
  spawn_options.stderr_mode = options.stderr_mode;
  spawn_options.on_drop = OnDrop::Kill;  // an early return below leaves no child behind
  // A shell pipeline's programs go with it at the limit.
  spawn_options.own_process_group = true;
  auto spawned = spawn(argv, spawn_options);
  if (!spawned) return std::unexpected(spawned.error());
  Child& child = *spawned;
  const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  // Every return below that leaves the child running ends its group first.
  struct GroupEnd {
    Child& child;
    int pidfd;
    ~GroupEnd() { end_group(child, pidfd); }
  } group_end{child, pidfd.get()};

  bool stopping = false;
  // The stop request, once seen, leaves the run kStopLimit from then at most.
  auto note_stop = [&] {
    if (stopping) return;
    stopping = true;
    deadline = std::min(deadline, RunClock::now() + kStopLimit);
  };
  if (stop_requested()) note_stop();
  auto fail_at_deadline = [&]() -> std::unexpected<std::string> {
    const bool timed_out = RunClock::now() >= limit_deadline;
    end_group(child, pidfd.get());
    const std::string tool = tool_name(argv, options);
    if (!timed_out) {
      kelta_log::log_fmt(kelta_log::LogLevel::Warn, "kelta_process",
                         "{} was ended: the program is stopping", tool);
      return std::unexpected(std::string("stopped"));
    }
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(options.time_limit).count();
    kelta_log::log_fmt(kelta_log::LogLevel::Error, "kelta_process",
                       "{} timed out after {} ms and was ended", tool, limit);
    return std::unexpected(fmt::format("timed out after {} ms", limit));
  };

  Output output;
  Fd in = child.take_stdin();
  Fd out = child.take_stdout();
  Fd err = child.take_stderr();
  std::string_view pending_input;
  if (in) {
    pending_input = *options.input;
    // Non-blocking, so one write never waits for the child while its output piles up.
    int flags = ::fcntl(in.get(), F_GETFL);
    if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags | O_NONBLOCK) < 0)
      return std::unexpected(errno_text(errno));
    if (pending_input.empty()) in.reset();
  }

  std::array<char, 65536> buffer;
  for (;;) {
    std::array<pollfd, 5> fds{};
    nfds_t count = 0;
    int in_index = -1, out_index = -1, err_index = -1, stop_index = -1;
    if (in) {
      in_index = static_cast<int>(count);
      fds[count++] = pollfd{in.get(), POLLOUT, 0};
    }
    if (out) {
      out_index = static_cast<int>(count);
      fds[count++] = pollfd{out.get(), POLLIN, 0};
    }
    if (err) {
      err_index = static_cast<int>(count);
      fds[count++] = pollfd{err.get(), POLLIN, 0};
    }
    const bool pipes_open = count > 0;
    if (!pipes_open) {
      // Both streams are closed: what is left is the child's end.
      if (ended_by(child.pid(), -1, RunClock::now())) break;
      if (pidfd) fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
    }
    if (!stopping && stop_fd() >= 0) {
      stop_index = static_cast<int>(count);
      fds[count++] = pollfd{stop_fd(), POLLIN, 0};
    }
    if (RunClock::now() >= deadline) return fail_at_deadline();
    // Without a pidfd the child's end is looked for in short steps.
    const int timeout = !pipes_open && !pidfd ? std::min(poll_timeout(deadline), 16) : poll_timeout(deadline);
    if (::poll(fds.data(), count, timeout) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (stop_index >= 0 && fds[stop_index].revents != 0) note_stop();
    if (!pipes_open) continue;

    if (in_index >= 0 && fds[in_index].revents != 0) {
      ssize_t n = write_without_sigpipe(in.get(), pending_input.data(),
                                        std::min<std::size_t>(pending_input.size(), 65536));
      if (n >= 0) {
        pending_input.remove_prefix(static_cast<std::size_t>(n));
        if (pending_input.empty()) in.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        // The child closed its input (EPIPE) or the pipe broke: what it read is all it
        // wanted; its output and status still count.
        in.reset();
      }
    }
    auto drain = [&](int index, Fd& fd, std::string& sink) -> std::expected<void, std::string> {
      if (index < 0 || fds[index].revents == 0) return {};
      auto n = read_some(fd.get(), buffer.data(), buffer.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        fd.reset();
      } else {
        if (*n > options.max_output - sink.size())
          return std::unexpected("output larger than " + std::to_string(options.max_output) + " bytes");
        sink.append(buffer.data(), *n);
      }
      return {};
    };
    if (auto r = drain(out_index, out, output.stdout_bytes); !r) return std::unexpected(r.error());
    if (auto r = drain(err_index, err, output.stderr_bytes); !r) return std::unexpected(r.error());
  }

  auto status = child.wait();
  if (!status) return std::unexpected(status.error());
  output.status = *status;
  return output;
}

}  // namespace kelta_process
