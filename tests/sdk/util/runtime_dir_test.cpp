// Which $XDG_RUNTIME_DIR may hold this user's private folders, and the /tmp fallback.
#include "kelta/sdk/util/runtime_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <functional>

#include "kelta/testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using kelta_testing::ScopedEnv;
using kelta_testing::TempDir;

TEST(RuntimeDir, OnlyTheUsersOwnClosedDirectoryWithRoomForTheSocket) {
  TempDir root;
  auto make = [&](const std::string& name, fs::perms perms) {
    const fs::path p = root.path() / name;
    fs::create_directories(p);
    fs::permissions(p, perms, fs::perm_options::replace);
    return p;
  };
  const fs::path own = make("own", fs::perms::owner_all);
  const fs::path group = make("group", fs::perms::owner_all | fs::perms::group_exec);
  const fs::path file = root.path() / "file";
  kelta_testing::write_file(file, "");
  const fs::path link = root.path() / "link";
  fs::create_directory_symlink(own, link);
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
                  ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
                  EXPECT_EQ(kelta_util::private_runtime_base(30), "/tmp");
                }
                {
                  ScopedEnv good("XDG_RUNTIME_DIR", own.string());
                  EXPECT_EQ(kelta_util::private_runtime_base(30), own);
                }
                ScopedEnv bad("XDG_RUNTIME_DIR", (root.path() / "gone").string());
                EXPECT_EQ(kelta_util::private_runtime_base(30), "/tmp");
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

namespace {

// A full $XDG_RUNTIME_DIR, the user's own and 0700 (it passes every check), made in a mount
// namespace of the test's own: a tmpfs with no inode to spare. Runs `body` in a child with it
// as XDG_RUNTIME_DIR; skips where the namespace cannot be made (not root).
void with_full_runtime_dir(const std::function<void(const fs::path&)>& body) {
  TempDir dir;
  const fs::path full = dir.path() / "runtime";
  fs::create_directories(full);
  const int status = kelta_testing::run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k,nr_inodes=1,mode=0700") != 0)
      ::_exit(77);
    ::setenv("XDG_RUNTIME_DIR", full.c_str(), 1);
    body(full);
  });
  if (status == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 0);
}

}  // namespace

// A runtime folder that passes the checks but cannot take a new folder (full, out of inodes)
// costs the session nothing: the folder goes to /tmp, as for an unusable one, with a WARN.
TEST(RuntimeDir, AFolderTheRuntimeDirCannotTakeGoesToTmp) {
  with_full_runtime_dir([](const fs::path& full) {
    ASSERT_EQ(kelta_util::private_runtime_base(), full);
    std::expected<fs::path, kelta_util::PrivateFolderError> made;
    const std::string log = kelta_testing::capture_stdout(
        [&] { made = kelta_util::make_private_folder(kelta_util::private_runtime_base(), "kelta-XXXXXX"); });
    ASSERT_TRUE(made) << made.error().folder << ": " << made.error().reason;
    EXPECT_EQ(made->parent_path(), fs::path("/tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(made->filename().string().rfind("kelta-", 0), 0u);
    fs::remove(*made);
    EXPECT_THAT(log, ::testing::HasSubstr("[WARN]"));
    EXPECT_THAT(log, ::testing::HasSubstr("cannot create a private directory in " + full.string() +
                                          " (No space left on device), using /tmp"));
  });
}
