// Stands in for the RDP client in the session-start benchmark: appends the moment it was
// started (CLOCK_MONOTONIC, nanoseconds) to the file named by BENCH_EXEC_FILE, then keeps
// running long enough for the launcher's look to count the start as a success. The option
// probe ("/version") is answered with 0 at once.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "/version") == 0) return 0;
  if (const char* file = std::getenv("BENCH_EXEC_FILE"))
    if (FILE* f = std::fopen(file, "a")) {
      std::fprintf(f, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
      std::fclose(f);
    }
  sleep(4);
  return 0;
}
