// The whole kelta-connect program: the input is a session record's plaintext, encrypted as
// kelta-client would hand it over, and the real program runs with it as its argument. No
// display, a PATH without any client program and a network namespace of its own (a record
// may name any host), so every road ends in an error exit; the program ending on a signal
// (a sanitizer's report aborts it) or not ending is a finding.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "kelta/sdk/cipher.hpp"

extern char** environ;

namespace {

const std::filesystem::path& program_home() {
  static const std::filesystem::path home = [] {
    auto dir = kelta_fuzz::scratch_dir() / "home";
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    return dir;
  }();
  return home;
}

}  // namespace

KELTA_FUZZ_SETUP {
  (void)program_home();
  return 0;
}

KELTA_FUZZ_ENTRY {
  const auto& home = program_home();
  const std::string record = kelta_cipher::encrypt_hex(kelta_fuzz::text_of(data, size));

  std::vector<std::string> env = {
      "HOME=" + home.string(),
      "PATH=" + (home / "bin").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "LANG=C.UTF-8",
      "ASAN_OPTIONS=abort_on_error=1:detect_leaks=0",
      "UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1",
  };
  // The fuzzer's coverage map reaches the child through its variables.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).starts_with("__AFL")) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = KELTA_CONNECT_PROGRAM;
  char* argv[] = {program.data(), const_cast<char*>(record.c_str()), nullptr};

  pid_t pid = ::fork();
  kelta_fuzz::require(pid >= 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      std::perror("connect_program: no network namespace of its own");
      ::_exit(125);
    }
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(126);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      std::abort();  // the program hangs on this record
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFSIGNALED(status)) std::abort();
  // Without a namespace of its own the program is not run (said once, as a skip reason).
  if (WEXITSTATUS(status) == 125) {
    static bool said = [] {
      std::fprintf(stderr, "connect_program: skipped, this machine gives no network namespace\n");
      return true;
    }();
    (void)said;
  }
  kelta_fuzz::require(WEXITSTATUS(status) != 126);  // the program could not be started
  return 0;
}
