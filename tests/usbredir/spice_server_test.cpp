// The build's libspice-usbredir on spice-client-glib against a real SPICE server: QEMU on
// 127.0.0.1 with an xHCI controller and one USB-redirection channel, no disk, no display and
// its CPU stopped (no guest is needed for the SPICE side). This machine has no USB devices
// to redirect, so attaching a device is covered by the scripted double's tests only.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <functional>
#include <optional>
#include <thread>

#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/spice_server.hpp"
#include "kelta/testing/support.hpp"
#include "kelta/usbredir/binding.hpp"
#include "kelta/usbredir/service.hpp"
#include "kelta/usbredir/spice_usbredir_api.h"
#include "kelta/testing/case_names.hpp"

using namespace kelta_usb;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr const char* kPassword = "Qm-8t!pass";

// Waits for a condition that the system reaches by itself (a readiness wait, not a timing).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class SpiceServer : public testing::Test {
 protected:
  void SetUp() override {
#ifndef KELTA_USBREDIR_REAL_LAYER
    GTEST_SKIP() << "this build carries the stand-in libspice-usbredir (spice-client-glib was not found)";
#endif
    if (!kelta_testing::QemuSpiceServer::available())
      GTEST_SKIP() << "qemu-system-x86_64 is not installed (Debian package qemu-system-x86, installed by "
                      "scripts/install-deps.sh); the tests against a real SPICE server are skipped";
  }

  void TearDown() override { stop_server(); }

  // Starts QEMU's SPICE server, without ticketing or with kPassword.
  void start_server(bool with_password = false) {
    ASSERT_TRUE(server_.start(dir_.path(), with_password ? std::optional<std::string>(kPassword)
                                                         : std::nullopt))
        << "QEMU's SPICE server did not start";
    port_ = server_.port();
  }

  void stop_server() { server_.stop(); }

  std::string uri(int port) const { return "spice://127.0.0.1:" + std::to_string(port); }
  std::string vv(int port, std::optional<std::string> password = std::nullopt) const {
    return server_.vv(std::move(password), port);
  }

  static UsbStatus wait_for_channel(SpiceUsbredir& ctx) {
    UsbStatus st;
    eventually([&] {
      while (ctx.iterate()) {
      }
      st = ctx.get_status().value_or(UsbStatus{});
      return st.usb_channels_total > 0;
    });
    return st;
  }

  kelta_testing::TempDir dir_;
  kelta_testing::QemuSpiceServer server_;
  int port_ = 0;
};

std::unique_ptr<SpiceUsbredir> make_context() {
  auto made = SpiceUsbredir::new_isolated();
  if (!made) ADD_FAILURE() << made.error().display();
  return made ? std::move(*made) : nullptr;
}

// Whether another thread could take GLib's default main context right now.
bool default_context_free_elsewhere() {
  bool free = false;
  std::thread([&] {
    free = g_main_context_acquire(nullptr);
    if (free) g_main_context_release(nullptr);
  }).join();
  return free;
}

TEST_F(SpiceServer, ConnectsByUriCountsTheUsbChannelAndOwnsTheMainContextUntilReleased) {
  start_server();
  auto ctx = make_context();
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(default_context_free_elsewhere());
  ASSERT_EQ(ctx->connect_uri(uri(port_)), UsbResult<>{});
  EXPECT_TRUE(ctx->is_connected());

  UsbStatus st = wait_for_channel(*ctx);
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.usb_channels_total, 1);
  EXPECT_EQ(st.usb_channels_free, 1);
  for (const auto& d : st.devices) EXPECT_THAT(d.id, testing::MatchesRegex("[0-9]+-[0-9]+"));

  // Another thread's non-blocking pass, as the session runner's main thread makes every
  // 10 ms, finds the context owned and dispatches nothing of the session's.
  bool dispatched = true;
  std::thread([&] { dispatched = g_main_context_iteration(nullptr, FALSE); }).join();
  EXPECT_FALSE(dispatched);

  ctx->release_context();
  EXPECT_FALSE(ctx->is_connected());
  EXPECT_TRUE(default_context_free_elsewhere());
  ctx->free();
}

TEST_F(SpiceServer, ASecondContextOnAnotherThreadIsRefusedWhileTheFirstLives) {
  auto ctx = make_context();
  ASSERT_TRUE(ctx);
  bool made = true;
  std::thread([&] { made = SpiceUsbredir::new_isolated().has_value(); }).join();
  EXPECT_FALSE(made);
  ctx->free();  // without release_context first, as the worker's failure path does
  std::optional<UsbResult<std::unique_ptr<SpiceUsbredir>>> later;
  std::thread([&] {
    later = SpiceUsbredir::new_isolated();
    if (*later) (**later)->free();
  }).join();
  ASSERT_TRUE(later && later->has_value());
}

struct ConnectCase {
  std::string name;
  bool server_password;
  std::string how;  // "uri", "vv", "file"
  std::optional<std::string> password;
  bool wrong_port = false;
  std::string error;  // empty: connects
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class SpiceConnect : public SpiceServer, public testing::WithParamInterface<ConnectCase> {};

TEST_P(SpiceConnect, ConnectsOrFailsClearly) {
  const ConnectCase& c = GetParam();
  start_server(c.server_password);
  int port = c.wrong_port ? kelta_testing::free_loopback_port() : port_;
  auto ctx = make_context();
  ASSERT_TRUE(ctx);
  UsbResult<> result;
  if (c.how == "uri") {
    result = ctx->connect_uri(uri(port) + (c.password ? "?password=" + *c.password : ""));
  } else if (c.how == "vv") {
    result = ctx->connect_vv_content(vv(port, c.password));
  } else {
    kelta_testing::write_file(dir_.path() / "session.vv", vv(port, c.password));
    result = ctx->connect_file((dir_.path() / "session.vv").string());
  }
  if (c.error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_TRUE(ctx->is_connected());
    EXPECT_EQ(wait_for_channel(*ctx).usb_channels_total, 1);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, UsbredirError::Kind::ConnectionFailed);
    EXPECT_THAT(result.error().display(), HasSubstr(c.error));
    EXPECT_THAT(result.error().display(), Not(HasSubstr("wrong-pw")));
    EXPECT_FALSE(ctx->is_connected());
  }
  ctx->release_context();
  ctx->free();
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpiceConnect,
    testing::Values(
        ConnectCase{"uri_open", false, "uri", std::nullopt, false, ""},
        ConnectCase{"vv_content_open", false, "vv", std::nullopt, false, ""},
        ConnectCase{"vv_file_open", false, "file", std::nullopt, false, ""},
        ConnectCase{"uri_password", true, "uri", kPassword, false, ""},
        ConnectCase{"vv_password", true, "vv", kPassword, false, ""},
        ConnectCase{"uri_wrong_password", true, "uri", "wrong-pw", false,
                    "Connection failed: SPICE authentication failed"},
        ConnectCase{"vv_wrong_password", true, "vv", "wrong-pw", false,
                    "Connection failed: SPICE authentication failed"},
        ConnectCase{"vv_no_password", true, "vv", std::nullopt, false,
                    "Connection failed: SPICE authentication failed"},
        ConnectCase{"uri_wrong_port", false, "uri", std::nullopt, true,
                    "Connection failed: cannot connect to the SPICE server"},
        ConnectCase{"vv_wrong_port", false, "vv", "wrong-pw", true,
                    "Connection failed: cannot connect to the SPICE server"}),
    kelta_testing::CaseNamed());

// Descriptions and URIs the layer refuses before it opens a connection; the texts never
// quote the input, which may carry the password.
struct RefusedCase {
  std::string name;
  std::string how;  // "uri" or "vv"
  std::string text;
  std::string error;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class SpiceRefused : public SpiceServer, public testing::WithParamInterface<RefusedCase> {};

TEST_P(SpiceRefused, BeforeAnyConnection) {
  const RefusedCase& c = GetParam();
  auto ctx = make_context();
  ASSERT_TRUE(ctx);
  auto result = c.how == "uri" ? ctx->connect_uri(c.text) : ctx->connect_vv_content(c.text);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Connection failed: " + c.error);
  EXPECT_THAT(result.error().display(), Not(HasSubstr("Pw-9")));
  ctx->free();
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpiceRefused,
    testing::Values(
        RefusedCase{"http_scheme", "uri", "http://127.0.0.1:5900", "invalid SPICE URI: the scheme must be spice or spice+tls"},
        RefusedCase{"no_port", "uri", "spice://127.0.0.1?password=Pw-9", "invalid SPICE URI: no port"},
        RefusedCase{"port_out_of_range", "uri", "spice://127.0.0.1?port=70000&password=Pw-9",
                    "invalid SPICE URI: a port must be a number from 1 to 65535"},
        RefusedCase{"unknown_parameter", "uri", "spice://127.0.0.1:5900?pass=Pw-9",
                    "invalid SPICE URI: unknown parameter pass"},
        RefusedCase{"user_information", "uri", "spice://me:Pw-9@127.0.0.1:5900",
                    "invalid SPICE URI: user information is not supported"},
        RefusedCase{"not_a_uri", "uri", "spice://[::1:5900?password=Pw-9", "invalid SPICE URI"},
        RefusedCase{"vv_not_key_file", "vv", "[virt-viewer]\nPw-9\n", "invalid VV description: not a key file"},
        RefusedCase{"vv_no_group", "vv", "[other]\ntype=spice\nhost=h\nport=1\n", "invalid VV description: no [virt-viewer] group"},
        RefusedCase{"vv_wrong_type", "vv", "[virt-viewer]\ntype=vnc\nhost=h\nport=5900\npassword=Pw-9\n",
                    "invalid VV description: type must be spice"},
        RefusedCase{"vv_no_type", "vv", "[virt-viewer]\nhost=h\nport=5900\n", "invalid VV description: type must be spice"},
        RefusedCase{"vv_no_host", "vv", "[virt-viewer]\ntype=spice\nhost=\nport=5900\n", "invalid VV description: no host"},
        RefusedCase{"vv_no_port", "vv", "[virt-viewer]\ntype=spice\nhost=h\ntls-port=\npassword=Pw-9\n",
                    "invalid VV description: no port or tls-port"},
        RefusedCase{"vv_bad_tls_port", "vv", "[virt-viewer]\ntype=spice\nhost=h\ntls-port=\"59x1\"\n",
                    "invalid VV description: a port must be a number from 1 to 65535"}),
    kelta_testing::CaseNamed());

TEST_F(SpiceServer, ASecondConnectOnTheSameContextIsRefused) {
  start_server();
  auto ctx = make_context();
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(ctx->connect_uri(uri(port_)).has_value());
  auto again = ctx->connect_vv_content(vv(port_));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "Connection failed: a connection was already started on this context");
  EXPECT_TRUE(ctx->is_connected());
  ctx->release_context();
  ctx->free();
}

TEST_F(SpiceServer, UnknownDeviceFailsWithItsId) {
  start_server();
  auto ctx = make_context();
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(ctx->connect_uri(uri(port_)).has_value());
  wait_for_channel(*ctx);
  for (auto r : {ctx->connect_device("250-250"), ctx->disconnect_device("250-250")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Device operation failed: no USB device 250-250 on this terminal");
  }
  ctx->release_context();
  ctx->free();
}

// The whole service, as a session runs it: the worker connects through a description, the
// server goes away mid-session, the snapshot says so, and shutdown ends the worker cleanly.
TEST_F(SpiceServer, ServiceOutlivesTheServerAndShutsDownCleanly) {
  start_server(true);
  kelta_log::set_log_level(kelta_log::LogLevel::Debug);
  std::shared_ptr<UsbService> service;
  bool was_connected = false, saw_channel = false, lost = false;
  auto log = kelta_testing::capture_stdout([&] {
    service = UsbService::start(SpiceConfig::parse(vv(port_, std::string(kPassword))), true, std::nullopt);
    auto snapshot = [&] {
      service->refresh();
      return service->status();
    };
    saw_channel = eventually([&] { return snapshot().usb_channels_total == 1; });
    // A status asked for while the worker holds its lock is the default one (not connected),
    // which a loaded machine sees now and then: the connection shows in a later one.
    was_connected = eventually([&] { return snapshot().connected; });
    stop_server();
    lost = eventually([&] { return !snapshot().connected; });
    service->shutdown();
  });
  EXPECT_TRUE(saw_channel) << log;
  EXPECT_TRUE(was_connected) << log;
  EXPECT_TRUE(lost) << log;
  EXPECT_THAT(log, HasSubstr("[usb] SPICE handshake completed"));
  EXPECT_THAT(log, HasSubstr("[usb] auto-connect: USB channels ready (1/1)"));
  EXPECT_THAT(log, HasSubstr("[usb] Shutdown command received"));
  EXPECT_THAT(log, HasSubstr("[usb] SPICE USB worker thread exited"));
  EXPECT_THAT(log, Not(HasSubstr("panicked")));
  EXPECT_THAT(log, Not(HasSubstr(kPassword)));
}

// A SPICE server that accepts the connection and never answers: a listening socket nobody
// reads. The connection is only ever queued by the kernel.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }
  // A client's connection is waiting to be accepted.
  bool reached() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class RealLayer : public testing::Test {
 protected:
  void SetUp() override {
#ifndef KELTA_USBREDIR_REAL_LAYER
    GTEST_SKIP() << "this build carries the stand-in libspice-usbredir (spice-client-glib was not found)";
#endif
  }
  kelta_testing::TempDir dir_;
};

// Shutdown wakes the worker inside the library's connect wait: the worker ends within the
// bound, and the library's release and free run (the default main context is given back).
TEST_F(RealLayer, ShutdownCutsTheConnectWaitOfAServerThatNeverAnswers) {
  SilentServer server;
  ASSERT_GT(server.port(), 0);
  kelta_log::set_log_level(kelta_log::LogLevel::Debug);
  const std::string text = "spice://127.0.0.1:" + std::to_string(server.port());
  for (const auto& config : {SpiceConfig::parse(text),
                             SpiceConfig{SpiceConfig::Kind::VvContent,
                                         "[virt-viewer]\ntype=spice\nhost=127.0.0.1\nport=" +
                                             std::to_string(server.port()) + "\n"}}) {
    bool reached = false, freed = false;
    auto log = kelta_testing::capture_stdout([&] {
      auto service = UsbService::start(config, true, std::nullopt);
      ASSERT_TRUE(service);
      reached = eventually([&] { return server.reached(); });
      service->shutdown();
      freed = default_context_free_elsewhere();
    });
    EXPECT_TRUE(reached) << log;
    EXPECT_TRUE(freed) << log;
    EXPECT_THAT(log, Not(HasSubstr("did not stop in time")));
    EXPECT_THAT(log, HasSubstr("[usb] SPICE connect failed: Connection failed: the connection was interrupted"));
    EXPECT_THAT(log, HasSubstr("[usb] SPICE USB worker thread started"));
    EXPECT_THAT(log, Not(HasSubstr("[ERROR]")));
  }
}

// The session runner's main thread makes a non-blocking pass over the default main context
// while the worker makes its context: a pass holds the context only while it runs, so the
// worker's context is made all the same. Here the passes come back to back, not every 10 ms.
TEST_F(RealLayer, AContextIsMadeWhileAnotherThreadMakesPassesOverTheDefaultContext) {
  std::atomic<bool> stop{false};
  std::atomic<long> passes{0};
  std::thread passer([&] {
    while (!stop.load()) {
      g_main_context_iteration(nullptr, FALSE);
      passes.fetch_add(1);
    }
  });
  int made = 0;
  std::string error;
  for (int i = 0; i < 20; ++i) {
    auto ctx = SpiceUsbredir::new_isolated();
    if (!ctx) {
      error = ctx.error().display();
      continue;
    }
    ++made;
    (*ctx)->release_context();
    (*ctx)->free();
  }
  stop = true;
  passer.join();
  EXPECT_GT(passes.load(), 0);
  EXPECT_EQ(made, 20) << error;
}

// A ".vv" path is read only when it names a regular file under 1 MiB, opened without
// waiting: a FIFO, a device or a directory are refused at once.
TEST_F(RealLayer, AVvPathMustNameASmallRegularFile) {
  const auto fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto large = dir_.path() / "large.vv";
  kelta_testing::write_file(large, "[virt-viewer]\ntype=spice\nhost=127.0.0.1\nport=1\n#" +
                                       std::string(1024 * 1024, 'x') + "\n");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {fifo.string(), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir_.path().string(), "not a regular file"},
      {large.string(), "larger than 1 MiB"},
      {(dir_.path() / "missing.vv").string(), "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto ctx = make_context();
    ASSERT_TRUE(ctx);
    UsbResult<> result;
    if (c.path == fifo.string()) {
      // On a thread of its own, so a read that blocks fails the test instead of hanging it.
      auto attempt = std::async(std::launch::async, [&] { return ctx->connect_file(c.path); });
      if (attempt.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << c.path << ": the read did not return";
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
      }
      result = attempt.get();
    } else {
      result = ctx->connect_file(c.path);
    }
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().display(), "Connection failed: cannot read VV file: " + c.error) << c.path;
    ctx->free();
  }
}

}  // namespace
