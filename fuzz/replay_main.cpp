// The harnesses' program in the tests: every file named on the command line (folders: every
// file in them, in name order) goes through the harness once, in one process, after its
// set-up. `make fuzz` links the same harnesses to AFL++'s driver instead.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "harness.hpp"
#include "kelta/sdk/util/work_ahead.hpp"

namespace {

int run_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A harness's screen may leave work ahead running (the VM screen's option probe).
  kelta_util::SettleWorkAheadAtEnd settle_work_ahead;
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  int failures = 0;
  std::size_t files = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg = argv[i];
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> paths;
      for (const auto& entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) paths.push_back(entry.path());
      std::sort(paths.begin(), paths.end());
      if (paths.empty()) {
        std::fprintf(stderr, "%s holds no input\n", arg.c_str());
        ++failures;
      }
      for (const auto& p : paths) {
        failures += run_file(p);
        ++files;
      }
    } else {
      failures += run_file(arg);
      ++files;
    }
  }
  if (files > 1) std::fprintf(stderr, "%zu inputs replayed\n", files);
  return failures == 0 ? 0 : 1;
}
