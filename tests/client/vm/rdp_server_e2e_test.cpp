// The real kelta-client under Xvfb, with kelta-stub-server as the management server and a real
// RDP server as the VM (FreeRDP's shadow server with NLA on 127.0.0.2): sessions through the
// real kelta-connect with the stock FreeRDP 3 and FreeRDP 2 clients, a stale account password
// replaced in kelta-connect's credential window, the RDP client started directly when no
// kelta-connect lies beside kelta-client, and a VM port that nothing listens on. The only VM of
// the list runs, so the client connects to it by itself once logged in. This machine has no
// sound device: every pool turns sound and microphone off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelta/sdk/config/accessors.hpp"
#include "kelta/testing/client_session.hpp"
#include "kelta/testing/rdp_server.hpp"

namespace fs = std::filesystem;
using kelta_testing::process_argv;
using kelta_testing::processes;
using kelta_testing::RdpServer;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* kUser = "rdpuser";
constexpr const char* kPassword = "Vm-Acct#58 q";  // the server's account
constexpr const char* kStalePassword = "Stale-Acct#19";
constexpr const char* kLoginPassword = "e2e-Login-Pw-9";
constexpr const char* kToken = "rdp-e2e-token-3f1";
constexpr const char* kConfigPath = "/api/custom/getVmConfig";

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Each process with its command line, a line each.
std::string described(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t pid : pids) {
    out += std::to_string(pid) + ":";
    for (const auto& a : process_argv(pid)) out += " " + a;
    out += "\n";
  }
  return out;
}

bool has_arg(const std::vector<std::string>& argv, const std::string& arg) {
  return std::find(argv.begin(), argv.end(), arg) != argv.end();
}

class RdpServerRoad : public ::testing::Test {
 protected:
  // One server for the cases of a run: each case's sessions are told apart by counting.
  static void SetUpTestSuite() {
    if (!RdpServer::missing()) server_ = new RdpServer(kUser, kPassword);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (auto tool = RdpServer::missing())
      GTEST_SKIP() << *tool << " is not installed (scripts/install-deps.sh installs it)";
    if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "/usr/bin/xdotool is not installed";
    ASSERT_TRUE(server_->ready()) << server_->failure();
  }

  void TearDown() override {
    // kelta-connect and the RDP clients outlive kelta-client: end this case's ones first.
    end_sessions();
    session_.reset();
  }


  // kelta-client (and kelta-connect beside it, when `runner`) in a folder of the case's own,
  // logged in by itself, with one running VM whose pool is `connecttype` on the server's
  // address, `port` and the account with `password`.
  void start(const std::string& connecttype, const std::string& password, int port, bool runner) {
    bin_ = std::make_unique<kelta_testing::TempDir>();
    const fs::path client = place(KELTA_CLIENT_BIN);
    if (runner) place(KELTA_CONNECT_BIN);
    port_ = port;

    kelta_testing::StubbedClientOptions o;
    o.client_bin = client;
    o.stub_bin = KELTA_STUB_SERVER_BIN;
    o.log_flag = "--debug";
    o.config = {{"autologin", true},
                {"username", "alice"},
                {"save_password", true},
                {"password", kelta_config::scramble_password(kLoginPassword)},
                {"ignore_ssl", true}};
    const ordered_json pool = {{"connecttype", connecttype},
                               {"accountUser", kUser},
                               {"accountPassword", password},
                               {"rdpport", port},
                               {"usegw", false},
                               {"resource", {{"sounds", false}, {"mic", false}, {"usbs", false}}}};
    o.routes = ordered_json::array(
        {{{"method", "POST"},
          {"path", "/api/custom/login"},
          {"json", {{"success", true}, {"data", {{"accessToken", kToken}, {"name", "E2E User"}}}}}},
         {{"method", "GET"},
          {"path", "/api/custom/getUserVmList"},
          {"json",
           {{"success", true},
            {"data", ordered_json::array({{{"vmid", "601"},
                                           {"vmname", "rdp-desk"},
                                           {"status", "running"},
                                           {"pool", {{"poolname", "P"}, {"connecttype", connecttype}}}}})}}}},
         {{"method", "GET"},
          {"path", kConfigPath},
          {"json",
           {{"success", true},
            {"data", {{"ip", server_->host()}, {"ostype", "win10"}, {"pool", {{"pool", pool}}}}}}}}});
    session_ = std::make_unique<kelta_testing::StubbedClient>(std::move(o));
  }

  fs::path place(const fs::path& program) const {
    const fs::path copy = bin_->path() / program.filename();
    std::error_code ec;
    fs::create_hard_link(program, copy, ec);
    if (ec) fs::copy_file(program, copy);
    return copy;
  }

  // This case's kelta-connect: its command line is its path alone once it has wiped it.
  std::vector<pid_t> runners() const {
    const std::string path = (bin_->path() / "kelta-connect").string();
    return processes([&](const std::vector<std::string>& argv) { return argv[0] == path; });
  }
  // The RDP clients started for this case's VM port.
  std::vector<pid_t> clients() const {
    return processes([&](const std::vector<std::string>& argv) {
      return has_arg(argv, "/v:" + server_->host()) && has_arg(argv, "/port:" + std::to_string(port_));
    });
  }

  void end_sessions() {
    if (!bin_) return;
    auto left = [&] {
      auto all = runners();
      for (pid_t pid : clients()) all.push_back(pid);
      return all;
    };
    for (pid_t pid : left()) ::kill(pid, SIGTERM);
    if (!kelta_testing::wait_for([&] { return left().empty(); }, std::chrono::seconds(15))) {
      for (pid_t pid : left()) ::kill(pid, SIGKILL);
      kelta_testing::wait_for([&] { return left().empty(); }, std::chrono::seconds(5));
    }
  }

  // The one client of the session, once the process list shows one alone (a client of an
  // earlier session may still be on its way out on a loaded machine).
  std::vector<pid_t> the_client() const {
    kelta_testing::wait_for([&] { return clients().size() == 1; }, std::chrono::seconds(10));
    return clients();
  }

  bool wait_log(const std::string& part) const {
    return kelta_testing::wait_for([&] { return session_->log().find(part) != std::string::npos; },
                                   std::chrono::seconds(60));
  }

  // The first top-level window of process `pid` on the client's display, once it is shown.
  std::string window_of(pid_t pid) const {
    kelta_process::RunOptions o;
    o.env = {{"DISPLAY", session_->display()}};
    auto out = kelta_process::run_capture({"/usr/bin/timeout", "20", "/usr/bin/xdotool", "search",
                                           "--sync", "--onlyvisible", "--pid", std::to_string(pid)},
                                          o);
    if (!out || !out->status.success()) return {};
    return out->stdout_bytes.substr(0, out->stdout_bytes.find('\n'));
  }

  // What a session of this case showed and logged: never a password or the token.
  void expect_no_secrets(const std::string& text) const {
    for (const char* secret : {kPassword, kStalePassword, kLoginPassword, kToken})
      EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }

  static RdpServer* server_;
  std::unique_ptr<kelta_testing::TempDir> bin_;
  std::unique_ptr<kelta_testing::StubbedClient> session_;
  int port_ = 0;
};

RdpServer* RdpServerRoad::server_ = nullptr;

// The pool's connection type picks the stock client that kelta-connect starts; the server
// accepts the session on the account's password, which no log line and no command line holds.
TEST_F(RdpServerRoad, EachPoolTypeRunsItsStockClientThroughKeltaConnect) {
  struct Case {
    const char* connecttype;
    const char* client;
  };
  for (const Case& c : {Case{"freerdp3", "/usr/bin/xfreerdp3"}, Case{"freerdp2", "/usr/bin/xfreerdp"}}) {
    SCOPED_TRACE(c.connecttype);
    KELTA_REQUIRE_CLIENT(c.client);
    const std::size_t sessions = server_->sessions();
    const std::size_t refusals = server_->refusals();
    start(c.connecttype, kPassword, server_->port(), true);
    ASSERT_TRUE(server_->wait_sessions(sessions)) << session_->log() << server_->log();
    ASSERT_TRUE(wait_log("Connection successful: 601")) << session_->log();

    const std::string log = session_->log();
    EXPECT_THAT(log, HasSubstr("Starting kelta-connect wrapper (RDP): " + (bin_->path() / "kelta-connect").string()));
    EXPECT_THAT(log, HasSubstr(std::string("Spawning xfreerdp: ") + c.client + " [args redacted"));
    EXPECT_THAT(log, Not(HasSubstr("Connection error")));
    ASSERT_EQ(session_->requests_to(kConfigPath).size(), 1u);
    EXPECT_EQ(session_->requests_to(kConfigPath)[0]["target"],
              "/api/custom/getVmConfig?vmid=601&reqconnectType=rdp");
    const auto running = the_client();
    ASSERT_EQ(running.size(), 1u) << described(running) << session_->log();
    EXPECT_EQ(process_argv(running[0])[0], c.client);
    EXPECT_TRUE(has_arg(process_argv(running[0]), "/from-stdin:force")) << joined(process_argv(running[0]));
    EXPECT_EQ(server_->refusals(), refusals) << server_->log();
    expect_no_secrets(log);
    for (pid_t pid : processes([](const auto& argv) { return joined(argv).find(kPassword) != std::string::npos; }))
      ADD_FAILURE() << "the password is on the command line of " << pid;
    end_sessions();
    session_.reset();
  }
}

// A stale password in the pool: the server refuses the login, the client ends with the code of
// a refused logon and kelta-connect asks again in its credential window; the password typed
// there is accepted. kelta-connect still runs while the launcher looks, so the launch counts
// as started. Neither password reaches a log line or the command line of kelta-connect or of the
// RDP client it started again.
TEST_F(RdpServerRoad, AStalePasswordIsAskedForAgainAndTheTypedOneIsAccepted) {
  KELTA_REQUIRE_CLIENT("/usr/bin/xfreerdp3");
  const std::size_t sessions = server_->sessions();
  const std::size_t refusals = server_->refusals();
  start("freerdp3", kStalePassword, server_->port(), true);
  ASSERT_TRUE(server_->wait_count(RdpServer::kRefused, refusals)) << session_->log() << server_->log();
  ASSERT_TRUE(wait_log("Auth error (code=132), showing credential dialog on main thread")) << session_->log();
  // The window has drawn (kelta-connect writes the client's item dump too).
  ASSERT_TRUE(session_->wait_item("Reconnect", "##credential_panel")) << session_->log();
  const auto runner = runners();
  ASSERT_EQ(runner.size(), 1u);
  const std::string window = window_of(runner[0]);
  ASSERT_FALSE(window.empty()) << "no window of kelta-connect";
  ASSERT_EQ(session_->xdotool({"windowfocus", "--sync", window}), 0);
  // The user name field holds the refused name: typing starts in the password.
  ASSERT_EQ(session_->xdotool({"type", "--delay", "40", kPassword}), 0);
  ASSERT_EQ(session_->xdotool({"key", "Return"}), 0);

  ASSERT_TRUE(server_->wait_sessions(sessions)) << session_->log() << server_->log();
  ASSERT_TRUE(wait_log("Retrying RDP connection with new credentials")) << session_->log();
  ASSERT_TRUE(wait_log("Connection successful: 601")) << session_->log();
  const std::string log = session_->log();
  EXPECT_THAT(log, Not(HasSubstr("Connection error")));
  EXPECT_THAT(log, HasSubstr("Spawning xfreerdp: /usr/bin/xfreerdp3 [args redacted"));
  expect_no_secrets(log);

  // The session runs on: kelta-connect with its path alone, the client with the account's name
  // and the password on its standard input.
  ASSERT_EQ(runners(), runner);
  EXPECT_EQ(process_argv(runner[0]), std::vector<std::string>{(bin_->path() / "kelta-connect").string()});
  const auto running = the_client();
  ASSERT_EQ(running.size(), 1u) << described(running) << session_->log();
  const auto argv = process_argv(running[0]);
  EXPECT_EQ(argv[0], "/usr/bin/xfreerdp3");
  EXPECT_TRUE(has_arg(argv, "/u:rdpuser")) << joined(argv);
  EXPECT_TRUE(has_arg(argv, "/from-stdin:force")) << joined(argv);
  for (const auto& arg : argv) EXPECT_FALSE(arg.starts_with("/p:")) << arg;
  for (pid_t pid : processes([](const auto& a) {
         const std::string line = joined(a);
         return line.find(kPassword) != std::string::npos || line.find(kStalePassword) != std::string::npos;
       }))
    ADD_FAILURE() << "a password is on the command line of " << pid << ": " << joined(process_argv(pid));
}

// The VM screen's error box for a launch that failed, whose text is the failure key (the
// screen logs the key it shows).
void expect_error_box(const kelta_testing::StubbedClient& session, const std::string& key) {
  EXPECT_TRUE(session.wait_item("OK", "VM Error")) << kelta_testing::read_or_empty(session.dump_file());
  EXPECT_THAT(session.log(), HasSubstr("Connection error: " + key));
  EXPECT_THAT(session.log(), Not(HasSubstr("Connection successful")));
}

// Without kelta-connect beside kelta-client the launcher starts the RDP client itself, and the
// first attempt for an account that is not a domain account forces TLS security. This server
// takes the TLS connection, activates it, then refuses the account and drops the session a
// few seconds later: the client ends with a transport failure after the launcher's first look.
// The user sees that failure, not a success, and the server accepted no session.
TEST_F(RdpServerRoad, TheDirectStartsRefusedTlsLoginIsAFailure) {
  KELTA_REQUIRE_CLIENT("/usr/bin/xfreerdp3");
  const std::size_t sessions = server_->sessions();
  const std::size_t refusals = server_->refusals();
  start("freerdp3", kPassword, server_->port(), false);
  ASSERT_TRUE(wait_log("Starting FreeRDP: /usr/bin/xfreerdp3")) << session_->log();
  ASSERT_TRUE(wait_log("Connection error: ")) << session_->log() << server_->log();
  expect_error_box(*session_, "arvo.freerdp.connect_transport_failed");
  const std::string log = session_->log();
  EXPECT_THAT(log, HasSubstr("/sec:tls"));
  EXPECT_THAT(log, Not(HasSubstr("Retrying with")));
  EXPECT_GT(server_->refusals(), refusals) << server_->log();
  EXPECT_EQ(server_->sessions(), sessions) << server_->log();
  EXPECT_TRUE(clients().empty()) << "the failed client still runs";
  expect_no_secrets(log);
}

// A VM port that nothing listens on: the client ends with a transport failure at once, and the
// VM screen shows it, through kelta-connect as with the client started directly.
TEST_F(RdpServerRoad, AClosedPortIsATransportFailure) {
  KELTA_REQUIRE_CLIENT("/usr/bin/xfreerdp3");
  for (bool runner : {true, false}) {
    SCOPED_TRACE(runner ? "through kelta-connect" : "direct");
    const int closed = kelta_testing::free_tcp_port(RdpServer::kAddress);
    ASSERT_NE(closed, 0);
    start("freerdp3", kPassword, closed, runner);
    ASSERT_TRUE(wait_log("Connection error: ")) << session_->log();
    expect_error_box(*session_, "arvo.freerdp.connect_transport_failed");
    expect_no_secrets(session_->log());
    end_sessions();
    session_.reset();
  }
}

}  // namespace
