// How the real kelta-client starts from outside: with no display, with standard descriptors
// closed, and how far its memory is kept from other processes of the same user.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "kelta/testing/e2e.hpp"
#include "kelta/testing/support.hpp"

namespace fs = std::filesystem;
using kelta_testing::read_file;
using kelta_testing::TempDir;
using kelta_testing::wait_for;

namespace {

// Runs `command` through /bin/sh with exactly `env`; its status, or -1 when it was still
// running after `limit` (it is then killed).
struct Finished {
  int status = -1;
  std::string out, err;
};

Finished run_shell(const std::string& command, const std::vector<std::string>& env,
                   std::chrono::seconds limit) {
  TempDir dir;
  auto out = dir.path() / "out", err = dir.path() / "err";
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> envp;
    for (const auto& v : env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    ::execve("/bin/sh", const_cast<char**>(argv), envp.data());
    ::_exit(127);
  }
  Finished f;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  f.out = read_file(out);
  f.err = read_file(err);
  return f;
}

std::string client() { return std::string("'") + KELTA_CLIENT_BIN + "'"; }

std::string log_text(const fs::path& home) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / ".dunmarch" / "logs", ec))
    all += read_file(e.path());
  return all;
}

}  // namespace

TEST(StartUp, WithoutADisplayItEndsAtOnceWithAnErrorNamingIt) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string wanted;
  } cases[] = {
      {"no X, no Wayland", {}, "DISPLAY"},
      // An X display nobody serves.
      {"a display nobody serves", {"DISPLAY=:29871"}, ":29871"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelta_testing::TempHome home;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.path().string()};
    env.insert(env.end(), c.env.begin(), c.env.end());
    auto r = run_shell(client() + " --low", env, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.wanted), std::string::npos) << r.err;
    EXPECT_NE(log_text(home.path()).find("[ERROR]"), std::string::npos) << log_text(home.path());
  }
}

// The "Error: ..." ending returns while start-up work ahead (pictures, fonts, serial ports)
// still runs; one still running while the process exits used to end it by SIGSEGV now and
// then (about 1 start in 60 here). The ending stops each at its next step and waits for
// that. Many starts, each must end with 1 and no signal: 400, or as many as 40 s hold on a
// loaded machine, at least 100. The clock is date's: /bin/sh need not count SECONDS.
TEST(StartUp, WithoutADisplayEveryStartEndsWithOneNeverASignal) {
  kelta_testing::TempHome home;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.path().string(), "DISPLAY=:29871"};
  const std::string loop = "end=$(($(date +%s) + 40)); i=0; while [ $i -lt 400 ] && { [ $i -lt 100 ] || [ $(date +%s) -lt $end ]; }; do i=$((i+1)); " +
                           client() + " --low >/dev/null 2>&1; rc=$?; [ $rc = 1 ] || echo \"start $i: $rc\"; done; echo \"$i starts\" >&2";
  auto r = run_shell(loop, env, std::chrono::seconds(110));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "") << "statuses other than 1 (128 + n is signal n)";
  int starts = 0;
  EXPECT_EQ(std::sscanf(r.err.c_str(), "%d starts", &starts), 1) << r.err;
  EXPECT_GE(starts, 100) << r.err;
}

TEST(StartUp, AVideoDriverTheUserChoseIsUsedAsItStands) {
  // The user's own SDL_VIDEODRIVER is honoured even where no display is set: the client
  // then runs (here in SDL's offscreen driver) until it is stopped.
  kelta_testing::TempHome home;
  TempDir work;
  auto dump = work.path() / "ui.jsonl";
  pid_t pid = kelta_testing::spawn_to_files(
      {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
       "SDL_VIDEODRIVER=offscreen", "KELTA_UI_DUMP=" + dump.string(), KELTA_CLIENT_BIN, "--low"},
      work.path() / "out", work.path() / "err");
  ASSERT_GT(pid, 0);
  bool drew = wait_for([&] { return fs::exists(dump) && fs::file_size(dump) > 0; }, std::chrono::seconds(40));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(drew) << read_file(work.path() / "err");
}

TEST(StartUp, ClosedStandardDescriptorsNeverCarryTheLog) {
  kelta_testing::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  kelta_testing::TempHome home;
  TempDir work;
  auto dump = work.path() / "ui.jsonl";
  // Standard output closed, as a start from some session scripts leaves it.
  auto pid_file = work.path() / "pid";
  std::string command = "echo $$ > '" + pid_file.string() + "'; exec " + client() + " --info >&-";
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                                  "DISPLAY=" + display.name(), "KELTA_UI_DUMP=" + dump.string(),
                                  "LANG=C"};
  std::thread stopper([&] {
    wait_for([&] { return fs::exists(dump) && fs::file_size(dump) > 0; }, std::chrono::seconds(40));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int pid = std::atoi(read_file(pid_file).c_str());
    if (pid > 0) ::kill(pid, SIGTERM);
  });
  auto r = run_shell(command, env, std::chrono::seconds(60));
  stopper.join();
  EXPECT_EQ(r.status, 0) << r.err;
  std::string log = log_text(home.path());
  ASSERT_NE(log.find("Config initialized via kelta_config"), std::string::npos) << log;
  // Every line once: nothing written to standard output reached the log file as well.
  std::map<std::string, int> seen;
  std::size_t start = 0;
  while (start < log.size()) {
    auto nl = log.find('\n', start);
    if (nl == std::string::npos) nl = log.size();
    ++seen[log.substr(start, nl - start)];
    start = nl + 1;
  }
  for (const auto& [line, n] : seen) {
    if (line.find("Config initialized via kelta_config") != std::string::npos ||
        line.find("Log level initialized") != std::string::npos) {
      EXPECT_EQ(n, 1) << line;
    }
  }
}

TEST(StartUp, TheSessionRunnerKeepsItsLogOffClosedDescriptors) {
  kelta_testing::TempHome home;
  // A record that does not decrypt to anything usable: the runner logs its length and ends.
  auto r = run_shell(std::string("exec '") + KELTA_CONNECT_BIN + "' 00112233445566778899aabbccddeeff >&-",
                     {"PATH=/usr/bin:/bin", "HOME=" + home.path().string()}, std::chrono::seconds(30));
  EXPECT_NE(r.status, 0);
  std::string log = log_text(home.path());
  auto first = log.find("Decrypted wrapper args length");
  ASSERT_NE(first, std::string::npos) << log << r.err;
  EXPECT_EQ(log.find("Decrypted wrapper args length", first + 1), std::string::npos) << log;
}

TEST(StartUp, OtherProcessesOfTheSameUserCannotReadEitherProgramsMemory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as a second, unprivileged user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  kelta_testing::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  TempDir work;
  ASSERT_EQ(::chmod(work.path().c_str(), 0777), 0);
  auto home = work.path() / "home";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  auto dump = work.path() / "ui.jsonl";
  const std::string as_nobody = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
  auto start = [&](const std::string& program) {
    return kelta_testing::spawn_to_files(
        {"/bin/sh", "-c",
         "exec env -i PATH=/usr/bin:/bin HOME='" + home.string() + "' DISPLAY=" + display.name() +
             " KELTA_UI_DUMP='" + dump.string() + "' LANG=C " + as_nobody + program},
        work.path() / "out", work.path() / "err");
  };
  // What a process of that user may read of another one's: its environment (the same check as
  // ptrace and /proc/PID/mem).
  auto readable = [&](pid_t pid) {
    return kelta_testing::shell_output(as_nobody + "sh -c 'head -c 1 /proc/" + std::to_string(pid) +
                                       "/environ >/dev/null 2>&1 && echo yes || echo no'") == "yes\n";
  };
  pid_t plain = start("/bin/sleep 30");
  ASSERT_GT(plain, 0);
  ASSERT_TRUE(wait_for([&] { return readable(plain); }, std::chrono::seconds(10)))
      << "a plain process of the user is readable: the check works";
  ::kill(plain, SIGKILL);
  ::waitpid(plain, nullptr, 0);

  pid_t pid = start(KELTA_CLIENT_BIN);
  ASSERT_GT(pid, 0);
  bool drew = wait_for([&] { return fs::exists(dump) && fs::file_size(dump) > 0; }, std::chrono::seconds(40));
  EXPECT_TRUE(drew) << read_file(work.path() / "err");
  EXPECT_FALSE(readable(pid));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);

  // kelta-connect waiting for its record on standard input (a FIFO it holds open itself, so
  // the read never ends): a plain process would stay readable for ever.
  auto fifo = work.path() / "record";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  pid_t runner = start(std::string("'") + KELTA_CONNECT_BIN + "' - <> '" + fifo.string() + "'");
  ASSERT_GT(runner, 0);
  EXPECT_TRUE(wait_for([&] { return !readable(runner); }, std::chrono::seconds(10)));
  ::kill(runner, SIGTERM);
  ::waitpid(runner, nullptr, 0);
}
