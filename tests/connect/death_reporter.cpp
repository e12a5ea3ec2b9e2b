// Stands in for any program the system starts: appends "<name> <parent-death signal>" to the
// file named by KELTA_TEST_DEATH_LOG, then ends with 0.
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int, char** argv) {
  int signal = -1;
  if (::prctl(PR_GET_PDEATHSIG, &signal) != 0) signal = -1;
  const char* log = std::getenv("KELTA_TEST_DEATH_LOG");
  if (log == nullptr) return 2;
  const char* slash = std::strrchr(argv[0], '/');
  FILE* f = std::fopen(log, "a");
  if (f == nullptr) return 2;
  std::fprintf(f, "%s %d\n", slash ? slash + 1 : argv[0], signal);
  std::fclose(f);
  return 0;
}
