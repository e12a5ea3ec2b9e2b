// The one way both programs start a thread. A system that gives no thread (a process limit,
// no memory for a stack) is an error the caller shows or works around, never an abort: a
// bare std::thread or std::async throws std::system_error then, and uncaught that ends the
// program.
#pragma once

#include <expected>
#include <future>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace kelta_util {

namespace detail {
// Logs the failed start at ERROR and returns its text, "failed to spawn thread for {what}: {reason}".
std::string thread_start_failed(std::string_view what, const std::system_error& error);
}  // namespace detail

// `body` running on a new thread, for the caller to join or detach; `what` names the thread
// in the error.
template <typename F>
[[nodiscard]] std::expected<std::thread, std::string> start_thread(std::string_view what, F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return std::unexpected(detail::thread_start_failed(what, e));
  }
}

// `body` running on a detached thread of its own.
template <typename F>
[[nodiscard]] std::expected<void, std::string> start_detached(std::string_view what, F&& body) {
  auto started = start_thread(what, std::forward<F>(body));
  if (!started) return std::unexpected(std::move(started.error()));
  started->detach();
  return {};
}

// `body` running on a new thread, its result in the future (whose destruction waits for it).
template <typename F>
[[nodiscard]] std::expected<std::future<std::invoke_result_t<std::decay_t<F>>>, std::string> start_async(
    std::string_view what, F&& body) {
  try {
    return std::async(std::launch::async, std::forward<F>(body));
  } catch (const std::system_error& e) {
    return std::unexpected(detail::thread_start_failed(what, e));
  }
}

}  // namespace kelta_util
