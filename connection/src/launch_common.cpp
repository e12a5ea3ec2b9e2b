#include "kelta/connection/launch_common.hpp"

#include "kelta/sdk/process/process.hpp"

#include <system_error>

namespace kelta_connection {

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::optional<std::filesystem::path> own_executable_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::expected<void, std::string> start_detached(const std::vector<std::string>& argv,
                                                const std::optional<std::string>& input) {
  kelta_process::SpawnOptions options;
  options.on_drop = kelta_process::OnDrop::Detach;
  // A session outlives kelta-client (its end or restart is no reason to end the session).
  options.parent_death_signal = 0;
  if (input) options.stdin_mode = kelta_process::Stdio::Pipe;
  auto child = kelta_process::spawn(argv, options);
  if (!child) return std::unexpected(child.error());
  if (input) {
    kelta_process::Fd in = child->take_stdin();
    // A child that ended before reading is seen by whoever waits for its outcome.
    (void)kelta_process::write_all(in.get(), *input);
  }
  // Nobody looks at the client again; the module's waiter reaps it when it ends.
  child->detach();
  return {};
}

}  // namespace kelta_connection
