#include "threads.hpp"

#include <unistd.h>

#include <string>

namespace kelta_connect::detail {

void fatal(std::string_view text) {
  std::string line = "Error: ";
  line.append(text);
  line.push_back('\n');
  // Plain write(2): the process may be in any state here.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(1);
}

}  // namespace kelta_connect::detail
