// SIGTERM, SIGHUP and SIGINT as requests to end the session: the handler only records the
// signal's number, which the session's waits read, so the session ends in its normal order
// (client, IPC server, USB service) instead of dying with the client orphaned.
#pragma once

#include <chrono>

namespace kelta_connect {

// Installs the handlers (once; later calls do nothing).
void install_stop_signals();

// The first stop signal received since the start, 0 while none has come; never waits.
int stop_signal();

// How often a wait with nothing else to do looks for a stop signal: seldom enough to cost
// nothing while a session runs, soon enough for the session's end to follow at once.
inline constexpr std::chrono::milliseconds kStopSignalCheck{100};

// The program's exit status after a stop signal: 128 + its number.
inline int stop_signal_status(int signal) { return 128 + signal; }

}  // namespace kelta_connect
