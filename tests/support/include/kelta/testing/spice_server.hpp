// A real SPICE server for the USB-redirection tests: QEMU on 127.0.0.1 with an xHCI controller
// and one USB-redirection channel, no disk, no display and its CPU stopped (the SPICE side
// needs no guest). Header-only: the tests that use it link the sdk's process module anyway.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelta/sdk/process.hpp"
#include "kelta/testing/support.hpp"

namespace kelta_testing {

// A port on 127.0.0.1 that nothing listens on right now.
inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool loopback_port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class QemuSpiceServer {
 public:
  static constexpr const char* kProgram = "qemu-system-x86_64";
  static bool available() { return kelta_process::find_executable(kProgram).has_value(); }

  ~QemuSpiceServer() { stop(); }

  // Starts the server, without ticketing or with `password` (written to a secret file in
  // `dir`, so it never appears on QEMU's command line). False when QEMU did not come up.
  bool start(const std::filesystem::path& dir, std::optional<std::string> password = std::nullopt) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = free_loopback_port();
      std::string spice = "port=" + std::to_string(port_) + ",addr=127.0.0.1,";
      std::vector<std::string> argv{kProgram, "-S", "-display", "none", "-nodefaults",
                                    "-machine", "q35,accel=tcg", "-m", "64"};
      if (password) {
        write_file(dir / "spice-secret", *password);
        argv.insert(argv.end(),
                    {"-object", "secret,id=spicepw,file=" + (dir / "spice-secret").string()});
        spice += "password-secret=spicepw";
      } else {
        spice += "disable-ticketing=on";
      }
      argv.insert(argv.end(), {"-spice", spice, "-device", "qemu-xhci", "-chardev",
                               "spicevmc,name=usbredir,id=ur0", "-device", "usb-redir,chardev=ur0"});
      kelta_process::SpawnOptions options;
      options.stdin_mode = kelta_process::Stdio::Null;
      options.stdout_mode = kelta_process::Stdio::Null;
      options.stderr_mode = kelta_process::Stdio::Null;
      auto child = kelta_process::spawn(argv, options);
      if (!child) return false;
      server_ = std::move(*child);
      // Ready once the port answers; a QEMU that ended (the port was taken meanwhile) is
      // tried again on another port.
      bool up = wait_until([&] {
        auto ended = server_->try_wait();
        return loopback_port_open(port_) || !ended || ended->has_value();
      });
      auto ended = server_->try_wait();
      if (up && ended && !ended->has_value()) return true;
      server_.reset();
    }
    return false;
  }

  void stop() {
    if (server_) (void)server_->kill();
    server_.reset();
  }

  int port() const { return port_; }

  // A ".vv" description of this server.
  std::string vv(std::optional<std::string> password = std::nullopt, int port = 0) const {
    std::string text = "[virt-viewer]\ntype=spice\nhost=127.0.0.1\nport=" +
                       std::to_string(port ? port : port_) +
                       "\ntitle=kelta-vm-1\ntoggle-fullscreen=ctrl+alt+f\n";
    if (password) text += "password=" + *password + "\n";
    return text;
  }

 private:
  template <class Ready>
  static bool wait_until(Ready ready) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < end;) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
  }

  std::optional<kelta_process::Child> server_;
  int port_ = 0;
};

}  // namespace kelta_testing
