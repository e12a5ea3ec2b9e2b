// The IPC connection of kelta-connect: the bytes arrive on a socket, the server splits them
// into lines and answers each (no USB service is running here).
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "harness.hpp"
#include "kelta/connect/ipc.hpp"
#include "kelta/connect/usb_service.hpp"

KELTA_FUZZ_ENTRY {
  // The socket buffers hold what one call writes; longer inputs add nothing new.
  if (size > 65536) return 0;
  int fds[2];
  kelta_fuzz::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  int buffer = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::write(fds[0], data + sent, size - sent);
    kelta_fuzz::require(n > 0);
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  auto slot = std::make_shared<kelta_connect::UsbServiceSlot>();
  kelta_connect::handle_ipc_client(fds[1], slot, [] { return false; });
  ::close(fds[1]);
  ::close(fds[0]);
  return 0;
}
