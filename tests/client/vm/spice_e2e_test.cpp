// The SPICE road against a real server: the real kelta-client in a virtual X server logs in
// to kelta-stub-server, connects the only running VM of a "spice" pool by itself, and the
// real remote-viewer it starts on the connection file reaches QEMU's SPICE server over TLS,
// checked with the server's CA and subject from the VM data. A CA other than the server's
// opens no channel.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "kelta/sdk/config/accessors.hpp"
#include "kelta/testing/client_session.hpp"
#include "kelta/testing/spice_server.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using kelta_testing::QemuSpiceTlsServer;
using kelta_testing::read_or_empty;

namespace {

constexpr const char* kViewer = "/usr/bin/remote-viewer";
constexpr const char* kSharedFile = "/tmp/spice";
constexpr const char* kSpicePassword = "Tls-Spice-9q7Wz";
constexpr const char* kLoginPassword = "e2e-Spice-Login-3";
constexpr const char* kToken = "e2e-spice-token-5d2a";
constexpr const char* kVmId = "801";

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at = bytes.find('\0'); at != std::string::npos; at = bytes.find('\0', start)) {
    out.push_back(bytes.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

class SpiceTlsRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QemuSpiceTlsServer::available())
      GTEST_SKIP() << "qemu-system-x86_64 or openssl is not installed (Debian packages qemu-system-x86 and "
                      "openssl, installed by scripts/install-deps.sh)";
    if (!fs::exists(kViewer))
      GTEST_SKIP() << "remote-viewer is not installed (Debian package virt-viewer, installed by "
                      "scripts/install-deps.sh)";
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(server_.start(server_dir_.path(), kSpicePassword)) << server_.failure();
    marker_ = "KELTA_TEST_MARKER=" + work_.path().string();
    // A shared file of another user is left alone: the product then writes a file of its own.
    struct stat st {};
    shared_taken_ = ::lstat(kSharedFile, &st) == 0 && !S_ISLNK(st.st_mode) && st.st_uid != ::geteuid();
  }

  void TearDown() override {
    if (marker_.empty()) return;  // skipped
    // The viewer outlives the client by design; the test ends it.
    for (pid_t pid : kelta_testing::find_marked_processes(kViewer, marker_)) ::kill(pid, SIGKILL);
    session_.reset();
    std::error_code ec;
    if (planted_ || (!file_.empty() && file_ == kSharedFile)) fs::remove(kSharedFile, ec);
  }

  // The client, its output captured in output(), against a stub whose VM data describe the
  // server with `ca` as the CA to trust.
  void start_client(const std::string& ca, std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    // The client's standard output and error, and those of the viewer that inherits them.
    const fs::path client = kelta_testing::write_script(
        work_.path(), "kelta-client", "exec '" + std::string(KELTA_CLIENT_BIN) + "' \"$@\" >'" + output_file().string() +
                                          "' 2>&1\n");
    ordered_json spice = {{"host", QemuSpiceTlsServer::kAddress},
                          {"tls-port", server_.tls_port()},
                          {"password", kSpicePassword},
                          {"ca", ca},
                          {"host-subject", host_subject_}};
    kelta_testing::StubbedClientOptions o;
    o.client_bin = client;
    o.stub_bin = KELTA_STUB_SERVER_BIN;
    o.log_flag = "--debug";  // the launchers' command lines and the connection data too
    o.config = {{"autologin", true},
                {"username", "alice"},
                {"save_password", true},
                {"password", kelta_config::scramble_password(kLoginPassword)},
                {"ignore_ssl", true}};
    o.routes = ordered_json::array(
        {{{"method", "POST"},
          {"path", "/api/custom/login"},
          {"json", {{"success", true}, {"data", {{"accessToken", kToken}, {"name", "E2E User"}}}}}},
         {{"method", "GET"},
          {"path", "/api/custom/getUserVmList"},
          {"json",
           {{"success", true},
            {"data", ordered_json::array({{{"vmid", kVmId},
                                           {"vmname", "spice-desk"},
                                           {"status", "running"},
                                           {"pool", {{"poolname", "P"}, {"connecttype", "spice"}}}}})}}}},
         {{"method", "GET"},
          {"path", "/api/custom/getVmConfig"},
          {"json",
           {{"success", true},
            {"data", {{"ip", QemuSpiceTlsServer::kAddress},
                      {"spriceInfo", spice},
                      {"pool", {{"pool", {{"connecttype", "spice"}}}}}}}}}}});
    o.env = std::move(env);
    o.env.emplace_back("KELTA_TEST_MARKER", work_.path().string());
    session_ = std::make_unique<kelta_testing::StubbedClient>(std::move(o));
  }

  // The viewer the client started: found by the marker in its environment, its arguments
  // read back; the file it was given goes to file_.
  void expect_viewer_started() {
    std::vector<pid_t> viewers;
    ASSERT_TRUE(kelta_testing::wait_for(
        [&] {
          viewers = kelta_testing::find_marked_processes(kViewer, marker_);
          return !viewers.empty();
        },
        kelta_testing::e2e_limit))
        << session_->log() << read_or_empty(output_file());
    ASSERT_EQ(viewers.size(), 1u);
    auto argv = split_nul(kelta_testing::read_proc_file(viewers[0], "cmdline"));
    ASSERT_EQ(argv.size(), 2u);
    EXPECT_EQ(argv[0], kViewer);
    file_ = argv[1];
    if (shared_taken_)
      EXPECT_NE(file_, kSharedFile);
    else
      EXPECT_EQ(file_, kSharedFile);
    ASSERT_TRUE(kelta_testing::wait_for(
        [&] { return session_->log().find("Connection successful: " + std::string(kVmId)) != std::string::npos; },
        kelta_testing::e2e_limit))
        << session_->log();
    EXPECT_NE(session_->log().find(std::string("Starting SPICE: ") + kViewer + " " + file_.string()),
              std::string::npos)
        << session_->log();
  }

  // The connection file holds the password: a regular file of this user's, mode 0600.
  void expect_private_file() const {
    struct stat st {};
    ASSERT_EQ(::lstat(file_.c_str(), &st), 0) << file_;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_NE(read_or_empty(file_).find("tls-port=" + std::to_string(server_.tls_port())), std::string::npos);
  }

  // Nothing of the SPICE password (nor the login's secrets) in the client's log, in what the
  // client and the viewer printed, or on the viewer's command line.
  void expect_no_secrets() const {
    const std::string texts[] = {session_->log(), read_or_empty(output_file())};
    for (const std::string& text : texts) {
      for (std::string_view secret : {std::string_view(kSpicePassword), std::string_view(kSpicePassword).substr(4, 7),
                                      std::string_view(kLoginPassword), std::string_view(kToken)})
        EXPECT_EQ(text.find(secret), std::string::npos) << "\"" << secret << "\" in:\n" << text;
    }
    for (pid_t pid : kelta_testing::find_marked_processes(kViewer, marker_))
      EXPECT_EQ(kelta_testing::read_proc_file(pid, "cmdline").find(kSpicePassword), std::string::npos);
  }

  // The main and display channels open, over TLS: the server listens on its TLS port only.
  void expect_channels_open() const {
    std::vector<std::string> channels;
    bool open = kelta_testing::wait_for(
        [&] {
          channels = server_.channels().value_or(std::vector<std::string>{});
          return contains(channels, "main") && contains(channels, "display");
        },
        kelta_testing::e2e_limit);
    EXPECT_TRUE(open) << server_.info_spice().value_or("(the monitor did not answer)") << "\n"
                      << server_.log() << read_or_empty(output_file());
    auto info = server_.info_spice().value_or("");
    EXPECT_NE(info.find("address: " + std::string(QemuSpiceTlsServer::kAddress) + ":" +
                        std::to_string(server_.tls_port()) + " [tls]"),
              std::string::npos)
        << info;
    EXPECT_EQ(server_.log().find("SSL_accept failed"), std::string::npos) << server_.log();
  }

  fs::path output_file() const { return work_.path() / "client.out"; }

  kelta_testing::TempDir server_dir_, work_, other_ca_;
  QemuSpiceTlsServer server_;
  std::unique_ptr<kelta_testing::StubbedClient> session_;
  std::string marker_;
  bool shared_taken_ = false;
  bool planted_ = false;
  std::string host_subject_ = QemuSpiceTlsServer::kHostSubject;  // the test made /tmp/spice another user's
  fs::path file_;
};

TEST_F(SpiceTlsRoad, TheViewerOpensTheMainAndDisplayChannelsOverTls) {
  start_client(server_.ca_pem());
  ASSERT_NO_FATAL_FAILURE(expect_viewer_started());
  expect_channels_open();
  expect_private_file();
  expect_no_secrets();
}

// A /tmp/spice of another user stays as it is; the viewer gets a file in a private folder of
// this user's under $XDG_RUNTIME_DIR and connects all the same.
TEST_F(SpiceTlsRoad, ASharedFileOfAnotherUserGivesTheViewerAPrivateFile) {
  if (!shared_taken_) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give /tmp/spice to another user";
    std::error_code ec;
    fs::remove(kSharedFile, ec);
    kelta_testing::write_file(kSharedFile, "theirs");
    planted_ = true;
    ASSERT_EQ(::chown(kSharedFile, 65534, 65534), 0);
    shared_taken_ = true;
  }
  const std::string before = read_or_empty(kSharedFile);
  const fs::path runtime = work_.path() / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  start_client(server_.ca_pem(), {{"XDG_RUNTIME_DIR", runtime.string()}});
  ASSERT_NO_FATAL_FAILURE(expect_viewer_started());
  expect_channels_open();

  EXPECT_EQ(file_.parent_path().parent_path(), runtime);
  struct stat st {};
  ASSERT_EQ(::lstat(file_.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(read_or_empty(kSharedFile), before);
  expect_private_file();
  expect_no_secrets();
}

// What the VM data may say that does not fit the server: the viewer refuses the server's
// certificate.
struct Mismatch {
  const char* name;
  bool other_ca;             // a CA of its own in `ca` instead of the server's
  const char* host_subject;  // the subject the viewer is told to expect
};

class SpiceTlsMismatch : public SpiceTlsRoad, public ::testing::WithParamInterface<Mismatch> {};

TEST_P(SpiceTlsMismatch, NoChannelOpens) {
  std::string ca = server_.ca_pem();
  if (GetParam().other_ca) {
    auto other = kelta_testing::make_test_ca(other_ca_.path(), "Other Test CA");
    ASSERT_TRUE(other) << other.error();
    ca = kelta_testing::read_file(other_ca_.path() / "ca-cert.pem");
  }
  host_subject_ = GetParam().host_subject;
  start_client(ca);
  ASSERT_NO_FATAL_FAILURE(expect_viewer_started());

  // The viewer tries, refuses the server's certificate and says so; the server sees the
  // handshake fail. Meanwhile and for a while after, no channel is open.
  std::vector<std::vector<std::string>> seen;
  auto poll_channels = [&] {
    auto channels = server_.channels();
    ASSERT_TRUE(channels) << "the monitor did not answer";
    if (!channels->empty()) seen.push_back(*channels);
  };
  bool refused = kelta_testing::wait_for(
      [&] {
        poll_channels();
        return server_.log().find("SSL_accept failed") != std::string::npos &&
               read_or_empty(output_file()).find("SSL_connect") != std::string::npos;
      },
      kelta_testing::e2e_limit);
  EXPECT_TRUE(refused) << server_.log() << read_or_empty(output_file());
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2); std::chrono::steady_clock::now() < end;)
    poll_channels();
  EXPECT_TRUE(seen.empty()) << "channels opened: " << (seen.empty() ? "" : seen.front().front()) << "\n"
                            << server_.info_spice().value_or("");

  expect_private_file();
  expect_no_secrets();
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpiceTlsMismatch,
    ::testing::Values(Mismatch{"another_ca", true, QemuSpiceTlsServer::kHostSubject},
                      Mismatch{"another_subject", false, "O=KELTA Test,CN=elsewhere.invalid"}),
    [](const ::testing::TestParamInfo<Mismatch>& info) { return std::string(info.param.name); });

}  // namespace
