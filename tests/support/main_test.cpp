// The test programs' own main: a case that ends while a work ahead it started still runs
// leaves that work to the program's end, which stops it and waits for it before the process
// tears down its statics, as kelta-client's end does; the program's status stays the cases'.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(TestMain, SettlesWorkAheadACaseLeftRunningAndKeepsTheCasesStatus) {
  struct Case {
    const char* what;
    bool case_fails;
  };
  const Case cases[] = {{"the case passes", false}, {"the case fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelta_testing::TempDir dir;
    const fs::path end = dir.path() / "work-end";
    kelta_process::RunOptions options;
    options.env.push_back({"KELTA_TEST_WORK_END", end.string()});
    options.env.push_back({"KELTA_TEST_CASE_FAILS", c.case_fails ? std::optional<std::string>("1") : std::nullopt});
    options.time_limit = std::chrono::seconds(60);  // a hang's bound
    auto run = kelta_process::run_capture({KELTA_TEST_WORK_LEFT_RUNNING_BIN}, options);
    ASSERT_TRUE(run) << run.error();
    const std::string output = run->stdout_bytes + run->stderr_bytes;
    EXPECT_EQ(run->status.code(), c.case_fails ? 1 : 0) << output;
    EXPECT_THAT(output, ::testing::HasSubstr(c.case_fails ? "[  FAILED  ] 1 test" : "[  PASSED  ] 1 test"));
    if (!fs::exists(end)) {
      ADD_FAILURE() << "the work was never asked to stop: it ran on into the exit\n" << output;
      continue;
    }
    EXPECT_EQ(kelta_testing::read_file(end), "stopped");
  }
}

}  // namespace
