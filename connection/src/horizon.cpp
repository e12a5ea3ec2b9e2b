/*
 * Builds the Horizon client's command line from a session request and starts the client as a
 * detached process. The launch first looks for the executable at its one fixed path, then puts
 * that path in front of the built options and hands the list to start_detached. Failures come back
 * as a ConnectResult error key.
 */
#include "kelta/connection/horizon.hpp"

#include "kelta/connection/launch_common.hpp"
#include "kelta/sdk/log/log.hpp"

namespace kelta_connection {

// The server, user and password are formatted in as given, each within a single list element, so a
// blank in a value doesn't split it.
std::vector<std::string> build_horizon_args(std::string_view server, std::string_view user,
                                            std::string_view password,
                                            const ConnectionParams& params) {
  std::vector<std::string> args = {
      "--hideClientAfterLaunchSession=TRUE",
      "--skipCRLRevocationCheck",
      "--singleAutoConnect",
      "--launchMinimized",
      fmt::format("--userName={}", user),
      fmt::format("--password={}", password),
      fmt::format("--serverURL={}", server),
      "--nonInteractive",
  };
  // Fullscreen wins over multimon: with both set, only --fullscreen is passed. With neither, the
  // desktop size is small.
  if (params.fullscreen) {
    args.emplace_back("--fullscreen");
  } else if (params.multimon) {
    args.emplace_back("--allmonitors");
  } else {
    args.emplace_back("--desktopSize=small");
  }
  args.emplace_back(params.blast ? "--protocol=BLAST" : "--protocol=PCOIP");
  // Both USB options are written out either way, so the choice never rests on the client's own
  // default.
  if (params.usb) {
    args.emplace_back("--usbAutoConnectOnInsert=TRUE");
    args.emplace_back("--usbAutoConnectAtStartUp=TRUE");
  } else {
    args.emplace_back("--usbAutoConnectOnInsert=FALSE");
    args.emplace_back("--usbAutoConnectAtStartUp=FALSE");
  }
  args.emplace_back("--useExisting");
  return args;
}

std::optional<std::filesystem::path> find_horizon_client() {
  std::filesystem::path path(kHorizonClientPath);
  if (path_exists(path)) return path;
  return std::nullopt;
}

ConnectResult launch_horizon(const SessionRequest& request) {
  auto client = find_horizon_client();
  if (!client) return ConnectResult::error("arvo.horizon.not_installed");
  std::vector<std::string> argv = {client->string()};
  // The returned list lives until the loop ends, so its strings can be moved out.
  for (auto& arg : build_horizon_args(request.target.ip, request.account.user,
                                      request.account.password, request.params)) {
    argv.push_back(std::move(arg));
  }
  // The arguments carry the password and are not logged.
  kelta_log::log_fmt(kelta_log::LogLevel::Info, kLogTag, "Starting Horizon: {}", client->string());
  // Success means the process was started, not that a session opened.
  if (auto started = start_detached(argv); !started) {
    return ConnectResult::error(fmt::format("arvo.horizon.exec_error:{}", started.error()));
  }
  return ConnectResult::success();
}

}  // namespace kelta_connection
