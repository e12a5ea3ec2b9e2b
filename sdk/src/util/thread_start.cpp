/*
 * Logs a failed thread start as an error and returns the same text, so the caller can pass on what
 * was logged.
 */
#include "kelta/sdk/util/thread_start.hpp"

#include <fmt/format.h>

#include "kelta/sdk/log/log.hpp"

namespace kelta_util::detail {

std::string thread_start_failed(std::string_view what, const std::system_error& error) {
  std::string text = fmt::format("failed to spawn thread for {}: {}", what, error.what());
  kelta_log::log_message(kelta_log::LogLevel::Error, "thread", text);
  return text;
}

}  // namespace kelta_util::detail
