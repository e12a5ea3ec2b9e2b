// The one reader (and appender) of files a user or administrator controls, against files that
// are not what they seem.
#include "kelta/sdk/util/safe_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelta/testing/support.hpp"

namespace fs = std::filesystem;
using kelta_testing::TempDir;

// Plants each kind of unusable file at a path and checks that reading it, or opening it to append,
// fails with the expected reason. Those calls run in a bounded child process, so one that blocks
// or never ends cannot hang the whole run. Ordinary files then go through the same two functions,
// to show that the refusals do not cost normal use.
TEST(SafeFile, ReadsOnlyARegularFileOfASaneSize) {
  constexpr std::size_t kMax = 4096;
  TempDir dir;
  // Exactly kMax bytes, so the limit is inclusive: 4096 bytes must come back whole.
  kelta_testing::write_file(dir.path() / "ok", std::string(kMax, 'x'));
  for (auto kind : kelta_testing::kUnusableFiles) {
    SCOPED_TRACE(kelta_testing::unusable_name(kind));
    const auto path = dir.path() / kelta_testing::unusable_name(kind);
    const std::string reason = kelta_testing::put_unusable(kind, path, kMax);
    EXPECT_EQ(kelta_testing::run_in_child([&] {
                kelta_testing::bound_child(10);
                auto read = kelta_util::read_regular_file(path, kMax);
                ASSERT_FALSE(read);
                // A refused file is there, so it must not be reported like an absent one, which
                // sets this flag below.
                EXPECT_FALSE(read.error().missing);
                EXPECT_EQ(read.error().text, reason);
              }),
              0);
  }
  auto ok = kelta_util::read_regular_file(dir.path() / "ok", kMax);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, std::string(kMax, 'x'));
  auto missing = kelta_util::read_regular_file(dir.path() / "missing", kMax);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

TEST(SafeFile, AppendsOnlyToARegularFile) {
  TempDir dir;
  for (auto kind : {kelta_testing::Unusable::Fifo, kelta_testing::Unusable::LinkToDevZero,
                    kelta_testing::Unusable::Folder}) {
    SCOPED_TRACE(kelta_testing::unusable_name(kind));
    const auto path = dir.path() / kelta_testing::unusable_name(kind);
    std::string reason = kelta_testing::put_unusable(kind, path, 0);
    // A FIFO nobody reads refuses a writer that does not wait; an open that waits would block.
    if (kind == kelta_testing::Unusable::Fifo) reason = "No such device or address";
    EXPECT_EQ(kelta_testing::run_in_child([&] {
                kelta_testing::bound_child(10);
                auto fd = kelta_util::open_regular_for_append(path, 0600);
                ASSERT_FALSE(fd);
                EXPECT_EQ(fd.error(), reason);
              }),
              0);
  }
  const auto path = dir.path() / "log";
  // Each line gets an open of its own: if the second open truncated the file, only "two\n" would
  // be left.
  for (const char* line : {"one\n", "two\n"}) {
    auto fd = kelta_util::open_regular_for_append(path, 0640);
    ASSERT_TRUE(fd) << fd.error();
    ASSERT_EQ(::write(*fd, line, 4), 4);
    ::close(*fd);
  }
  EXPECT_EQ(kelta_testing::read_file(path), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Fails on a bit outside 0640 only: 0600 under a stricter umask passes, 0644 leaves 04.
  EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u) << "created with the mode asked for, less the umask";
}
