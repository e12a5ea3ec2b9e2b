/*
 * Chooses a base directory for per-user runtime files and creates private folders in it.
 * private_runtime_base takes XDG_RUNTIME_DIR if runtime_dir_problem finds nothing against it, and
 * /tmp otherwise. make_private_folder then creates a uniquely named folder in a given base, with
 * /tmp as its second choice.
 */
#include "kelta/sdk/util/runtime_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "kelta/sdk/log/log.hpp"

namespace kelta_util {

// Returns nullopt for a usable directory, otherwise the reason as text for a log line. A
// socket_tail of 0 skips the length test; otherwise it is the number of bytes to be added after
// the directory.
std::optional<std::string> runtime_dir_problem(const std::filesystem::path& dir,
                                               std::size_t socket_tail) {
  if (!dir.is_absolute()) return std::string("not an absolute path");
  if (socket_tail != 0 && dir.native().size() + socket_tail > kMaxSocketPath)
    return std::string("too long for a socket path");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::system_category().message(errno);
  if (!S_ISDIR(st.st_mode)) return std::string("not a directory");
  if (st.st_uid != ::geteuid()) return "owned by uid " + std::to_string(st.st_uid);
  // Only the nine permission bits are compared, while the message also shows the set-id and sticky
  // bits.
  if ((st.st_mode & 0777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("mode ") + mode + ", not 0700";
  }
  return std::nullopt;
}

std::filesystem::path private_runtime_base(std::size_t socket_tail) {
  const std::filesystem::path fallback = "/tmp";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return fallback;
  const std::filesystem::path dir(runtime);
  auto problem = runtime_dir_problem(dir, socket_tail);
  if (!problem) return dir;
  // One warning per process, with the reason found first; later calls fall back silently.
  static std::once_flag warned;
  std::call_once(warned, [&] {
    kelta_log::log_fmt(kelta_log::LogLevel::Warn, "kelta_system",
                       "XDG_RUNTIME_DIR {} is not usable ({}), using {}", dir.string(), *problem,
                       fallback.string());
  });
  return fallback;
}

// name_pattern must end in "XXXXXX", which mkdtemp replaces in the string it is given; hence the
// writable copy in make.
std::expected<std::filesystem::path, PrivateFolderError> make_private_folder(const std::filesystem::path& base,
                                                                             std::string_view name_pattern) {
  const std::filesystem::path fallback = "/tmp";
  auto make = [&](const std::filesystem::path& in) -> std::expected<std::filesystem::path, PrivateFolderError> {
    std::string pattern = (in / name_pattern).string();
    // mkdtemp makes a new directory of mode 0700 under a name nobody could have taken before.
    if (::mkdtemp(pattern.data()) != nullptr) return std::filesystem::path(pattern);
    return std::unexpected(PrivateFolderError{in, std::system_category().message(errno)});
  };
  auto made = make(base);
  // A failure in /tmp itself is final, since a second try would use the same directory.
  if (made || base == fallback) return made;
  kelta_log::log_fmt(kelta_log::LogLevel::Warn, "kelta_system",
                     "cannot create a private directory in {} ({}), using {}", base.string(),
                     made.error().reason, fallback.string());
  return make(fallback);
}

}  // namespace kelta_util
