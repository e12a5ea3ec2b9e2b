#include "kelta/sdk/api/runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_api;

TEST(Runtime, WorkerCounts) {
  EXPECT_EQ(HTTP_RUNTIME->worker_count(), 1u);
  EXPECT_EQ(global_runtime().worker_count(), 2u);
  EXPECT_NE(&http_runtime(), &global_runtime());
}

// Needs a process in which nothing has touched the run time yet, so it runs in a fresh copy
// of this binary (a forked child would inherit a built run time without its worker).
TEST(RuntimeFirstUse, TwoThreadsBuildOneRunTimeWithOneWorker) {
  if (std::getenv("KELTA_FRESH_RUNTIME_CASE") == nullptr) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec) << ec.message();
    kelta_process::RunOptions options;
    options.env.push_back({"KELTA_FRESH_RUNTIME_CASE", "1"});
    auto out = kelta_process::run_capture(
        {self.string(), "--gtest_filter=RuntimeFirstUse.TwoThreadsBuildOneRunTimeWithOneWorker"},
        options);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->status.success()) << out->stdout_bytes << out->stderr_bytes;
    EXPECT_NE(out->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << out->stdout_bytes;
    return;
  }
  std::promise<std::thread::id> a, b;
  std::promise<void> go;
  auto start = go.get_future().share();
  Runtime* seen[2] = {nullptr, nullptr};
  auto spawner = [&](int i, std::promise<std::thread::id>& out) {
    start.wait();
    seen[i] = &*HTTP_RUNTIME;
    HTTP_RUNTIME->spawn([&out]() -> asio::awaitable<void> {
      EXPECT_EQ(std::this_thread::get_id(), HTTP_RUNTIME->workers().front().get_id());
      out.set_value(std::this_thread::get_id());
      co_return;
    });
  };
  std::thread t1(spawner, 0, std::ref(a));
  std::thread t2(spawner, 1, std::ref(b));
  go.set_value();
  t1.join();
  t2.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(HTTP_RUNTIME->worker_count(), 1u);
  auto id_a = a.get_future().get();
  auto id_b = b.get_future().get();
  EXPECT_EQ(id_a, id_b);
  EXPECT_NE(id_a, std::this_thread::get_id());
}

// The program ends only once its workers' threads are gone, their per-thread clean-up (the
// libraries' thread destructors, OpenSSL's among them) included: the exit handlers after the
// workers' stop free what that clean-up uses. A worker that had run a TLS request at exit
// now and then ended the program with "double free or corruption". Here a thread destructor
// of a worker takes its time, and the file it writes at its end must be there.
TEST(RuntimeAtExit, TheProgramEndsAfterItsWorkersThreadCleanUp) {
  if (const char* marker = std::getenv("KELTA_EXIT_CASE_MARKER")) {
    static pthread_key_t key;
    static std::string path = marker;
    ASSERT_EQ(::pthread_key_create(&key,
                                   [](void*) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                     std::ofstream(path) << "clean-up done\n";
                                   }),
              0);
    std::promise<void> set;
    global_runtime().spawn([&set]() -> asio::awaitable<void> {
      ::pthread_setspecific(key, &key);
      set.set_value();
      co_return;
    });
    set.get_future().wait();
    std::fflush(stdout);
    std::exit(0);
  }
  kelta_testing::TempDir dir;
  const auto marker = dir.path() / "marker";
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  kelta_process::RunOptions options;
  options.env.push_back({"KELTA_EXIT_CASE_MARKER", marker.string()});
  auto out = kelta_process::run_capture(
      {self.string(), "--gtest_filter=RuntimeAtExit.TheProgramEndsAfterItsWorkersThreadCleanUp"}, options);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->status.success()) << out->stdout_bytes << out->stderr_bytes;
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the program ended before its worker's thread clean-up";
}

TEST(Runtime, ThrowingTaskIsLoggedAndTheWorkerGoesOn) {
  std::string out = kelta_testing::capture_stdout([] {
    kelta_log::set_log_level(kelta_log::LogLevel::Debug);
    HTTP_RUNTIME->spawn([]() -> asio::awaitable<void> {
      throw std::runtime_error("boom in task");
      co_return;
    });
    // A plain handler that throws outside any task must not end the worker either.
    asio::post(HTTP_RUNTIME->executor(), [] { throw std::runtime_error("boom in handler"); });
    // Two rounds: a task's end is reported by a handler queued when it ends, which is
    // behind the first round but ahead of the second.
    for (int round = 0; round < 2; ++round) {
      std::promise<void> after;
      HTTP_RUNTIME->spawn([&after]() -> asio::awaitable<void> {
        after.set_value();
        co_return;
      });
      after.get_future().wait();
    }
  });
  EXPECT_NE(out.find("[ERROR]"), std::string::npos) << out;
  EXPECT_NE(out.find("Task failed: boom in task"), std::string::npos) << out;
  EXPECT_NE(out.find("boom in handler"), std::string::npos) << out;
}

TEST(Runtime, GlobalRunTimeRunsTasksOnTwoWorkers) {
  // Two tasks that each wait for the other can only both finish on two threads.
  std::promise<void> a_ready, b_ready;
  auto a_seen = a_ready.get_future().share();
  auto b_seen = b_ready.get_future().share();
  std::promise<void> both;
  std::atomic<int> left{2};
  auto task = [&](std::promise<void>& mine, std::shared_future<void> other) {
    return [&mine, other, &left, &both]() -> asio::awaitable<void> {
      mine.set_value();
      other.wait();  // blocks this worker on purpose
      if (left.fetch_sub(1) == 1) both.set_value();
      co_return;
    };
  };
  global_runtime().spawn(task(a_ready, b_seen));
  global_runtime().spawn(task(b_ready, a_seen));
  EXPECT_EQ(both.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// Under a thread limit a run time goes on with the workers that did start, and without any it
// is not made (an error for its caller); its first worker used to be left running on a run time
// freed by the throw.
TEST(Runtime, UnderAThreadLimitItRunsOnTheWorkersThatStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run under a user id of its own";
  EXPECT_EQ(kelta_testing::run_in_child([] {
              kelta_testing::AsUser user(47320);
              ASSERT_TRUE(kelta_testing::limit_threads(1));
              auto* one = new Runtime(2);
              EXPECT_EQ(one->worker_count(), 1u);
              std::promise<void> ran;
              one->spawn([&ran]() -> asio::awaitable<void> {
                ran.set_value();
                co_return;
              });
              EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
              EXPECT_THROW((void)new Runtime(1), std::system_error);
            }),
            0);
}
