// kelta-connect starts with every session, and each shared library it names is found, mapped
// and relocated before its first line runs. Its list is what its own code needs; the HTTP and
// device-database libraries belong to kelta-client alone. The link line is checked too, so the
// list does not rest on the linker dropping libraries nobody calls (--as-needed, a default of
// Debian's compiler that another toolchain or a packager's flags may not share).
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelta/sdk/process/process.hpp"

namespace {

std::string output_of(const std::vector<std::string>& argv) {
  auto out = kelta_process::run_capture(argv);
  if (!out) {
    ADD_FAILURE() << argv[0] << ": " << out.error();
    return {};
  }
  EXPECT_TRUE(out->status.success()) << argv[0] << ": " << out->stderr_bytes;
  return out->stdout_bytes;
}

// The DT_NEEDED entries of an ELF file, the dynamic loader's own name left out (it differs by
// architecture and is always there).
std::set<std::string> needed(const std::string& file) {
  std::set<std::string> names;
  std::istringstream lines(output_of({"readelf", "-d", file}));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    const auto open = line.find('[');
    const auto close = line.find(']', open);
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = line.substr(open + 1, close - open - 1);
    if (name.rfind("ld-linux", 0) != 0) names.insert(name);
  }
  return names;
}

const std::string kConnect = std::string(KELTA_BINARY_DIR) + "/bin/kelta-connect";

TEST(LinkedLibraries, KeltaConnectNamesOnlyWhatItsOwnCodeCalls) {
  EXPECT_EQ(needed(kConnect),
            (std::set<std::string>{"libc.so.6", "libfmt.so.9", "libgcc_s.so.1", "libnettle.so.8", "libstdc++.so.6"}));
}

TEST(LinkedLibraries, KeltaConnectsLinkLineCarriesNoLibraryOfTheClientAlone) {
  // The last command of the program's build is its link.
  const std::string commands =
      output_of({KELTA_NINJA, "-C", KELTA_BINARY_DIR, "-t", "commands", "bin/kelta-connect"});
  ASSERT_FALSE(commands.empty());
  std::string link = commands.substr(commands.rfind('\n', commands.size() - 2) + 1);
  ASSERT_NE(link.find("kelta-connect"), std::string::npos) << link;
  for (const char* library : {"libcurl", "-lcurl", "libudev", "-ludev", "kelta-sdk-api", "kelta-sdk-serial"}) {
    EXPECT_EQ(link.find(library), std::string::npos) << library << " is on the link line: " << link;
  }
}

}  // namespace
