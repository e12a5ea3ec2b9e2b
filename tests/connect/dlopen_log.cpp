// Put in front of a program with LD_PRELOAD: appends "<pid> <name>" to the file that
// KELTA_TEST_DLOPEN_LOG names for every dlopen call the program makes, then opens as asked.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" void* dlopen(const char* file, int mode) {
  using Open = void* (*)(const char*, int);
  static const Open next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
  if (const char* log = std::getenv("KELTA_TEST_DLOPEN_LOG")) {
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      char line[512];
      const int n = std::snprintf(line, sizeof line, "%d %s\n", static_cast<int>(::getpid()),
                                  file ? file : "(the program)");
      if (n > 0 && n < static_cast<int>(sizeof line)) {
        [[maybe_unused]] const ssize_t written = ::write(fd, line, static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
  }
  return next ? next(file, mode) : nullptr;
}
