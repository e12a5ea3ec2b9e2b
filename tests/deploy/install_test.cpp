// The install tree as an administrator or a packaging helper meets it: staged installs and
// their removal, and a build folder whose compile lines stay put between configures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/support.hpp"

namespace fs = std::filesystem;
using kelta_testing::read_file;
using kelta_testing::TempDir;
using kelta_testing::write_file;

namespace {

// cmake with `args`; the test fails with its output when it does.
void cmake(const std::vector<std::string>& args, std::vector<kelta_process::EnvChange> env = {}) {
  std::vector<std::string> argv{KELTA_CMAKE};
  argv.insert(argv.end(), args.begin(), args.end());
  kelta_process::RunOptions options;
  options.env = std::move(env);
  auto out = kelta_process::run_capture(argv, options);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->status.success()) << out->stdout_bytes << out->stderr_bytes;
}

void uninstall(const fs::path& manifest, const fs::path& destdir) {
  cmake({"-DKELTA_MANIFEST=" + manifest.string(), "-P", KELTA_UNINSTALL_SCRIPT},
        {{"DESTDIR", destdir.string()}});
}

const std::vector<std::string> kInstalled{"bin/kelta-client", "bin/kelta-connect",
                                          "lib/kelta/libspice-usbredir.so.0",
                                          "lib/kelta/libkelta-network-nm.so",
                                          "lib/kelta/libkelta-connect-window.so"};

TEST(StagedInstall, UninstallRemovesTheStageAndNothingOutsideIt) {
  TempDir dir;
  const fs::path live = dir.path() / "live" / "usr";  // the system a package is built on
  const fs::path stage = dir.path() / "stage";
  for (const auto& f : kInstalled) write_file(live / f, "live system's own file\n");
  // The way packaging helpers install: a prefix, and DESTDIR for the stage. Only the
  // component's manifest is written, so the build folder's own install list stays.
  ASSERT_NO_FATAL_FAILURE(cmake({"--install", KELTA_BINARY_DIR, "--prefix", live.string(),
                                 "--component", "kelta"},
                                {{"DESTDIR", stage.string()}}));
  const fs::path manifest = fs::path(KELTA_BINARY_DIR) / "install_manifest_kelta.txt";
  for (const auto& f : kInstalled) {
    ASSERT_TRUE(fs::exists(stage.string() + (live / f).string())) << f << " was not staged";
  }

  ASSERT_NO_FATAL_FAILURE(uninstall(manifest, stage));
  for (const auto& f : kInstalled) {
    EXPECT_FALSE(fs::exists(stage.string() + (live / f).string())) << f << " stayed in the stage";
    ASSERT_TRUE(fs::exists(live / f)) << f << " was removed from the live system";
    EXPECT_EQ(read_file(live / f), "live system's own file\n");
  }
  EXPECT_FALSE(fs::exists(stage.string() + (live / "lib/kelta").string()));
  fs::remove(manifest);
}

TEST(StagedInstall, TheLayoutToolGoesOnlyWhileItIsTheStandIn) {
  struct Case {
    const char* what;
    std::string content;
    bool removed;
  };
  const std::vector<Case> cases{
      {"the stand-in", "\x7f" "ELF...kelta-screensetting-stand-in...\n", true},
      {"another program installed over it since", "#!/bin/sh\necho platform tool\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path tool = dir.path() / "usr/bin/screensetting";
    write_file(tool, c.content);
    write_file(dir.path() / "manifest.txt", "/usr/bin/screensetting");
    ASSERT_NO_FATAL_FAILURE(uninstall(dir.path() / "manifest.txt", dir.path()));
    EXPECT_EQ(fs::exists(tool), !c.removed);
  }
}

TEST(BuildFolder, ASecondConfigureChangesNoCompileLine) {
  TempDir dir;
  const fs::path build = dir.path() / "build";
  const std::vector<std::string> configure{"-S", KELTA_SOURCE_DIR, "-B", build.string(), "-G", "Ninja",
                                           "-DKELTA_BUILD_TESTS=OFF", "-DKELTA_CCACHE=OFF"};
  ASSERT_NO_FATAL_FAILURE(cmake(configure));
  const std::string first = read_file(build / "compile_commands.json");
  ASSERT_NE(first.find("kelta"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(cmake(configure));
  // Any difference rebuilds the objects it touches at the next build.
  EXPECT_EQ(read_file(build / "compile_commands.json"), first);
}

}  // namespace
