// Files a user or administrator controls (the configuration, the log, pictures, layouts,
// caches) are opened without blocking, so a FIFO or a device at the path cannot hold the
// program up, and used only when they are regular files; a read stops at a sane size, so a
// link to an endless device or a huge file cannot use up the memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace kelta_util {

struct FileReadError {
  bool missing = false;  // nothing at the path
  // The system's error text, "Is a directory", "not a regular file" or "larger than {} bytes".
  std::string text;
};

// The whole file, when it is a regular file of at most `max_bytes`.
std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes);

// A descriptor open for appending to a regular file, which is created with `mode` (before the
// umask) when missing; the error text as above. The caller closes it.
std::expected<int, std::string> open_regular_for_append(const std::filesystem::path& path, mode_t mode);

}  // namespace kelta_util
