// Work done ahead: a value worked out on a worker for a caller that will want it soon, so that
// the work runs while the program does something else (pictures, fonts and serial ports while
// the window is made; the DPI and the RDP client's option once the VM screen opens). Every such
// work takes this one form: started, taken once (waiting for it or not), cancelled when it is no
// longer wanted, and settled with all the others by settle_work_ahead() before the program ends.
//
// A work is handed a stop token and looks at it between its steps: once a stop is asked for it
// ends at its next step, and what it returns then is dropped unless the caller asked for it
// (stop_and_take).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelta_util {

namespace detail {
// Runs `body` on a worker of its own (through start_thread), known to settle_work_ahead()
// until it ends, which asks `stop` to stop and joins the worker. Fails, starting nothing, when
// the system gives no thread or once settle_work_ahead() was called.
std::expected<void, std::string> start_work_ahead(std::string_view what, std::stop_source stop,
                                                  std::function<void()> body);
}  // namespace detail

// Asks every work ahead still running to stop and waits until each worker has ended: none runs
// while the process exits and tears down what it uses. For the program's end: works started
// afterwards do not start (their callers do the work themselves, as without a thread).
void settle_work_ahead();

// Settles the work ahead when it goes out of scope: made first in a program's main, no return
// from it leaves a work running into the exit.
struct SettleWorkAheadAtEnd {
  SettleWorkAheadAtEnd() = default;
  SettleWorkAheadAtEnd(const SettleWorkAheadAtEnd&) = delete;
  SettleWorkAheadAtEnd& operator=(const SettleWorkAheadAtEnd&) = delete;
  ~SettleWorkAheadAtEnd() { settle_work_ahead(); }
};

template <typename T>
class WorkAhead {
 public:
  using Clock = std::chrono::steady_clock;
  // What a work of no value (it keeps its answer elsewhere) is taken as.
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Work = std::function<T(std::stop_token)>;

  // `what` names the worker in the error of a start that failed.
  explicit WorkAhead(std::string what) : what_(std::move(what)) {}
  // Stops the works still running (the pending one and those it replaced) and waits for them:
  // nothing they use may go before they end.
  ~WorkAhead() {
    settle();
    std::lock_guard lock(mutex_);
    for (const auto& state : replaced_) state->ended.wait();
  }
  WorkAhead(const WorkAhead&) = delete;
  WorkAhead& operator=(const WorkAhead&) = delete;

  // Starts `work` on a worker of its own; one started earlier and not taken is asked to stop
  // and dropped. `on_ready` runs on the worker once the value can be taken (to wake whoever
  // takes it), unless a stop was asked for. False when no worker could be started: nothing is
  // on its way then, and a caller that needs the value works it out itself.
  bool start(Work work, std::function<void()> on_ready = {}) {
    auto state = replace_with_new();
    auto body = [state, work = std::move(work), on_ready = std::move(on_ready)] { run(*state, work, on_ready); };
    if (detail::start_work_ahead(what_, state->stop, std::move(body))) return true;
    std::lock_guard lock(mutex_);
    if (state_ == state) state_.reset();
    return false;
  }

  // The same on the calling thread, for a work that only hands a task to a run time and
  // returns its record, and for a caller with no thread to spare.
  void start_here(Work work) {
    auto state = replace_with_new();
    run(*state, work, {});
  }

  // Starts `work` unless one is still running (that one is kept); true when one is on its
  // way afterwards.
  bool start_unless_running(Work work, std::function<void()> on_ready = {}) {
    {
      std::lock_guard lock(mutex_);
      if (state_ && !is_ready(state_->ended)) return true;
    }
    return start(std::move(work), std::move(on_ready));
  }

  // Started and not taken, running or ended.
  bool pending() const { return current() != nullptr; }
  bool running() const {
    auto state = current();
    return state && !is_ready(state->ended);
  }
  std::optional<Clock::time_point> started_at() const {
    auto state = current();
    return state ? std::optional(state->started) : std::nullopt;
  }
  // Ready once the pending work has ended; invalid when none is pending.
  std::shared_future<void> ended() const {
    auto state = current();
    return state ? state->ended : std::shared_future<void>();
  }

  // The value, waiting for the work while it runs; none when nothing is pending. Nothing is
  // left to take afterwards.
  std::optional<Value> take() {
    auto state = detach();
    if (!state) return std::nullopt;
    state->ready.wait();
    return std::move(state->value);
  }

  // The value when it is ready; otherwise none, and the work stays on its way.
  std::optional<Value> take_if_ready() {
    std::shared_ptr<State> state;
    {
      std::lock_guard lock(mutex_);
      if (!state_ || !is_ready(state_->ready)) return std::nullopt;
      state = std::exchange(state_, nullptr);
    }
    return std::move(state->value);
  }

  // Asks the pending work to stop and drops it, waiting for nothing.
  void cancel() {
    std::lock_guard lock(mutex_);
    retire();
  }

  // Asks the pending work to stop, waits until it has ended and gives what it made by then
  // (for a caller that must free it).
  std::optional<Value> stop_and_take() {
    auto state = detach();
    if (!state) return std::nullopt;
    state->stop.request_stop();
    state->ended.wait();
    return std::move(state->value);
  }

  // The same, dropping what it made.
  void settle() { (void)stop_and_take(); }

 private:
  struct State {
    std::stop_source stop;
    Clock::time_point started = Clock::now();
    std::optional<Value> value;  // written once, before `ready`
    std::promise<void> made, finished;
    std::shared_future<void> ready = made.get_future().share();
    std::shared_future<void> ended = finished.get_future().share();  // after on_ready
  };

  static bool is_ready(const std::shared_future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  static void run(State& state, const Work& work, const std::function<void()>& on_ready) {
    if constexpr (std::is_void_v<T>) {
      work(state.stop.get_token());
      state.value.emplace();
    } else {
      state.value.emplace(work(state.stop.get_token()));
    }
    state.made.set_value();
    if (on_ready && !state.stop.stop_requested()) on_ready();
    state.finished.set_value();
  }

  std::shared_ptr<State> replace_with_new() {
    auto state = std::make_shared<State>();
    std::lock_guard lock(mutex_);
    retire();
    state_ = state;
    return state;
  }

  // The pending work asked to stop and kept until it ends (mutex_ held).
  void retire() {
    std::erase_if(replaced_, [](const auto& r) { return is_ready(r->ended); });
    if (!state_) return;
    state_->stop.request_stop();
    replaced_.push_back(std::move(state_));
    state_ = nullptr;
  }

  std::shared_ptr<State> current() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  std::shared_ptr<State> detach() {
    std::lock_guard lock(mutex_);
    return std::exchange(state_, nullptr);
  }

  std::string what_;
  mutable std::mutex mutex_;
  std::shared_ptr<State> state_;  // guarded by mutex_
  std::vector<std::shared_ptr<State>> replaced_;  // asked to stop, maybe still running; guarded by mutex_
};

}  // namespace kelta_util
