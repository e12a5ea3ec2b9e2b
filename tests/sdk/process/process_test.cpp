#include "kelta/sdk/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "kelta/sdk/util/thread_start.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_process;
using kelta_testing::ScopedEnv;
using kelta_testing::TempDir;
using kelta_testing::write_script;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == sep) {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

// A temporary directory of fake programs put in front of PATH.
struct FakeBin {
  TempDir dir;
  ScopedEnv path{"PATH", dir.path().string() + ":" + std::getenv("PATH")};
  fs::path add(const std::string& name, const std::string& body) {
    return write_script(dir.path(), name, body);
  }
};

// The process state letter from /proc/<pid>/stat, or nothing once the pid is gone.
std::optional<char> proc_state(pid_t pid) {
  std::string stat;
  try {
    stat = kelta_testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return std::nullopt;
  return stat[close_paren + 2];
}

// Polls until `done` holds; gives up after a generous bound so a broken build fails instead
// of hanging.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

struct CwdGuard {
  fs::path saved = fs::current_path();
  ~CwdGuard() { fs::current_path(saved); }
};

std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

}  // namespace

TEST(Spawn, ArgumentsReachTheChildByteForByte) {
  FakeBin bin;
  bin.add("kelta-echo-args", R"(for a in "$@"; do printf '%s\0' "$a"; done)");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"plain"},
      {"with space", "it's", "\"double\"", "back\\slash"},
      {"", "", "between empties", ""},
      {"-n", "--", "-e", "--help"},
      {"\xC3\xBCn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9 \xE2\x9C\x93", "raw \xFF\xFE bytes"},
      {"$HOME", "`id`", "$(id)", "a;b|c&&d", "*", "~", "> out"},
      {"multi\nline", "tab\there"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{"kelta-echo-args"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = run_capture(argv);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->status.success());
    std::string expected;
    for (const auto& a : args) expected += a + '\0';
    EXPECT_EQ(out->stdout_bytes, expected);
  }
}

TEST(Spawn, ArgvZeroIsPassedAsGiven) {
  auto out = run_capture({"cat", "/proc/self/cmdline"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, std::string("cat\0/proc/self/cmdline\0", 23));
}

TEST(Spawn, EnvironmentChangesApplyOnTopOfOurs) {
  ScopedEnv keep("KELTA_T_KEEP", "kept"), over("KELTA_T_OVERRIDE", "old"),
      drop("KELTA_T_DROP", "dropped"), never("KELTA_T_NEVER", std::nullopt);
  RunOptions options;
  options.env = {
      {"KELTA_T_NEW", "a=b\nc \xC3\xBC"},
      {"KELTA_T_OVERRIDE", "new"},
      {"KELTA_T_DROP", std::nullopt},
      {"KELTA_T_NEVER", std::nullopt},
      {"KELTA_T_TWICE", "1"},
      {"KELTA_T_TWICE", "2"},
      {"KELTA_T_EMPTY", ""},
  };
  auto out = run_capture({"env", "-0"}, options);
  ASSERT_TRUE(out) << out.error();
  std::multimap<std::string, std::string> env;
  for (const auto& entry : split(out->stdout_bytes, '\0')) {
    auto eq = entry.find('=');
    env.emplace(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
  }
  auto value = [&](const std::string& name) -> std::optional<std::string> {
    EXPECT_LE(env.count(name), 1u) << name;
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(value("KELTA_T_KEEP"), "kept");
  EXPECT_EQ(value("KELTA_T_NEW"), "a=b\nc \xC3\xBC");
  EXPECT_EQ(value("KELTA_T_OVERRIDE"), "new");
  EXPECT_EQ(value("KELTA_T_DROP"), std::nullopt);
  EXPECT_EQ(value("KELTA_T_NEVER"), std::nullopt);
  EXPECT_EQ(value("KELTA_T_TWICE"), "2");
  EXPECT_EQ(value("KELTA_T_EMPTY"), "");
  EXPECT_EQ(value("PATH"), std::string(std::getenv("PATH")));
  // Our own environment is untouched.
  EXPECT_STREQ(std::getenv("KELTA_T_OVERRIDE"), "old");
  EXPECT_STREQ(std::getenv("KELTA_T_DROP"), "dropped");
  EXPECT_EQ(std::getenv("KELTA_T_NEW"), nullptr);
}

TEST(Spawn, ProgramIsLookedUpOnTheChildsPath) {
  TempDir dir;
  write_script(dir.path(), "kelta-only-here", "echo found");
  RunOptions options;
  options.env = {{"PATH", dir.path().string()}};
  auto out = run_capture({"kelta-only-here"}, options);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "found\n");
  EXPECT_FALSE(run_capture({"kelta-only-here"}));
}

TEST(Spawn, InvalidRequestsAndMissingProgramsGiveErrors) {
  TempDir dir;
  kelta_testing::write_file(dir.path() / "not-executable", "#!/bin/sh\necho hi\n");
  fs::create_directory(dir.path() / "a-directory");
  struct Case {
    std::vector<std::string> argv;
    std::vector<EnvChange> env;
    std::optional<fs::path> cwd;
    std::optional<std::string> error;  // the exact text when it is a system error
  };
  const Case cases[] = {
      {{}, {}, {}, std::nullopt},
      {{"kelta-no-such-program-anywhere"}, {}, {}, "No such file or directory"},
      {{"/nonexistent/dir/program"}, {}, {}, "No such file or directory"},
      {{(dir.path() / "not-executable").string()}, {}, {}, "Permission denied"},
      {{(dir.path() / "a-directory").string()}, {}, {}, "Permission denied"},
      {{"sh", std::string("nul\0inside", 10)}, {}, {}, std::nullopt},
      {{"true"}, {{"", "x"}}, {}, std::nullopt},
      {{"true"}, {{"A=B", "x"}}, {}, std::nullopt},
      {{"true"}, {{"KELTA_T", std::string("a\0b", 3)}}, {}, std::nullopt},
      {{"true"}, {}, dir.path() / "missing-dir", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SpawnOptions so;
    so.env = c.env;
    so.cwd = c.cwd;
    auto child = spawn(c.argv, so);
    ASSERT_FALSE(child) << (c.argv.empty() ? "(empty)" : c.argv[0]);
    EXPECT_FALSE(child.error().empty());
    if (c.error) {
      EXPECT_EQ(child.error(), *c.error);
    }

    RunOptions ro;
    ro.env = c.env;
    ro.cwd = c.cwd;
    auto out = run_capture(c.argv, ro);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), child.error());
  }
}

TEST(Spawn, WorkingDirectory) {
  TempDir here, there;
  write_script(here.path(), "where", "pwd");
  CwdGuard guard;
  fs::current_path(here.path());
  RunOptions options;
  options.cwd = there.path();
  // A relative program path still means our directory, not the child's.
  auto out = run_capture({"./where"}, options);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, fs::canonical(there.path()).string() + "\n");
}

TEST(ExitStatus, CodesAndSignalsAreReported) {
  struct Case {
    std::string script;
    ExitStatus expected;
  };
  const Case cases[] = {
      {"exit 0", ExitStatus::exited(0)},
      {"exit 3", ExitStatus::exited(3)},
      {"exit 255", ExitStatus::exited(255)},
      {"kill -TERM $$", ExitStatus::signaled(SIGTERM)},
      {"kill -KILL $$", ExitStatus::signaled(SIGKILL)},
  };
  for (const auto& c : cases) {
    auto out = run_capture({"sh", "-c", c.script});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status, c.expected) << c.script << ": " << out->status.describe();
    EXPECT_EQ(out->status.success(), c.expected == ExitStatus::exited(0));

    auto child = spawn({"sh", "-c", c.script});
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, c.expected) << c.script;
  }
  EXPECT_EQ(ExitStatus::exited(3).code(), 3);
  EXPECT_EQ(ExitStatus::exited(3).signal(), std::nullopt);
  EXPECT_EQ(ExitStatus::signaled(9).signal(), 9);
  EXPECT_EQ(ExitStatus::signaled(9).code(), std::nullopt);
  EXPECT_FALSE(ExitStatus::signaled(0).success());
}

TEST(RunCapture, LargeStdoutAndStderrDoNotDeadlock) {
  // Error output before and after the normal output: a reader that drains one pipe to its
  // end before the other stalls the child either way.
  FakeBin bin;
  bin.add("kelta-chatty",
          "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
          "head -c 1048576 /dev/zero | tr '\\0' o\n"
          "head -c 1048576 /dev/zero | tr '\\0' E >&2\n");
  auto out = run_capture({"kelta-chatty"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->stdout_bytes, std::string(1 << 20, 'o'));
  EXPECT_EQ(out->stderr_bytes, std::string(1 << 20, 'e') + std::string(1 << 20, 'E'));
}

TEST(RunCapture, StderrModes) {
  const std::vector<std::string> argv{"sh", "-c", "echo out; echo err >&2"};
  RunOptions options;
  auto piped = run_capture(argv, options);
  ASSERT_TRUE(piped);
  EXPECT_EQ(piped->stdout_bytes, "out\n");
  EXPECT_EQ(piped->stderr_bytes, "err\n");
  options.stderr_mode = Stdio::Null;
  auto nulled = run_capture(argv, options);
  ASSERT_TRUE(nulled);
  EXPECT_EQ(nulled->stdout_bytes, "out\n");
  EXPECT_EQ(nulled->stderr_bytes, "");
}

TEST(RunCapture, InputIsFedAndClosed) {
  struct Case {
    std::optional<std::string> input;
    std::string expected;
  };
  const std::string big = pattern(3 << 20, 7);  // larger than any pipe buffer, both ways
  const Case cases[] = {
      {std::nullopt, ""},  // /dev/null: the child sees end of input at once
      {std::string(), ""},
      {std::string("hello\nworld"), "hello\nworld"},
      {big, big},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.input = c.input;
    auto out = run_capture({"cat"}, options);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->status.success());
    EXPECT_TRUE(out->stdout_bytes == c.expected) << "sizes " << out->stdout_bytes.size() << " vs "
                                                 << c.expected.size();
  }
}

TEST(RunCapture, ChildThatIgnoresItsInputDoesNotKillUs) {
  // The child exits without reading: our writes hit a closed pipe. With SIGPIPE at its
  // default action that must still come back as a result, not end this process.
  struct sigaction def {}, old {};
  def.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &def, &old);
  RunOptions options;
  options.input = pattern(4 << 20, 3);
  auto out = run_capture({"sh", "-c", "exit 4"}, options);
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status, ExitStatus::exited(4));
}

TEST(Spawn, ChildHandleWithStdinPipe) {
  TempDir dir;
  auto file = dir.path() / "copy";
  SpawnOptions options;
  options.stdin_mode = Stdio::Pipe;
  options.stdout_mode = Stdio::Null;
  auto child = spawn({"sh", "-c", "cat > \"$0\"", file.string()}, options);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->stdin_pipe());
  EXPECT_FALSE(child->stdout_pipe());
  EXPECT_FALSE(child->stderr_pipe());
  const std::string data = pattern(200000, 11);
  {
    Fd in = child->take_stdin();
    ASSERT_TRUE(write_all(in.get(), data));
  }  // closed here: cat sees end of input
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());
  EXPECT_TRUE(kelta_testing::read_file(file) == data);
}

TEST(Spawn, ChildHandleOutputPipes) {
  SpawnOptions options;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  options.stdin_mode = Stdio::Null;
  auto child = spawn({"sh", "-c", "read x; echo \"[$x]\"; echo oops >&2"}, options);
  ASSERT_TRUE(child) << child.error();
  auto read_to_end = [](Fd fd) {
    std::string all;
    char buf[100];
    for (;;) {
      auto n = read_some(fd.get(), buf, sizeof buf);
      if (!n || *n == 0) return all;
      all.append(buf, *n);
    }
  };
  EXPECT_EQ(read_to_end(child->take_stdout()), "[]\n");
  EXPECT_EQ(read_to_end(child->take_stderr()), "oops\n");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(Spawn, NoDescriptorLeaksIntoTheChild) {
  // Descriptors opened without close-on-exec, as a library or another thread might.
  int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  ASSERT_EQ(::dup2(plain, 57), 57);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  auto out = run_capture({"ls", "/proc/self/fd"});
  ASSERT_TRUE(out) << out.error();
  auto names = split(out->stdout_bytes, '\n');
  // 0..2, plus the directory ls itself has open to list them.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"0", "1", "2", "3"}))
      << out->stdout_bytes;

  SpawnOptions options;
  options.stdin_mode = Stdio::Null;
  options.stdout_mode = Stdio::Pipe;  // standard error stays inherited
  auto child = spawn({"ls", "/proc/self/fd"}, options);
  ASSERT_TRUE(child);
  std::string listing;
  char buf[256];
  for (;;) {
    auto n = read_some(child->stdout_pipe().get(), buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    listing.append(buf, *n);
  }
  ASSERT_TRUE(child->wait());
  names = split(listing, '\n');
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"0", "1", "2", "3"}))
      << listing;

  ::close(plain);
  ::close(57);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndEmptyMask) {
  struct sigaction ign {}, old_pipe {}, old_usr2 {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGUSR2, &ign, &old_usr2);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  auto status = run_capture({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  // A writer into a closed pipe dies of SIGPIPE (128 + 13 in the shell's terms) instead of
  // getting EPIPE and exiting 1 as it would with the signal ignored.
  auto pipe_test =
      run_capture({"bash", "-c", "yes | head -c 1 >/dev/null; echo \"${PIPESTATUS[0]}\""});

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);

  ASSERT_TRUE(status) << status.error();
  std::map<std::string, unsigned long long> masks;
  for (const auto& line : split(status->stdout_bytes, '\n')) {
    auto colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    masks[line.substr(0, colon)] = std::stoull(line.substr(colon + 1), nullptr, 16);
  }
  ASSERT_EQ(masks.count("SigBlk"), 1u) << status->stdout_bytes;
  ASSERT_EQ(masks.count("SigIgn"), 1u) << status->stdout_bytes;
  EXPECT_EQ(masks["SigBlk"], 0u);
  EXPECT_EQ(masks["SigIgn"] & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(masks["SigIgn"] & (1ull << (SIGUSR2 - 1)), 0u);

  ASSERT_TRUE(pipe_test) << pipe_test.error();
  EXPECT_EQ(pipe_test->stdout_bytes, "141\n");
}

TEST(Child, TryWaitWaitAndCachedStatus) {
  TempDir dir;
  auto flag = dir.path() / "go";
  auto child = spawn({"sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.02; done; exit 7",
                      flag.string()});
  ASSERT_TRUE(child) << child.error();
  EXPECT_GT(child->pid(), 0);
  auto running = child->try_wait();
  ASSERT_TRUE(running) << running.error();
  EXPECT_FALSE(running->has_value());
  EXPECT_FALSE(child->status());
  EXPECT_TRUE(child->send_signal(0));  // still ours to signal

  kelta_testing::write_file(flag, "");
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, ExitStatus::exited(7));
  // Reaped: the status is kept, and the pid (free for reuse now) is never signalled again.
  auto again = child->try_wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, ExitStatus::exited(7));
  EXPECT_EQ(child->status(), ExitStatus::exited(7));
  EXPECT_EQ(child->kill(), ExitStatus::exited(7));
  EXPECT_FALSE(child->send_signal(SIGTERM));
}

TEST(Child, KillReapsAndReportsTheSignal) {
  auto child = spawn({"sleep", "1000"});
  ASSERT_TRUE(child) << child.error();
  pid_t pid = child->pid();
  auto status = child->kill();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, ExitStatus::signaled(SIGKILL));
  EXPECT_EQ(proc_state(pid), std::nullopt);
}

// terminate asks first: a program that ends at SIGTERM ends its own way (it could clean up),
// one that ignores it is killed once the grace period is over.
TEST(Child, TerminateAsksFirstAndKillsWhatDoesNotListen) {
  struct Case {
    const char* script;
    ExitStatus expected;
  };
  const Case cases[] = {
      {"trap 'exit 7' TERM; echo up; while :; do sleep 0.05; done", ExitStatus::exited(7)},
      {"trap '' TERM; echo up; while :; do sleep 0.05; done", ExitStatus::signaled(SIGKILL)},
      {"echo up; exec sleep 1000", ExitStatus::signaled(SIGTERM)},
  };
  for (const auto& c : cases) {
    SpawnOptions options;
    options.stdout_mode = Stdio::Pipe;
    auto child = spawn({"sh", "-c", c.script}, options);
    ASSERT_TRUE(child) << child.error();
    char ready[3];
    ASSERT_EQ(::read(child->stdout_pipe().get(), ready, sizeof ready), 3);  // the trap is set
    const pid_t pid = child->pid();
    auto status = child->terminate(std::chrono::milliseconds(300));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, c.expected) << c.script;
    EXPECT_EQ(proc_state(pid), std::nullopt);
    // Reaped: a second call reports the same end and signals nobody.
    EXPECT_EQ(child->terminate(std::chrono::milliseconds(300)), *status);
  }
}

TEST(Child, DroppingAKillHandleKillsAndReaps) {
  pid_t pid = -1;
  {
    SpawnOptions options;
    options.on_drop = OnDrop::Kill;
    options.stdout_mode = Stdio::Pipe;
    auto child = spawn({"sleep", "1000"}, options);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    ASSERT_TRUE(proc_state(pid));
    Child moved = std::move(*child);  // the moved-from handle must not act on the pid
    EXPECT_EQ(child->pid(), -1);
    EXPECT_EQ(moved.pid(), pid);
  }
  // Killed and reaped by the handle: no process and no zombie under that pid.
  EXPECT_EQ(proc_state(pid), std::nullopt);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Child, DetachedChildKeepsRunningAndLeavesNoZombie) {
  TempDir dir;
  auto flag = dir.path() / "go";
  auto script = write_script(dir.path(), "waiter", "while [ ! -e \"$1\" ]; do sleep 0.02; done");
  for (bool explicit_detach : {false, true}) {
    SCOPED_TRACE(explicit_detach ? "detach()" : "drop");
    std::error_code ec;
    fs::remove(flag, ec);
    pid_t pid = -1;
    {
      SpawnOptions options;
      options.on_drop = explicit_detach ? OnDrop::Kill : OnDrop::Detach;
      auto child = spawn({script.string(), flag.string()}, options);
      ASSERT_TRUE(child) << child.error();
      pid = child->pid();
      if (explicit_detach) {
        child->detach();
        EXPECT_EQ(child->pid(), -1);
      }
    }
    auto state = proc_state(pid);
    ASSERT_TRUE(state) << "the detached child was stopped";
    EXPECT_NE(*state, 'Z');
    kelta_testing::write_file(flag, "");
    // Once it ends, the waiter reaps it: the pid disappears instead of staying a zombie.
    EXPECT_TRUE(eventually([&] { return !proc_state(pid); }))
        << "state " << proc_state(pid).value_or('?');
  }
}

TEST(FindExecutable, SearchRules) {
  TempDir t;
  const fs::path root = t.path();
  auto make = [&](const fs::path& p, bool exec) {
    kelta_testing::write_file(p, "#!/bin/sh\n");
    fs::permissions(p, exec ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  };
  make(root / "noexec" / "tool", false);
  fs::create_directories(root / "dir" / "tool");
  fs::permissions(root / "dir" / "tool", fs::perms::owner_all);
  make(root / "good" / "tool", true);
  make(root / "other" / "tool", true);
  make(root / "rel" / "tool", true);
  make(root / "tool", true);  // what an empty entry (the working directory) would find
  CwdGuard guard;
  fs::current_path(root);

  const std::string r = root.string();
  struct Case {
    std::string name, search_path;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"tool", r + "/good", root / "good" / "tool"},
      {"tool", r + "/good/", root / "good" / "tool"},
      {"tool", ":rel:./rel:" + r + "/noexec:" + r + "/dir:" + r + "/good:" + r + "/other",
       root / "good" / "tool"},
      {"tool", r + "/other:" + r + "/good", root / "other" / "tool"},
      {"tool", "::rel:./rel:.", std::nullopt},
      {"tool", "", std::nullopt},
      {"tool", r + "/missing", std::nullopt},
      {"", r + "/good", std::nullopt},
      // Names with a slash are not looked up.
      {r + "/good/tool", "", root / "good" / "tool"},
      {"./tool", r + "/good", fs::path("./tool")},
      {"rel/tool", r + "/good", fs::path("rel/tool")},
      {r + "/noexec/tool", r + "/good", std::nullopt},
      {r + "/dir/tool", r + "/good", std::nullopt},
      {r + "/good/missing", r + "/good", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_executable_in(c.name, c.search_path), c.expected)
        << c.name << " on " << c.search_path;

  {
    ScopedEnv path("PATH", ":rel:" + r + "/noexec:" + r + "/other");
    EXPECT_EQ(find_executable("tool"), root / "other" / "tool");
  }
  {
    ScopedEnv path("PATH", std::nullopt);  // the system's default search path
    auto sh = find_executable("sh");
    ASSERT_TRUE(sh);
    EXPECT_TRUE(sh->is_absolute());
  }
}

// A command whose output goes on without end (or past the bound) on either stream ends the
// run at once with an error, its child killed; output up to the bound is kept whole.
TEST(RunCapture, OutputPastTheBoundEndsTheRun) {
  FakeBin bin;
  bin.add("kelta-endless-out", "exec cat /dev/zero\n");
  bin.add("kelta-endless-err", "exec cat /dev/zero >&2\n");
  bin.add("kelta-at-bound", "head -c 1000 /dev/zero\n");
  bin.add("kelta-past-bound", "head -c 1001 /dev/zero >&2\n");
  struct Case {
    const char* program;
    std::size_t bound;
    bool fails;
  } cases[] = {
      {"kelta-endless-out", kelta_process::kMaxCapturedOutput, true},
      {"kelta-endless-err", kelta_process::kMaxCapturedOutput, true},
      {"kelta-at-bound", 1000, false},
      {"kelta-past-bound", 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    RunOptions options;
    options.max_output = c.bound;
    const auto start = std::chrono::steady_clock::now();
    auto out = run_capture({c.program}, options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    if (c.fails) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), "output larger than " + std::to_string(c.bound) + " bytes");
    } else {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(out->stdout_bytes.size(), 1000u);
    }
  }
}

// A tool that never answers (an X server stuck on a monitor, a hung NetworkManager) costs the
// caller its time limit and no more: the child and whatever it started are ended, SIGKILL for
// one that ignores SIGTERM, an ERROR line names the tool, and the run fails.
TEST(RunCapture, TheTimeLimitEndsToolsThatNeverAnswer) {
  FakeBin bin;
  TempDir marks;
  const std::string pids = (marks.path() / "pids").string();
  // Every script writes the pids that must be gone afterwards, one a line.
  bin.add("kelta-sleeps", "echo $$ >>'" + pids + "'\nexec sleep 1000\n");
  bin.add("kelta-deaf", "trap '' TERM\necho $$ >>'" + pids + "'\nwhile :; do sleep 0.05; done\n");
  bin.add("kelta-closes-output", "echo $$ >>'" + pids + "'\nexec >&- 2>&-\ntrap '' TERM\nwhile :; do sleep 0.05; done\n");
  bin.add("kelta-leaves-a-helper",
          "(trap '' TERM; while :; do sleep 0.05; done) &\necho $! >>'" + pids + "'\nexit 0\n");
  bin.add("kelta-deaf-pipeline",
          "sh -c 'trap \"\" TERM; echo $$ >>\"" + pids + "\"; while :; do sleep 0.05; done' | cat\n");
  struct Case {
    const char* program;
    const char* how;
  } cases[] = {
      {"kelta-sleeps", "ended by SIGTERM"},
      {"kelta-deaf", "ignores SIGTERM: SIGKILL after the grace"},
      {"kelta-closes-output", "its pipes close early, it goes on"},
      {"kelta-leaves-a-helper", "ends, a helper it started holds the pipes"},
      {"kelta-deaf-pipeline", "a pipeline whose first program ignores SIGTERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.how);
    fs::remove(pids);
    RunOptions options;
    options.time_limit = std::chrono::milliseconds(300);
    std::expected<Output, std::string> out;
    const auto start = std::chrono::steady_clock::now();
    const std::string log = kelta_testing::capture_stdout([&] { out = run_capture({c.program}, options); });
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "timed out after 300 ms");
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(20));  // a bound for a hang, not a speed check
    EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string(c.program) + " timed out after 300 ms"), std::string::npos) << log;
    ASSERT_TRUE(fs::exists(pids));
    for (const auto& line : split(kelta_testing::read_file(pids), '\n')) {
      const pid_t pid = static_cast<pid_t>(std::stol(line));
      // Gone, or (for a helper whose parent was the shell) about to be reaped by init.
      EXPECT_TRUE(eventually([&] {
        auto state = proc_state(pid);
        return !state || *state == 'Z';
      })) << "pid " << pid << " still runs";
    }
  }
}

// The ERROR line calls a shell command line by the tool it runs; a quick command is untouched
// by the limit.
TEST(RunCapture, TheLimitNamesTheToolAndSparesQuickCommands) {
  RunOptions options;
  options.time_limit = std::chrono::milliseconds(200);
  options.name = "xdpyinfo";
  std::expected<Output, std::string> out;
  const std::string log =
      kelta_testing::capture_stdout([&] { out = run_capture({"bash", "-c", "sleep 1000 | cat"}, options); });
  ASSERT_FALSE(out);
  EXPECT_NE(log.find("xdpyinfo timed out after 200 ms"), std::string::npos) << log;

  options.time_limit = std::chrono::seconds(30);
  auto quick = run_capture({"sh", "-c", "echo done"}, options);
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(quick->stdout_bytes, "done\n");
  EXPECT_TRUE(quick->status.success());
}

// Once the program is asked to stop, a run under way (and any started later) ends within
// kStopLimit whatever its own limit. Run in a child: the request is for the whole process.
TEST(RunCapture, AStopRequestEndsRunsWithinTheStopLimit) {
  EXPECT_EQ(kelta_testing::run_in_child([] {
              watch_stop_requests();
              EXPECT_FALSE(stop_requested());
              RunOptions options;
              options.time_limit = std::chrono::minutes(10);
              auto ask = kelta_util::start_thread("the stop request", [] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                request_stop();
              });
              ASSERT_TRUE(ask);
              const auto start = std::chrono::steady_clock::now();
              auto out = run_capture({"sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"}, options);
              ask->join();
              EXPECT_TRUE(stop_requested());
              ASSERT_FALSE(out);
              EXPECT_EQ(out.error(), "stopped");
              EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
              // A run started after the request still gets its chance to finish quickly.
              auto later = run_capture({"sh", "-c", "echo late"}, options);
              ASSERT_TRUE(later) << later.error();
              EXPECT_EQ(later->stdout_bytes, "late\n");
            }),
            0);
}
