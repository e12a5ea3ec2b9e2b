// SIGTERM, SIGHUP and SIGINT as requests to end the session: the handler only writes the
// signal's number into a pipe, which the session's waits read, so the session ends in its
// normal order (client, IPC server, USB service) instead of dying with the client orphaned.
#pragma once

namespace kelta_connect {

// Installs the handlers (once; later calls do nothing).
void install_stop_signals();

// The first stop signal received since the start, 0 while none has come. Reads what the
// handler wrote into the pipe without waiting.
int stop_signal();

// The program's exit status after a stop signal: 128 + its number.
inline int stop_signal_status(int signal) { return 128 + signal; }

}  // namespace kelta_connect
