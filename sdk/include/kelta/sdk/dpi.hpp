// The screen's resolution in dots per inch, as the X server reports it.
#pragma once

#include <cstdint>

namespace kelta_system {

// The X resource database's dpi entry, else the display information tool's resolution, else
// 96. Never 0, never fails. Runs both queries on the calling thread and waits for them
// without a time limit.
std::uint32_t detect_dpi();

}  // namespace kelta_system
