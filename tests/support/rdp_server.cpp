#include "kelta/testing/rdp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>

namespace kelta_testing {
namespace fs = std::filesystem;

namespace {
constexpr const char* kLineBuffered = "/usr/bin/stdbuf";
}

int free_tcp_port(const char* address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  int port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool tcp_port_open(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::optional<std::string> RdpServer::missing() {
  for (const char* tool : {kServer, kHashTool, "/usr/bin/Xvfb"}) {
    if (!fs::exists(tool)) return std::string(tool);
  }
  return std::nullopt;
}

RdpServer::RdpServer(std::string user, std::string password) {
  // The SAM file: winpr-hash writes the account's line to its standard output.
  kelta_process::RunOptions hash;
  auto sam = kelta_process::run_capture({kHashTool, "-u", user, "-p", password, "-f", "sam"}, hash);
  if (!sam || !sam->status.success() || sam->stdout_bytes.empty()) {
    failure_ = "winpr-hash3 wrote no SAM line";
    return;
  }
  write_file(dir_.path() / "sam", sam->stdout_bytes);
  // A port taken between the look and the server's bind makes the server end: try another.
  // A display the server still could not open is replaced by a new one; the old one is kept
  // until the end, so the new one gets another number. (The display is started -noreset: a
  // server that reset when the check client below left refused the RDP server's connection
  // for a moment, "failed to open display", five tries in a row on a loaded machine.)
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    if (!display_ || log().find("failed to open display") != std::string::npos) {
      if (display_) retired_displays_.push_back(std::move(display_));
      display_ = std::make_unique<VirtualDisplay>("1024x768x24");
      if (display_->name().empty()) {
        failure_ = "Xvfb did not start";
        return;
      }
      // A client of our own first: the server is started only on a display that answers.
      if (!wait_for([&] { return display_->xdotool({"getdisplaygeometry"}); }, std::chrono::seconds(10))) {
        failure_ = "Xvfb " + display_->name() + " took no client";
        retired_displays_.push_back(std::move(display_));
        continue;
      }
    }
    ready_ = start_server();
  }
}

bool RdpServer::start_server() {
  port_ = free_tcp_port(kAddress);
  if (port_ == 0) {
    failure_ = "no free port on 127.0.0.2";
    return false;
  }
  kelta_process::SpawnOptions options;
  options.env.push_back({"DISPLAY", display_->name()});
  options.stdin_mode = kelta_process::Stdio::Null;
  options.stdout_mode = kelta_process::Stdio::Pipe;
  options.stderr_mode = kelta_process::Stdio::Pipe;
  // Its information lines go to standard output, which the C library buffers in a pipe:
  // line buffering lets them arrive as they happen.
  std::vector<std::string> argv;
  if (fs::exists(kLineBuffered)) argv = {kLineBuffered, "-oL", "-eL"};
  argv.insert(argv.end(), {kServer, "/port:" + std::to_string(port_),
                           "/sam-file:" + (dir_.path() / "sam").string(),
                           std::string("/bind-address:") + kAddress});
  auto child = kelta_process::spawn(argv, options);
  if (!child) {
    failure_ = "freerdp-shadow-cli3: " + child.error();
    return false;
  }
  for (auto* pipe : {&child->stdout_pipe(), &child->stderr_pipe()}) {
    readers_.emplace_back([fd = std::move(*pipe), log = log_] {
      char buf[4096];
      for (;;) {
        auto n = kelta_process::read_some(fd.get(), buf, sizeof buf);
        if (!n || *n == 0) return;
        std::lock_guard lock(log->mutex);
        log->text.append(buf, *n);
      }
    });
  }
  server_ = std::move(*child);
  bool up = wait_for(
      [&] {
        auto ended = server_->try_wait();
        return !ended || ended->has_value() || tcp_port_open(kAddress, port_);
      },
      std::chrono::seconds(20));
  auto ended = server_->try_wait();
  if (up && ended && !ended->has_value()) return true;
  (void)server_->kill();
  server_.reset();
  for (auto& t : readers_) t.join();
  readers_.clear();
  failure_ = "freerdp-shadow-cli3 did not listen:\n" + log();
  return false;
}

void RdpServer::stop() {
  if (server_) {
    if (server_->send_signal(SIGTERM)) {
      if (!wait_for([&] { return server_->try_wait().value_or(std::nullopt).has_value(); },
                    std::chrono::seconds(10))) {
        (void)server_->kill();
      }
    }
    (void)server_->kill();
    server_.reset();
  }
  for (auto& t : readers_) t.join();
  readers_.clear();
  display_.reset();
  retired_displays_.clear();
  ready_ = false;
}

RdpServer::~RdpServer() { stop(); }

std::string RdpServer::log() const {
  std::lock_guard lock(log_->mutex);
  return log_->text;
}

std::size_t RdpServer::count(std::string_view marker) const {
  const std::string text = log();
  std::size_t n = 0;
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + marker.size())) ++n;
  return n;
}

std::size_t RdpServer::sessions() const {
  // A line starts "[time] [pid:thread] ...": the thread serves one client's session.
  std::set<std::string> threads;
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);) {
    if (line.find(kActivated) == std::string::npos) continue;
    const auto open = line.find('[', line.find(']'));
    const auto close = line.find(']', open);
    if (open != std::string::npos && close != std::string::npos)
      threads.insert(line.substr(open, close - open));
  }
  return threads.size();
}

bool RdpServer::wait_sessions(std::size_t before, std::chrono::seconds limit) const {
  return wait_for([&] { return sessions() > before; }, limit);
}

bool RdpServer::wait_count(std::string_view marker, std::size_t before,
                           std::chrono::seconds limit) const {
  return wait_for([&] { return count(marker) > before; }, limit);
}

}  // namespace kelta_testing
