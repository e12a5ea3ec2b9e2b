#include "kelta/connection/spice.hpp"

#include "kelta/connection/launch_common.hpp"
#include "kelta/connection/spice_vv.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/sdk/util/runtime_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace kelta_connection {
namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// One SPICE launch at a time in this process, so two never interleave writing the shared
// file and starting the viewer on it.
std::mutex& spice_launch_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// The file or link of another user at the shared path (a stale one left by root, or one
// planted by someone else) would block every SPICE session of this user: the sticky /tmp lets
// nobody else replace it, and a link is never followed.
bool belongs_to_another_user(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid();
}

}  // namespace

std::expected<std::filesystem::path, std::string> private_spice_file() {
  // One private folder per process, made again if it went away (a /tmp cleaner).
  static std::filesystem::path dir;
  struct stat st {};
  if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700) {
    auto made = kelta_util::make_private_folder(kelta_util::private_runtime_base(), "kelta-spice-XXXXXX");
    if (!made) return std::unexpected(made.error().reason);
    dir = *made;
  }
  return dir / "spice";
}

std::optional<std::filesystem::path> find_remote_viewer() {
  std::filesystem::path path(kRemoteViewerPath);
  if (path_exists(path)) return path;
  return std::nullopt;
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view text) {
  if (belongs_to_another_user(path)) {
    return std::unexpected(fmt::format("{} belongs to another user", path.string()));
  }
  std::string temp = path.string() + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600, created exclusively
  if (fd < 0) return std::unexpected(errno_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  if (auto written = kelta_process::write_all(fd, text); !written) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(written.error());
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  }
  // rename() replaces a symbolic link itself, never what it points to.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  }
  return {};
}

ConnectResult launch_spice(const SessionRequest& request) {
  auto vv = session_spice_vv(request);
  if (!vv) return ConnectResult::error("arvo.spice.no_spice_info");

  std::lock_guard lock(spice_launch_mutex());
  std::filesystem::path file(kSpiceFilePath);
  if (belongs_to_another_user(file)) {
    auto own = private_spice_file();
    if (!own) return ConnectResult::error("arvo.spice.write_error:" + own.error());
    kelta_log::log_fmt(kelta_log::LogLevel::Warn, kLogTag,
                       "{} belongs to another user, writing the description to {}", file.string(),
                       own->string());
    file = *own;
  }
  if (auto written = write_private_file(file, *vv); !written) {
    return ConnectResult::error("arvo.spice.write_error:" + written.error());
  }
  auto viewer = find_remote_viewer();
  if (!viewer) return ConnectResult::error("arvo.spice.remote_viewer_not_found");
  kelta_log::log_fmt(kelta_log::LogLevel::Info, kLogTag, "Starting SPICE: {} {}", viewer->string(),
                     file.string());
  if (auto started = start_detached({viewer->string(), file.string()}); !started) {
    return ConnectResult::error("arvo.spice.exec_error:" + started.error());
  }
  return ConnectResult::success();
}

}  // namespace kelta_connection
