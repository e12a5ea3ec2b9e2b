#include "stop_signals.hpp"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace kelta_connect {

namespace {

// The first stop signal's number; the handler sets it, so a wait's check is one load and
// no system call (the session's loop checks it on every 10 ms pass).
std::atomic<int> g_received{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void on_stop_signal(int signal) {
  int none = 0;
  g_received.compare_exchange_strong(none, signal, std::memory_order_acq_rel);
}

}  // namespace

void install_stop_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(signal, &action, nullptr);
  });
}

int stop_signal() { return g_received.load(std::memory_order_acquire); }

}  // namespace kelta_connect
