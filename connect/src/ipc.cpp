#include "kelta/connect/ipc.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/sdk/util/runtime_dir.hpp"
#include "kelta/sdk/util/safe_file.hpp"
#include "kelta/sdk/util/thread_start.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_connect {

using kelta_log::log_fmt;
using kelta_log::log_message;
using kelta_log::LogLevel;

namespace {

constexpr std::string_view kTag = "ipc";

std::string errno_text(int err) { return std::system_category().message(err); }

// A local peer can repeat a request, a mistake or a connection attempt as fast as it likes:
// a few lines of each kind a second reach the log, the rest are counted.
kelta_log::LineLimiter& traffic_lines() {
  static auto* limiter = new kelta_log::LineLimiter(50, std::chrono::seconds(1));
  return *limiter;
}
kelta_log::LineLimiter& unknown_command_lines() {
  static auto* limiter = new kelta_log::LineLimiter(5, std::chrono::seconds(1));
  return *limiter;
}
kelta_log::LineLimiter& refusal_lines() {
  static auto* limiter = new kelta_log::LineLimiter(5, std::chrono::seconds(1));
  return *limiter;
}

}  // namespace

std::expected<std::filesystem::path, std::string> make_private_dir(
    const std::filesystem::path& base) {
  auto made = kelta_util::make_private_folder(base, "kelta-XXXXXX");
  if (!made)
    return std::unexpected(fmt::format("cannot create a private directory in {}: {}",
                                       made.error().folder.string(), made.error().reason));
  return *made;
}

std::string usb_devices_to_json(const std::vector<UsbDeviceInfo>& devices) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json item;
    item["id"] = d.id;
    item["desc"] = d.desc;
    item["connected"] = d.connected;
    list.push_back(std::move(item));
  }
  try {
    return list.dump();
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

std::string ipc_reply(std::string_view line, UsbServiceSlot& slot,
                      std::chrono::milliseconds list_wait) {
  const auto space = line.find(' ');
  const std::string_view word = line.substr(0, space);
  const std::string_view arg =
      space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);

  std::lock_guard lock(slot.mutex);
  if (!slot.service) return "USB_ERROR no USB service available";
  if (word == "USB_LIST" || word == "USB_REFRESH") {
    slot.service->refresh();
    std::this_thread::sleep_for(list_wait);
    return "USB_DEVICES " + usb_devices_to_json(slot.service->devices());
  }
  if (word == "USB_CONNECT" || word == "USB_DISCONNECT") {
    if (arg.empty()) return "USB_ERROR missing device id";
    if (word == "USB_CONNECT") {
      slot.service->connect_device(arg);
    } else {
      slot.service->disconnect_device(arg);
    }
    return "USB_OK";
  }
  kelta_log::log_limited(unknown_command_lines(), LogLevel::Warn, kTag,
                         fmt::format("IPC unknown command: {}", line));
  return fmt::format("USB_ERROR unknown command: {}", word);
}

bool descends_from(pid_t pid, pid_t ancestor) {
  // A chain longer than this is no RDP client's; it also ends a loop should /proc ever show one.
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    auto stat = kelta_util::read_regular_file(fmt::format("/proc/{}/stat", pid), 4096);
    if (!stat) return false;
    // "pid (command) state ppid ...": the command may hold spaces and parentheses.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return false;
    pid_t parent = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %*c %d", &parent) != 1) return false;
    if (parent == ancestor) return true;
    pid = parent;
  }
  return false;
}

void handle_ipc_client(int fd, std::shared_ptr<UsbServiceSlot> slot,
                       const std::function<bool()>& stopped, std::chrono::milliseconds idle_limit) {
  // One line: false ends the connection.
  auto handle_line = [&](std::string_view raw) {
    if (raw.size() > kMaxIpcLine) {
      log_fmt(LogLevel::Warn, kTag, "IPC request longer than {} bytes, closing connection",
              kMaxIpcLine);
      return false;
    }
    if (!kelta_util::is_valid_utf8(raw)) {
      log_fmt(LogLevel::Debug, kTag, "IPC client read error: {}",
              "stream did not contain valid UTF-8");
      return false;
    }
    const std::string_view line = kelta_util::trim_ascii(raw);
    if (line.empty()) return true;
    if (kelta_log::enabled(LogLevel::Debug))
      kelta_log::log_limited(traffic_lines(), LogLevel::Debug, kTag, fmt::format("IPC recv: {}", line));
    std::string reply = ipc_reply(line, *slot);
    if (kelta_log::enabled(LogLevel::Debug))
      kelta_log::log_limited(traffic_lines(), LogLevel::Debug, kTag, fmt::format("IPC send: {}", reply));
    reply.push_back('\n');
    if (auto w = kelta_process::write_all(fd, reply); !w) {
      log_fmt(LogLevel::Debug, kTag, "IPC client write error: {}", w.error());
      return false;
    }
    return true;
  };

  std::string pending;
  char chunk[8192];
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(idle_limit.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      log_fmt(LogLevel::Info, kTag, "IPC client sent nothing for {} ms, connection closed",
              idle_limit.count());
      break;
    }
    auto n = kelta_process::read_some(fd, chunk, sizeof chunk);
    if (!n) {
      log_fmt(LogLevel::Debug, kTag, "IPC client read error: {}", n.error());
      break;
    }
    if (stopped()) break;
    if (*n == 0) {
      if (!pending.empty()) handle_line(pending);
      break;
    }
    pending.append(chunk, *n);
    bool open = true;
    std::size_t start = 0;
    for (std::size_t nl; open && (nl = pending.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      open = handle_line(std::string_view(pending).substr(start, nl - start));
    }
    if (!open) break;
    pending.erase(0, start);
    if (pending.size() > kMaxIpcLine) {
      log_fmt(LogLevel::Warn, kTag, "IPC request longer than {} bytes, closing connection",
              kMaxIpcLine);
      break;
    }
  }
  log_fmt(LogLevel::Info, kTag, "IPC client disconnected");
  // The descriptor itself is closed by the server once this thread is joined; shutting the
  // socket down already shows the end to the peer.
  ::shutdown(fd, SHUT_RDWR);
}

std::expected<std::unique_ptr<IpcServer>, std::string> IpcServer::start(
    std::string socket_path, std::shared_ptr<UsbServiceSlot> slot, IpcLimits limits) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) {
    return std::unexpected(errno_text(ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

  // A socket our user left behind is replaced; anything else (another user's socket, a file
  // that is no socket) is left as it is and the bind below reports the path as taken.
  if (struct stat st{}; ::lstat(socket_path.c_str(), &st) == 0) {
    if (S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) {
      ::unlink(socket_path.c_str());
    } else {
      log_fmt(LogLevel::Warn, kTag, "IPC socket path {} is taken by uid {}, left untouched",
              socket_path, st.st_uid);
    }
  }
  kelta_process::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(errno_text(errno));
  }
  // Owner only, before anyone can connect: nothing listens until listen() below.
  if (::chmod(socket_path.c_str(), 0600) != 0) {
    int err = errno;
    ::unlink(socket_path.c_str());
    return std::unexpected(errno_text(err));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(socket_path.c_str());
    return std::unexpected(errno_text(err));
  }
  log_fmt(LogLevel::Info, kTag, "IPC server listening on {}", socket_path);

  std::unique_ptr<IpcServer> server(new IpcServer());
  server->socket_path_ = std::move(socket_path);
  server->listen_fd_ = fd.release();
  server->shared_ = std::make_shared<Shared>();
  auto accept_thread = kelta_util::start_thread(
      "the IPC accept loop",
      [listen_fd = server->listen_fd_, slot = std::move(slot), shared = server->shared_, limits] {
        accept_loop(listen_fd, slot, shared, limits);
      });
  if (!accept_thread) {
    // Nothing listens yet: no thread, so the server ends here as if it had never started.
    server->shut_down_ = true;
    ::close(server->listen_fd_);
    ::unlink(server->socket_path_.c_str());
    return std::unexpected(accept_thread.error());
  }
  server->accept_thread_ = std::move(*accept_thread);
  return server;
}

std::expected<std::unique_ptr<IpcServer>, std::string> IpcServer::start_private(
    const std::filesystem::path& base, std::shared_ptr<UsbServiceSlot> slot, IpcLimits limits) {
  auto dir = make_private_dir(base);
  if (!dir) return std::unexpected(dir.error());
  auto started = start((*dir / fmt::format("kelta-{}.sock", ::getpid())).string(), std::move(slot), limits);
  if (!started) {
    ::rmdir(dir->c_str());
    return started;
  }
  (*started)->private_dir_ = std::move(*dir);
  return started;
}

std::size_t IpcServer::connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->accepted;
}

void IpcServer::accept_loop(int listen_fd, std::shared_ptr<UsbServiceSlot> slot,
                            std::shared_ptr<Shared> shared, IpcLimits limits) {
  auto stopped = [shared] {
    std::lock_guard lock(shared->mutex);
    return shared->stop;
  };
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    const int err = errno;
    if (stopped()) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0) {
      if (err == EINTR) continue;
      log_fmt(LogLevel::Warn, kTag, "IPC accept error: {}", errno_text(err));
      // A persistent error (out of descriptors) must not turn into a busy loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }

    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) {
      log_fmt(LogLevel::Warn, kTag, "IPC peer credentials unavailable ({}), connection closed",
              errno_text(errno));
      ::close(fd);
      continue;
    }
    if (peer.uid != ::geteuid()) {
      kelta_log::log_limited(refusal_lines(), LogLevel::Warn, kTag,
                             fmt::format("IPC connection from uid {} (pid {}) refused", peer.uid, peer.pid));
      ::close(fd);
      continue;
    }
    // The runner's own RDP client (a process this one started, or a child of it) counts
    // apart, so another process of the same user holding every place cannot lock it out.
    const bool own = descends_from(peer.pid, ::getpid());
    std::lock_guard lock(shared->mutex);
    if (shared->stop) {
      ::close(fd);
      break;
    }
    // Join the threads of connections that have ended.
    for (auto it = shared->clients.begin(); it != shared->clients.end();) {
      if (it->done->load()) {
        it->thread.join();
        ::close(it->fd);
        it = shared->clients.erase(it);
      } else {
        ++it;
      }
    }
    // Each connection holds a thread: a peer that opens many must not use up the process's.
    const auto open = std::count_if(shared->clients.begin(), shared->clients.end(),
                                    [own](const Client& c) { return c.own == own; });
    if (static_cast<std::size_t>(open) >= kMaxIpcConnections) {
      kelta_log::log_limited(refusal_lines(), LogLevel::Warn, kTag,
                             fmt::format("IPC connection refused: {} connections already open", open));
      ::close(fd);
      continue;
    }
    Client client;
    client.fd = fd;
    client.own = own;
    client.done = std::make_shared<std::atomic<bool>>(false);
    auto thread = kelta_util::start_thread(
        "an IPC client",
        // Only the shared places are freed from silent connections: the runner's own client
        // has places of its own and may hold one connection, silent, for the whole session.
        [fd, slot, stopped, done = client.done, idle = own ? kNoIdleLimit : limits.idle_limit] {
          handle_ipc_client(fd, slot, stopped, idle);
          done->store(true);
        });
    if (!thread) {
      // That connection ends; the session and the other connections go on.
      log_message(LogLevel::Warn, kTag, "IPC client thread could not start, connection closed");
      ::close(fd);
      continue;
    }
    client.thread = std::move(*thread);
    log_fmt(LogLevel::Info, kTag, "IPC client connected");
    ++shared->accepted;
    shared->clients.push_back(std::move(client));
  }
  log_fmt(LogLevel::Debug, kTag, "IPC accept loop exited");
}

IpcServer::~IpcServer() { shutdown(); }

void IpcServer::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  log_fmt(LogLevel::Info, kTag, "Shutting down IPC server");
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
    for (auto& c : shared_->clients) ::shutdown(c.fd, SHUT_RDWR);
  }
  // Wakes the blocked accept() without depending on the socket file still being there.
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<Client> clients;
  {
    std::lock_guard lock(shared_->mutex);
    clients.swap(shared_->clients);
  }
  for (auto& c : clients) {
    if (c.thread.joinable()) c.thread.join();
    ::close(c.fd);
  }
  ::close(listen_fd_);
  listen_fd_ = -1;
  ::unlink(socket_path_.c_str());
  if (!private_dir_.empty()) ::rmdir(private_dir_.c_str());
}

}  // namespace kelta_connect
