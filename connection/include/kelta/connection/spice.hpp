// The SPICE launcher: writes the connection description to /tmp/spice (or, when that file is
// another user's, to a private file of this user's) and opens the viewer on it.
#pragma once

#include "kelta/connection/connection.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelta_connection {

inline constexpr std::string_view kSpiceFilePath = "/tmp/spice";
inline constexpr std::string_view kRemoteViewerPath = "/usr/bin/remote-viewer";

std::optional<std::filesystem::path> find_remote_viewer();

// Replaces `path` with a file of mode 0600 holding `text`: written to a private temporary
// file beside it, then renamed over it, so a planted symbolic link is replaced, never
// followed. An existing file owned by another user is refused. The error is the system's text.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view text);

// Where this user's description goes when the shared path belongs to another user: "spice" in
// a private folder (mode 0700) under $XDG_RUNTIME_DIR when that is usable
// (kelta_util::private_runtime_base), or under /tmp; one folder per process.
std::expected<std::filesystem::path, std::string> private_spice_file();

ConnectResult launch_spice(const SessionRequest& request);

}  // namespace kelta_connection
