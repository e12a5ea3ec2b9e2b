// A test program whose one case ends while a work ahead it started still runs, as a screen's
// case ends while the screen's DPI question or option probe is under way. support_main_test
// runs it and reads what the work saw. The work reads a text of the program's statics at each
// step, as the product's works read the log's and the process module's: one still at it while
// the process exits reads what exit has freed.
//   KELTA_TEST_WORK_END  the file the work writes "stopped" to once it is asked to stop
//   KELTA_TEST_CASE_FAILS  set: the case fails after starting the work
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "kelta/sdk/util/work_ahead.hpp"

namespace {

// Long enough to live on the heap, so that its destruction at exit frees memory.
const std::string kStepName(256, 's');

std::atomic<std::size_t> steps{0};

TEST(WorkLeftRunning, EndsWhileItsWorkAheadRuns) {
  const char* end_file = std::getenv("KELTA_TEST_WORK_END");
  ASSERT_NE(end_file, nullptr);
  // Never destroyed, as the product's process-wide works are: only the program's end stops it.
  static auto* ahead = new kelta_util::WorkAhead<void>("a work left running");
  auto running = std::make_shared<std::promise<void>>();
  auto started = running->get_future();
  ASSERT_TRUE(ahead->start([running, end = std::string(end_file)](std::stop_token stop) {
    running->set_value();
    while (!stop.stop_requested()) {
      const std::string step = kStepName;
      steps += step.size();
      std::this_thread::yield();
    }
    std::ofstream(end) << "stopped";
  }));
  started.wait();
  EXPECT_EQ(std::getenv("KELTA_TEST_CASE_FAILS"), nullptr) << "failing as asked";
}

}  // namespace
