/*
 * Gives test programs their scaffolding: scoped resources that undo themselves (a listening
 * socket, a directory, environment variables, user ids), files written for a case, child
 * processes, and /proc read to find and follow other processes. Several helpers change what the
 * whole process shares, its environment, descriptor 1, ids or limits, so scoped ones must end in
 * the reverse of the order they began. bound_child and limit_threads have no undo and suit a body
 * run through run_in_child. The readers of one process rest on read_proc_file, which turns a
 * vanished process into empty text, so a process ending in mid-scan reads as absent.
 */
#include "kelta/testing/support.hpp"
#include "kelta/testing/child_process.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

// posix_spawn takes its environment as an argument; this one includes the changes a live ScopedEnv
// has made.
extern char** environ;

namespace kelta_testing {

// The port is left at 0 in the bind, so the kernel picks a free one and getsockname reads it back.
// port_ is set only when bind, listen and getsockname all succeed.
LoopbackListener::LoopbackListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

// A listening socket polls readable when a connection awaits accept. Nothing is accepted here, so
// a second call still sees the same connection. A wait of 0 only looks; a negative one blocks
// until something comes.
bool LoopbackListener::connection_waiting(std::chrono::milliseconds wait) const {
  pollfd pfd{fd_, POLLIN, 0};
  return fd_ >= 0 && ::poll(&pfd, 1, static_cast<int>(wait.count())) == 1;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelta-test-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so it needs a writable buffer, and tmpl holds
  // the real name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The old value is saved before the change. An empty old_ means the variable was unset, which the
// destructor restores by unsetting it; a variable set to an empty text is put back as such.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// home_ reads dir_'s path, so dir_ has to be declared before it in the class. Destruction then
// runs the other way: HOME is put back before the directory is deleted.
TempHome::TempHome() : home_("HOME", dir_.path().string()), profile_("USERPROFILE", std::nullopt) {}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads to the end in pieces, since files under /proc report no useful size. Empty text stands for
// a missing process, a refused open, a failed read and a file that is really empty alike.
std::string read_proc_file(pid_t pid, std::string_view name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A process may end between the open and a read. What was read so far is dropped, so callers
    // do not parse half a record.
    if (n < 0) {
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out << content;
}

// The file ends with mode 0750, whatever the umask. Named after a command and put in a directory
// on PATH, it stands in for that command.
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& body) {
  auto p = dir / name;
  write_file(p, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                      std::filesystem::perms::group_exec);
  return p;
}

// Returns 0 when the body left no test failure and 1 when it did. The failures recorded in the
// child stay there, so the caller must check the result. A failure the current test had before the
// fork is copied into the child and counts too.
int run_in_child(const std::function<void()>& body) {
  // Text still buffered at the fork would be written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    body();
    bool failed = ::testing::Test::HasFailure();
    // _exit runs no exit handlers or static destructors in the copy, and flushes nothing either,
    // so the streams are flushed by hand.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(failed ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // As a shell reports it: a child ended by SIGALRM (14), as bound_child arranges, gives 142.
  return 128 + WTERMSIG(status);
}

const char* unusable_name(Unusable kind) {
  switch (kind) {
    case Unusable::Fifo: return "a FIFO";
    case Unusable::LinkToDevZero: return "a link to an endless device";
    case Unusable::Folder: return "a folder";
    case Unusable::TooLarge: return "a file too large";
  }
  return "?";
}

// Returns the reason a reader is expected to give, for the test to build its full message from.
// For the FIFO and the link, path must not exist yet. max_bytes matters only to TooLarge.
std::string put_unusable(Unusable kind, const std::filesystem::path& path, std::size_t max_bytes) {
  std::filesystem::create_directories(path.parent_path());
  switch (kind) {
    case Unusable::Fifo:
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
      return "not a regular file";
    case Unusable::LinkToDevZero: {
      // As root, the link's end is a private copy of /dev/zero beside it: a writer that
      // replaced what a link names (as a save once did) would otherwise replace the system's.
      std::filesystem::path device = "/dev/zero";
      if (::geteuid() == 0) {
        // For layout.json the node is .layout.json.zero in the same folder, so it goes when the
        // test's directory does.
        device = path.parent_path() / ("." + path.filename().string() + ".zero");
        EXPECT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0) << std::strerror(errno);
      }
      std::filesystem::create_symlink(device, path);
      return "not a regular file";
    }
    case Unusable::Folder:
      std::filesystem::create_directories(path);
      return "Is a directory";
    case Unusable::TooLarge: {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      EXPECT_GE(fd, 0) << std::strerror(errno);
      // Extends the file without writing data: a limit of 1000 gives 1001 bytes, the smallest size
      // over it.
      EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(max_bytes) + 1), 0);
      ::close(fd);
      return "larger than " + std::to_string(max_bytes) + " bytes";
    }
  }
  return {};
}

// Applies to the calling process and is not undone. When the time is up, SIGALRM ends a process
// that has no handler for it, even one stuck in a blocking read.
void bound_child(unsigned seconds) {
  ::alarm(seconds);
#if !defined(__SANITIZE_ADDRESS__)
  // 4 GiB of address space, soft and hard limit alike, so runaway reading fails to allocate before
  // it fills the machine. AddressSanitizer reserves far more than that for itself, hence the
  // condition.
  rlimit space{4ull << 30, 4ull << 30};
  EXPECT_EQ(::setrlimit(RLIMIT_AS, &space), 0) << std::strerror(errno);
#endif
}

// Needs root. The group goes first, because the process may no longer change it once its user id
// is dropped. The saved ids stay 0, which is what lets the destructor return.
AsUser::AsUser(uid_t id) {
  EXPECT_EQ(::setresgid(id, id, 0), 0) << std::strerror(errno);
  EXPECT_EQ(::setresuid(id, id, 0), 0) << std::strerror(errno);
}

AsUser::~AsUser() {
  // A case that cannot become root again would run every later step as the other user.
  if (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0) {
    std::fprintf(stderr, "AsUser: cannot become root again: %s\n", std::strerror(errno));
    std::abort();
  }
}

// RLIMIT_NPROC counts the threads of the real user across the system, while tasks counts this
// process alone. The limit is therefore exact only for a user id running nothing else, and it does
// not hold root back.
bool limit_threads(unsigned more) {
  // A runtime may keep threads of its own (a sanitizer starts one with the first thread):
  // let them start before counting.
  std::thread([] {}).join();
  auto tasks = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
  // No thread more is a limit of none: the count would leave the place of every thread that
  // ends after it (a screen's workers) to a new one.
  rlim_t allowed = more == 0 ? 0 : static_cast<rlim_t>(tasks) + more;
  // With 3 threads running and more = 2, the limit is 5. The hard limit falls too, so an
  // unprivileged process cannot raise it again.
  rlimit limit{allowed, allowed};
  bool set = ::setrlimit(RLIMIT_NPROC, &limit) == 0;
  EXPECT_TRUE(set) << std::strerror(errno);
  return set;
}

// Redirects descriptor 1 itself, so output of raw writes and of child processes is caught as well
// as that of stdio. The first flush sends earlier text to the real stdout.
std::string capture_stdout(const std::function<void()>& body) {
  std::fflush(stdout);
  TempDir dir;
  auto file = dir.path() / "stdout";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int saved = ::dup(1);
  ::dup2(fd, 1);
  ::close(fd);
  body();
  // Must come before descriptor 1 is put back, or text still buffered would go to the real stdout
  // and be missing from the result.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  return read_file(file);
}

// Does not wait: the caller has to reap the pid, or gets -1 when the start failed. argv must not
// be empty, and its first entry is a path, as posix_spawn does not search PATH.
pid_t spawn_to_files(const std::vector<std::string>& argv, const std::filesystem::path& out,
                     const std::filesystem::path& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // With no err path, stderr shares stdout's open file and offset, so the two interleave rather
  // than overwrite each other. The actions run in order, so this one must follow the open of 1.
  if (err.empty())
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The exit status is dropped and stderr is not caught, so empty text may mean a failed command or
// a silent one.
std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

namespace {

// The dummy driver has no real monitor to ask, so the modes are spelled out and the sync ranges
// are wide enough to admit them: 109.00 MHz over 1712 by 1063 is about 63.7 kHz and 59.9 Hz.
const char* dummy_xorg_config = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
  Modeline "1280x1024" 109.00 1280 1368 1496 1712 1024 1027 1034 1063 -hsync +vsync
  Modeline "1024x768" 63.50 1024 1072 1176 1328 768 771 775 798 -hsync +vsync
  Modeline "800x600" 38.25 800 832 912 1024 600 603 607 624 -hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1280x1024" "1024x768" "800x600"
    Virtual 1280 1024
  EndSubSection
EndSection
)";

// Empty PATH entries, which a shell takes as the current directory, are skipped. An unset PATH
// finds nothing.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace

// Gives the reason to skip a test, or empty text when the server can be used.
std::string dummy_xorg_unavailable() {
  if (::geteuid() != 0) return "Xorg with the dummy driver needs root here";
  if (!on_path("Xorg") || !std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so"))
    return "Xorg or its dummy video driver (xserver-xorg-video-dummy) is not installed";
  return "";
}

std::vector<std::string> dummy_xorg_command(const std::filesystem::path& dir) {
  // The empty folder is passed as -configdir, in place of the machine's own xorg.conf.d.
  std::filesystem::create_directories(dir / "conf.d");
  write_file(dir / "xorg.conf", dummy_xorg_config);
  return {"Xorg", "-config", (dir / "xorg.conf").string(), "-configdir", (dir / "conf.d").string(),
          "-logfile", (dir / "xorg.log").string(), "-displayfd", "1", "-noreset", "-nolisten", "tcp",
          "-novtswitch", "-sharevts"};
}

// With -displayfd the server picks a free display number and writes it to stdout, so servers of
// parallel tests do not collide. The screen is a size and depth, such as 1280x1024x24.
std::vector<std::string> xvfb_command(const std::string& screen) {
  return {"/usr/bin/Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", screen};
}

namespace {

// The fields of /proc/PID/stat after the command name, which may itself hold spaces and
// parentheses: [0] is the state, [1] the parent's pid.
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string text = read_proc_file(pid, "stat");
  // The last parenthesis ends the name: "12 (a) b) S 1" leaves "S 1", where a search for the first
  // would take "b)" as the state.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> out;
  for (std::string field; rest >> field;) out.push_back(field);
  return out;
}

// A snapshot: entries of /proc made up of digits only. A process listed here may be gone when it
// is read.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

// Arguments are separated by NULs, and empty ones are dropped: "sh", "-c", "", "x" comes back as
// three. Zombies and kernel threads have no command line and give an empty list.
std::vector<std::string> process_argv(pid_t pid) {
  const std::string text = read_proc_file(pid, "cmdline");
  std::vector<std::string> out;
  std::string piece;
  for (char c : text) {
    if (c != '\0') {
      piece += c;
    } else if (!piece.empty()) {
      out.push_back(std::move(piece));
      piece.clear();
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

std::vector<pid_t> processes(const std::function<bool(const std::vector<std::string>&)>& match) {
  std::vector<pid_t> out;
  for (pid_t pid : all_pids()) {
    // The test program's own arguments may well match what it looks for.
    if (pid == ::getpid()) continue;
    const auto argv = process_argv(pid);
    if (!argv.empty() && match(argv)) out.push_back(pid);
  }
  return out;
}

// Takes the parent links of all processes first, then walks down from pid, which is not in the
// result itself. With 10 the parent of 11 and 11 of 12, descendants of 10 are 11 and 12. A process
// whose parent has ended hangs under another one and is not found.
std::vector<ProcessInfo> descendants(pid_t pid) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, parent)
  for (pid_t p : all_pids()) {
    const auto fields = stat_fields(p);
    if (fields.size() > 1) parent_of.emplace_back(p, std::stoi(fields[1]));
  }
  std::vector<ProcessInfo> out;
  std::vector<pid_t> parents = {pid};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const auto& [child, of] : parent_of) {
      if (of != parent) continue;
      out.push_back({child, process_argv(child)});
      parents.push_back(child);
    }
  }
  return out;
}

// A zombie counts as ended. Comparing the arguments tells the process from a later one given the
// same pid; one that has since executed another program reads as ended too.
bool still_running(const ProcessInfo& process) {
  const auto fields = stat_fields(process.pid);
  return !fields.empty() && fields[0] != "Z" && process_argv(process.pid) == process.argv;
}

// Asks about every 100 ms on a clock that changes of the system time do not move. A limit of zero
// returns false without asking, and a ready that blocks stretches the wait.
bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Does nothing for a child not started or already reaped. Otherwise the child gets ten seconds to
// end after SIGTERM before it is killed; an error from try_wait counts as not ended yet.
void stop_child(kelta_process::Child& child) {
  if (child.pid() <= 0 || child.status()) return;
  (void)child.send_signal(SIGTERM);
  if (!wait_for([&] { return child.try_wait().value_or(std::nullopt).has_value(); }, std::chrono::seconds(10)))
    (void)child.kill();
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe. Blocks until
// a newline, the end or an error, and returns what came before it, without the newline.
std::string first_line(kelta_process::Child& child) {
  std::string line;
  char c = 0;
  while (kelta_process::read_some(child.stdout_pipe().get(), &c, 1).value_or(0) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace kelta_testing
