// The RDP launcher end to end: a copied driver program runs connect_vm with the real search
// (beside its own executable) and the real three-second look, against fake clients placed
// beside it and against the system's FreeRDP 2 client under Xvfb. Each scenario also checks
// that neither the driver's output nor the day's log file shows a password.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <thread>

#include "kelta/sdk/cipher/keys.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/support.hpp"
#include "kelta/testing/virtual_display.hpp"

namespace fs = std::filesystem;
using kelta_testing::ScopedEnv;
using kelta_testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* kPassword = "Vx7#proc-pass word";
constexpr const char* kGatewayPassword = "Gq3%proc-gw-pass";

// Counts its starts, records each start's arguments and pid, and ends as its line of
// "codes" says: an exit code, "sleep N" to keep running N seconds, or "after N C" to end with
// code C after N seconds.
constexpr const char* kFakeClient = R"(dir=$(dirname "$0")
n=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
echo $n > "$dir/count"
printf '%s\n' "$@" > "$dir/argv.$n"
for a in "$@"; do
  case "$a" in /from-stdin:force|-) cat > "$dir/stdin.$n" ;; esac
done
echo $$ > "$dir/pid.$n"
code=$(sed -n "${n}p" "$dir/codes")
case "$code" in
  sleep*) sleep ${code#sleep } ; exit 0 ;;
  after*) set -- $code ; sleep "$2" ; exit "$3" ;;
esac
exit "$code"
)";

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A session record as the openssl tool decrypts it with the build's key (empty on a failure).
std::string decrypted(const std::string& hex) {
  namespace keys = kelta_cipher::keys;
  kelta_process::RunOptions options;
  options.input = from_hex(hex);
  auto plain = kelta_process::run_capture(
      {"openssl", "enc", "-d", "-aes-256-cbc", "-K", to_hex(keys::SHARED_AES_KEY), "-iv",
       to_hex(keys::SHARED_AES_IV)},
      options);
  EXPECT_TRUE(plain.has_value()) << plain.error();
  if (!plain) return {};
  EXPECT_TRUE(plain->status.success()) << plain->stderr_bytes;
  return plain->status.success() ? plain->stdout_bytes : std::string();
}

class FreeRdpProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = root_.path() / "app";
    fs::create_directories(app_);
    driver_ = app_ / "kelta-client-test";
    fs::copy_file(KELTA_FREERDP_DRIVER, driver_);
    fs::permissions(driver_, fs::perms::owner_all);
  }

  void install(const std::string& name, const std::vector<std::string>& codes) {
    kelta_testing::write_script(app_, name, kFakeClient);
    std::string text;
    for (const auto& c : codes) text += c + "\n";
    kelta_testing::write_file(app_ / "codes", text);
  }

  int starts() const {
    if (!fs::exists(app_ / "count")) return 0;
    return std::stoi(kelta_testing::read_file(app_ / "count"));
  }

  std::string first_argument(int n) const {
    std::string text = kelta_testing::read_file(app_ / ("argv." + std::to_string(n)));
    return text.substr(0, text.find('\n'));
  }
  // The first line start n read from standard input.
  std::string first_input_line(int n) const {
    const fs::path file = app_ / ("stdin." + std::to_string(n));
    std::string text = fs::exists(file) ? kelta_testing::read_file(file) : std::string();
    return text.substr(0, text.find('\n'));
  }

  nlohmann::json answer(const std::string& connecttype, int port = 3389) const {
    return {{"success", true},
            {"data",
             {{"ip", "127.0.0.1"},
              {"ostype", "win10"},
              {"pool",
               {{"pool",
                 {{"connecttype", connecttype},
                  {"accountUser", "carol"},
                  {"accountPassword", kPassword},
                  {"rdpport", port},
                  {"usegw", true},
                  {"gw", {{"gwaddr", "gw.example"}, {"gwuser", "gwu"}, {"gwpassword", kGatewayPassword}}},
                  {"resource", {{"usbs", false}}}}}}}}}};
  }

  // Runs the driver; returns its standard output after checking it and the log for secrets.
  // With `bin_dir` the launcher takes that directory for the system's bin directory.
  std::string run(const nlohmann::json& reply, const std::string& protocol, bool watch = false,
                  const std::optional<fs::path>& bin_dir = std::nullopt,
                  std::optional<int> look_ms = std::nullopt) {
    kelta_testing::write_file(root_.path() / "answer.json", reply.dump());
    std::vector<std::string> argv{driver_.string()};
    argv.insert(argv.end(), flags_.begin(), flags_.end());
    if (bin_dir) argv.push_back("--bin-dir=" + bin_dir->string());
    if (look_ms) argv.push_back("--look-ms=" + std::to_string(*look_ms));
    argv.insert(argv.end(), {(root_.path() / "answer.json").string(), protocol, "vm-7"});
    if (watch) argv.push_back((app_ / "pid.1").string());
    kelta_process::RunOptions options;
    options.env.push_back({"HOME", home_.path().string()});
    options.env.push_back({"USERPROFILE", std::nullopt});
    if (path_) options.env.push_back({"PATH", path_->string()});
    options.env.insert(options.env.end(), env_.begin(), env_.end());
    auto out = kelta_process::run_capture(argv, options);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    if (!out) return {};
    EXPECT_TRUE(out->status.success()) << out->status.describe() << "\n" << out->stderr_bytes;
    log_ = read_log();
    for (const std::string* text : {&out->stdout_bytes, &out->stderr_bytes, &log_}) {
      EXPECT_THAT(*text, Not(HasSubstr(kPassword)));
      EXPECT_THAT(*text, Not(HasSubstr(kGatewayPassword)));
      EXPECT_THAT(*text, Not(HasSubstr("Vx7#")));
    }
    return out->stdout_bytes;
  }

  std::string read_log() const {
    std::string all;
    fs::path dir = home_.path() / ".dunmarch" / "logs";
    if (!fs::exists(dir)) return all;
    for (const auto& entry : fs::directory_iterator(dir)) all += kelta_testing::read_file(entry.path());
    return all;
  }

  TempDir root_;
  TempDir home_;
  std::vector<std::string> flags_;  // the driver's options in front of every run
  std::optional<fs::path> path_;    // the driver's PATH, when not this one's
  std::vector<kelta_process::EnvChange> env_;  // more of the driver's environment
  fs::path app_;
  fs::path driver_;
  std::string log_;
};

TEST_F(FreeRdpProcess, NegotiationFailuresThenARefusedAccount) {
  install("xfreerdp3", {"133", "133", "132"});
  std::string out = run(answer("freerdp3"), "freerdp3");
  EXPECT_THAT(out, HasSubstr("RESULT AuthFailed(vmid=vm-7, username=carol, effective_protocol=tls)"));
  EXPECT_EQ(starts(), 3);
  EXPECT_THAT(log_, HasSubstr("[kelta_connection] Retrying with nla protocol for VM: vm-7"));
  EXPECT_THAT(log_, HasSubstr("[kelta_connection] Retrying with tls protocol for VM: vm-7"));
  EXPECT_THAT(log_, HasSubstr("/u:*** '/title:KELTA Desk'"));
  EXPECT_THAT(log_, HasSubstr(" /from-stdin:force"));
}

// A refused launch replayed through the library alone: the same client, address, title and
// gateway as the first start, the typed account in place of the pool's, and the gateway
// account following it where the gateway takes the VM's.
TEST_F(FreeRdpProcess, ARetryReplaysTheRefusedLaunchWithTheTypedAccount) {
  constexpr const char* kTyped = "Nw5$typed pass";
  // The gateway's user is on the command line, both passwords on standard input.
  struct Case {
    const char* gwtype;
    const char* first_gateway_user;
    const char* retry_gateway_user;
    std::string first_input, retry_input;
  } cases[] = {
      {"public", "gwu", "gwu", std::string(kPassword) + "\n" + kGatewayPassword + "\n",
       std::string(kTyped) + "\n" + kGatewayPassword + "\n"},
      {"ad", "carol", "dave", std::string(kPassword) + "\n" + kPassword + "\n",
       std::string(kTyped) + "\n" + kTyped + "\n"},
  };
  flags_ = {"--retry-user=dave"};
  env_ = {{"KELTA_RETRY_PASSWORD", kTyped}};
  // The gateway is used in external mode only.
  fs::create_directories(home_.path() / ".dunmarch");
  kelta_testing::write_file(home_.path() / ".dunmarch" / "keltaconfig.json", R"({"kelta_external_mode": true})");
  auto argv_of = [&](int n) {
    std::vector<std::string> lines;
    std::istringstream text(kelta_testing::read_file(app_ / ("argv." + std::to_string(n))));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  };
  auto input_of = [&](int n) { return kelta_testing::read_file(app_ / ("stdin." + std::to_string(n))); };
  auto gateway = [](const char* user) {
    return fmt::format("/gateway:g:gw.example,u:{},usage-method:direct", user);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gwtype);
    fs::remove(app_ / "count");
    install("xfreerdp3", {"132", "132"});
    nlohmann::json reply = answer("freerdp3");
    reply["data"]["pool"]["pool"]["gw"]["gwtype"] = c.gwtype;
    std::string out = run(reply, "freerdp3");
    EXPECT_THAT(out, HasSubstr("RESULT AuthFailed(vmid=vm-7, username=carol, effective_protocol=none)"));
    EXPECT_THAT(out, HasSubstr("RETRY AuthFailed(vmid=vm-7, username=dave, effective_protocol=none)"));
    ASSERT_EQ(starts(), 2);
    EXPECT_EQ(input_of(1), c.first_input);
    EXPECT_EQ(input_of(2), c.retry_input);
    // The same start but for the account: the address, the title, the options.
    std::vector<std::string> expected = argv_of(1);
    ASSERT_THAT(expected, ::testing::Contains("/u:carol"));
    ASSERT_THAT(expected, ::testing::Contains(gateway(c.first_gateway_user)));
    std::replace(expected.begin(), expected.end(), std::string("/u:carol"), std::string("/u:dave"));
    std::replace(expected.begin(), expected.end(), gateway(c.first_gateway_user), gateway(c.retry_gateway_user));
    EXPECT_EQ(argv_of(2), expected);
    EXPECT_THAT(argv_of(2), ::testing::IsSupersetOf({"/v:127.0.0.1", "/title:KELTA Desk"}));
    for (const std::string* text : {&out, &log_}) EXPECT_THAT(*text, Not(HasSubstr(kTyped)));
  }
}

TEST_F(FreeRdpProcess, EveryProtocolFailsItsNegotiation) {
  install("xfreerdp3", {"133", "133", "133", "133", "0"});
  std::string out = run(answer("freerdp3"), "rdp");
  EXPECT_THAT(out, HasSubstr("RESULT Error(arvo.freerdp.all_protocols_failed)"));
  EXPECT_EQ(starts(), 4);
  EXPECT_THAT(log_, HasSubstr("Retrying with rdp protocol for VM: vm-7"));
}

TEST_F(FreeRdpProcess, AnExpiredPasswordStopsAtOnce) {
  install("xfreerdp", {"148", "0"});
  std::string out = run(answer("freerdp2"), "freerdp2");
  EXPECT_THAT(out, HasSubstr("RESULT Error(arvo.freerdp.connect_password_expired)"));
  EXPECT_EQ(starts(), 1);
  EXPECT_THAT(log_, Not(HasSubstr("Retrying")));
}

// The client is looked at until some seconds after its start: one that still runs then is a
// session.
TEST_F(FreeRdpProcess, ARunningClientMeansSuccessAndIsReapedWhenItEnds) {
  install("xfreerdp3", {"sleep 12"});
  std::string out = run(answer("freerdp3"), "freerdp", /*watch=*/true);
  EXPECT_THAT(out, HasSubstr("RESULT Success"));
  EXPECT_THAT(out, HasSubstr("REAPED"));
  EXPECT_THAT(out, Not(HasSubstr("NOT_REAPED")));
  EXPECT_THAT(log_, HasSubstr("FreeRDP connection successful, process running"));
}

// The display's DPI asked ahead by the VM screen is the one a session start uses: the start
// runs no query of its own, and the end of the session asks again. The stand-in xrdb counts
// its runs and answers 144 at the first and 96 afterwards (scales 180 and 100).
TEST_F(FreeRdpProcess, TheDpiAskedAtOpenIsUsedAndAskedAgainAfterTheSession) {
  TempDir tools;
  for (const char* tool : {"bash", "sh", "grep", "awk", "head", "cut", "cat", "sed", "sleep", "dirname"}) {
    auto real = kelta_process::find_executable(tool);
    ASSERT_TRUE(real) << tool;
    fs::create_symlink(fs::canonical(*real), tools.path() / tool);
  }
  const fs::path asked = tools.path() / "xrdb-runs";
  kelta_testing::write_script(tools.path(), "xrdb",
                              "printf x >> '" + asked.string() + "'\n"
                              "if [ \"$(cat '" + asked.string() + "')\" = x ]; then echo 'Xft.dpi: 144'; "
                              "else echo 'Xft.dpi: 96'; fi");
  path_ = tools.path();
  flags_ = {"--dpi-at-open"};
  install("xfreerdp3", {"sleep 12"});
  std::string out = run(answer("freerdp3"), "freerdp", /*watch=*/true);
  ASSERT_THAT(out, HasSubstr("RESULT Success"));
  ASSERT_THAT(out, HasSubstr("REAPED"));
  std::string argv = kelta_testing::read_file(app_ / "argv.1");
  EXPECT_THAT(argv, HasSubstr("/scale:180\n")) << argv;
  EXPECT_THAT(out, HasSubstr("DPI AFTER 96"));
  // Once at the open, once after the session: none at the start.
  EXPECT_EQ(kelta_testing::read_file(asked), "xx");
}

// A program that ends after the first look (a server that refused the account after it took
// the connection, kelta-connect ending with its client's failure) gives that failure, and
// starts no other protocol.
TEST_F(FreeRdpProcess, AProgramEndingAfterTheFirstLookIsItsFailure) {
  for (const char* program : {"xfreerdp3", "kelta-connect"}) {
    SCOPED_TRACE(program);
    fs::remove(app_ / "count");
    install(program, {"after 5 147", "0"});
    std::string out = run(answer("freerdp3"), "freerdp3");
    EXPECT_THAT(out, HasSubstr("RESULT Error(arvo.freerdp.connect_transport_failed)"));
    EXPECT_EQ(starts(), 1);
    EXPECT_THAT(log_, HasSubstr("FreeRDP exited with code 147: arvo.freerdp.connect_transport_failed"));
    EXPECT_THAT(log_, Not(HasSubstr("FreeRDP connection successful")));
    // Started directly, the client gets no automatic reconnection that would keep it running.
    if (std::string_view(program) == "xfreerdp3") {
      EXPECT_THAT(kelta_testing::read_file(app_ / "argv.1"), Not(HasSubstr("+auto-reconnect")));
    }
  }
}

TEST_F(FreeRdpProcess, TheWrapperRecordDecryptsToTheSessionRecord) {
  install("kelta-connect", {"0"});
  fs::create_directories(home_.path() / ".dunmarch");
  kelta_testing::write_file(home_.path() / ".dunmarch" / "keltaconfig.json",
                            R"({"fullscreen": false, "language": "ja-JP", "kelta_external_mode": true})");
  std::string out = run(answer("freerdp3"), "freerdp3");
  EXPECT_THAT(out, HasSubstr("RESULT Success"));
  ASSERT_EQ(starts(), 1);
  EXPECT_EQ(first_argument(1), "-");
  const std::string hex = first_input_line(1);
  ASSERT_FALSE(hex.empty());
  EXPECT_THAT(log_, HasSubstr(" <encrypted-wrapper-args:redacted>"));
  EXPECT_THAT(log_, Not(HasSubstr(hex.substr(0, 32))));

  const std::string text = decrypted(hex);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.rfind("{\"protocol\":\"rdp\",\"title\":\"KELTA Desk\",", 0), 0u) << "record starts wrong";

  auto record = nlohmann::ordered_json::parse(text);
  std::vector<std::string> names;
  for (const auto& item : record.items()) names.push_back(item.key());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "protocol", "title", "fullscreen", "multimon", "window_size", "usb",
                       "usb_auto_connect", "spice_vv", "blackusb", "rdp_args", "username",
                       "password", "gateway_username", "gateway_password", "vmid", "vmname",
                       "host", "freerdp_version", "language", "menubar"}));
  EXPECT_EQ(record["window_size"], "1440x810");
  EXPECT_EQ(record["usb"], false);
  EXPECT_EQ(record["usb_auto_connect"], true);
  EXPECT_TRUE(record["spice_vv"].is_null());
  EXPECT_TRUE(record["blackusb"].is_null());
  EXPECT_EQ(record["username"], "carol");
  EXPECT_EQ(record["password"], kPassword);
  EXPECT_EQ(record["gateway_username"], "gwu");
  EXPECT_EQ(record["gateway_password"], kGatewayPassword);
  EXPECT_EQ(record["vmid"], "vm-7");
  EXPECT_EQ(record["vmname"], "Desk");
  EXPECT_EQ(record["host"], "127.0.0.1");
  EXPECT_EQ(record["freerdp_version"], "3");
  EXPECT_EQ(record["language"], "ja-JP");
  EXPECT_EQ(record["menubar"], true);
  const auto& args = record["rdp_args"];
  ASSERT_TRUE(args.is_array());
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[0], "/v:127.0.0.1");
  EXPECT_EQ(args[1], "/u:carol");
  EXPECT_EQ(args[2], std::string("/p:") + kPassword);
  EXPECT_TRUE(std::find(args.begin(), args.end(),
                        std::string("/gateway:g:gw.example,u:gwu,p:") + kGatewayPassword +
                            ",usage-method:direct") != args.end());
  for (const auto& a : args) {
    EXPECT_NE(a.get<std::string>().rfind("/title:", 0), 0u);
    EXPECT_NE(a.get<std::string>().rfind("/sec:", 0), 0u);
  }
}

// The record kelta-connect gets is written in the syntax of the client it will find: FreeRDP 2's
// where the system has FreeRDP 2 alone, with the version that makes the runner's own search end
// at that client.
TEST_F(FreeRdpProcess, TheWrapperRecordSpeaksTheSyntaxOfTheClientTheRunnerFinds) {
  struct Case {
    std::vector<std::string> clients;  // in the system's bin directory
    const char* version;
    const char* gateway;  // the record's first gateway argument
  };
  for (const auto& c : {Case{{"xfreerdp3", "xfreerdp"}, "3", "/gateway:g:gw.example,u:gwu,p:"},
                        Case{{"xfreerdp"}, "2", "/g:gw.example"}}) {
    SCOPED_TRACE(c.version);
    TempDir bin;
    for (const auto& name : c.clients) kelta_testing::write_file(bin.path() / name, "");
    fs::remove(app_ / "count");
    install("kelta-connect", {"0"});
    fs::create_directories(home_.path() / ".dunmarch");
    kelta_testing::write_file(home_.path() / ".dunmarch" / "keltaconfig.json", R"({"kelta_external_mode": true})");
    EXPECT_THAT(run(answer("freerdp3"), "freerdp3", false, bin.path()), HasSubstr("RESULT Success"));
    ASSERT_EQ(starts(), 1);

    const std::string text = decrypted(first_input_line(1));
    ASSERT_FALSE(text.empty());
    auto record = nlohmann::json::parse(text);
    EXPECT_EQ(record["freerdp_version"], c.version);
    bool gateway = false;
    for (const auto& a : record["rdp_args"]) gateway = gateway || a.get<std::string>().starts_with(c.gateway);
    EXPECT_TRUE(gateway) << record["rdp_args"].dump();
  }
}

// A loopback TCP port that refuses connections: bound (so nobody else takes it), never
// listening.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      socklen_t len = sizeof addr;
      if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port_ = ntohs(addr.sin_port);
    }
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A real client program under a private Xvfb; the case skips when that client is absent.
class RealFreeRdp : public FreeRdpProcess {
 protected:
  virtual const char* client() const = 0;

  void SetUp() override {
    FreeRdpProcess::SetUp();
    for (const char* tool : {client(), "/usr/bin/Xvfb"})
      if (!fs::exists(tool))
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
    server_.emplace("1024x768x24");
    ASSERT_FALSE(server_->name().empty());
    display_.emplace("DISPLAY", server_->name());
  }

  void TearDown() override {
    display_.reset();
    server_.reset();
  }

  std::optional<kelta_testing::VirtualDisplay> server_;
  std::optional<ScopedEnv> display_;
};

class RealFreeRdp2 : public RealFreeRdp {
 protected:
  const char* client() const override { return "/usr/bin/xfreerdp"; }
};

class RealFreeRdp3 : public RealFreeRdp {
 protected:
  const char* client() const override { return "/usr/bin/xfreerdp3"; }
};

// The keys of a client that parsed its command line and then failed to reach the server.
bool is_connection_failure(const std::string& out) {
  for (const char* key : {"conn_failed", "connect_failed", "connect_transport_failed",
                          "tls_connect_failed", "pre_connect_failed", "post_connect_failed",
                          "connect_undefined", "dns_error", "dns_name_not_found",
                          "mcs_connect_initial_error"}) {
    if (out.find(std::string("RESULT Error(arvo.freerdp.") + key + ")") != std::string::npos)
      return true;
  }
  return false;
}

TEST_F(RealFreeRdp2, TheFreeRdp2SyntaxParsesAndTheConnectionFails) {
  ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  std::string out = run(answer("freerdp2", closed.port()), "freerdp2");
  EXPECT_TRUE(is_connection_failure(out)) << out << "(Success: the client still ran at the look)";
  EXPECT_THAT(out, Not(HasSubstr("parse_arguments")));
  EXPECT_THAT(log_, HasSubstr("Starting FreeRDP: /usr/bin/xfreerdp /v:127.0.0.1 /u:*** "));
  EXPECT_THAT(log_, HasSubstr(fmt::format("/port:{}", closed.port())));
}

// A system that has FreeRDP 2 alone (Debian 12 without backports): a FreeRDP 3 request starts
// it with its own syntax, which it parses before it tries the server.
TEST_F(RealFreeRdp2, AFreeRdp3RequestThatFindsOnlyFreeRdp2SpeaksItsSyntax) {
  const fs::path bin = root_.path() / "usr-bin";
  fs::create_directories(bin);
  fs::create_symlink(client(), bin / "xfreerdp");
  ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  std::string out = run(answer("freerdp3", closed.port()), "freerdp3", false, bin);
  EXPECT_TRUE(is_connection_failure(out)) << out << "(Success: the client still ran at the look)";
  EXPECT_THAT(out, Not(HasSubstr("parse_arguments")));
  EXPECT_THAT(log_, HasSubstr("Starting FreeRDP: " + (bin / "xfreerdp").string() + " "));
  EXPECT_THAT(log_, HasSubstr("/codec-cache:rfx"));
  EXPECT_THAT(log_, Not(HasSubstr("/cache:bitmap")));
}

TEST_F(RealFreeRdp3, TheFreeRdp3SyntaxParsesAndTheConnectionFails) {
  ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  // FreeRDP 3 takes longer to give up than FreeRDP 2: a later look keeps a loaded machine from
  // turning its failure into a running client.
  std::string out = run(answer("freerdp3", closed.port()), "freerdp3", false, std::nullopt, 15000);
  EXPECT_TRUE(is_connection_failure(out)) << out << "(Success: the client still ran at the look)";
  EXPECT_THAT(out, Not(HasSubstr("parse_arguments")));
  EXPECT_THAT(log_, HasSubstr("Starting FreeRDP: /usr/bin/xfreerdp3 /v:127.0.0.1 /u:*** "));
  EXPECT_THAT(log_, HasSubstr(fmt::format("/port:{}", closed.port())));
}

}  // namespace
