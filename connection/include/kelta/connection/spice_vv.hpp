// The SPICE connection description (the viewer's ".vv" key file) built from the VM data's
// `spriceInfo`. Used by the SPICE launcher and, as the session record's `spice_vv`, for USB
// redirection in kelta-connect.
#pragma once

#include "kelta/connection/connection.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kelta_connection {

// Twelve lines joined by line feeds, no final line feed; none when the data has no
// `spriceInfo` (or it is null). Values are escaped as a key-file reader expects, so none can
// add a line; `ca` has its line ends written as "\n" and its carriage returns removed.
// The management server a description may send the viewer through: the server proxies
// SPICE from 2.0.2 on, which counts only in external mode.
struct SpiceProxyServer {
  std::string_view address;
  bool external_mode = false;
  std::string_view version;
};
std::optional<std::string> build_spice_vv(const Json& data, std::string_view title,
                                          const SpiceProxyServer& server);

// The description of the VM `request` names, titled with its id, through the management
// server its configuration names.
std::optional<std::string> session_spice_vv(const SessionRequest& request);

// True when the version text is 2.0.2 or later (major.minor.patch, missing or unreadable
// pieces counting as 0): from then on the management server proxies SPICE.
bool server_proxies_spice(std::string_view server_version);

}  // namespace kelta_connection
