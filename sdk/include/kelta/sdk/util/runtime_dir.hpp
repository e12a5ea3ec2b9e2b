// Where both programs make their private runtime folders (the IPC socket's, a SPICE
// description's). $XDG_RUNTIME_DIR is only a hint from the environment: after `su` it is
// another user's, it may name a folder that is gone, or be too long for a socket address.
// Such a value must cost the session nothing, so it is passed over for /tmp.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelta_util {

// The longest path a Unix-domain socket address holds (sun_path without its final NUL).
inline constexpr std::size_t kMaxSocketPath = 107;

// Why `dir` cannot hold this user's private folders, or nothing when it can: it must be an
// absolute path naming a directory (links followed) of this user that nobody else may enter
// (mode 0700), and when `socket_tail` is not 0, `dir` followed by that many more bytes must
// still fit a socket address.
std::optional<std::string> runtime_dir_problem(const std::filesystem::path& dir,
                                               std::size_t socket_tail);

// $XDG_RUNTIME_DIR when it is set and runtime_dir_problem finds nothing wrong with it, else
// /tmp. A set but unusable value is logged (WARN) once per process.
std::filesystem::path private_runtime_base(std::size_t socket_tail = 0);

// A new folder of mode 0700 named from `name_pattern` (ending in "XXXXXX", as mkdtemp takes
// it) under `base`. A `base` other than /tmp that refuses it (full, out of inodes, read-only)
// is passed over for /tmp, as an unusable $XDG_RUNTIME_DIR is, and that is logged (WARN). The
// error names the folder tried last and the system's reason.
struct PrivateFolderError {
  std::filesystem::path folder;
  std::string reason;
};
std::expected<std::filesystem::path, PrivateFolderError> make_private_folder(const std::filesystem::path& base,
                                                                             std::string_view name_pattern);

}  // namespace kelta_util
