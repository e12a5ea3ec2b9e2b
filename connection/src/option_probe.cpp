// The "/kelta-ipc:" option probe and the cache of its answer per client executable.
#include "kelta/connection/option_probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/sdk/util/safe_file.hpp"
#include "kelta/sdk/util/util.hpp"
#include "kelta/sdk/util/work_ahead.hpp"

namespace kelta_connection {

using kelta_log::log_fmt;
using kelta_log::LogLevel;

namespace {

constexpr std::string_view kTag = "app";

// What identifies one build of a client: a replaced or updated executable gets probed again.
struct Identity {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::string& client) {
  struct stat st {};
  if (::stat(client.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// One line per executable: "<accepted 0|1> <size> <mtime ns> <path>".
struct CacheLine {
  bool accepted = false;
  Identity id;
  std::string path;
};

// The next field after any blanks; `rest` keeps what follows it.
std::string_view take_field(std::string_view& rest) {
  constexpr std::string_view blanks = " \t\v\f\r";
  const std::size_t start = rest.find_first_not_of(blanks);
  if (start == std::string_view::npos) return rest = {};
  rest.remove_prefix(start);
  const std::string_view field = rest.substr(0, rest.find_first_of(blanks));
  rest.remove_prefix(field.size());
  return field;
}

std::optional<CacheLine> parse_cache_line(std::string_view line) {
  const auto accepted = kelta_util::parse_u32(take_field(line));
  const auto size = kelta_util::parse_u64(take_field(line));
  const auto mtime_ns = kelta_util::parse_i64(take_field(line));
  if (!accepted || *accepted > 1 || !size || !mtime_ns || line.size() < 2) return std::nullopt;
  // One blank before the path, which may itself hold blanks.
  return CacheLine{*accepted == 1, Identity{*size, *mtime_ns}, std::string(line.substr(1))};
}

std::vector<CacheLine> read_cache(const std::filesystem::path& file) {
  std::vector<CacheLine> lines;
  auto text = kelta_util::read_regular_file(file, max_option_probe_cache_bytes);
  if (!text) {
    if (!text.error().missing)
      log_fmt(LogLevel::Warn, kTag, "RDP client option cache {} not read: {}", file.string(), text.error().text);
    return lines;
  }
  // Parsed in place: a string stream would build the C++ locale, which a session's start
  // (where the kept answer is read) needs nowhere else.
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    if (auto l = parse_cache_line(rest.substr(0, nl))) lines.push_back(std::move(*l));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return lines;
}

// The cache's lock file, held for one read-modify-write of the cache, so that two programs
// keeping answers at once (kelta-client's probe ahead and a session's) each keep the other's.
// Other writers hold it for a read and a write: a lock still held after a second is left
// alone, and nothing is written.
class CacheLock {
 public:
  static std::expected<CacheLock, std::string> take(const std::filesystem::path& file) {
    const std::filesystem::path path = file.string() + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    CacheLock lock(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
      return std::unexpected(fmt::format("{}: not a regular file", path.string()));
    for (int tries = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++tries) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || tries == 500)
        return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return lock;
  }
  CacheLock(CacheLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  CacheLock& operator=(CacheLock&&) = delete;
  ~CacheLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit CacheLock(int fd) : fd_(fd) {}
  int fd_;
};

// Keeps `accepted` for the client as it was probed (`id`), beside the answers the file holds
// now: a client changed since leaves nothing cached.
void keep_answer(const std::filesystem::path& file, const std::string& client, Identity id, bool accepted) {
  if (identity_of(client) != id) return;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  auto lock = CacheLock::take(file);
  if (!lock) {
    log_fmt(LogLevel::Debug, kTag, "RDP client option cache not written: {}", lock.error());
    return;
  }
  std::vector<CacheLine> lines = read_cache(file);
  std::erase_if(lines, [&](const CacheLine& l) { return l.path == client; });
  lines.push_back({accepted, id, client});
  std::string text;
  for (const auto& l : lines)
    text += fmt::format("{} {} {} {}\n", l.accepted ? 1 : 0, l.id.size, l.id.mtime_ns, l.path);
  if (auto r = kelta_config::write_file_atomically(file, text); !r)
    log_fmt(LogLevel::Debug, kTag, "RDP client option cache not written: {}", r.error());
}

// A client that does not know an option reports a command-line error with this status.
constexpr int option_rejected_status = 23;

// How often a probe that may be stopped looks for the stop while its client runs.
constexpr std::chrono::milliseconds kStopLookStep{50};

}  // namespace

std::filesystem::path option_probe_cache_file() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
    return std::filesystem::path(xdg) / "kelta" / "rdp-client-options";
  auto home = kelta_util::home_dir();
  if (!home) return {};
  return *home / ".cache" / "kelta" / "rdp-client-options";
}

IpcOptionProbe probe_ipc_option(const std::string& client, const std::string& socket_path,
                                std::chrono::milliseconds limit, std::stop_token stop) {
  kelta_process::SpawnOptions options;
  options.stdin_mode = kelta_process::Stdio::Null;
  options.stdout_mode = kelta_process::Stdio::Null;
  options.stderr_mode = kelta_process::Stdio::Null;
  // A "/version" run keeps nothing to clean up, and a client that ignores SIGTERM would
  // outlive a stopped program: it goes with its starter at once.
  options.parent_death_signal = SIGKILL;
  auto child = kelta_process::spawn({client, "/kelta-ipc:" + socket_path, "/version"}, options);
  if (!child) {
    log_fmt(LogLevel::Warn, kTag, "RDP client cannot run (option probe could not start it: {})",
            child.error());
    return IpcOptionProbe::CannotRun;
  }
  // Looked at in short steps when it may be stopped: a program ending does not wait for it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<kelta_process::ExitStatus> status;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const bool last = !stop.stop_possible() || left <= kStopLookStep;
    auto waited = child->wait_for(last ? left : kStopLookStep);
    if (waited && *waited) status = *waited;
    if (!waited || status || last || stop.stop_requested()) break;
  }
  if (!status && stop.stop_requested()) return IpcOptionProbe::Stopped;  // the handle's drop kills it
  if (!status) {
    // A slow or busy terminal says nothing about the option; a client started with an
    // option it refuses ends at once, one started without it still runs the session.
    log_fmt(LogLevel::Warn, kTag,
            "RDP client option probe did not finish in time, running the client without /kelta-ipc");
    return IpcOptionProbe::TimedOut;  // the handle's drop kills it
  }
  log_fmt(LogLevel::Debug, kTag, "RDP client option probe ended with {}", status->describe());
  if (status->success()) return IpcOptionProbe::Accepted;
  if (status->code() == option_rejected_status) return IpcOptionProbe::Rejected;
  log_fmt(LogLevel::Warn, kTag, "RDP client cannot run (option probe ended with {})",
          status->describe());
  return IpcOptionProbe::CannotRun;
}

IpcOptionAnswer ipc_option_answer(const std::string& client, const std::string& socket_path,
                                  std::chrono::milliseconds limit, std::stop_token stop) {
  const auto file = option_probe_cache_file();
  const auto id = identity_of(client);
  if (id && !file.empty()) {
    for (const auto& l : read_cache(file)) {
      if (l.path == client && l.id == *id) {
        log_fmt(LogLevel::Debug, kTag, "RDP client option probe answer reused: {}",
                l.accepted ? "accepted" : "rejected");
        return {l.accepted, {}};
      }
    }
  }
  const auto answer = probe_ipc_option(client, socket_path, limit, stop);
  // A client that cannot run is started anyway and reports for itself; that is no answer
  // worth keeping.
  if (answer == IpcOptionProbe::CannotRun) return {true, {}};
  // Not the client's answer either: the next session asks again.
  if (answer == IpcOptionProbe::TimedOut || answer == IpcOptionProbe::Stopped) return {false, {}};
  const bool accepted = answer == IpcOptionProbe::Accepted;
  if (!id || file.empty() || client.find('\n') != std::string::npos) return {accepted, {}};
  auto keep = [file, client, id = *id, accepted] { keep_answer(file, client, id, accepted); };
  return {accepted, std::move(keep)};
}

bool client_accepts_ipc_option(const std::string& client, const std::string& socket_path,
                               std::chrono::milliseconds limit, std::stop_token stop) {
  auto answer = ipc_option_answer(client, socket_path, limit, stop);
  if (answer.keep) answer.keep();
  return answer.accepted;
}

namespace {

// The option's value means nothing to a "/version" run, and the probe ahead runs before any
// session has its socket: it names one in the user's own cache folder that nothing listens on
// (never a shared folder, where another user could put one there).
std::string ahead_socket(const std::filesystem::path& cache_file) {
  return kelta_util::utf8_lossy((cache_file.parent_path() / "option-probe.sock").string());
}

// The clients probe_ipc_option_ahead asks, in the order asked.
std::vector<std::string> session_runner_clients(const FreeRdpParts& system) {
  std::vector<std::string> clients;
  for (std::string_view version : {"3", "2"}) {
    auto runner = find_freerdp_executable(version, false, system);
    if (!runner || !is_session_runner(*runner)) continue;
    auto client = rdp_client_of(version, *runner, system);
    if (!client) continue;
    std::string path = kelta_util::utf8_lossy(client->string());
    if (std::find(clients.begin(), clients.end(), path) == clients.end()) clients.push_back(std::move(path));
  }
  return clients;
}

// Never destroyed: settle_work_ahead() ends a probe at the program's end.
kelta_util::WorkAhead<void>& ahead_probe() {
  static auto* a = new kelta_util::WorkAhead<void>("the RDP client option probe");
  return *a;
}

}  // namespace

std::shared_future<void> probe_ipc_option_ahead(std::chrono::milliseconds after,
                                                const FreeRdpParts& system) {
  auto& a = ahead_probe();
  a.start_unless_running([after, system](std::stop_token stop) {
    {
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      (void)woken.wait_for(lock, stop, after, [] { return false; });  // woken early by a stop only
      if (stop.stop_requested()) return;
    }
    // The clients run behind the screen's frames (the niceness is this thread's, and the
    // clients inherit it).
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    // Without a home there is nowhere to keep an answer: each session then asks for itself.
    if (const auto file = option_probe_cache_file(); !file.empty())
      for (const auto& client : session_runner_clients(system)) {
        if (stop.stop_requested()) return;
        (void)client_accepts_ipc_option(client, ahead_socket(file), kIpcOptionProbeLimit, stop);
      }
  });
  return a.ended();
}

}  // namespace kelta_connection
