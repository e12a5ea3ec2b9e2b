/*
 * Starts work on an Ahead and takes its result, checking that a value is handed out at most once,
 * that a later start wins and that an old value is discarded. The caller passes the current time
 * to take(), so ageing is tested without sleeping.
 */
#include "kelta/sdk/ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using kelta_util::Ahead;
using namespace std::chrono_literals;

namespace {

constexpr auto kValid = 10s;

Ahead<std::string>::Clock::time_point now() { return Ahead<std::string>::Clock::now(); }

}  // namespace

TEST(Ahead, TakenOnceWaitingForWorkStillRunning) {
  Ahead<std::string> ahead;
  EXPECT_EQ(ahead.take(now(), kValid), std::nullopt) << "nothing was started";

  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
  ahead.start([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    ended = true;
    return std::string("ports");
  });
  std::thread([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  }).detach();
  // The take waits for the worker rather than answering without its value.
  EXPECT_EQ(ahead.take(now(), kValid), "ports");
  // Set just before the worker returns, so true here means the work ran to its end.
  EXPECT_TRUE(ended);
  EXPECT_EQ(ahead.take(now(), kValid), std::nullopt) << "taken already";
}

TEST(Ahead, ALaterStartReplacesAndAStaleValueIsDropped) {
  Ahead<int> ahead;
  ahead.start([] { return 1; });
  ahead.start([] { return 2; });
  EXPECT_EQ(ahead.take(now(), kValid), 2);

  ahead.start([] { return 3; });
  // The take happens 11 s after the start as far as Ahead can tell, past the 10 s allowed.
  EXPECT_EQ(ahead.take(now() + kValid + 1s, kValid), std::nullopt) << "started too long ago";
  EXPECT_EQ(ahead.take(now(), kValid), std::nullopt) << "the stale value is not kept";
}
