#include "stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace kelta_connect {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_received{0};

extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // Non-blocking: a full pipe already holds a request.
  [[maybe_unused]] auto n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void install_stop_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(signal, &action, nullptr);
  });
}

int stop_signal() {
  if (int seen = g_received.load(std::memory_order_acquire)) return seen;
  if (g_pipe[0] < 0) return 0;
  unsigned char byte = 0;
  if (::read(g_pipe[0], &byte, 1) != 1) return 0;
  int expected = 0;
  g_received.compare_exchange_strong(expected, byte, std::memory_order_acq_rel);
  return g_received.load(std::memory_order_acquire);
}

}  // namespace kelta_connect
