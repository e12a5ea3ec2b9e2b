// Work done ahead: taken once, replaced, cancelled and settled, with slow stand-in works whose
// stop and end the cases see.
#include "kelta/sdk/util/work_ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using kelta_util::WorkAhead;
using namespace std::chrono_literals;

namespace {

// Far longer than any case may take: a work still at it after this was never stopped.
constexpr auto kHang = 60s;
// A generous bound for a hang, never a speed check.
constexpr auto kBound = std::chrono::seconds(30);

// What a slow stand-in work lets a case see.
struct Seen {
  std::atomic<bool> stop_seen{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> released{false};
};

// A work that takes steps of a millisecond until it is stopped (or kHang passed); its value
// tells whether it was stopped. `held` goes with the work's captures.
WorkAhead<std::string>::Work slow_work(std::shared_ptr<Seen> seen) {
  struct Held {
    std::shared_ptr<Seen> seen;
    ~Held() { seen->released = true; }
  };
  auto held = std::make_shared<Held>(Held{seen});
  return [seen, held](std::stop_token stop) {
    const auto until = std::chrono::steady_clock::now() + kHang;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    seen->stop_seen = stop.stop_requested();
    seen->ended = true;
    return std::string(seen->stop_seen ? "stopped" : "ran out");
  };
}

bool ends_within_bound(const std::shared_ptr<Seen>& seen) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!seen->ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  return seen->ended;
}

}  // namespace

TEST(WorkAhead, TakenOnceWaitingForWorkStillRunning) {
  WorkAhead<std::string> ahead("a test value");
  EXPECT_EQ(ahead.take(), std::nullopt) << "nothing was started";

  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
  ASSERT_TRUE(ahead.start([&](std::stop_token) {
    while (!release) std::this_thread::sleep_for(1ms);
    ended = true;
    return std::string("ports");
  }));
  EXPECT_EQ(ahead.take_if_ready(), std::nullopt) << "not ready: not waited for";
  EXPECT_TRUE(ahead.pending()) << "a take that found nothing ready leaves it on its way";
  std::thread([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  }).detach();
  // The take waits for the worker rather than answering without its value.
  EXPECT_EQ(ahead.take(), "ports");
  EXPECT_TRUE(ended);
  EXPECT_FALSE(ahead.pending());
  EXPECT_EQ(ahead.take(), std::nullopt) << "taken already";
}

TEST(WorkAhead, ALaterStartStopsTheEarlierWorkAndTakesItsPlace) {
  WorkAhead<std::string> ahead("a test value");
  auto first = std::make_shared<Seen>();
  ASSERT_TRUE(ahead.start(slow_work(first)));
  ASSERT_TRUE(ahead.start([](std::stop_token) { return std::string("second"); }));
  EXPECT_EQ(ahead.take(), "second");
  ASSERT_TRUE(ends_within_bound(first));
  EXPECT_TRUE(first->stop_seen) << "the replaced work was asked to stop";
}

// Each way of ending a work no longer wanted: the slow work sees the stop at its next step,
// and what it made is dropped unless the caller takes it.
TEST(WorkAhead, AWorkNoLongerWantedStopsAtItsNextStep) {
  struct Case {
    const char* name;
    // Ends the work; what it gives back, when the way gives anything.
    std::function<std::optional<std::string>(std::unique_ptr<WorkAhead<std::string>>&)> end;
    bool waits;  // the work has ended, its captures gone, when the call returns
    std::optional<std::string> given;
  } cases[] = {
      {"cancel", [](auto& a) { a->cancel(); return std::optional<std::string>(); }, false, std::nullopt},
      {"settle", [](auto& a) { a->settle(); return std::optional<std::string>(); }, true, std::nullopt},
      {"stop and take", [](auto& a) { return a->stop_and_take(); }, true, "stopped"},
      {"destruction", [](auto& a) { a.reset(); return std::optional<std::string>(); }, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ahead = std::make_unique<WorkAhead<std::string>>("a test value");
    auto seen = std::make_shared<Seen>();
    ASSERT_TRUE(ahead->start(slow_work(seen)));
    EXPECT_TRUE(ahead->running());
    const auto given = c.end(ahead);
    if (c.waits) {
      EXPECT_TRUE(seen->ended);
      EXPECT_TRUE(seen->released) << "the work's captures outlived the call";
    }
    ASSERT_TRUE(ends_within_bound(seen));
    EXPECT_TRUE(seen->stop_seen);
    EXPECT_EQ(given, c.given);
    if (ahead) {
      EXPECT_FALSE(ahead->pending());
      EXPECT_EQ(ahead->take(), std::nullopt) << "nothing is left to take";
    }
  }
}

TEST(WorkAhead, AStartWhileOneRunsKeepsTheRunningOne) {
  WorkAhead<void> ahead("a test refresh");
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  auto work = [&](std::stop_token) {
    ++runs;
    while (!release) std::this_thread::sleep_for(1ms);
  };
  ASSERT_TRUE(ahead.start_unless_running(work));
  auto first = ahead.ended();
  ASSERT_TRUE(ahead.start_unless_running(work)) << "the running one is on its way";
  release = true;
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(runs, 1);
  // Ended: the next start is a new work.
  ASSERT_TRUE(ahead.start_unless_running(work));
  ASSERT_EQ(ahead.ended().wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(runs, 2);
}

TEST(WorkAhead, AWorkStartedHereIsReadyAtOnce) {
  WorkAhead<int> ahead("a test record");
  const auto caller = std::this_thread::get_id();
  ahead.start_here([&](std::stop_token) { return std::this_thread::get_id() == caller ? 1 : 0; });
  EXPECT_EQ(ahead.take_if_ready(), 1);
}

// The program's end: every work still running, pending, replaced or cancelled, is stopped and
// joined, and none starts afterwards.
TEST(SettleWorkAhead, StopsAndJoinsEveryWorkAndStartsNoneAfterwards) {
  WorkAhead<std::string> pending("a test value"), replaced("a test value"), cancelled("a test value");
  auto seen = [] { return std::make_shared<Seen>(); };
  auto a = seen(), b = seen(), c = seen(), d = seen();
  ASSERT_TRUE(pending.start(slow_work(a)));
  ASSERT_TRUE(replaced.start(slow_work(b)));
  ASSERT_TRUE(replaced.start(slow_work(c)));
  ASSERT_TRUE(cancelled.start(slow_work(d)));
  cancelled.cancel();

  kelta_util::settle_work_ahead();
  for (const auto& s : {a, b, c, d}) {
    EXPECT_TRUE(s->ended) << "a work ran on past the settling";
    EXPECT_TRUE(s->stop_seen);
    EXPECT_TRUE(s->released) << "a work's captures outlived the settling";
  }
  EXPECT_EQ(pending.take(), "stopped") << "a stopped work's value stays for its owner";

  std::atomic<bool> ran{false};
  EXPECT_FALSE(pending.start([&](std::stop_token) {
    ran = true;
    return std::string();
  })) << "the program is ending";
  EXPECT_FALSE(pending.pending());
  EXPECT_FALSE(ran);
}
