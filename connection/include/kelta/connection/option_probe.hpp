// Whether the RDP client takes kelta-connect's socket option "/kelta-ipc:", and the cache of
// that answer per client executable. kelta-connect asks before a session's first start;
// kelta-client asks ahead, when the VM screen opens, so that the first session finds the
// answer kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <stop_token>
#include <string>

#include "kelta/connection/freerdp.hpp"

namespace kelta_connection {

// The option probe: runs "<client> /kelta-ipc:<socket> /version", bounded to `limit`. Exit
// code 0 accepts the option and 23 (the client's command-line error) rejects it; a client
// that cannot be started or ends otherwise cannot run, which is logged as such; one that does
// not finish in time has given no answer (WARN). A probe asked to stop (`stop`: the program is
// ending) ends its client within a few tens of milliseconds and has given no answer either.
enum class IpcOptionProbe { Accepted, Rejected, CannotRun, TimedOut, Stopped };
inline constexpr std::chrono::milliseconds kIpcOptionProbeLimit{5000};
IpcOptionProbe probe_ipc_option(const std::string& client, const std::string& socket_path,
                                std::chrono::milliseconds limit = kIpcOptionProbeLimit,
                                std::stop_token stop = {});

// Whether the RDP client accepts the option "/kelta-ipc:<socket>". The answer is kept per
// executable (path, size and modification time) in option_probe_cache_file(), so the probe
// runs once per client build, not before every session. A client that cannot run is assumed
// to accept it (its real start then reports for itself); a probe that does not finish in time
// means running without it. Neither is kept.
bool client_accepts_ipc_option(const std::string& client, const std::string& socket_path,
                               std::chrono::milliseconds limit = kIpcOptionProbeLimit,
                               std::stop_token stop = {});
// The same answer with its keeping left to the caller: the cache write syncs to disk, which
// a session's first start runs once its client has been started rather than before. Keeping
// reads the file again, under the cache's lock file, so answers kept meanwhile by
// other programs (kelta-client's probe ahead, another session) stay in it.
struct IpcOptionAnswer {
  bool accepted = true;
  std::function<void()> keep;  // empty when there is nothing to keep
};
IpcOptionAnswer ipc_option_answer(const std::string& client, const std::string& socket_path,
                                  std::chrono::milliseconds limit = kIpcOptionProbeLimit,
                                  std::stop_token stop = {});
// The cache holds a line per client ever probed, a few hundred bytes: a larger file is not read.
inline constexpr std::size_t max_option_probe_cache_bytes = 64 * 1024;
// $XDG_CACHE_HOME/kelta/rdp-client-options, else ~/.cache/kelta/rdp-client-options; empty
// without a home directory.
std::filesystem::path option_probe_cache_file();

// Asks, on a worker thread, the option of the RDP clients kelta-connect would start and keeps
// the answers as a session's own probe would (a client kept already is not started again):
// one client for each FreeRDP version a pool may name, since the version comes with a VM's
// connection data, each executable once; none when the launcher would start the client
// itself rather than kelta-connect (none beside this program). kelta-connect looks beside
// its own executable and then in `system.bin_dir`. The clients start `after` the call.
// Returns at once; while one runs, another is not started. The future is ready when the
// answers are kept (invalid when no thread could be started). Work ahead: the program's end
// stops it (settle_work_ahead), before its clients start or while one runs.
std::shared_future<void> probe_ipc_option_ahead(std::chrono::milliseconds after = {},
                                                const FreeRdpParts& system = default_freerdp_parts());
// When the VM screen opens, its list is on its way and drawn within a few hundred
// milliseconds; the clients (a FreeRDP 3 client takes about 0.2 s of CPU time for its answer)
// start once it is, and still long before a user's click.
inline constexpr std::chrono::milliseconds kIpcOptionProbeAfterOpen{1000};

}  // namespace kelta_connection
