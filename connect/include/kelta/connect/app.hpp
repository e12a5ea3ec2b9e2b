// The sessions kelta-connect runs: RDP with the IPC server and credential re-entry, and
// Moonlight; and the credential window.
#pragma once

#include <chrono>
#include <cstddef>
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

// The option probe: runs "<client> /kelta-ipc:<socket> /version", bounded to `limit`. Exit
// code 0 accepts the option and 23 (the client's command-line error) rejects it; a client
// that cannot be started or ends otherwise cannot run, which is logged as such; one that does
// not finish in time has given no answer (WARN).
enum class IpcOptionProbe { Accepted, Rejected, CannotRun, TimedOut };
IpcOptionProbe probe_ipc_option(const std::string& client, const std::string& socket_path,
                                std::chrono::milliseconds limit = std::chrono::seconds(5));

// Whether the RDP client accepts the option "/kelta-ipc:<socket>". The answer is kept per
// executable (path, size and modification time) in option_probe_cache_file(), so the probe
// runs once per client build, not before every session. A client that cannot run is assumed
// to accept it (its real start then reports for itself); a probe that does not finish in time
// means running without it. Neither is kept.
bool client_accepts_ipc_option(const std::string& client, const std::string& socket_path,
                               std::chrono::milliseconds limit = std::chrono::seconds(5));
// The same answer with its keeping left to the caller: the cache write syncs to disk, which
// a session's first start runs once its client has been started rather than before.
struct IpcOptionAnswer {
  bool accepted = true;
  std::function<void()> keep;  // empty when there is nothing to keep
};
IpcOptionAnswer ipc_option_answer(const std::string& client, const std::string& socket_path,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5));
// The cache holds a line per client ever probed, a few hundred bytes: a larger file is not read.
inline constexpr std::size_t max_option_probe_cache_bytes = 64 * 1024;
// $XDG_CACHE_HOME/kelta/rdp-client-options, else ~/.cache/kelta/rdp-client-options; empty
// without a home directory.
std::filesystem::path option_probe_cache_file();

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
