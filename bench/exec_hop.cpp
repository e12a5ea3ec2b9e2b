// The floor of the session-start benchmark: an empty dynamic program that starts the next
// one named on its command line by exec, or, when none is left, appends the moment it was
// started (CLOCK_MONOTONIC, nanoseconds) to the file named by BENCH_EXEC_FILE.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc > 1) {
    execv(argv[1], argv + 1);
    return 127;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (const char* file = std::getenv("BENCH_EXEC_FILE"))
    if (FILE* f = std::fopen(file, "a")) {
      std::fprintf(f, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
      std::fclose(f);
    }
  return 0;
}
