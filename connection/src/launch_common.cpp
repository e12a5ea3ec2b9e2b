#include "kelta/connection/launch_common.hpp"

#include "kelta/sdk/process.hpp"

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

std::expected<void, std::string> start_detached(const std::vector<std::string>& argv) {
  kelta_process::SpawnOptions options;
  options.on_drop = kelta_process::OnDrop::Detach;
  auto child = kelta_process::spawn(argv, options);
  if (!child) return std::unexpected(child.error());
  // Nobody looks at the client again; the module's waiter reaps it when it ends.
  child->detach();
  return {};
}

}  // namespace kelta_connection
