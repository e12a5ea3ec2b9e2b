// The RDP launcher: finds the session runner or the RDP client, builds the client's command
// line in FreeRDP 3 or FreeRDP 2 syntax, starts it, looks at it once three seconds later and
// walks through the security protocols when the negotiation fails.
//
// What the RDP client program must accept (the launcher and kelta-connect both rely on it):
//
// - Location: beside the running executable "xfreerdp3" when the session's FreeRDP version is
//   "3", else "xfreerdp"; then "/usr/bin/xfreerdp3" (version "3" only); then
//   "/usr/bin/xfreerdp". kelta-connect searches the same places without the session-runner
//   names ("kelta-connect", "kelta-freerdp"), which are never started as the RDP client.
//   "xfreerdp3" reads FreeRDP 3 syntax, "xfreerdp" FreeRDP 2 syntax: a FreeRDP 3 session that
//   finds only "xfreerdp" is started (and its record written) as a FreeRDP 2 one.
// - Command line: the switches built by build_freerdp_args (a direct start, or the list the
//   session record carries) and the display switches, "/kelta-ipc:{}" and the floatbar
//   switch that kelta-connect adds, one argument each, in that order; after a credential
//   re-entry "/u:{}" and "/p:{}" follow. Arguments are never joined through a shell.
// - "/kelta-ipc:{}" names a local stream socket on which the client speaks the USB line
//   protocol (list, refresh, connect, disconnect; one-line replies). A client that never
//   connects leaves the session working; USB devices then follow only the automatic
//   connection.
// - Standard input is inherited. Standard output and error are only logged by kelta-connect,
//   never interpreted; kelta-client reads neither.
// - Exit status: the FreeRDP client's exit-code table (freerdp_exit_code_key); an end by a
//   signal counts as -1. Codes that change what happens: 0, 1, 2 and 11 are a normal end;
//   133 is a failed security negotiation (retry with the next protocol); 132, 134, 135, 151,
//   154, 155, 157 and 159 are a refused account (credentials are asked again); 148, 149 and
//   152 also ask for credentials again in kelta-connect. kelta-client also relies on a client
//   still running three seconds after a direct start having connected.
#pragma once

#include "kelta/connection/connection.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelta_connection {

// How a failed attempt's text is read.
struct FreeRdpOutcome {
  enum class Kind { AuthFailure, NegoFailure, Other };
  Kind kind = Kind::Other;
  std::string text;  // the attempt's text, for Other

  static FreeRdpOutcome auth_failure() { return {Kind::AuthFailure, {}}; }
  static FreeRdpOutcome nego_failure() { return {Kind::NegoFailure, {}}; }
  static FreeRdpOutcome other(std::string text) { return {Kind::Other, std::move(text)}; }
  bool operator==(const FreeRdpOutcome&) const = default;
};

// The outside world as the launcher sees it; tests replace parts of it.
struct FreeRdpParts {
  // The running program's own directory, or none when it cannot be determined.
  std::function<std::optional<std::filesystem::path>()> exe_dir;
  // Where the system's RDP client is installed.
  std::filesystem::path bin_dir = "/usr/bin";
  // The waits between a start and the looks at the program.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The display's DPI, for an "auto" scale.
  std::function<std::uint32_t()> detect_dpi;
};

// The real one: /proc/self/exe, /usr/bin, a real sleep and the kept DPI
// (kelta_system::known_dpi); a session that starts asks for the DPI again when it ends.
const FreeRdpParts& default_freerdp_parts();

// When the launcher first looks at a started program.
inline constexpr std::chrono::milliseconds kFreeRdpCheckDelay{3000};
// A program that runs at that look is looked at again every step until this long after its
// start: an end in that time is the attempt's result.
inline constexpr std::chrono::milliseconds kFreeRdpSettleTime{10000};
inline constexpr std::chrono::milliseconds kFreeRdpSettleStep{200};

// The failure key of an RDP client exit code ("ok" for 0).
std::string freerdp_exit_code_key(std::int32_t code);

// kelta-connect's exit status when it could not run the session itself (no client, no
// socket, a record it cannot read): a code outside the RDP client's table, so the launcher
// never takes the runner's failure for the client's end.
inline constexpr std::int32_t kSessionRunnerFailureStatus = 70;

// The launcher's failure key for that status; unlike the client's keys it has a text in the
// translation catalogue.
inline constexpr std::string_view kSessionNotStartedKey = "arvo.session_not_started";

// Reads an attempt's text other than "ok".
FreeRdpOutcome classify_freerdp_result(std::string_view text);

// The logged form of one RDP client argument: user names and passwords become "***".
std::string mask_freerdp_arg(std::string_view arg);

// One argument as a POSIX shell would read it back: quoted in single quotes when it holds
// white space (any Unicode white space) or a single quote, unchanged otherwise.
std::string shell_quote_arg(std::string_view arg);

// The program path (unquoted) and the already-masked arguments, each quoted, joined by
// single spaces.
std::string freerdp_command_line(const std::filesystem::path& program,
                                 const std::vector<std::string>& logged_args);

// The program to start: beside the own executable "kelta-connect" and "kelta-freerdp"
// (unless direct_only), then the RDP client there, then the system's RDP client. A path
// counts when stat() reports on it, following symbolic links.
std::optional<std::filesystem::path> find_freerdp_executable(
    std::string_view version, bool direct_only,
    const FreeRdpParts& system = default_freerdp_parts());

// Whether a program find_freerdp_executable chose is the session runner (kelta-connect or
// kelta-freerdp), which takes the session record rather than the client's switches.
bool is_session_runner(const std::filesystem::path& program);

// The RDP client a launch through `program` (found by find_freerdp_executable) runs: the
// program itself, or for the session runner the client the runner's own search finds (beside
// the runner, its links resolved, then the system's); none when the runner finds none.
std::optional<std::filesystem::path> rdp_client_of(
    std::string_view version, const std::filesystem::path& program,
    const FreeRdpParts& system = default_freerdp_parts());

// The FreeRDP version whose syntax a launch through `program` builds: "3" only when its client
// is "xfreerdp3". A FreeRDP 3 request on a system with FreeRDP 2 alone ends at "xfreerdp",
// which refuses FreeRDP 3's switches. Without a client the version stays as requested.
std::string freerdp_syntax_version(std::string_view version, const std::filesystem::path& program,
                                   const FreeRdpParts& system = default_freerdp_parts());

// The RDP client's arguments, one element each, in order. The error is a failure key: in
// FreeRDP 3 syntax a gateway address, user or password, or a clipboard value, holding a
// comma would add sub-options to the client's comma lists, so it is refused.
// `security` forces a security protocol; `wrapper` builds the list kelta-connect passes on.
std::expected<std::vector<std::string>, std::string> build_freerdp_args(
    const SessionRequest& request, std::optional<std::string_view> security, bool wrapper,
    const FreeRdpParts& system = default_freerdp_parts());

// An RDP client's command line with its secrets moved to standard input.
struct StdinCredentials {
  std::vector<std::string> args;
  // What the client reads from standard input: one line per secret moved, in the order the
  // client asks for them (the password, then the gateway password). Empty when none moved.
  std::string input;
};

// Every local user can read a command line in /proc. Both FreeRDP 2 and 3 started with
// "/from-stdin:force" ask, before they connect, for the password and then the gateway password
// that their command line lacks, reading one line each from standard input. A secret moves
// there when its user name is given and not empty (the client would ask for that first) and it
// holds no line break; the rest of the line stays as it is.
StdinCredentials move_credentials_to_stdin(std::vector<std::string> args);

// One attempt: "ok" when the program still runs after the wait or ended with code 0,
// otherwise a failure key or failure text. A program still running is left running and
// reaped in the background when it ends.
std::string start_freerdp(const SessionRequest& request, std::optional<std::string_view> security,
                          const FreeRdpParts& system = default_freerdp_parts());

// One RDP launch with the security-protocol retries (at most four starts).
ConnectResult launch_freerdp(const SessionRequest& request,
                             const FreeRdpParts& system = default_freerdp_parts());

}  // namespace kelta_connection
