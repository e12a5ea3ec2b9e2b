// A private Xvfb server for the tests that need a display.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "kelta/sdk/process.hpp"
#include "kelta/testing/support.hpp"

namespace kelta_connect_testing {

class Xvfb {
 public:
  // Starts the server and waits for its socket; display() stays empty on failure.
  void start() {
    kelta_process::SpawnOptions options;
    options.stdin_mode = kelta_process::Stdio::Null;
    options.stdout_mode = kelta_process::Stdio::Pipe;  // -displayfd 1: the chosen number
    options.stderr_mode = kelta_process::Stdio::Null;
    auto server = kelta_process::spawn(kelta_testing::xvfb_command("1280x1024x24"), options);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    std::string number;
    char c = 0;
    for (;;) {
      auto n = kelta_process::read_some(server_.stdout_pipe().get(), &c, 1);
      ASSERT_TRUE(n) << n.error();
      ASSERT_EQ(*n, 1u) << "Xvfb ended before it reported its display";
      if (c == '\n') break;
      number += c;
    }
    const std::filesystem::path socket = "/tmp/.X11-unix/X" + number;
    for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(socket)) << socket;
    display_ = ":" + number;
  }

  ~Xvfb() {
    if (server_.pid() <= 0) return;
    // SIGTERM lets the server remove its socket.
    if (server_.send_signal(SIGTERM)) {
      for (int i = 0; i < 1000; ++i) {
        auto ended = server_.try_wait();
        if (!ended || *ended) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    (void)server_.kill();
  }

  const std::string& display() const { return display_; }

 private:
  kelta_process::Child server_;
  std::string display_;
};

}  // namespace kelta_connect_testing
