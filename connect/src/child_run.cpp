#include "child_run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "kelta/sdk/log.hpp"
#include "kelta/sdk/thread_start.hpp"
#include "kelta/sdk/util.hpp"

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

bool start_reader(kelta_process::Fd fd, std::string client, std::string stream,
                  std::string tag, std::shared_ptr<OutputTail> tail, std::string end_line) {
  // A line without an end is cut here so one endless line cannot grow without bound.
  constexpr std::size_t kMaxLine = 64 * 1024;
  const std::string what = fmt::format("the {} {} reader", client, stream);
  return kelta_util::start_detached(what, [fd = std::move(fd), client = std::move(client), stream = std::move(stream),
                tag = std::move(tag), tail = std::move(tail),
                end_line = std::move(end_line)]() mutable {
    auto emit = [&](std::string_view line) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!kelta_util::is_valid_utf8(line)) return;
      log_fmt(LogLevel::Debug, tag, "[{}:{}] {}", client, stream, line);
      tail->push(fmt::format("[{}] {}", stream, line));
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
    if (!end_line.empty()) log_fmt(LogLevel::Debug, tag, "{}", end_line);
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
    std::shared_ptr<ChildCell> cell, kelta_process::Child child, const std::string& client_path,
    const WatchNames& names, std::function<void(std::int32_t code, const std::string& tail)> on_end) {
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  const pid_t pid = child.pid();
  {
    std::lock_guard lock(cell->mutex);
    // An earlier child has been reported ended; dropping its handle sends no signal.
    cell->child = std::move(child);
  }
  auto tail = std::make_shared<OutputTail>();
  bool watched = !err || start_reader(std::move(err), names.client, "stderr", names.tag, tail, names.stderr_end);
  watched = watched && (!out || start_reader(std::move(out), names.client, "stdout", names.tag, tail, names.stdout_end));
  watched = watched && kelta_util::start_detached(fmt::format("the {} exit watch", names.client),
                                                  [cell, tail, pid, client = names.client, tag = names.tag,
                                                   on_end = std::move(on_end)] {
    auto code = poll_exit(*cell, pid, client, tag);
    if (!code) return;
    // Let the readers store what the client wrote last.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    on_end(*code, tail->joined());
  });
  if (!watched) return std::unexpected(unwatched_client(*cell, client_path, names.tag));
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
