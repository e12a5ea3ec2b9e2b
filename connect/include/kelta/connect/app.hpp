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

// What an RDP session reaches outside; tests replace parts.
struct RdpSessionHooks {
  std::function<std::optional<std::filesystem::path>(std::string_view version)> find_client;
  std::function<std::expected<CredentialReply, std::string>(
      const std::string& username, const std::optional<std::string>& message)>
      ask_credentials;
  // The IPC socket; empty for a private directory made for the session (the real one).
  std::string socket_path;
};

// The real ones: the launcher's client search (direct clients only), the credential window,
// the socket "kelta-<pid>.sock" in a private directory under $XDG_RUNTIME_DIR or /tmp.
RdpSessionHooks default_rdp_hooks();

// Runs one RDP session to its end. The value is the program's exit status: 0 after a normal
// end or a cancelled credential window, otherwise the client's last exit code (255 for a
// client ended by a signal; the runner's failure status for a client that ended with 1 at
// once without connecting). A client that ends with 23 at once with the socket option is
// started once more without it.
// 128 + the signal's number after a stop signal (SIGTERM, SIGHUP, SIGINT).
std::expected<int, std::string> run_rdp(RdpSessionArgs args);
std::expected<int, std::string> run_rdp(RdpSessionArgs args, const RdpSessionHooks& hooks);

// Runs one Moonlight session to its end; 0 whatever the client's exit code.
std::expected<int, std::string> run_moonlight(kelta_connection::MoonlightWrapperArgs args);

}  // namespace kelta_connect
