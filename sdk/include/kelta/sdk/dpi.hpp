// The screen's resolution in dots per inch, as the X server reports it.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelta_system {

// The X resource database's dpi entry, else the display information tool's resolution, else
// 96. Never 0, never fails. Runs both queries on the calling thread and waits for them
// without a time limit.
std::uint32_t detect_dpi();

// How long a detection started ahead stays good for the session start it was started for.
inline constexpr std::chrono::seconds kDpiAheadValidFor{45};

// Starts a detection on a worker thread, for a session start that will need the DPI soon
// (its connection data is being fetched). The two queries run at once; the answer and its
// log line are those detect_dpi would give. Replaces one started earlier and not taken.
void detect_dpi_ahead();

// The answer of the detection started ahead, once (waiting for it if it is still running),
// when it was started at most kDpiAheadValidFor before `now`; else detect_dpi().
std::uint32_t take_dpi_ahead_or_detect(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace kelta_system
