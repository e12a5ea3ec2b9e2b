// Whether the RDP client takes kelta-connect's socket option "/kelta-ipc:", and the cache of
// that answer per client executable, which kelta-connect asks before a session's first start.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace kelta_connection {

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
// a session's first start runs once its client has been started rather than before. Keeping
// reads the file again, under the cache's lock file, so answers kept meanwhile by
// other programs (kelta-client's probe ahead, another session) stay in it.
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

}  // namespace kelta_connection
