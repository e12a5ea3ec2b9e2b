// The two start-up calls into the API module (main run time and process-wide API client).
// They live behind this file until that module is part of the build; start-up calls nothing
// else of it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kelta_client {

// Builds the main run time and enters it on the calling thread for the rest of the process.
// An error means the program cannot run.
std::expected<void, std::string> enter_main_runtime();

// Creates the process-wide API client for `server`.
std::expected<void, std::string> start_api_client(std::string_view server);

}  // namespace kelta_client
