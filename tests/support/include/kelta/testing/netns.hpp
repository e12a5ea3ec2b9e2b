// A network namespace of the test's own, for tests that read the host's interfaces.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kelta_testing {

// Made with `ip netns add`, deleted (with every interface in it) when the object goes away. Its
// name carries the process id, so tests running in parallel never meet in one namespace.
class NetworkNamespace {
 public:
  explicit NetworkNamespace(const std::string& tag) : name_("kelta_" + std::to_string(::getpid()) + "_" + tag) {
    ok_ = quiet("ip netns add " + name_) == 0;
  }
  ~NetworkNamespace() {
    if (ok_) quiet("ip netns del " + name_);
  }
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  // False when it could not be made (no privilege, no `ip`).
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs `ip -n <name> <args>`: its status, -1 when it did not end normally.
  int ip(const std::string& args) const { return quiet("ip -n " + name_ + " " + args); }

  // A shell command with its output discarded: its status, -1 when it did not end normally.
  static int quiet(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace kelta_testing
