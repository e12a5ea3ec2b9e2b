// Which $XDG_RUNTIME_DIR may hold this user's private folders, and the /tmp fallback.
#include "kelta/sdk/runtime_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "kelta/testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using kelta_testing::ScopedEnv;
using kelta_testing::TempDir;

// Checks runtime_dir_problem against a table of folders, then private_runtime_base under three
// settings of XDG_RUNTIME_DIR. The first returns nullopt for a usable folder and otherwise the
// reason as text. The second returns /tmp when the variable is unset or names a missing folder,
// and in the missing case that same reason text appears inside its warning. The folders have to
// exist with their final modes before the table is walked, because the answers depend on what is
// on disk.
TEST(RuntimeDir, OnlyTheUsersOwnClosedDirectoryWithRoomForTheSocket) {
  TempDir root;
  auto make = [&](const std::string& name, fs::perms perms) {
    const fs::path p = root.path() / name;
    fs::create_directories(p);
    // Replacing the permissions makes the mode exact whatever the umask left: owner_all gives
    // 0700, and adding group_exec gives the 0710 that the expected message quotes.
    fs::permissions(p, perms, fs::perm_options::replace);
    return p;
  };
  const fs::path own = make("own", fs::perms::owner_all);
  const fs::path group = make("group", fs::perms::owner_all | fs::perms::group_exec);
  const fs::path file = root.path() / "file";
  kelta_testing::write_file(file, "");
  const fs::path link = root.path() / "link";
  fs::create_directory_symlink(own, link);
  // Each step adds two bytes ("/d"), so a short root ends at 90 or 91. The length must not pass
  // kMaxSocketPath, or the unsigned subtractions in the table would wrap round.
  fs::path deep = root.path();
  while (deep.native().size() < 90) deep /= "d";
  fs::create_directories(deep);
  fs::permissions(deep, fs::perms::owner_all, fs::perm_options::replace);
  struct Case {
    fs::path dir;
    std::size_t tail;
    std::optional<std::string> problem;
  };
  std::vector<Case> cases = {
      {own, 30, std::nullopt},
      {link, 30, std::nullopt},  // a link to one's own folder is that folder
      {own, 0, std::nullopt},
      {root.path() / "missing", 30, "No such file or directory"},
      {file, 30, "not a directory"},
      {group, 30, "mode 0710, not 0700"},
      {"run/user", 30, "not an absolute path"},
      // The longest socket path that still fits, and one byte more.
      {deep, kelta_util::kMaxSocketPath - deep.native().size(), std::nullopt},
      {deep, kelta_util::kMaxSocketPath - deep.native().size() + 1, "too long for a socket path"},
      {deep, 0, std::nullopt},  // no socket: any length
  };
  // Giving a folder to another uid takes root, so the case is added only then. Its mode stays
  // 0700, which leaves the owner as the sole reason to refuse it.
  if (::geteuid() == 0) {
    const fs::path others = make("others", fs::perms::owner_all);
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    cases.push_back({others, 30, "owned by uid 65534"});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(kelta_util::runtime_dir_problem(c.dir, c.tail), c.problem) << c.dir << " " << c.tail;
  }
}

TEST(RuntimeDir, TheBaseFallsBackToTmpAndSaysSoOnce) {
  TempDir root;
  const fs::path own = root.path() / "own";
  fs::create_directory(own);
  fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(kelta_testing::run_in_child([&] {
              std::string log = kelta_testing::capture_stdout([&] {
                {
                  // The first two overrides sit in blocks of their own, so each has ended before
                  // the next one begins.
                  ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
                  EXPECT_EQ(kelta_util::private_runtime_base(30), "/tmp");
                }
                {
                  ScopedEnv good("XDG_RUNTIME_DIR", own.string());
                  EXPECT_EQ(kelta_util::private_runtime_base(30), own);
                }
                ScopedEnv bad("XDG_RUNTIME_DIR", (root.path() / "gone").string());
                EXPECT_EQ(kelta_util::private_runtime_base(30), "/tmp");
                // The same bad value is asked for twice on purpose: both calls must fall back, yet
                // the search from first + 1 must find no second warning.
                EXPECT_EQ(kelta_util::private_runtime_base(30), "/tmp");
              });
              const std::string line = "XDG_RUNTIME_DIR " + (root.path() / "gone").string() +
                                       " is not usable (No such file or directory), using /tmp";
              EXPECT_THAT(log, ::testing::HasSubstr("[WARN]"));
              const auto first = log.find(line);
              ASSERT_NE(first, std::string::npos) << log;
              EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
            }),
            0);
}

}  // namespace
