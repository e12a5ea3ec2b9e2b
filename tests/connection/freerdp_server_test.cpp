// The real FreeRDP 2 and 3 clients against a real RDP server (FreeRDP's shadow server with NLA
// on 127.0.0.2): how each takes its credentials from standard input, and the launcher's direct
// starts (no kelta-connect beside it) as a copied driver program runs them. Each case skips
// when the client or the server it needs is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "kelta/sdk/config/accessors.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/e2e.hpp"
#include "kelta/testing/rdp_server.hpp"
#include "kelta/testing/support.hpp"

namespace fs = std::filesystem;
using kelta_testing::RdpServer;
using kelta_testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* kUser = "rdpuser";
constexpr const char* kPassword = "Srv-Pw#71 x";

struct Client {
  const char* path;
  const char* cert_switch;
};
constexpr Client kFreeRdp2{"/usr/bin/xfreerdp", "/cert-ignore"};
constexpr Client kFreeRdp3{"/usr/bin/xfreerdp3", "/cert:ignore"};

std::string cmdline_of(pid_t pid) {
  return kelta_testing::read_proc_file(pid, "cmdline");
}

// The processes of this user whose command line holds `part`.
std::vector<pid_t> processes_with(const std::string& part) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid != ::getpid() && cmdline_of(pid).find(part) != std::string::npos) out.push_back(pid);
  }
  return out;
}

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto tool = RdpServer::missing())
      GTEST_SKIP() << *tool << " is not installed (scripts/install-deps.sh installs it)";
    server_.emplace(kUser, kPassword);
    ASSERT_TRUE(server_->ready()) << server_->failure();
    display_.emplace();
    ASSERT_FALSE(display_->name().empty());
  }

  void TearDown() override {
    // Clients the launcher left running end with their display at the latest.
    if (server_) {
      for (pid_t pid : processes_with(fmt::format("/port:{}", server_->port()))) ::kill(pid, SIGTERM);
    }
    display_.reset();
    server_.reset();
  }


  std::vector<std::string> client_argv(const Client& client, std::vector<std::string> more) const {
    std::vector<std::string> argv{client.path, "/v:" + server_->host(),
                                  fmt::format("/port:{}", server_->port()), client.cert_switch,
                                  "/u:" + std::string(kUser)};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }

  kelta_process::Child start(const std::vector<std::string>& argv, const std::string& input) {
    kelta_process::SpawnOptions options;
    options.env.push_back({"DISPLAY", display_->name()});
    options.stdin_mode = kelta_process::Stdio::Pipe;
    options.stdout_mode = kelta_process::Stdio::Null;
    options.stderr_mode = kelta_process::Stdio::Null;
    auto child = kelta_process::spawn(argv, options);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
    if (!child) return {};
    kelta_process::Fd in = child->take_stdin();
    EXPECT_TRUE(kelta_process::write_all(in.get(), input).has_value());
    return std::move(*child);
  }

  // The exit code once the child ended within the limit.
  static std::optional<int> wait_exit(kelta_process::Child& child,
                                      std::chrono::seconds limit = std::chrono::seconds(40)) {
    std::optional<int> code;
    kelta_testing::wait_for(
        [&] {
          auto state = child.try_wait();
          if (!state || !*state) return false;
          code = (*state)->code().value_or(-1);
          return true;
        },
        limit);
    return code;
  }

  static void end(kelta_process::Child& child) {
    if (child.pid() <= 0 || child.status()) return;
    (void)child.send_signal(SIGTERM);
    if (!wait_exit(child, std::chrono::seconds(10))) (void)child.kill();
  }

  std::optional<RdpServer> server_;
  std::optional<kelta_testing::VirtualDisplay> display_;
};

// "/from-stdin:force" asks for the password before the client connects, in both versions, and
// reads it from standard input; the command line never holds it.
TEST_F(RealServer, BothClientsTakeThePasswordFromStandardInput) {
  for (const Client* client : {&kFreeRdp2, &kFreeRdp3}) {
    SCOPED_TRACE(client->path);
    if (!fs::exists(client->path)) continue;  // the other version is still checked
    const std::size_t sessions = server_->sessions();
    auto child = start(client_argv(*client, {"/from-stdin:force", "/sound"}),
                       std::string(kPassword) + "\n");
    ASSERT_GT(child.pid(), 0);
    EXPECT_TRUE(server_->wait_sessions(sessions)) << server_->log();
    EXPECT_EQ(child.try_wait().value_or(std::nullopt), std::nullopt) << "the client ended";
    EXPECT_THAT(cmdline_of(child.pid()), Not(HasSubstr("Srv-Pw")));
    end(child);

    const std::size_t refusals = server_->refusals();
    auto refused = start(client_argv(*client, {"/from-stdin:force", "/sound"}), "Stale-Pw\n");
    EXPECT_EQ(wait_exit(refused), 132) << "the stock clients' code for a refused logon";
    EXPECT_GT(server_->refusals(), refusals) << server_->log();
  }
  if (!fs::exists(kFreeRdp2.path) && !fs::exists(kFreeRdp3.path))
    GTEST_SKIP() << "neither FreeRDP client is installed";
}

// Without ":force" FreeRDP 3 asks for a domain first and takes the password line for it: the
// login then lacks its password. This is why the launcher always asks for ":force".
TEST_F(RealServer, PlainFromStdinMakesFreeRdp3ReadTheDomainFirst) {
  KELTA_REQUIRE_CLIENT(kFreeRdp3.path);
  const std::size_t sessions = server_->sessions();
  auto child = start(client_argv(kFreeRdp3, {"/from-stdin", "/sound"}), std::string(kPassword) + "\n");
  auto code = wait_exit(child);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_EQ(server_->sessions(), sessions);
}

class LauncherDirect : public RealServer {
 protected:
  void SetUp() override {
    RealServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    app_ = root_.path() / "app";
    fs::create_directories(app_);
    driver_ = app_ / "kelta-client-test";
    fs::copy_file(KELTA_FREERDP_DRIVER, driver_);
    fs::permissions(driver_, fs::perms::owner_all);
  }

  // A pool on the server's address; `domain` makes the account the terminal's saved login.
  nlohmann::json answer(const std::string& connecttype, bool domain, nlohmann::json resource) const {
    nlohmann::json pool = {{"connecttype", connecttype},
                           {"rdpport", server_->port()},
                           {"usegw", false},
                           {"resource", std::move(resource)}};
    if (domain) {
      pool["accounttype"] = "ad";
    } else {
      pool["accountUser"] = kUser;
      pool["accountPassword"] = kPassword;
    }
    return {{"success", true},
            {"data", {{"ip", server_->host()}, {"ostype", "win10"}, {"pool", {{"pool", pool}}}}}};
  }

  // The driver's result line; its output and log never hold the password.
  // With `bin_dir` the launcher takes that directory for the system's bin directory.
  std::string run(const nlohmann::json& reply, const std::string& protocol,
                  const std::optional<fs::path>& bin_dir = std::nullopt) {
    fs::create_directories(home_.path() / ".dunmarch");
    kelta_testing::write_file(
        home_.path() / ".dunmarch" / "keltaconfig.json",
        nlohmann::json{{"username", kUser},
                       {"save_password", true},
                       {"password", kelta_config::scramble_password(kPassword)},
                       {"ignore_ssl", true}}
            .dump());
    kelta_testing::write_file(root_.path() / "answer.json", reply.dump());
    // The client the launcher leaves running inherits the driver's output: a file, which
    // (unlike a pipe) needs no reader to end.
    const fs::path out_file = root_.path() / "driver.out";
    std::vector<std::string> argv{"/usr/bin/env", "-u", "USERPROFILE", "HOME=" + home_.path().string(),
                                  "DISPLAY=" + display_->name(), driver_.string()};
    if (bin_dir) argv.push_back("--bin-dir=" + bin_dir->string());
    argv.insert(argv.end(), {(root_.path() / "answer.json").string(), protocol, "vm-9"});
    const pid_t pid = kelta_testing::spawn_to_files(argv, out_file);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return {};
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string out = kelta_testing::read_or_empty(out_file);
    log_.clear();
    const fs::path logs = home_.path() / ".dunmarch" / "logs";
    if (fs::exists(logs))
      for (const auto& e : fs::directory_iterator(logs)) log_ += kelta_testing::read_file(e.path());
    for (const std::string* text : std::initializer_list<const std::string*>{&out, &log_})
      EXPECT_THAT(*text, Not(HasSubstr("Srv-Pw")));
    auto at = out.find("RESULT ");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  }

  // The client the launcher left running for this server.
  std::vector<pid_t> clients() const {
    std::vector<pid_t> out;
    for (pid_t pid : processes_with(fmt::format("/port:{}", server_->port())))
      if (cmdline_of(pid).find("/v:" + server_->host()) != std::string::npos) out.push_back(pid);
    return out;
  }

  TempDir root_, home_;
  fs::path app_, driver_;
  std::string log_;
};

// The first direct attempt of an account that is not a domain account forces "/sec:tls". This
// server takes the TLS connection, activates it and refuses the account a few seconds later:
// the client ends with a transport failure after the launcher's first look, and the launch is
// that failure (one that starts no other protocol). The server never accepts a session.
TEST_F(LauncherDirect, ThePlainAccountsTlsFirstAttemptNeverReachesAnNlaServer) {
  struct Case {
    Client client;
    const char* connecttype;
    const char* result;
  };
  for (const auto& c : {Case{kFreeRdp3, "freerdp3", "RESULT Error(arvo.freerdp.connect_transport_failed)"},
                        Case{kFreeRdp2, "freerdp2", "RESULT Error(arvo.freerdp.conn_failed)"}}) {
    SCOPED_TRACE(c.connecttype);
    if (!fs::exists(c.client.path)) continue;
    const std::size_t sessions = server_->sessions();
    const std::size_t refusals = server_->refusals();
    EXPECT_EQ(run(answer(c.connecttype, false, {{"sounds", false}, {"mic", false}}), c.connecttype), c.result)
        << server_->log();
    EXPECT_THAT(log_, HasSubstr("/sec:tls"));
    EXPECT_THAT(log_, Not(HasSubstr("Retrying with")));
    EXPECT_GT(server_->refusals(), refusals) << server_->log();
    EXPECT_EQ(server_->sessions(), sessions) << server_->log();
    EXPECT_TRUE(clients().empty());
  }
}

// A domain account's first attempt forces no protocol: the session is accepted, the password
// reached the client on its standard input, and a microphone the pool turned off stays off, so
// the session holds on a machine without sound devices. A pool of the default type "freerdp3"
// on a system with FreeRDP 2 alone (Debian 12 without backports) has its session too.
TEST_F(LauncherDirect, ADomainAccountsSessionIsAcceptedAndHolds) {
  struct Case {
    Client client;
    const char* connecttype;
    bool freerdp2_alone;  // the system's bin directory holds FreeRDP 2 and nothing else
  };
  for (const auto& [client, connecttype, freerdp2_alone] :
       {Case{kFreeRdp3, "freerdp3", false}, Case{kFreeRdp2, "freerdp2", false}, Case{kFreeRdp2, "freerdp3", true}}) {
    SCOPED_TRACE(std::string(connecttype) + (freerdp2_alone ? " with FreeRDP 2 alone" : ""));
    if (!fs::exists(client.path)) continue;
    std::optional<fs::path> bin;
    fs::path program = client.path;
    if (freerdp2_alone) {
      bin = root_.path() / "usr-bin";
      fs::create_directories(*bin);
      program = *bin / "xfreerdp";
      if (!fs::exists(program)) fs::create_symlink(client.path, program);
    }
    const std::size_t sessions = server_->sessions();
    EXPECT_EQ(run(answer(connecttype, true, {{"sounds", true}, {"mic", false}}), connecttype, bin),
              "RESULT Success");
    ASSERT_TRUE(server_->wait_sessions(sessions)) << server_->log();
    EXPECT_THAT(log_, HasSubstr("Starting FreeRDP: " + program.string()));
    EXPECT_THAT(log_, HasSubstr("/from-stdin:force"));
    auto running = clients();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_THAT(cmdline_of(running[0]), Not(HasSubstr("Srv-Pw")));
    // A dropped session would end the client or come back as a second session (the launcher
    // has looked at the client for some seconds already).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(clients(), running) << server_->log();
    EXPECT_EQ(server_->sessions(), sessions + 1) << server_->log();
    for (pid_t pid : running) ::kill(pid, SIGTERM);
    kelta_testing::wait_for([&] { return clients().empty(); }, std::chrono::seconds(10));
  }
}

}  // namespace
