#include "kelta/sdk/log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

#include "kelta/sdk/util/safe_file.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_log {
namespace detail {
std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(LogLevel::Info)};
}

namespace {

struct LogFile {
  int fd;
  std::filesystem::path path;
  std::mutex mutex;
};

// Set once, never replaced or closed: detached threads may log while the process exits.
std::atomic<LogFile*> g_file{nullptr};

std::string local_time(const char* pattern) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

std::size_t append_escaped(std::string& out, std::string_view text, std::size_t max_out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  auto hex = [&](unsigned value) {
    out += "\\x";
    out += kHex[(value >> 4) & 0xf];
    out += kHex[value & 0xf];
  };
  // Where the character being written began, in `text` and in `out`: a cut inside it
  // gives the whole character back.
  std::size_t char_in = 0, char_out = out.size();
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xc0) != 0x80) {
      char_in = i;
      char_out = out.size();
    }
    const bool c1 = c == 0xc2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    const std::size_t width = c == '\n' ? 2 : (c < 0x20 || c == 0x7f || c1) ? 4 : 1;
    if (out.size() - start + width > max_out) break;
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      hex(c);
    } else if (c1) {
      // C1 controls (U+0080 to U+009F) steer terminals as the C0 ones do.
      hex(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  // Cut inside a character (not a run of stray continuation bytes): end before it.
  if (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80 && i - char_in < 4) {
    out.resize(char_out);
    i = char_in;
  }
  return i;
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "TRACE";
}

void log_message(LogLevel level, std::string_view tag, std::string_view message) {
  if (!enabled(level)) return;
  std::string line;
  line.reserve(message.size() + tag.size() + 40);
  line += '[';
  line += level_name(level);
  line += "] [";
  line += local_time("%Y-%m-%d %H:%M:%S");
  line += "] [";
  line += tag;
  line += "] ";
  // Messages carry outside text (device descriptions, request lines, server ids): a control
  // character in it must not start a line of its own or steer the terminal showing the log.
  // Line breaks that only end the text (a program's error output) are dropped.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
    message.remove_suffix(1);
  if (append_escaped(line, message, kMaxLoggedText) < message.size())
    line += fmt::format("{} ({} bytes)", kelta_util::kEllipsis, message.size());
  line += '\n';
  // One write call per copy, so concurrent writers (threads, or the other program appending
  // to the same file) never split a line.
  (void)kelta_util::write_all(STDOUT_FILENO, line);  // a log line that cannot be written is dropped
  if (LogFile* file = g_file.load(std::memory_order_acquire)) {
    std::lock_guard lock(file->mutex);
    (void)kelta_util::write_all(file->fd, line);
  }
}

LineLimiter::LineLimiter(std::size_t burst, Clock::duration interval) : burst_(burst), interval_(interval) {}

std::optional<std::size_t> LineLimiter::admit(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (in_window_ == 0 || now - window_start_ >= interval_) {
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= burst_) {
    ++left_out_;
    return std::nullopt;
  }
  ++in_window_;
  return std::exchange(left_out_, 0);
}

void log_limited(LineLimiter& limiter, LogLevel level, std::string_view tag, std::string_view message) {
  if (!enabled(level)) return;
  auto left_out = limiter.admit();
  if (!left_out) return;
  if (*left_out == 0) return log_message(level, tag, message);
  log_message(level, tag, fmt::format("{} ({} similar lines left out)", message, *left_out));
}

void init_logger(LogLevel max_level) {
  set_log_level(max_level);
  auto home = kelta_util::home_dir();
  if (!home) return;
  open_log_file(*home / ".dunmarch" / "logs");
}

void open_log_file(const std::filesystem::path& dir) {
  // The lines name users, servers and virtual machines: the folder and its files are the
  // user's alone, also when an older start made them readable for everybody. What belongs to
  // another user is left as it is.
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);  // failures show up when opening
  ::mkdir(dir.c_str(), 0700);
  struct stat folder {};
  if (::lstat(dir.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && folder.st_uid == ::geteuid() &&
      (folder.st_mode & 077) != 0)
    ::chmod(dir.c_str(), folder.st_mode & 0700);
  auto path = dir / ("kelta_sdk_" + local_time("%Y-%m-%d") + ".log");
  // Without blocking, and only a regular file: a FIFO there would hold the program up at its
  // first line, a device would take every line. Like every failure of the log file, silent.
  auto opened = kelta_util::open_regular_for_append(path, 0600);
  if (!opened) return;
  int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::fchmod(fd, st.st_mode & 0600);
  auto* file = new LogFile{fd, path, {}};
  LogFile* expected = nullptr;
  if (!g_file.compare_exchange_strong(expected, file, std::memory_order_acq_rel)) {
    ::close(fd);
    delete file;
  }
}

void set_log_level(LogLevel level) {
  detail::max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

LogLevel log_level() {
  return static_cast<LogLevel>(detail::max_level.load(std::memory_order_relaxed));
}

std::filesystem::path log_file_path() {
  if (LogFile* file = g_file.load(std::memory_order_acquire)) return file->path;
  return {};
}

}  // namespace kelta_log
