// The "/kelta-ipc:" option probe and the cache of its answers, with fake clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "kelta/connection/option_probe.hpp"
#include "kelta/testing/support.hpp"

namespace fs = std::filesystem;
using kelta_testing::ScopedEnv;
using kelta_testing::TempDir;

namespace {

// The option probe's cache is a file of the user's: a FIFO there used to hold the runner up
// before its session, a link to /dev/zero was read until memory ran out. Each is now a read
// error with a WARN, and the client is probed as if nothing were kept.
TEST(OptionProbeCache, AFileThatIsNotWhatItSeemsIsProbedPast) {
  for (auto kind : kelta_testing::kUnusableFiles) {
    SCOPED_TRACE(kelta_testing::unusable_name(kind));
    TempDir dir;
    kelta_testing::write_script(dir.path(), "client", "exit 0");
    ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
    const std::string reason = kelta_testing::put_unusable(kind, kelta_connection::option_probe_cache_file(),
                                                           kelta_connection::max_option_probe_cache_bytes);
    EXPECT_EQ(kelta_testing::run_in_child([&] {
                kelta_testing::bound_child(20);
                bool accepted = false;
                std::string log = kelta_testing::capture_stdout([&] {
                  accepted = kelta_connection::client_accepts_ipc_option((dir.path() / "client").string(), "/tmp/s");
                });
                EXPECT_TRUE(accepted);
                EXPECT_THAT(log, ::testing::HasSubstr("[WARN]"));
                EXPECT_THAT(log, ::testing::HasSubstr("RDP client option cache " +
                                                      kelta_connection::option_probe_cache_file().string() +
                                                      " not read: " + reason));
              }),
              0);
  }
}

// A probe that outlives its limit (a slow terminal's first session) is no acceptance: the
// client runs without the option, which it would otherwise refuse by ending at once, and
// nothing is kept, so the next session asks again.
TEST(OptionProbe, AProbeThatDoesNotFinishInTimeRunsWithoutTheOption) {
  TempDir dir;
  // Holds until told to go (bounded, so a broken probe cannot leave it behind for long).
  kelta_testing::write_script(dir.path(), "client",
                              "i=0; while [ ! -e \"$(dirname \"$0\")/go\" ] && [ $i -lt 400 ]; do "
                              "sleep 0.05; i=$((i+1)); done; exit 0");
  ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
  bool accepted = true;
  std::string log = kelta_testing::capture_stdout([&] {
    accepted = kelta_connection::client_accepts_ipc_option((dir.path() / "client").string(), "/tmp/s",
                                                        std::chrono::milliseconds(100));
  });
  kelta_testing::write_file(dir.path() / "go", "");
  EXPECT_FALSE(accepted);
  EXPECT_THAT(log, ::testing::HasSubstr("[WARN]"));
  EXPECT_THAT(log, ::testing::HasSubstr("option probe did not finish in time"));
  EXPECT_FALSE(fs::exists(kelta_connection::option_probe_cache_file()));
  EXPECT_EQ(kelta_connection::probe_ipc_option((dir.path() / "client").string(), "/tmp/s",
                                            std::chrono::seconds(20)),
            kelta_connection::IpcOptionProbe::Accepted);
}

}  // namespace
