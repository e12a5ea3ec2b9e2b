// The log: one line per message to standard output and to the day's log file under
// ~/.dunmarch/logs/. Line: "[LEVEL] [YYYY-MM-DD HH:MM:SS] [tag] message".
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelta_log {

enum class LogLevel : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(LogLevel level);

namespace detail {
extern std::atomic<std::uint8_t> max_level;
}

// True when a message of this level would be written (one relaxed load and a comparison).
inline bool enabled(LogLevel level) {
  return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// The text with every control character written out: a line feed as a backslash and "n",
// every other C0 control, DEL and the C1 controls as a backslash, "x" and two lower-case
// hexadecimal digits. Everything else, valid UTF-8 or not, is kept as it is.
std::string escape_control(std::string_view text);
// Appends at most `max_out` bytes and never part of a character; returns the bytes of `text`
// taken.
std::size_t append_escaped(std::string& out, std::string_view text,
                           std::size_t max_out = std::string_view::npos);

// The most bytes of a message one line holds once escaped. Messages carry outside texts
// (server replies, IPC lines, program output) of any size.
inline constexpr std::size_t kMaxLoggedText = 4096;

// Writes one line when the level passes; the message, without the line breaks it ends with,
// goes through escape_control, so a message (and whatever outside text it holds) never spans
// or forges lines. A message whose escaped form is longer than kMaxLoggedText is cut there
// (at a whole character) and followed by "… (N bytes)" with its full length. Never fails
// towards the caller.
void log_message(LogLevel level, std::string_view tag, std::string_view message);

// Lets the first `burst` lines of one kind through in each `interval`, and counts the rest:
// a peer can repeat a mistake far faster than anybody reads the log.
class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  LineLimiter(std::size_t burst, Clock::duration interval);
  // None when this line is to be left out; otherwise how many were left out before it.
  std::optional<std::size_t> admit(Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;
  std::size_t burst_;
  Clock::duration interval_;
  Clock::time_point window_start_{};
  std::size_t in_window_ = 0;
  std::size_t left_out_ = 0;
};

// log_message through `limiter`; a line let through after some were left out says how many,
// " (N similar lines left out)".
void log_limited(LineLimiter& limiter, LogLevel level, std::string_view tag, std::string_view message);

// The formatting form: nothing is formatted unless the level passes.
template <typename... Args>
inline void log_fmt(LogLevel level, std::string_view tag, fmt::format_string<Args...> format,
                    Args&&... args) {
  if (!enabled(level)) return;
  log_message(level, tag, fmt::format(format, std::forward<Args>(args)...));
}

// Sets the maximum level, then opens the day's file under the home directory's
// .dunmarch/logs. Without a home directory the log goes to standard output only.
void init_logger(LogLevel max_level);

// Creates `dir` and opens "kelta_sdk_YYYY-MM-DD.log" in it for appending. The first file
// opened stays installed for the rest of the process.
void open_log_file(const std::filesystem::path& dir);

void set_log_level(LogLevel level);
LogLevel log_level();

// The path of the installed log file, empty when none is open.
std::filesystem::path log_file_path();

}  // namespace kelta_log

template <>
struct fmt::formatter<kelta_log::LogLevel> {
  // A width or alignment asked for by a caller is accepted and ignored.
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <typename FormatContext>
  auto format(kelta_log::LogLevel level, FormatContext& ctx) const {
    auto name = kelta_log::level_name(level);
    return std::copy(name.begin(), name.end(), ctx.out());
  }
};
