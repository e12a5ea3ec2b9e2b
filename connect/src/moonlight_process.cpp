/*
 * Finds the moonlight executable, starts it with its output piped, and reports how it ended
 * through two callbacks. spawn() starts the child and hands it to watch_child with a function that
 * logs the exit code and passes it to the callbacks. The callbacks and the child's cell sit in one
 * shared block, held by both the object and that function. Set the error callback before spawn(),
 * which can call it before returning.
 */
#include "kelta/connect/moonlight_process.hpp"

#include <unistd.h>


#include "child_run.hpp"
#include "kelta/sdk/log/log.hpp"

namespace kelta_connect {

using kelta_log::log_fmt;
using kelta_log::LogLevel;

namespace {
constexpr std::string_view kTag = "moonlight";
constexpr std::string_view kPasswordPrefix = "--password=";

// The error_code overload does not throw on a failed lookup: a path that cannot be examined counts
// as absent.
bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}
}  // namespace

// Masks the value of a joined password argument whatever its length: {"--password=abc", "-x"}
// becomes ["--password=***", "-x"]. Quotes inside an argument are not escaped, so the result is
// for reading, not for parsing.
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
  // A copy beside the program wins over the one in bin_dir; without a known exe_dir only bin_dir
  // is tried.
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

// Held by shared_ptr so that the exit function given to watch_child can still reach the callbacks
// after the MoonlightProcess is gone.
struct MoonlightProcess::Cells {
  std::shared_ptr<detail::ChildCell> child = std::make_shared<detail::ChildCell>();
  detail::CallbackCell<ExitCallback> exit;
  detail::CallbackCell<ErrorCallback> error;
};

MoonlightProcess::MoonlightProcess() : cells_(std::make_shared<Cells>()) {}

MoonlightProcess::~MoonlightProcess() {
  detail::kill_on_drop(*cells_->child, kTag, "MoonlightProcess dropped, killing moonlight");
}

void MoonlightProcess::set_exit_callback(ExitCallback callback) { cells_->exit.set(std::move(callback)); }

void MoonlightProcess::set_error_callback(ErrorCallback callback) { cells_->error.set(std::move(callback)); }

std::expected<void, std::string> MoonlightProcess::spawn(const std::string& client_path,
                                                         const std::vector<std::string>& args) {
  // argv[0] is the client path itself, so args must hold only what follows it.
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
    // A failed start is reported both here and in the return value; the exit callback is not
    // called, as no process ran.
    cells_->error.call(text);
    return std::unexpected(std::move(text));
  }

  const detail::WatchNames names{.client = "moonlight",
                                 .client_path = client_path,
                                 .tag = std::string(kTag),
                                 .stderr_end = "moonlight stderr reader thread exited",
                                 .stdout_end = "moonlight stdout reader thread exited"};
  auto watched = detail::watch_child(cells_->child, std::move(*child), names,
                                     [cells = cells_](std::int32_t code, const std::string& tail) {
    log_fmt(LogLevel::Info, kTag, "moonlight exited, code={}", code);
    // A non-zero code calls the error callback first, then the exit callback; code 0 calls the
    // exit callback alone.
    if (code != 0) {
      const std::string message = fmt::format("moonlight exited with code {}", code);
      log_fmt(LogLevel::Error, kTag, "{}", message);
      if (!tail.empty()) log_fmt(LogLevel::Error, kTag, "moonlight output before exit:\n{}", tail);
      cells->error.call(message);
    }
    cells->exit.call(code);
  });
  if (!watched) {
    // Ended like a client that could not be started, never left running unwatched.
    cells_->error.call(watched.error());
    return std::unexpected(std::move(watched.error()));
  }
  return {};
}

}  // namespace kelta_connect
