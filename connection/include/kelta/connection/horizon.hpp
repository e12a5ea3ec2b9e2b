// The Horizon launcher: /usr/bin/vmware-view with everything on its command line.
#pragma once

#include "kelta/connection/connection.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelta_connection {

// launch_connection leads here for the words "blast", "pcoip" and "horizon" alike.
inline constexpr std::string_view kHorizonClientPath = "/usr/bin/vmware-view";

// build_connection_params sets params.blast from the pool's connecttype, and only for "blast", not
// from the protocol word that chose this launcher.
std::vector<std::string> build_horizon_args(std::string_view server, std::string_view user,
                                            std::string_view password,
                                            const ConnectionParams& params);

std::optional<std::filesystem::path> find_horizon_client();

ConnectResult launch_horizon(const SessionRequest& request);

}  // namespace kelta_connection
