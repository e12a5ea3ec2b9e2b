// SIGTERM and SIGINT while the GUI thread may be waiting for something (a tool, a system
// call): the window's own handling of them (a quit event) is kept, a tool under way is ended
// at once, and a program that has not ended a few seconds later ends by the signal.
#pragma once

#include <chrono>

namespace kelta_client {

// How long after a stop signal the program may still take to end in its own order.
inline constexpr std::chrono::seconds kStopBackstop{5};

// Installs the handlers on top of those already there (SDL's, which turn the signals into a
// quit event); a signal that is ignored stays ignored, SIGHUP keeps its default (the program
// ends at once). Call once the window system has started.
void watch_stop_signals();

}  // namespace kelta_client
