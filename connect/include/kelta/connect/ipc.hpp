// The IPC server of an RDP session: a Unix-domain stream socket on which the RDP client lists
// the USB devices it may redirect and attaches or detaches them, one request line and one
// reply line at a time.
//
// The socket file is created with mode 0600 and every connection is checked with
// SO_PEERCRED: a peer running as another user is closed without a reply, and a peer that
// this process started (the RDP client, or a child of it) has places of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelta/connect/usb_service.hpp"

namespace kelta_connect {

// The longest request line a client may send; a longer one closes its connection.
inline constexpr std::size_t kMaxIpcLine = 64 * 1024;

// At most this many connections of other processes are served at once; one more is closed
// at once (WARN). The runner's own RDP client and its children have as many places of their
// own, so no other process of the user can lock them out.
inline constexpr std::size_t kMaxIpcConnections = 32;

// A connection of another process that sends nothing for this long is closed, so one opened
// and forgotten does not hold its shared place (and its thread) for the whole session.
inline constexpr std::chrono::milliseconds kIpcIdleLimit = std::chrono::seconds(60);

// No idle limit: the connection stays open until its peer or the shutdown ends it.
inline constexpr std::chrono::milliseconds kNoIdleLimit{-1};

struct IpcLimits {
  std::chrono::milliseconds idle_limit = kIpcIdleLimit;
};

// Where the private socket directory is made: $XDG_RUNTIME_DIR when it is this user's own
// 0700 directory and the socket's path under it fits a socket address, else /tmp (WARN once).
std::filesystem::path ipc_socket_base();

// Removes the private socket directories under `base` that a runner of this user left behind
// when it did not end on its own: a "kelta-XXXXXX" folder of this user holding nothing but
// the socket "kelta-<pid>.sock" of a process that no longer exists.
void remove_stale_private_dirs(const std::filesystem::path& base);

// A new directory "kelta-XXXXXX" of mode 0700 under `base` (mkdtemp), under /tmp when `base`
// refuses it (kelta_util::make_private_folder).
std::expected<std::filesystem::path, std::string> make_private_dir(
    const std::filesystem::path& base);

// The compact JSON array of the device list: one {"id","desc","connected"} object each.
std::string usb_devices_to_json(const std::vector<UsbDeviceInfo>& devices);

// The reply to one request line, already trimmed and not empty. A list request asks the
// service to refresh and waits `list_wait` before reading it. Holds the slot's lock while
// the reply is made.
std::string ipc_reply(std::string_view line, UsbServiceSlot& slot,
                      std::chrono::milliseconds list_wait = std::chrono::milliseconds(200));

class IpcServer {
 public:
  // Replaces a stale socket of this user at the path (anything else there is left alone and
  // the bind fails), binds, restricts the file to its owner and listens; the error is the
  // system's text.
  static std::expected<std::unique_ptr<IpcServer>, std::string> start(
      std::string socket_path, std::shared_ptr<UsbServiceSlot> slot, IpcLimits limits = {});

  // The same in a private directory made under `base` ("kelta-<pid>.sock" inside it), so no
  // other user can take or block the path; shutdown removes the socket and the directory.
  static std::expected<std::unique_ptr<IpcServer>, std::string> start_private(
      const std::filesystem::path& base, std::shared_ptr<UsbServiceSlot> slot,
      IpcLimits limits = {});

  // Runs shutdown().
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // Stops accepting, wakes and joins the accept thread and every client thread, and removes
  // the socket file. Later calls do nothing.
  void shutdown();

  const std::string& socket_path() const { return socket_path_; }

  // How many connections have been served so far.
  std::size_t connections() const;

 private:
  struct Client {
    int fd = -1;
    bool own = false;  // the runner's own RDP client or one of its children
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct Shared {
    std::mutex mutex;
    bool stop = false;
    std::list<Client> clients;
    std::size_t accepted = 0;
  };

  IpcServer() = default;
  static void accept_loop(int listen_fd, std::shared_ptr<UsbServiceSlot> slot,
                          std::shared_ptr<Shared> shared, IpcLimits limits);

  std::string socket_path_;
  std::filesystem::path private_dir_;
  int listen_fd_ = -1;
  std::shared_ptr<Shared> shared_;
  std::thread accept_thread_;
  bool shut_down_ = false;
};

// The body of one client thread: reads request lines from `fd` and answers each; a peer that
// sends nothing for `idle_limit` (unless it is kNoIdleLimit) is disconnected.
void handle_ipc_client(int fd, std::shared_ptr<UsbServiceSlot> slot,
                       const std::function<bool()>& stopped,
                       std::chrono::milliseconds idle_limit = kIpcIdleLimit);

// Whether process `pid` is a child of `ancestor`, or a child of such a child, and so on
// (read from /proc; false once the chain cannot be read).
bool descends_from(pid_t pid, pid_t ancestor);

}  // namespace kelta_connect
