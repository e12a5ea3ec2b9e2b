// Run times: an io_context with a fixed number of worker threads, created once and never
// destroyed. HTTP_RUNTIME (one worker) carries every management-server request;
// global_runtime (two workers) is the program's main run time.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelta_api {

class Runtime {
 public:
  // Starts `workers` threads, each running the context under a work guard. When only some
  // can be started it runs on those; throws std::system_error when none can.
  explicit Runtime(std::size_t workers);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  asio::io_context::executor_type executor() { return context_.get_executor(); }
  std::size_t worker_count() const { return workers_.size(); }
  // The worker threads, joined at the program's end.
  std::vector<std::thread>& workers() { return workers_; }

  // Fire and forget: the task runs on a worker; nobody awaits it, and an exception that
  // leaves it is logged instead of ending the worker.
  void spawn(asio::awaitable<void> task);

  // As above for a callable returning the task (a coroutine lambda). The callable is kept
  // alive until the task ends, so the lambda's captures stay valid while it runs.
  template <typename F>
    requires std::is_invocable_r_v<asio::awaitable<void>, F>
  void spawn(F&& make_task) {
    asio::co_spawn(context_, std::forward<F>(make_task), &report_task_end);
  }

  // Logs an exception that ended a spawned task.
  static void report_task_end(std::exception_ptr error);

 private:
  ~Runtime() = default;  // run times are leaked on purpose
  asio::io_context context_;
  std::vector<std::thread> workers_;
};

// The request run time: one worker, built on first use (thread-safe), never shut down.
// A failure to build it ends the program.
Runtime& http_runtime();

// Handle so the run time reads as HTTP_RUNTIME->spawn(...), built on first dereference.
struct HttpRuntimeHandle {
  Runtime& operator*() const { return http_runtime(); }
  Runtime* operator->() const { return &http_runtime(); }
};
inline constexpr HttpRuntimeHandle HTTP_RUNTIME{};

// The main run time: two workers, built on first use, never shut down.
Runtime& global_runtime();

}  // namespace kelta_api
