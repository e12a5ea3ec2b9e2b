// The screen's resolution in dots per inch, as the X server reports it.
#pragma once

#include <cstdint>
#include <future>

namespace kelta_system {

// The X resource database's dpi entry, else the display information tool's resolution, else
// 96. Never 0, never fails. Runs both queries on the calling thread and waits for them
// without a time limit.
std::uint32_t detect_dpi();

// The display's DPI is asked before a session start needs it and kept: the two queries take
// as long as several execs each, far more than the rest of a session start.

// Starts a detection on a worker thread (the two queries at once; the answer and its log line
// are those detect_dpi would give) whose answer becomes the kept DPI. Returns at once; while
// one runs, another is not started. Asked once the VM screen has shown its first list (or
// why there is none) and after each session, since a session's end is where a display may
// have changed. Ready once the refresh has ended and its answer is kept, for a caller that
// wants to wait for it (invalid when no thread could be started). A refresh the program's
// end stops keeps no answer.
std::shared_future<void> refresh_dpi();

// The kept DPI, without running a query while one is kept (a refresh under way does not hold
// it up). Before any answer is kept: the answer of the detection under way, waited for, or
// detect_dpi() when none was started (which is then kept).
std::uint32_t known_dpi();

}  // namespace kelta_system
