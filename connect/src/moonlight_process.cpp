#include "kelta/connect/moonlight_process.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "child_run.hpp"
#include "kelta/sdk/log.hpp"
#include "kelta/sdk/thread_start.hpp"

namespace kelta_connect {

using kelta_log::log_fmt;
using kelta_log::LogLevel;

namespace {
constexpr std::string_view kTag = "moonlight";
constexpr std::string_view kPasswordPrefix = "--password=";

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}
}  // namespace

std::string moonlight_args_for_log(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) out += ", ";
    const std::string& arg = args[i];
    out += '"';
    if (arg.starts_with(kPasswordPrefix)) {
      out += kPasswordPrefix;
      out += "***";
    } else {
      out += arg;
    }
    out += '"';
  }
  out += "]";
  return out;
}

std::optional<std::filesystem::path> own_executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::optional<std::filesystem::path> find_moonlight_executable(
    const std::optional<std::filesystem::path>& exe_dir, const std::filesystem::path& bin_dir) {
  if (exe_dir) {
    auto beside = *exe_dir / "moonlight";
    if (path_exists(beside)) return beside;
  }
  auto system = bin_dir / "moonlight";
  if (path_exists(system)) return system;
  return std::nullopt;
}

std::optional<std::filesystem::path> find_moonlight_executable() {
  return find_moonlight_executable(own_executable_dir(), "/usr/bin");
}

struct MoonlightProcess::Cells {
  std::shared_ptr<detail::ChildCell> child = std::make_shared<detail::ChildCell>();
  struct Exit {
    std::mutex mutex;
    ExitCallback callback;
  };
  std::shared_ptr<Exit> exit = std::make_shared<Exit>();
  struct Error {
    std::mutex mutex;
    ErrorCallback callback;
  };
  std::shared_ptr<Error> error = std::make_shared<Error>();
};

MoonlightProcess::MoonlightProcess() : cells_(std::make_shared<Cells>()) {}

MoonlightProcess::~MoonlightProcess() {
  detail::kill_on_drop(*cells_->child, kTag, "MoonlightProcess dropped, killing moonlight");
}

void MoonlightProcess::set_exit_callback(ExitCallback callback) {
  std::lock_guard lock(cells_->exit->mutex);
  cells_->exit->callback = std::move(callback);
}

void MoonlightProcess::set_error_callback(ErrorCallback callback) {
  std::lock_guard lock(cells_->error->mutex);
  cells_->error->callback = std::move(callback);
}

std::expected<void, std::string> MoonlightProcess::spawn(const std::string& client_path,
                                                         const std::vector<std::string>& args) {
  std::vector<std::string> argv{client_path};
  argv.insert(argv.end(), args.begin(), args.end());
  log_fmt(LogLevel::Info, kTag, "Spawning moonlight: {} [args count={}]", client_path,
          args.size());
  log_fmt(LogLevel::Debug, kTag, "Moonlight args: {}", moonlight_args_for_log(args));

  kelta_process::SpawnOptions options;
  options.stdout_mode = kelta_process::Stdio::Pipe;
  options.stderr_mode = kelta_process::Stdio::Pipe;
  auto child = kelta_process::spawn(argv, options);
  if (!child) {
    std::string text = fmt::format("failed to spawn {}: {}", client_path, child.error());
    log_fmt(LogLevel::Error, kTag, "{}", text);
    std::lock_guard lock(cells_->error->mutex);
    if (cells_->error->callback) cells_->error->callback(text);
    return std::unexpected(std::move(text));
  }

  auto out = child->take_stdout();
  auto err = child->take_stderr();
  const pid_t pid = child->pid();
  {
    std::lock_guard lock(cells_->child->mutex);
    cells_->child->child = std::move(*child);
  }
  auto tail = std::make_shared<detail::OutputTail>();
  bool watched = !err || detail::start_reader(std::move(err), "moonlight", "stderr", std::string(kTag),
                                              tail, "moonlight stderr reader thread exited");
  watched = watched && (!out || detail::start_reader(std::move(out), "moonlight", "stdout",
                                                     std::string(kTag), tail,
                                                     "moonlight stdout reader thread exited"));
  watched = watched && kelta_util::start_detached("the moonlight exit watch", [cells = cells_, tail, pid] {
    auto code = detail::poll_exit(*cells->child, pid, "moonlight", kTag);
    if (!code) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string text = tail->joined();
    log_fmt(LogLevel::Info, kTag, "moonlight exited, code={}", *code);
    if (*code != 0) {
      const std::string message = fmt::format("moonlight exited with code {}", *code);
      log_fmt(LogLevel::Error, kTag, "{}", message);
      if (!text.empty()) log_fmt(LogLevel::Error, kTag, "moonlight output before exit:\n{}", text);
      std::lock_guard lock(cells->error->mutex);
      if (cells->error->callback) cells->error->callback(message);
    }
    std::lock_guard lock(cells->exit->mutex);
    if (cells->exit->callback) cells->exit->callback(*code);
  });
  if (!watched) {
    // Ended like a client that could not be started, never left running unwatched.
    std::string text = detail::unwatched_client(*cells_->child, client_path, kTag);
    std::lock_guard lock(cells_->error->mutex);
    if (cells_->error->callback) cells_->error->callback(text);
    return std::unexpected(std::move(text));
  }
  return {};
}

}  // namespace kelta_connect
