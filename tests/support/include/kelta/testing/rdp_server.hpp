// A real RDP server for the RDP tests: FreeRDP's shadow server serving a private Xvfb on
// 127.0.0.2 (127.0.0.1 is no VM address the launcher accepts as such), with NLA against a SAM
// file that holds one account. Its log tells whether a client's session was accepted or its
// login was refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/e2e.hpp"
#include "kelta/testing/support.hpp"

// In a test case: skips it when the RDP client at `path` is missing. A macro, because a skip
// inside a helper function would only leave the helper and the case would go on without it.
#define KELTA_REQUIRE_CLIENT(path)                                                               \
  if (!std::filesystem::exists(path))                                                           \
  GTEST_SKIP() << (path) << " is not installed (scripts/install-deps.sh installs it)"

namespace kelta_testing {

class RdpServer {
 public:
  static constexpr const char* kServer = "/usr/bin/freerdp-shadow-cli3";
  static constexpr const char* kHashTool = "/usr/bin/winpr-hash3";
  static constexpr const char* kAddress = "127.0.0.2";
  // Log lines: a session the server accepted, and a refused login. The server activates a
  // TLS session before it checks the account (and logs "is activated" then), so acceptance
  // shows first in the input the client sends once its session is up.
  static constexpr std::string_view kActivated = "x11_shadow_input_synchronize_event";
  static constexpr std::string_view kRefused = "client authentication failure";

  // The first program the server needs that is not installed, for a skip message.
  static std::optional<std::string> missing();

  // Starts Xvfb, writes the SAM file for the account and starts the server on a free port;
  // ready() says whether it listens. Every wait is bounded.
  RdpServer(std::string user, std::string password);
  ~RdpServer();
  RdpServer(const RdpServer&) = delete;
  RdpServer& operator=(const RdpServer&) = delete;

  bool ready() const { return ready_; }
  // Why the server is not ready (empty when it is).
  const std::string& failure() const { return failure_; }
  std::string host() const { return kAddress; }
  int port() const { return port_; }

  // Everything the server logged so far.
  std::string log() const;
  // How often a log line held `marker` so far.
  std::size_t count(std::string_view marker) const;
  // The sessions accepted so far: each session's thread logs the marker several times.
  std::size_t sessions() const;
  std::size_t refusals() const { return count(kRefused); }
  // Waits until more than `before` log lines hold `marker`.
  bool wait_count(std::string_view marker, std::size_t before,
                  std::chrono::seconds limit = std::chrono::seconds(40)) const;
  // Waits until more than `before` sessions were accepted.
  bool wait_sessions(std::size_t before, std::chrono::seconds limit = std::chrono::seconds(40)) const;

  // Stops the server (and its display); the log stays readable.
  void stop();

 private:
  struct Log {
    std::mutex mutex;
    std::string text;
  };

  bool start_server();

  TempDir dir_;
  std::unique_ptr<VirtualDisplay> display_;
  std::vector<std::unique_ptr<VirtualDisplay>> retired_displays_;
  std::optional<kelta_process::Child> server_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::vector<std::thread> readers_;
  int port_ = 0;
  bool ready_ = false;
  std::string failure_;
};

// A TCP port of `address` that nothing listens on right now.
int free_tcp_port(const char* address);
// Whether something accepts TCP connections on address:port.
bool tcp_port_open(const char* address, int port);

}  // namespace kelta_testing
