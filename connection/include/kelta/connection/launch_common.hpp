// What the launchers share: whether a client program exists, the running program's own
// directory, and starting a client that is left running.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelta_connection {

// The file system can report on the path, following symbolic links; the kind of file and
// its permissions play no part.
bool path_exists(const std::filesystem::path& path);

// The directory of the running program's executable, when it can be determined.
std::optional<std::filesystem::path> own_executable_dir();

// Starts argv[0] (a full path) with standard input and output inherited and leaves it
// running; it is reaped in the background when it ends. The error is the system's text.
// With `input` standard input is a pipe that carries that text and then ends.
std::expected<void, std::string> start_detached(const std::vector<std::string>& argv,
                                                const std::optional<std::string>& input = std::nullopt);

}  // namespace kelta_connection
