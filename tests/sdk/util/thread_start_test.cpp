// The one guarded thread start, with threads to spare and under a thread limit (a child under
// a user id of its own: the limit counts every process of the user, and root is not held to it).
#include "kelta/sdk/util/thread_start.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "kelta/sdk/util/work_ahead.hpp"
#include "kelta/testing/support.hpp"

namespace {

// Each form of the start: true when `body` ran, else the error text in `error`.
struct Form {
  const char* name;
  std::function<bool(std::function<void()> body, std::string& error)> start;
};

const Form forms[] = {
    {"joinable",
     [](std::function<void()> body, std::string& error) {
       auto t = kelta_util::start_thread("the joined test", std::move(body));
       if (!t) return error = t.error(), false;
       t->join();
       return true;
     }},
    {"detached",
     [](std::function<void()> body, std::string& error) {
       std::atomic<bool> ran{false};
       auto started = kelta_util::start_detached("the detached test", [&] {
         body();
         ran = true;
         ran.notify_one();
       });
       if (!started) return error = started.error(), false;
       ran.wait(false);
       return true;
     }},
    {"async",
     [](std::function<void()> body, std::string& error) {
       auto f = kelta_util::start_async("the async test", [body] {
         body();
         return 7;
       });
       if (!f) return error = f.error(), false;
       return f->get() == 7;
     }},
};

}  // namespace

TEST(ThreadStart, EveryFormRunsItsBodyOnAnotherThread) {
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    std::thread::id ran_on;
    std::string error;
    ASSERT_TRUE(form.start([&] { ran_on = std::this_thread::get_id(); }, error)) << error;
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_NE(ran_on, std::thread::id());
  }
}

// A bare std::thread or std::async throws here, and uncaught that ends the program.
TEST(ThreadStart, UnderAThreadLimitEveryFormFailsWithALoggedErrorAndTheProgramGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run under a user id of its own";
  const std::string names[] = {"the joined test", "the detached test", "the async test"};
  EXPECT_EQ(kelta_testing::run_in_child([&] {
              kelta_testing::AsUser user(47316);
              ASSERT_TRUE(kelta_testing::limit_threads(0));
              for (std::size_t i = 0; i < std::size(forms); ++i) {
                SCOPED_TRACE(forms[i].name);
                bool ran = false;
                std::string error;
                std::string log = kelta_testing::capture_stdout([&] {
                  EXPECT_FALSE(forms[i].start([&] { ran = true; }, error));
                });
                EXPECT_FALSE(ran);
                EXPECT_EQ(error, "failed to spawn thread for " + names[i] + ": Resource temporarily unavailable");
                EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
                EXPECT_NE(log.find("[thread] " + error), std::string::npos) << log;
              }
              // A value worked out ahead is then simply not there: the caller works it out itself.
              kelta_util::WorkAhead<int> ahead("a value ahead");
              EXPECT_FALSE(ahead.start([](std::stop_token) { return 1; }));
              EXPECT_FALSE(ahead.pending());
              EXPECT_EQ(ahead.take(), std::nullopt);
            }),
            0);
}
