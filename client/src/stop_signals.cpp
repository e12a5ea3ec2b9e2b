/*
 * Puts a stop request in front of whatever SIGTERM and SIGINT handlers are already installed, then
 * passes each signal on to the earlier one. The first signal also arms an alarm, and if the
 * program still runs when it fires, that first signal ends it. The handlers share the saved
 * actions and the first signal's number.
 */
#include "stop_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "kelta/sdk/process/process.hpp"

namespace kelta_client {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT};

struct sigaction previous[2];
volatile sig_atomic_t first_stop_signal = 0;

int slot_of(int signal) { return signal == SIGTERM ? 0 : 1; }

// Ends the program by `signal`, as if nobody handled it.
void end_by(int signal) {
  // Inside its own handler the signal is blocked, so the raise stays pending and ends the program
  // once the handler returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

// A stop that did not end the program in time.
extern "C" void on_backstop(int) { end_by(first_stop_signal); }

extern "C" void on_stop_signal(int signal, siginfo_t* info, void* context) {
  const int saved = errno;
  kelta_process::request_stop();
  // A later signal doesn't move the deadline: SIGTERM at 0 s and SIGINT at 3 s still end by
  // SIGTERM at 5 s.
  if (first_stop_signal == 0) {
    first_stop_signal = signal;
    ::alarm(static_cast<unsigned>(kStopBackstop.count()));
  }
  const struct sigaction& before = previous[slot_of(signal)];
  if ((before.sa_flags & SA_SIGINFO) != 0) {
    before.sa_sigaction(signal, info, context);
  } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
    before.sa_handler(signal);
  } else if (before.sa_handler == SIG_DFL) {
    // Nobody turned it into a quit: it ends the program, as it did before.
    end_by(signal);
  }
  errno = saved;
}

}  // namespace

void watch_stop_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    kelta_process::watch_stop_requests();
    // Goes in before the stop handlers, because an unhandled SIGALRM would itself end the program.
    struct sigaction backstop {};
    backstop.sa_handler = on_backstop;
    sigemptyset(&backstop.sa_mask);
    ::sigaction(SIGALRM, &backstop, nullptr);
    for (int signal : kStopSignals) {
      // Filled before the new handler goes in, which may run at once and reads this slot.
      struct sigaction& before = previous[slot_of(signal)];
      if (::sigaction(signal, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_sigaction = on_stop_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_SIGINFO | SA_RESTART;
      ::sigaction(signal, &action, nullptr);
    }
  });
}

}  // namespace kelta_client
