// The children a test starts and reads from: servers that name their port or display on
// their first line of output.
#pragma once

#include <string>

#include "kelta/sdk/process/process.hpp"

namespace kelta_testing {

// Asks the child to end (SIGTERM) and waits for it, killing it when it has not ended within
// 10 s.
void stop_child(kelta_process::Child& child);

// The first line of the child's standard output, without its newline (empty when the child
// ended before writing one).
std::string first_line(kelta_process::Child& child);

}  // namespace kelta_testing
