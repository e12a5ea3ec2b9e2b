/*
 * Hands the arguments to run, which fills two strings, then writes them to standard output and
 * standard error.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "kelta/screensetting/layout_command.hpp"
#include "kelta/sdk/util/util.hpp"

namespace {
void write_fd(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}
}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a closed pipe returns -1, which ends write_fd early and still
  // lets main return the status.
  kelta_util::ignore_sigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  std::string err;
  int status = kelta_screensetting::run(args, out, err);
  write_fd(STDOUT_FILENO, out);
  write_fd(STDERR_FILENO, err);
  return status;
}
