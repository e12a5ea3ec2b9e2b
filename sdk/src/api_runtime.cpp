/*
 * Runs coroutine tasks on detached worker threads that share one asio context per run time. Two
 * run times are made on first use, one with a single worker and one with two, and spawn hands a
 * task to the context, where any worker may resume it.
 */
#include "kelta/sdk/api_runtime.hpp"

#include <asio/executor_work_guard.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "kelta/sdk/log.hpp"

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

[[noreturn]] void fatal(const char* what, const std::exception& e) {
  std::fprintf(stderr, "fatal: %s: %s\n", what, e.what());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

Runtime::Runtime(std::size_t workers) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      t_current = this;
      // Without the guard, run() would return as soon as the context had no work, and the worker
      // would end before the next spawn.
      auto guard = asio::make_work_guard(context_);
      // A handler that throws outside a spawned task must not end the worker.
      for (;;) {
        try {
          // After an exception leaves run(), it may be called again without restarting the
          // context, so the loop simply goes on with the remaining handlers.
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
    // Never joined: the run time lives until the process ends.
    workers_.back().detach();
  }
}

// True only on this run time's own workers: each thread records its run time before entering the
// loop, and other threads keep null.
bool Runtime::in_worker() const { return t_current == this; }

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(context_, std::move(task), &report_task_end);
}

Runtime& http_runtime() {
  static Runtime* runtime = [] {
    // Allocated and never deleted, because the detached workers go on using the context through
    // their captured pointer.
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
