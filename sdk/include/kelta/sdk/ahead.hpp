// A value worked out ahead on a worker thread, for a caller that will want it soon, and taken
// once by that caller: the work runs while the program does something else.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kelta/sdk/thread_start.hpp"

namespace kelta_util {

template <typename T>
class Ahead {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `work` on a detached worker (the program may end while it runs), replacing a
  // value started earlier and not taken. Without a worker nothing is started.
  void start(std::function<T()> work) {
    auto promise = std::make_shared<std::promise<T>>();
    {
      std::lock_guard lock(mutex_);
      pending_ = Pending{promise->get_future().share(), Clock::now()};
    }
    if (!start_detached("a value ahead", [promise, work = std::move(work)] { promise->set_value(work()); })) {
      std::lock_guard lock(mutex_);
      pending_.reset();
    }
  }

  // Waits for a value still being worked out and drops it: a program that ends must not
  // leave its worker running while the process exits.
  void settle() {
    std::optional<Pending> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(pending_);
    }
    if (taken) taken->value.wait();
  }

  // The value started at most `valid_for` before `now`, waiting for it while it is worked
  // out; none when nothing was started, it was taken already or it is older. Either way
  // nothing is left to take afterwards.
  std::optional<T> take(Clock::time_point now, Clock::duration valid_for) {
    std::optional<Pending> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(pending_);
    }
    if (!taken || now - taken->started > valid_for) return std::nullopt;
    return taken->value.get();
  }

 private:
  struct Pending {
    std::shared_future<T> value;
    Clock::time_point started;
  };
  std::mutex mutex_;
  std::optional<Pending> pending_;  // guarded by mutex_
};

}  // namespace kelta_util
