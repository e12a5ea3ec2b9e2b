#include "child_run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/thread_start.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_connect::detail {

using kelta_log::log_fmt;
using kelta_log::LogLevel;

void OutputTail::push(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

std::string OutputTail::joined() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& line : lines_) {
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return out;
}

ClientOutput::ClientOutput() : log_lines(kLoggedPerSecond, std::chrono::seconds(1)) {}

namespace {

// The line with each byte of an invalid UTF-8 sequence written as "\xNN": the log shows
// what the client printed, and a client cannot hide a line by breaking its encoding.
std::string escaped_utf8(std::string_view line) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    // The longest valid character here, else one byte.
    std::size_t len = 0;
    for (std::size_t n = 1; n <= 4 && i + n <= line.size() && !len; ++n)
      if (kelta_util::is_valid_utf8(line.substr(i, n))) len = n;
    if (len) {
      out.append(line.substr(i, len));
      i += len;
      continue;
    }
    const auto byte = static_cast<unsigned char>(line[i++]);
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

void log_left_out(std::string_view tag, std::size_t count) {
  log_fmt(LogLevel::Warn, tag, "{} lines of client output left out", count);
}

}  // namespace

void ClientOutput::log(std::string_view tag, std::string_view client, std::string_view stream,
                       std::string_view text) {
  if (!kelta_log::enabled(LogLevel::Debug)) return;
  // The limiter's own count reaches only the next line let through; the stream's end must be
  // able to say it too, so the count is kept here.
  if (!log_lines.admit()) {
    left_out.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (auto count = left_out.exchange(0, std::memory_order_relaxed)) log_left_out(tag, count);
  log_fmt(LogLevel::Debug, tag, "[{}:{}] {}", client, stream, text);
}

void ClientOutput::report_left_out(std::string_view tag) {
  if (auto count = left_out.exchange(0, std::memory_order_relaxed)) log_left_out(tag, count);
}

bool start_reader(kelta_process::Fd fd, ReaderNames names, std::shared_ptr<ClientOutput> output) {
  // A line without an end is cut here so one endless line cannot grow without bound.
  constexpr std::size_t kMaxLine = 64 * 1024;
  const std::string what = fmt::format("the {} {} reader", names.client, names.stream);
  return kelta_util::start_detached(what, [fd = std::move(fd), names = std::move(names),
                                           output = std::move(output)]() mutable {
    const std::string& stream = names.stream;
    const std::string& tag = names.tag;
    auto emit = [&](std::string_view line) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const std::string text = kelta_util::is_valid_utf8(line) ? std::string(line) : escaped_utf8(line);
      output->log(tag, names.client, stream, text);
      output->tail.push(fmt::format("[{}] {}", stream, text));
    };
    std::string pending;
    char chunk[8192];
    for (;;) {
      auto n = kelta_process::read_some(fd.get(), chunk, sizeof chunk);
      if (!n || *n == 0) break;
      pending.append(chunk, *n);
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        emit(std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
      if (pending.size() > kMaxLine) {
        emit(pending);
        pending.clear();
      }
    }
    if (!pending.empty()) emit(pending);
    // What the flood's last second left out is said before the stream's end.
    output->report_left_out(tag);
    if (!names.end_line.empty()) log_fmt(LogLevel::Debug, tag, "{}", names.end_line);
  }).has_value();
}

std::optional<std::int32_t> poll_exit(ChildCell& cell, pid_t pid, std::string_view client,
                                      std::string_view tag) {
  for (;;) {
    std::expected<std::optional<kelta_process::ExitStatus>, std::string> state;
    {
      std::lock_guard lock(cell.mutex);
      if (!cell.child || cell.child->pid() != pid) return std::nullopt;
      state = cell.child->try_wait();
    }
    if (!state) {
      log_fmt(LogLevel::Warn, tag, "try_wait on {} failed: {}", client, state.error());
      return -1;
    }
    if (*state) return (*state)->code().value_or(-1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string unwatched_client(ChildCell& cell, const std::string& client_path, std::string_view tag) {
  std::string text = fmt::format("failed to spawn {}: no thread to watch it", client_path);
  log_fmt(LogLevel::Error, tag, "{}", text);
  std::lock_guard lock(cell.mutex);
  if (cell.child) (void)cell.child->kill();
  return text;
}

std::expected<void, std::string> watch_child(
    std::shared_ptr<ChildCell> cell, kelta_process::Child child, const WatchNames& names,
    std::function<void(std::int32_t code, const std::string& tail)> on_end) {
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  const pid_t pid = child.pid();
  {
    std::lock_guard lock(cell->mutex);
    // An earlier child has been reported ended; dropping its handle sends no signal.
    cell->child = std::move(child);
  }
  auto output = std::make_shared<ClientOutput>();
  auto reader = [&](kelta_process::Fd fd, std::string stream, const std::string& end_line) {
    return start_reader(std::move(fd),
                        {.client = names.client, .stream = std::move(stream), .tag = names.tag, .end_line = end_line},
                        output);
  };
  bool watched = !err || reader(std::move(err), "stderr", names.stderr_end);
  watched = watched && (!out || reader(std::move(out), "stdout", names.stdout_end));
  watched = watched && kelta_util::start_detached(fmt::format("the {} exit watch", names.client),
                                                  [cell, output, pid, client = names.client, tag = names.tag,
                                                   on_end = std::move(on_end)] {
    auto code = poll_exit(*cell, pid, client, tag);
    if (!code) return;
    // Let the readers store what the client wrote last.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    on_end(*code, output->tail.joined());
  });
  if (!watched) return std::unexpected(unwatched_client(*cell, names.client_path, names.tag));
  return {};
}

void kill_on_drop(ChildCell& cell, std::string_view tag, std::string_view line) {
  std::lock_guard lock(cell.mutex);
  if (!cell.child) return;
  log_fmt(LogLevel::Debug, tag, "{}", line);
  // A child whose end was already seen is not signalled again (Child keeps its status).
  (void)cell.child->terminate(kClientStopGrace);
}

}  // namespace kelta_connect::detail
