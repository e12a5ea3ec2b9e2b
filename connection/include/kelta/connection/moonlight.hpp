// The Moonlight launcher: through kelta-connect with an encrypted session record when that
// program is found, else /usr/bin/moonlight directly with the same arguments.
#pragma once

#include "kelta/connection/connection.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelta_connection {

inline constexpr std::string_view kMoonlightPath = "/usr/bin/moonlight";
inline constexpr std::string_view kSystemConnectWrapperPath = "/usr/bin/kelta-connect";

Json moonlight_options_from_settings(const kelta_config::ConnectionSettings& settings);

std::vector<std::string> build_moonlight_args(std::string_view host, const VmCredentials& account,
                                              const ConnectionParams& params, const Json& options);

// kelta-connect beside the running executable, else /usr/bin/kelta-connect, else none.
std::optional<std::filesystem::path> find_connect_wrapper();
std::optional<std::filesystem::path> find_moonlight();

ConnectResult launch_moonlight(const SessionRequest& request);

}  // namespace kelta_connection
