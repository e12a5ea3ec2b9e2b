// The sessions kelta-connect runs: RDP with the IPC server and credential re-entry, and
// Moonlight; and the credential window.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelta/connect/session_start.hpp"
#include "kelta/connection/wrapper_args.hpp"

namespace kelta_usb {
struct UsbWorkerEnvironment;  // kelta/usbredir/service.hpp; the credential window does without it
}

namespace kelta_connect {

struct Credentials {
  std::string username;
  std::string password;
  bool operator==(const Credentials&) const = default;
};

// The credential window's answer: new credentials, or nothing when the user gave up.
using CredentialReply = std::optional<Credentials>;

// Opens the credential window on this thread and runs it until it has closed. The error
// says why no window could be opened (no display, for instance).
std::expected<CredentialReply, std::string> show_credential_dialog(
    const std::string& username, const std::optional<std::string>& message);

// Exit codes after which the user is asked for new credentials.
bool is_credential_reentry_code(std::int32_t code);

// Every "/u:" and "/p:" entry replaced in place with the new values; a missing one appended
// ("/u:" first).
void apply_credentials(std::vector<std::string>& rdp_args, const std::string& username,
                       const std::string& password);

// What a session reaches outside; tests and the fuzz harness replace parts.
struct SessionParts {
  // The RDP client for the record's FreeRDP version.
  std::function<std::optional<std::filesystem::path>(std::string_view version)> find_client;
  std::function<std::optional<std::filesystem::path>()> find_moonlight;
  std::function<std::expected<CredentialReply, std::string>(
      const std::string& username, const std::optional<std::string>& message)>
      ask_credentials;
  // The IPC socket; empty for a private directory made for the session (the real one).
  std::string socket_path;
  // The USB service worker's library, clock and device tables.
  std::function<kelta_usb::UsbWorkerEnvironment()> usb_environment;
};

// The real ones: the launcher's client search (direct clients only), the Moonlight client
// beside the program or in /usr/bin, the credential window, the socket "kelta-<pid>.sock" in
// a private directory under $XDG_RUNTIME_DIR or /tmp, the system's USB library and devices.
SessionParts default_session_parts();

// Runs one RDP session to its end. The value is the program's exit status: 0 after a normal
// end or a cancelled credential window, otherwise the client's last exit code (255 for a
// client ended by a signal; the runner's failure status for a client that ended with 1 at
// once without connecting). A client that ends with 23 at once with the socket option is
// started once more without it.
// 128 + the signal's number after a stop signal (SIGTERM, SIGHUP, SIGINT).
std::expected<int, std::string> run_rdp(RdpSessionArgs args);
std::expected<int, std::string> run_rdp(RdpSessionArgs args, const SessionParts& parts);

// Runs one Moonlight session to its end; 0 whatever the client's exit code.
std::expected<int, std::string> run_moonlight(kelta_connection::MoonlightWrapperArgs args);
std::expected<int, std::string> run_moonlight(kelta_connection::MoonlightWrapperArgs args,
                                              const SessionParts& parts);

// connect_main with other parts than the real ones.
std::expected<int, std::string> connect_main(const std::optional<std::string>& encrypted,
                                             const SessionParts& parts);

}  // namespace kelta_connect
