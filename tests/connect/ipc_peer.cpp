// ipc_peer <socket> <bytes> [wait-ms]: connects to a Unix stream socket, waits wait-ms when
// given, sends the bytes, closes its writing side and prints "REPLY:" followed by everything read until the server closes, or
// "CONNECT_ERROR:<reason>". Tests start it under other user ids.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::printf("CONNECT_ERROR:%s\n", std::strerror(errno));
    return 0;
  }
  if (argc > 3) ::usleep(static_cast<useconds_t>(std::atoi(argv[3])) * 1000);
  std::string out = argv[2];
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  std::printf("REPLY:%s", reply.c_str());
  return 0;
}
