/*
 * Opens files by path and accepts regular files only, so that a directory, FIFO or device gives an
 * error text. Both functions open first and let refusal examine the descriptor, so the check holds
 * for the very file that is then used, even if the path is replaced in between.
 */
#include "kelta/sdk/util/safe_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kelta_util {
namespace {

std::string too_large(std::size_t max_bytes) { return fmt::format("larger than {} bytes", max_bytes); }

// Empty when the open descriptor is a regular file no larger than `max_bytes`.
std::string refusal(int fd, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  // The size holds for this moment only, which is why read_regular_file counts again as it reads.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large(max_bytes);
  return {};
}

}  // namespace

std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes) {
  // O_NONBLOCK makes the open of a FIFO return at once instead of waiting for a writer, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved because later calls may change errno. Only ENOENT sets the flag that tells a missing
    // file from other failures.
    int err = errno;
    return std::unexpected(FileReadError{err == ENOENT, std::strerror(err)});
  }
  std::string problem = refusal(fd, max_bytes);
  std::string text;
  char buf[65536];
  while (problem.empty()) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problem = std::strerror(errno);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) problem = too_large(max_bytes);  // it grew while being read
  }
  ::close(fd);
  if (!problem.empty()) return std::unexpected(FileReadError{false, std::move(problem)});
  return text;
}

std::expected<int, std::string> open_regular_for_append(const std::filesystem::path& path, mode_t mode) {
  // A FIFO without a reader then fails with ENXIO instead of waiting for one.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // SIZE_MAX lifts the size limit, as a file to append to may already be large.
  std::string problem = refusal(fd, SIZE_MAX);
  // Non-blocking mode was wanted for the open alone; the caller gets a descriptor with it cleared.
  if (int flags = ::fcntl(fd, F_GETFL); problem.empty() && (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0))
    problem = std::strerror(errno);
  if (!problem.empty()) {
    ::close(fd);
    return std::unexpected(std::move(problem));
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

}  // namespace kelta_util
