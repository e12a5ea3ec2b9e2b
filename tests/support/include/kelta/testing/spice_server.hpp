// Real SPICE servers for the tests: QEMU with no disk and its CPU stopped (the SPICE side
// needs no guest). QemuSpiceServer serves USB redirection on 127.0.0.1 without TLS and
// without a display; QemuSpiceTlsServer serves a display over TLS only, with a CA and server
// certificate of its own, and answers its monitor's "info spice". Header-only: the tests
// that use them link the sdk's process module anyway.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/support.hpp"

namespace kelta_testing {

namespace spice_detail {

inline sockaddr_in ipv4(const char* address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  return addr;
}

template <class Ready>
bool wait_until(Ready ready, std::chrono::seconds limit = std::chrono::seconds(10)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

}  // namespace spice_detail

// A port on `address` (a loopback address) that nothing listens on right now.
inline int free_loopback_port(const char* address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = spice_detail::ipv4(address, 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool loopback_port_open(int port, const char* address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = spice_detail::ipv4(address, port);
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
      bool up = spice_detail::wait_until([&] {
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
  std::optional<kelta_process::Child> server_;
  int port_ = 0;
};

// The processes whose command line starts with `program` and whose environment holds `entry`
// ("NAME=value"): how a test finds a program that the code under test started and left
// running (a viewer), by a marker it put into that code's environment.
inline std::vector<pid_t> find_marked_processes(std::string_view program, std::string_view entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = proc.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    try {
      std::string cmdline = read_file(proc.path() / "cmdline");
      if (!cmdline.starts_with(std::string(program) + '\0')) continue;
      std::string environ_text = '\0' + read_file(proc.path() / "environ");
      if (environ_text.find('\0' + std::string(entry) + '\0') == std::string::npos) continue;
    } catch (...) {
      continue;  // gone meanwhile, or not ours to read
    }
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// A certificate authority of its own in `dir`: ca-cert.pem and ca-key.pem, named `name`. The
// error is openssl's message.
inline std::expected<void, std::string> make_test_ca(const std::filesystem::path& dir,
                                                     const std::string& name) {
  std::filesystem::create_directories(dir);
  auto out = kelta_process::run_capture(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", (dir / "ca-key.pem").string(), "-out", (dir / "ca-cert.pem").string(), "-days", "2",
       "-subj", "/CN=" + name});
  if (!out) return std::unexpected(out.error());
  if (!out->status.success()) return std::unexpected(out->stderr_bytes);
  return {};
}

// QEMU serving a QXL display over SPICE with TLS only, on 127.0.0.2 (a VM address; 127.0.0.1
// is the terminal itself), with a password, a CA and a server certificate that start() makes
// with openssl, and an HMP monitor on a Unix socket. QEMU's standard error (where the SPICE
// server reports refused TLS handshakes) is kept in a file.
class QemuSpiceTlsServer {
 public:
  static constexpr const char* kAddress = "127.0.0.2";
  // The server certificate's subject, as a ".vv" description's host-subject spells it.
  static constexpr const char* kHostSubject = "O=KELTA Test,CN=127.0.0.2";
  static constexpr const char* kSubject = "/O=KELTA Test/CN=127.0.0.2";

  static bool available() {
    return kelta_process::find_executable(QemuSpiceServer::kProgram).has_value() &&
           kelta_process::find_executable("openssl").has_value();
  }

  ~QemuSpiceTlsServer() { stop(); }

  // Makes the certificates in dir/x509 and starts QEMU; false when that failed (failure()
  // says why). The password goes to QEMU in a file, never on its command line.
  bool start(const std::filesystem::path& dir, const std::string& password) {
    dir_ = dir;
    const auto x509 = dir / "x509";
    if (auto ca = make_test_ca(x509, "KELTA Test CA"); !ca) return fail("CA: " + ca.error());
    auto key = kelta_process::run_capture(
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         (x509 / "server-key.pem").string(), "-out", (dir / "server.csr").string(), "-subj", kSubject});
    if (!key || !key->status.success()) return fail("server key: " + (key ? key->stderr_bytes : key.error()));
    auto cert = kelta_process::run_capture(
        {"openssl", "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", (x509 / "ca-cert.pem").string(),
         "-CAkey", (x509 / "ca-key.pem").string(), "-set_serial", "1", "-days", "2", "-out",
         (x509 / "server-cert.pem").string()});
    if (!cert || !cert->status.success())
      return fail("server certificate: " + (cert ? cert->stderr_bytes : cert.error()));
    write_file(dir / "spice-secret", password);
    ::chmod((dir / "spice-secret").c_str(), 0600);

    auto qemu = kelta_process::find_executable(QemuSpiceServer::kProgram);
    if (!qemu) return fail("qemu-system-x86_64 is not on PATH");
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = free_loopback_port(kAddress);
      std::error_code ec;
      std::filesystem::remove(monitor_path(), ec);
      // sh only points QEMU's standard error at the log file and makes way for it.
      std::vector<std::string> argv{
          "/bin/sh", "-c", "log=$1; shift; exec \"$@\" 2>\"$log\"", "sh", log_path().string(), qemu->string(),
          "-S", "-display", "none", "-nodefaults", "-machine", "q35,accel=tcg", "-m", "64",
          "-device", "qxl-vga",
          "-object", "secret,id=spicepw,file=" + (dir / "spice-secret").string(),
          "-spice", "tls-port=" + std::to_string(port_) + ",addr=" + kAddress + ",x509-dir=" + x509.string() +
                        ",password-secret=spicepw",
          "-monitor", "unix:" + monitor_path().string() + ",server=on,wait=off"};
      kelta_process::SpawnOptions options;
      options.stdin_mode = kelta_process::Stdio::Null;
      options.stdout_mode = kelta_process::Stdio::Null;
      options.stderr_mode = kelta_process::Stdio::Null;
      auto child = kelta_process::spawn(argv, options);
      if (!child) return fail(child.error());
      server_ = std::move(*child);
      // Ready once the monitor answers (SPICE listens before the monitor does). Not probed
      // on its TLS port: that would leave a refused handshake in the log. A QEMU that ended
      // (the port was taken meanwhile) is tried again on another port.
      bool up = spice_detail::wait_until(
          [&] {
            auto ended = server_->try_wait();
            return info_spice().has_value() || !ended || ended->has_value();
          },
          std::chrono::seconds(20));
      auto ended = server_->try_wait();
      if (up && ended && !ended->has_value()) return true;
      server_.reset();
    }
    return fail("QEMU did not come up: " + log());
  }

  void stop() {
    if (server_) (void)server_->kill();
    server_.reset();
  }

  int tls_port() const { return port_; }
  const std::string& failure() const { return failure_; }
  // The CA that signed the server's certificate, as PEM text.
  std::string ca_pem() const { return read_file(dir_ / "x509" / "ca-cert.pem"); }
  // What QEMU wrote to its standard error so far.
  std::string log() const {
    std::error_code ec;
    return std::filesystem::exists(log_path(), ec) ? read_file(log_path()) : std::string();
  }

  // The monitor's answer to "info spice"; nothing when the monitor did not answer in time.
  std::optional<std::string> info_spice() const { return monitor_command("info spice"); }

  // The names of the open channels ("main", "display", ...) that "info spice" lists.
  std::optional<std::vector<std::string>> channels() const {
    auto info = info_spice();
    if (!info) return std::nullopt;
    std::vector<std::string> names;
    constexpr std::string_view kName = "channel name: ";
    for (std::size_t at = info->find(kName); at != std::string::npos; at = info->find(kName, at)) {
      at += kName.size();
      std::size_t end = info->find_first_of("\r\n", at);
      names.push_back(info->substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return names;
  }

 private:
  bool fail(std::string why) {
    failure_ = std::move(why);
    return false;
  }
  std::filesystem::path monitor_path() const { return dir_ / "monitor"; }
  std::filesystem::path log_path() const { return dir_ / "qemu.log"; }

  // Reads until the text read ends with the monitor's prompt.
  static bool read_to_prompt(int fd, std::string& text, std::chrono::steady_clock::time_point deadline) {
    constexpr std::string_view kPrompt = "(qemu) ";
    char buf[4096];
    while (!text.ends_with(kPrompt)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // One HMP command on a connection of its own: its answer (the echo included), or nothing.
  std::optional<std::string> monitor_command(const std::string& command) const {
    if (dir_.empty()) return std::nullopt;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = monitor_path().string();
    if (path.size() >= sizeof addr.sun_path) {
      ::close(fd);
      return std::nullopt;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    std::optional<std::string> answer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string text;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && read_to_prompt(fd, text, deadline)) {
      std::string line = command + "\n";
      text.clear();
      if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
          read_to_prompt(fd, text, deadline))
        answer = std::move(text);
    }
    ::close(fd);
    return answer;
  }

  std::filesystem::path dir_;
  std::optional<kelta_process::Child> server_;
  int port_ = 0;
  std::string failure_;
};
}  // namespace kelta_testing
