#include "kelta/sdk/api/runtime.hpp"

#include <asio/executor_work_guard.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/thread_start.hpp"

namespace kelta_api {

namespace {

constexpr std::string_view kTag = "kelta_api";

}  // namespace

void Runtime::report_task_end(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    kelta_log::log_fmt(kelta_log::LogLevel::Error, kTag, "Task failed: {}", e.what());
  } catch (...) {
    kelta_log::log_message(kelta_log::LogLevel::Error, kTag, "Task failed: unknown exception");
  }
}

namespace {

thread_local const Runtime* t_current = nullptr;

// At the program's end the workers are stopped before the libraries' exit-time clean-up runs
// (atexit handlers run in reverse order of registration, and OpenSSL registers its own when
// it is loaded): a TLS request still running on a worker once used OpenSSL's freed locks
// and ended the program with SIGSEGV.
struct ExitStop {
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<Runtime*> runtimes;
  std::size_t running = 0;  // workers inside their loop
};

ExitStop& exit_stop() {
  static auto* s = new ExitStop;
  return *s;
}

void stop_workers_at_exit() {
  auto& s = exit_stop();
  std::unique_lock lock(s.mutex);
  for (Runtime* r : s.runtimes) r->context().stop();
  // A worker that ends the program itself cannot wait for its own end.
  const std::size_t self = t_current != nullptr ? 1 : 0;
  if (!s.ended.wait_for(lock, std::chrono::seconds(2), [&] { return s.running <= self; })) return;
  // Out of their loops, the workers still run their threads' own clean-up: the libraries'
  // per-thread destructors (OpenSSL frees a worker's error state there). The exit handlers
  // after this one free what those use, so the program ends only once the threads are gone;
  // a worker that ran a request at exit otherwise now and then ended it with "double free
  // or corruption". A worker stuck in a handler (the wait above ran out) is left alone.
  std::vector<std::thread*> joinable;
  for (Runtime* r : s.runtimes)
    for (auto& t : r->workers())
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) joinable.push_back(&t);
  lock.unlock();
  for (std::thread* t : joinable) t->join();
}

[[noreturn]] void fatal(const char* what, const std::exception& e) {
  std::fprintf(stderr, "fatal: %s: %s\n", what, e.what());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

Runtime::Runtime(std::size_t workers) {
  {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(stop_workers_at_exit); });
    auto& s = exit_stop();
    std::lock_guard lock(s.mutex);
    s.runtimes.push_back(this);
    s.running += workers;
  }
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    auto worker = kelta_util::start_thread("a run time worker", [this] {
      t_current = this;
      struct Ended {
        ~Ended() {
          auto& s = exit_stop();
          std::lock_guard lock(s.mutex);
          --s.running;
          s.ended.notify_all();
        }
      } ended;
      auto guard = asio::make_work_guard(context_);
      // A handler that throws outside a spawned task must not end the worker.
      for (;;) {
        try {
          context_.run();
          return;
        } catch (const std::exception& e) {
          kelta_log::log_fmt(kelta_log::LogLevel::Error, kTag, "Run time handler failed: {}",
                             e.what());
        } catch (...) {
          kelta_log::log_message(kelta_log::LogLevel::Error, kTag,
                                 "Run time handler failed: unknown exception");
        }
      }
    });
    if (!worker) {
      // The workers already running use this run time: it goes on with them. Without any it
      // is not made at all, and nothing may refer to it afterwards.
      auto& s = exit_stop();
      std::lock_guard lock(s.mutex);
      s.running -= workers - i;
      if (i > 0) break;
      std::erase(s.runtimes, this);
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), worker.error());
    }
    // Joined only at the program's end (stop_workers_at_exit): the run time lives until then.
    workers_.push_back(std::move(*worker));
  }
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(context_, std::move(task), &report_task_end);
}

Runtime& http_runtime() {
  static Runtime* runtime = [] {
    try {
      return new Runtime(1);
    } catch (const std::exception& e) {
      fatal("the request run time could not be created", e);
    }
  }();
  return *runtime;
}

Runtime& global_runtime() {
  static Runtime* runtime = [] {
    try {
      return new Runtime(2);
    } catch (const std::exception& e) {
      fatal("the global asynchronous run time cannot be created", e);
    }
  }();
  return *runtime;
}

}  // namespace kelta_api
