// The real kelta-client in a virtual X server against kelta-stub-server, starting fake
// client programs: the automatic connection to the only VM through the stream client, an
// RDP connection whose refused credentials are asked for again, an RDP session run by the
// real kelta-connect beside the client, and a list request whose token is rejected.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "kelta/connection/kelta.hpp"
#include "kelta/sdk/config/accessors.hpp"
#include "kelta/testing/client_session.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using kelta_testing::read_or_empty;

namespace {

constexpr const char* token = "e2e-vm-token-77c1";
constexpr const char* login_password = "e2e-Login-Pw-4";
constexpr const char* login_path = "/api/custom/login";
constexpr const char* list_path = "/api/custom/getUserVmList";
constexpr const char* config_path = "/api/custom/getVmConfig";

bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(40)) {
  return kelta_testing::wait_for(ready, limit);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A saved user that logs in by itself, the login reply, the list reply and any further routes.
kelta_testing::StubbedClientOptions session_options(const ordered_json& list_route, ordered_json more_routes = {}) {
  kelta_testing::StubbedClientOptions o;
  o.client_bin = KELTA_CLIENT_BIN;
  o.stub_bin = KELTA_STUB_SERVER_BIN;
  o.config = {{"autologin", true},
              {"username", "alice"},
              {"save_password", true},
              {"password", kelta_config::scramble_password(login_password)},
              {"ignore_ssl", true}};
  o.routes = ordered_json::array(
      {{{"method", "POST"},
        {"path", login_path},
        {"json", {{"success", true}, {"data", {{"accessToken", token}, {"name", "E2E User"}}}}}},
       list_route});
  for (auto& r : more_routes) o.routes.push_back(r);
  return o;
}

ordered_json list_reply(ordered_json vms) {
  return {{"method", "GET"}, {"path", list_path}, {"json", {{"success", true}, {"data", std::move(vms)}}}};
}

ordered_json config_reply(ordered_json data) {
  return {{"method", "GET"}, {"path", config_path}, {"json", {{"success", true}, {"data", std::move(data)}}}};
}

std::string bearer(const ordered_json& request) { return request["headers"].value("authorization", ""); }

// A copy of the real program in `dir` (a hard link where the file system allows it): the
// launchers look for their helpers beside the running program.
fs::path place_program(const fs::path& dir, const fs::path& program) {
  const fs::path copy = dir / program.filename();
  std::error_code ec;
  fs::create_hard_link(program, copy, ec);
  if (ec) fs::copy_file(program, copy);
  return copy;
}

// The longest run of hexadecimal digits in `text` (an encrypted record is one long run).
std::size_t longest_hex_run(const std::string& text) {
  std::size_t best = 0, run = 0;
  for (unsigned char c : text) {
    run = std::isxdigit(c) ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// The frame number of the dump as it stands (0 before the first).
long dumped_frame(const fs::path& dump) {
  for (const auto& line : lines(read_or_empty(dump))) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.contains("frame")) return j["frame"].get<long>();
  }
  return 0;
}

// Each presented frame of a client started with KELTA_FRAME_TIMES, in order: its length and
// its end (CLOCK_MONOTONIC) in milliseconds.
std::vector<std::pair<double, double>> frame_times(const fs::path& file) {
  std::vector<std::pair<double, double>> out;
  for (const auto& line : lines(read_or_empty(file))) {
    std::istringstream f(line);
    double ms = 0, cpu = 0;
    int swapped = 0;
    long long end_ns = 0;
    if (f >> ms >> swapped >> cpu >> end_ns) out.emplace_back(ms, static_cast<double>(end_ns) / 1e6);
  }
  return out;
}

void expect_no_secrets(const std::string& log) {
  EXPECT_EQ(log.find(login_password), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
}

}  // namespace

TEST(VmEndToEnd, SingleRunningVmIsConnectedThroughTheStreamClient) {
  // The stream client is looked for beside the program and at its installed place before PATH.
  ASSERT_FALSE(fs::exists(fs::path(KELTA_CLIENT_BIN).parent_path() / kelta_connection::kelta::kClientName));
  ASSERT_FALSE(fs::exists(kelta_connection::kelta::kInstalledClientPath));
  kelta_testing::TempDir fakes;
  const fs::path args_file = fakes.path() / "stream-args";
  kelta_testing::write_script(fakes.path(), std::string(kelta_connection::kelta::kClientName),
                              "printf '%s\\n' \"$@\" > '" + args_file.string() + "'\n");
  auto options = session_options(list_reply(ordered_json::array({{{"vmid", "301"}, {"vmname", "stream-desk"},
                                                                   {"status", "running"}}})),
                                 ordered_json::array({config_reply({{"ip", "10.20.30.40"}, {"ostype", "l26"}})}));
  options.env = {{"PATH", fakes.path().string() + ":" + std::getenv("PATH")}};
  kelta_testing::StubbedClient s(std::move(options));

  ASSERT_TRUE(wait_for([&] { return !read_or_empty(args_file).empty(); })) << s.log();
  auto fetches = s.requests_to(config_path);
  ASSERT_EQ(fetches.size(), 1u);
  // A VM without a pool is connected with the stream client's own type.
  EXPECT_EQ(fetches[0]["target"], "/api/custom/getVmConfig?vmid=301&reqconnectType=kelta");
  EXPECT_EQ(bearer(fetches[0]), std::string("Bearer ") + token);
  auto args = lines(read_or_empty(args_file));
  ASSERT_EQ(args.size(), 2u) << read_or_empty(args_file);
  EXPECT_EQ(args[0], "--url");
  ASSERT_TRUE(args[1].starts_with("kelta://")) << args[1];
  EXPECT_GT(args[1].size(), std::string_view("kelta://").size());

  ASSERT_TRUE(wait_for([&] { return s.log().find("Connection successful: 301") != std::string::npos; })) << s.log();
  std::string log = s.log();
  EXPECT_NE(log.find("Auto-connecting to single VM: stream-desk (301), connecttype: kelta"), std::string::npos) << log;
  // The link carries the connection's secrets.
  EXPECT_EQ(log.find(args[1].substr(8)), std::string::npos);
  expect_no_secrets(log);
  EXPECT_EQ(s.requests_to(login_path).size(), 1u);
}

TEST(VmEndToEnd, RefusedRdpCredentialsAreAskedForAndTheRetryUsesTheNewPassword) {
  // The RDP client is looked for beside the program (then in /usr/bin): the client runs from
  // a directory of its own with a fake beside it.
  kelta_testing::TempDir bin;
  const fs::path client = place_program(bin.path(), KELTA_CLIENT_BIN);
  const fs::path calls_file = bin.path() / "rdp-calls";
  const fs::path passwords_file = bin.path() / "rdp-passwords";
  // The first start fails as a refused logon does; a later one exits at once as a finished
  // session. The password comes on standard input, as the real client reads it.
  kelta_testing::write_script(bin.path(), "xfreerdp3",
                              "printf '%s\\n' \"$*\" >> '" + calls_file.string() + "'\n"
                              "case \" $* \" in *' /from-stdin:force '*) IFS= read -r pw; "
                              "printf '%s\\n' \"$pw\" >> '" + passwords_file.string() + "' ;; esac\n"
                              "[ \"$(wc -l < '" + calls_file.string() + "')\" -gt 1 ] || exit 132\n");

  auto options = session_options(
      list_reply(ordered_json::array({{{"vmid", "401"}, {"vmname", "rdp-desk"}, {"status", "running"},
                                       {"pool", {{"poolname", "P"}, {"connecttype", "freerdp3"}}}},
                                      {{"vmid", "402"}, {"vmname", "other-desk"}, {"status", "stopped"}}})),
      ordered_json::array({config_reply({{"ip", "10.9.8.7"},
                                         {"ostype", "win10"},
                                         {"pool", {{"pool", {{"connecttype", "freerdp3"}, {"accountUser", "vmadmin"}}}}}})}));
  options.client_bin = client;
  kelta_testing::StubbedClient s(std::move(options));

  ASSERT_TRUE(s.wait_item("rdp-desk", "##vm_list")) << s.log();
  std::string wid = s.window_id();
  ASSERT_FALSE(wid.empty());
  s.xdotool({"windowfocus", "--sync", wid});
  ASSERT_TRUE(s.click("rdp-desk", "##vm_list"));

  ASSERT_TRUE(s.wait_item("Reconnect")) << s.log() << read_or_empty(s.dump_file());
  ASSERT_TRUE(s.wait_new_frame());
  auto fetches = s.requests_to(config_path);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0]["target"], "/api/custom/getVmConfig?vmid=401&reqconnectType=rdp");
  auto calls = lines(read_or_empty(calls_file));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("/v:10.9.8.7"), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find("/u:vmadmin"), std::string::npos) << calls[0];
  EXPECT_EQ(calls[0].find("/p:"), std::string::npos) << calls[0];
  auto passwords = lines(read_or_empty(passwords_file));
  ASSERT_EQ(passwords.size(), 1u);
  const std::string first_password = passwords[0];

  // The refused user name is offered; the password field starts empty.
  auto user_field = s.item("Username", {}, "input");
  ASSERT_TRUE(user_field);
  ASSERT_TRUE(s.click("Password", {}, "input"));
  ASSERT_EQ(s.xdotool({"type", "--delay", "50", "Retry-Pw-7"}), 0);
  ASSERT_TRUE(s.click("Reconnect"));
  ASSERT_TRUE(wait_for([&] { return lines(read_or_empty(calls_file)).size() == 2; })) << s.log();
  calls = lines(read_or_empty(calls_file));
  EXPECT_NE(calls[1].find("/u:vmadmin"), std::string::npos) << calls[1];
  EXPECT_EQ(calls[1].find("Retry-Pw-7"), std::string::npos) << calls[1];
  passwords = lines(read_or_empty(passwords_file));
  ASSERT_EQ(passwords.size(), 2u);
  EXPECT_EQ(passwords[1], "Retry-Pw-7");
  ASSERT_TRUE(wait_for([&] { return s.log().find("Retry connection successful: 401") != std::string::npos; }))
      << s.log();
  std::string log = s.log();
  EXPECT_NE(log.find("Auth failed: vm=401, user=vmadmin"), std::string::npos) << log;
  EXPECT_NE(log.find("VM 401 authentication failed, show retry dialog, retries: 1/2"), std::string::npos) << log;
  EXPECT_EQ(log.find("Retry-Pw-7"), std::string::npos);
  if (!first_password.empty()) { EXPECT_EQ(log.find("/p:" + first_password), std::string::npos); }
  expect_no_secrets(log);
  // Neither the dialog nor an error box is left.
  EXPECT_FALSE(s.item("Reconnect"));
}

TEST(VmEndToEnd, RdpSessionRunsThroughKeltaConnectBesideTheClient) {
  // kelta-client prefers kelta-connect beside itself and hands it the encrypted session
  // record; kelta-connect starts the RDP client it finds beside itself.
  kelta_testing::TempDir bin;
  const fs::path client = place_program(bin.path(), KELTA_CLIENT_BIN);
  const fs::path connect = place_program(bin.path(), KELTA_CONNECT_BIN);
  ASSERT_EQ(connect.filename(), "kelta-connect");
  // The option probe (".. /version") is answered as a client that knows the socket option; a
  // real start records its arguments and its parent's command line, then ends as a finished
  // session does.
  const fs::path calls = bin.path() / "calls";
  const std::string dir = bin.path().string();
  kelta_testing::write_script(bin.path(), "xfreerdp3",
                              "for a in \"$@\"; do [ \"$a\" = /version ] && exit 0; done\n"
                              "n=$(( $(cat '" + calls.string() + "' 2>/dev/null || echo 0) + 1 ))\n"
                              "printf '%s\\n' \"$@\" > '" + dir + "/argv.'$n\n"
                              "for a; do [ \"$a\" = /from-stdin:force ] && cat > '" + dir + "/stdin.'$n; done\n"
                              "tr '\\0' '\\n' < /proc/$PPID/cmdline > '" + dir + "/parent.'$n\n"
                              "echo $n > '" + calls.string() + "'\n");
  auto starts = [&] {
    const std::string n = read_or_empty(calls);
    return n.empty() ? 0 : std::stoi(n);
  };

  constexpr const char* account_password = "Rdp-Acct-Pw-31";
  auto options = session_options(
      list_reply(ordered_json::array({{{"vmid", "501"}, {"vmname", "road-desk"}, {"status", "running"},
                                       {"pool", {{"poolname", "P"}, {"connecttype", "freerdp3"}}}},
                                      {{"vmid", "502"}, {"vmname", "other-desk"}, {"status", "stopped"}}})),
      ordered_json::array({config_reply({{"ip", "10.7.6.5"},
                                         {"ostype", "win10"},
                                         {"pool",
                                          {{"pool",
                                            {{"connecttype", "freerdp3"},
                                             {"accountUser", "roaduser"},
                                             {"accountPassword", account_password}}}}}})}));
  options.client_bin = client;
  // At this level the launcher also logs the command line it starts.
  options.log_flag = "--debug";
  const fs::path frames = bin.path() / "frames.txt";
  options.env.emplace_back("KELTA_FRAME_TIMES", frames.string());
  kelta_testing::StubbedClient s(std::move(options));

  ASSERT_TRUE(s.wait_item("road-desk", "##vm_list")) << s.log();
  const std::string wid = s.window_id();
  ASSERT_FALSE(wid.empty());
  s.xdotool({"windowfocus", "--sync", wid});
  const long before_click = dumped_frame(s.dump_file());
  ASSERT_TRUE(s.click("road-desk", "##vm_list"));

  // The click's frame shows the "connecting" overlay, and the window draws no other frame in
  // the tenth of a second after that frame began: the session's start has the processor. The
  // dump is read too seldom to be sure of that frame's number, but it is one of the frames
  // after the click up to the first dump seen with the overlay.
  long overlay_seen = -1;
  ASSERT_TRUE(wait_for([&] {
    if (!s.item("connecting")) return false;
    overlay_seen = dumped_frame(s.dump_file());
    return true;
  })) << read_or_empty(s.dump_file());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto times = frame_times(frames);
  ASSERT_GT(overlay_seen, before_click);
  ASSERT_GE(times.size(), static_cast<std::size_t>(overlay_seen));
  double longest_wait = 0;  // from a frame's start to the next one's end
  for (long k = before_click + 1; k <= overlay_seen && static_cast<std::size_t>(k) < times.size(); ++k)
    longest_wait = std::max(longest_wait, times[k].second - (times[k - 1].second - times[k - 1].first));
  EXPECT_GE(longest_wait, 100.0) << "frames " << before_click + 1 << " to " << overlay_seen;

  // The client ending with 0 ends kelta-connect with 0: the launch is a success.
  ASSERT_TRUE(wait_for([&] { return s.log().find("Connection successful: 501") != std::string::npos; })) << s.log();
  ASSERT_EQ(starts(), 1) << s.log();
  auto fetches = s.requests_to(config_path);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0]["target"], "/api/custom/getVmConfig?vmid=501&reqconnectType=rdp");

  // kelta-connect wiped its argument area: its command line is its program path only.
  std::vector<std::string> parent;
  for (auto& piece : lines(read_or_empty(bin.path() / "parent.1")))
    if (!piece.empty()) parent.push_back(piece);
  EXPECT_EQ(parent, std::vector<std::string>{connect.string()});
  const auto argv = lines(read_or_empty(bin.path() / "argv.1"));
  auto has = [&](const std::string& arg) { return std::find(argv.begin(), argv.end(), arg) != argv.end(); };
  EXPECT_TRUE(has("/v:10.7.6.5")) << read_or_empty(bin.path() / "argv.1");
  EXPECT_TRUE(has("/u:roaduser")) << read_or_empty(bin.path() / "argv.1");
  EXPECT_TRUE(has("/from-stdin:force")) << read_or_empty(bin.path() / "argv.1");
  EXPECT_EQ(read_or_empty(bin.path() / "stdin.1"), std::string(account_password) + "\n");
  // The session's socket was offered to the client and is gone with the session.
  auto socket = std::find_if(argv.begin(), argv.end(), [](const std::string& a) { return a.starts_with("/kelta-ipc:"); });
  ASSERT_TRUE(socket != argv.end()) << read_or_empty(bin.path() / "argv.1");
  const fs::path socket_path = socket->substr(std::string_view("/kelta-ipc:").size());
  EXPECT_TRUE(socket_path.string().starts_with("/tmp/kelta-")) << socket_path;
  EXPECT_TRUE(wait_for([&] { return !fs::exists(socket_path); }, std::chrono::seconds(10))) << socket_path;

  // Back on the VM screen without an error: the card takes a click again (the connecting
  // overlay would swallow it) and starts the next session.
  ASSERT_TRUE(wait_for([&] {
    return s.log().find("VM 501 connection finished, clear connection state, hide loading dialog") != std::string::npos;
  })) << s.log();
  ASSERT_TRUE(s.wait_new_frame());
  ASSERT_TRUE(s.wait_new_frame());
  EXPECT_FALSE(s.item("OK")) << read_or_empty(s.dump_file());
  ASSERT_TRUE(s.click("road-desk", "##vm_list"));
  ASSERT_TRUE(wait_for([&] { return starts() == 2; })) << s.log();
  ASSERT_TRUE(wait_for([&] { return occurrences(s.log(), "Connection successful: 501") == 2; })) << s.log();

  const std::string log = s.log();
  // Both programs log into the client's home; the record and its secrets reach no line.
  EXPECT_NE(log.find("Starting kelta-connect wrapper (RDP): " + connect.string()), std::string::npos) << log;
  EXPECT_NE(log.find("[connect] Protocol: RDP"), std::string::npos) << log;
  EXPECT_NE(log.find("<encrypted-wrapper-args:redacted>"), std::string::npos) << log;
  EXPECT_EQ(log.find(account_password), std::string::npos);
  EXPECT_LT(longest_hex_run(log), 32u) << log;
  expect_no_secrets(log);
}

TEST(VmEndToEnd, RejectedTokenOnTheListReturnsToLoginOnce) {
  kelta_testing::StubbedClient s(
      session_options({{"method", "GET"}, {"path", list_path}, {"status", 401}, {"body", "{}"}}));
  ASSERT_TRUE(wait_for([&] { return s.log().find("Token expired, returning to login") != std::string::npos; }))
      << s.log();
  // Frames drawn from now on are the new login screen's: move the pointer to make some.
  ASSERT_TRUE(wait_for([&] { return s.wait_new_frame() && s.item("Username").has_value(); })) << s.log();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.wait_new_frame());
  EXPECT_TRUE(s.wait_item("Login"));
  // Not without a word: the login screen says the session ended.
  EXPECT_TRUE(s.wait_item("OK", "Warning")) << read_or_empty(s.dump_file());
  EXPECT_NE(read_or_empty(s.dump_file()).find("Your session has expired. Please log in again."), std::string::npos);
  EXPECT_EQ(s.requests_to(login_path).size(), 1u);
  ASSERT_EQ(s.requests_to(list_path).size(), 1u);
  EXPECT_EQ(bearer(s.requests_to(list_path)[0]), std::string("Bearer ") + token);
  std::string log = s.log();
  EXPECT_EQ(occurrences(log, "Token expired, returning to login"), 1u) << log;
  EXPECT_EQ(occurrences(log, "auto login start!"), 1u) << log;
  // Automatic login is off for that one screen only; the configuration keeps it.
  EXPECT_TRUE(json::parse(read_or_empty(s.home() / ".dunmarch" / "keltaconfig.json")).value("autologin", false));
  expect_no_secrets(log);
}
