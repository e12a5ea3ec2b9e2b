// The runner's private socket folders: where they go, and the sweep of those whose runner is
// gone (kill -9, a crash, a power cut leave them behind under /tmp).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "kelta/connect/ipc.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/runtime_dir.hpp"

namespace kelta_connect {

using kelta_log::log_fmt;
using kelta_log::LogLevel;

namespace {

constexpr std::string_view kTag = "ipc";

// "/kelta-XXXXXX/kelta-<pid>.sock" after the base, a pid of up to 10 digits.
constexpr std::size_t kSocketTail = std::string_view("/kelta-XXXXXX/kelta-.sock").size() + 10;

bool is_private_dir_name(std::string_view name) {
  constexpr std::string_view prefix = "kelta-";
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// The pid in "kelta-<pid>.sock".
std::optional<pid_t> socket_pid(std::string_view name) {
  constexpr std::string_view prefix = "kelta-", suffix = ".sock";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0)
    return std::nullopt;
  return pid;
}

// The one entry of a folder, when it holds exactly one.
std::optional<std::string> only_entry(int dir_fd) {
  int fd = ::dup(dir_fd);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::optional<std::string> found;
  int count = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++count == 1) found = std::string(name);
  }
  ::closedir(dir);
  if (count != 1) return std::nullopt;
  return found;
}

// A folder of this user's holding only the socket of a runner that no longer runs. Anything
// else (another user's folder, other contents, a runner that still runs or a pid now taken
// by another process) is left alone.
void remove_if_stale(int base_fd, const std::filesystem::path& base, const std::string& name) {
  int dir_fd = ::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return;
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(dir_fd);
    return;
  }
  auto entry = only_entry(dir_fd);
  auto pid = entry ? socket_pid(*entry) : std::nullopt;
  struct stat sock {};
  const bool stale = pid && *pid != ::getpid() &&
                     ::fstatat(dir_fd, entry->c_str(), &sock, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISSOCK(sock.st_mode) && sock.st_uid == ::geteuid() &&
                     ::kill(*pid, 0) != 0 && errno == ESRCH;
  if (stale && ::unlinkat(dir_fd, entry->c_str(), 0) == 0 &&
      ::unlinkat(base_fd, name.c_str(), AT_REMOVEDIR) == 0) {
    log_fmt(LogLevel::Info, kTag, "Removed the stale socket folder {} of process {}",
            (base / name).string(), *pid);
  }
  ::close(dir_fd);
}

}  // namespace

std::filesystem::path ipc_socket_base() { return kelta_util::private_runtime_base(kSocketTail); }

void remove_stale_private_dirs(const std::filesystem::path& base) {
  int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) return;
  std::vector<std::string> names;
  if (int fd = ::dup(base_fd); fd >= 0) {
    if (DIR* dir = ::fdopendir(fd)) {
      while (dirent* e = ::readdir(dir))
        if (is_private_dir_name(e->d_name)) names.emplace_back(e->d_name);
      ::closedir(dir);
    } else {
      ::close(fd);
    }
  }
  for (const auto& name : names) remove_if_stale(base_fd, base, name);
  ::close(base_fd);
}

}  // namespace kelta_connect
