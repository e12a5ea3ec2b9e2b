// The stream-client launcher: everything the client needs travels in one "kelta://" link
// whose payload is encrypted under the link key.
#pragma once

#include "kelta/connection/connection.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelta_connection::kelta {

inline constexpr std::string_view kClientName = "rerezurirazadodid";
inline constexpr std::string_view kInstalledClientPath = "/opt/com.dunmarch.kelta/rerezurirazadodid";
inline constexpr std::string_view kLinkScheme = "kelta://";

// The 20-member payload, keys in their fixed order; `timestamp` is milliseconds since the
// epoch at the call.
Json build_stream_payload(const Json& data, const ConnectionParams& params, std::string_view vmid,
                          const kelta_config::ConnectionSettings& settings);

// "kelta://" followed by the payload text encrypted under the link key.
std::expected<std::string, std::string> build_stream_deeplink(std::string_view payload_text);

// Beside the running executable, then the installed path, then each absolute PATH entry.
std::optional<std::filesystem::path> find_stream_client();

ConnectResult launch_stream_client(const SessionRequest& request);

}  // namespace kelta_connection::kelta
