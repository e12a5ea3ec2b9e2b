// `make demo` runs scripts/demo.sh: kelta-client against kelta-stub-server with sample VMs, one
// of them FreeRDP's shadow server on 127.0.0.2, everything in a private folder. Here the user's
// display is a private Xvfb: the account the script prints logs in, the list shows every VM of
// its scenario, clicks on the VMs that are not running reach the server's power operations, a
// click on the running one is a real RDP session, and however the demo ends, no process it
// started runs on and nothing it wrote is left.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/e2e.hpp"
#include "kelta/testing/rdp_server.hpp"
#include "kelta/testing/support.hpp"

namespace fs = std::filesystem;
using kelta_testing::ProcessInfo;
using kelta_testing::wait_for;
using nlohmann::ordered_json;

namespace {

constexpr auto limit = kelta_testing::e2e_limit;

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// The program a process runs, by the file name of its argv[0].
bool runs(const ProcessInfo& p, std::string_view program) {
  return !p.argv.empty() && fs::path(p.argv[0]).filename() == program;
}

std::string described(const std::vector<ProcessInfo>& processes) {
  std::string out;
  for (const auto& p : processes) out += std::to_string(p.pid) + ": " + joined(p.argv) + "\n";
  return out;
}

// scripts/demo.sh as a user starts it, in a session of its own (so that a terminal's signals
// can be sent to its whole process group), with this test's Xvfb as the display and folders
// of this test's own as TMPDIR and as the user's home.
class DemoRun {
 public:
  DemoRun() {
    kelta_process::SpawnOptions o;
    o.stdin_mode = kelta_process::Stdio::Null;
    o.stdout_mode = kelta_process::Stdio::Pipe;
    o.stderr_mode = kelta_process::Stdio::Pipe;
    o.env = kelta_testing::client_environment(display_, dump_file());
    o.env.push_back({"WAYLAND_DISPLAY", std::nullopt});
    o.env.push_back({"TMPDIR", tmp_.path().string()});
    o.env.push_back({"HOME", user_home_.path().string()});
    o.env.push_back({"USERPROFILE", std::nullopt});
    auto child = kelta_process::spawn({"/usr/bin/setsid", "bash", KELTA_DEMO_SCRIPT, KELTA_BINARY_DIR}, o);
    if (!child) {
      ADD_FAILURE() << "scripts/demo.sh: " << child.error();
      return;
    }
    for (auto* pipe : {&child->stdout_pipe(), &child->stderr_pipe()}) {
      readers_.emplace_back([this, fd = std::move(*pipe)] {
        char buf[4096];
        for (;;) {
          auto n = kelta_process::read_some(fd.get(), buf, sizeof buf);
          if (!n || *n == 0) return;
          std::lock_guard lock(mutex_);
          output_.append(buf, *n);
        }
      });
    }
    script_ = std::move(*child);
  }

  ~DemoRun() {
    if (script_.pid() > 0 && !script_.status()) {
      (void)script_.send_signal(SIGTERM);
      if (!wait_end(std::chrono::seconds(20))) (void)script_.kill();
    }
    for (auto& t : readers_) t.join();
  }

  pid_t pid() const { return script_.pid(); }

  // What the script wrote to its standard output and error so far.
  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }

  // The value of a line "  KEY: value" the script printed.
  std::optional<std::string> printed(std::string_view key) const {
    std::istringstream in(output());
    for (std::string line; std::getline(in, line);) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string::npos || line.compare(start, key.size(), key) != 0 ||
          line.compare(start + key.size(), 1, ":") != 0)
        continue;
      const auto value = line.find_first_not_of(' ', start + key.size() + 1);
      if (value != std::string::npos) return line.substr(value);
    }
    return std::nullopt;
  }

  // The demo's private folder, once the script has made it; empty before.
  fs::path folder() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp_.path(), ec))
      if (e.path().filename().string().starts_with("kelta-demo.")) return e.path();
    return {};
  }
  bool wait_folder() const {
    return wait_for([&] { return !folder().empty() && fs::exists(folder() / "home" / ".dunmarch"); }, limit);
  }

  // The client's window, once the demo's folder (the client's home) is there.
  const kelta_testing::ClientWindow& window() {
    if (!window_) window_.emplace(display_, dump_file(), folder() / "home");
    return *window_;
  }

  // The scenario the demo's stub serves, and the requests it has seen on `path`.
  ordered_json route(std::string_view path) const {
    auto scenario = ordered_json::parse(kelta_testing::read_file(folder() / "scenario.json"));
    for (const auto& r : scenario["routes"])
      if (r["path"] == path) return r;
    return {};
  }
  std::vector<ordered_json> requests(std::string_view path) const {
    std::vector<ordered_json> out;
    for (auto& r : kelta_testing::json_lines(folder() / "requests.jsonl")) {
      const std::string target = r.value("target", "");
      if (std::string_view(target).substr(0, target.find('?')) == path) out.push_back(std::move(r));
    }
    return out;
  }

  std::vector<ProcessInfo> started() const { return kelta_testing::descendants(script_.pid()); }

  std::optional<kelta_process::ExitStatus> wait_end(std::chrono::seconds within) {
    wait_for([&] { return script_.try_wait().value_or(std::nullopt).has_value(); }, within);
    return script_.status();
  }

  // Every process of `started` has ended, the demo's folder is gone, nothing else is left in
  // TMPDIR, and the user's home was never written to.
  void expect_nothing_left(const std::vector<ProcessInfo>& started) const {
    for (const auto& p : started)
      EXPECT_FALSE(kelta_testing::still_running(p)) << "still runs: " << p.pid << ": " << joined(p.argv);
    EXPECT_EQ(entries(tmp_.path()), "") << output();
    EXPECT_EQ(entries(user_home_.path()), "");
  }

 private:
  // What `dir` holds, at any depth, one path a line.
  static std::string entries(const fs::path& dir) {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) out += e.path().string() + "\n";
    return out;
  }

  fs::path dump_file() const { return work_.path() / "ui.jsonl"; }

  kelta_testing::VirtualDisplay display_;
  kelta_testing::TempDir tmp_;
  kelta_testing::TempDir user_home_;
  kelta_testing::TempDir work_;
  kelta_process::Child script_;
  mutable std::mutex mutex_;
  std::string output_;
  std::vector<std::thread> readers_;
  std::optional<kelta_testing::ClientWindow> window_;
};

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto tool = kelta_testing::RdpServer::missing())
      GTEST_SKIP() << *tool << " is not installed (scripts/install-deps.sh installs it)";
    for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/xfreerdp3", "/usr/bin/setsid"})
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  }
};

TEST_F(Demo, ThePrintedAccountLogsInAndEveryVmAnswersThenTheEndLeavesNothing) {
  DemoRun demo;
  ASSERT_TRUE(demo.wait_folder()) << demo.output();
  ASSERT_TRUE(wait_for([&] { return demo.printed("Password").has_value(); }, limit)) << demo.output();
  const std::string user = demo.printed("User name").value_or("");
  const std::string password = *demo.printed("Password");
  ASSERT_FALSE(user.empty()) << demo.output();
  const auto& w = demo.window();

  // The user name is filled in: the password is all a newcomer types.
  ASSERT_TRUE(w.wait_item("Login", "##login_screen")) << w.diagnostics() << demo.output();
  ASSERT_TRUE(w.click("Password", "##login_screen")) << w.diagnostics() << demo.output();
  ASSERT_TRUE(w.type(password)) << w.diagnostics();
  ASSERT_TRUE(w.click("Login", "##login_screen")) << w.diagnostics();
  const ordered_json vms = demo.route("/api/custom/getUserVmList")["json"]["data"];
  ASSERT_FALSE(vms.empty()) << kelta_testing::read_or_empty(demo.folder() / "scenario.json");
  for (const auto& vm : vms)
    ASSERT_TRUE(w.wait_item(vm["vmname"].get<std::string>(), "##vm_list")) << vm.dump() << w.diagnostics();
  const auto logins = demo.requests("/api/custom/login");
  ASSERT_EQ(logins.size(), 1u);
  const auto body = ordered_json::parse(logins[0]["body"].get<std::string>());
  EXPECT_EQ(body["password"], password);
  EXPECT_TRUE(body["username"].get<std::string>().starts_with(user)) << body.dump();
  const std::string token = demo.route("/api/custom/login")["json"]["data"]["accessToken"];
  ASSERT_FALSE(demo.requests("/api/custom/getUserVmList").empty());
  EXPECT_EQ(demo.requests("/api/custom/getUserVmList")[0]["headers"].value("authorization", ""), "Bearer " + token);

  // A click on a VM that is not running asks for its power operation; the server's success
  // shows in a box that closes by itself.
  const std::map<std::string, std::string> operation_of = {
      {"stopped", "start"}, {"suspended", "resume"}, {"paused", "resume"}};
  std::set<std::string> statuses;
  for (const auto& vm : vms) {
    statuses.insert(vm["status"].get<std::string>());
    auto operation = operation_of.find(vm["status"]);
    if (operation == operation_of.end()) continue;
    SCOPED_TRACE(vm.dump());
    const std::string path = "/api/custom/vm/status/" + operation->second;
    const std::size_t before = demo.requests(path).size();
    ASSERT_TRUE(w.click(vm["vmname"].get<std::string>(), "##vm_list")) << w.diagnostics();
    ASSERT_TRUE(wait_for([&] { return demo.requests(path).size() > before; }, limit)) << w.diagnostics();
    EXPECT_EQ(demo.requests(path).back()["target"], path + "?vmid=" + vm["vmid"].get<std::string>());
    EXPECT_TRUE(wait_for([&] { return w.has_window("Operation Successful"); }, limit)) << w.diagnostics();
    ASSERT_TRUE(wait_for([&] { return !w.has_window("Operation Successful"); }, limit)) << w.diagnostics();
  }
  for (const char* status : {"running", "stopped", "suspended"}) EXPECT_TRUE(statuses.contains(status)) << status;

  // The running VM is the shadow server: the session through kelta-connect and the stock client
  // is accepted with the demo account.
  const auto running = std::find_if(vms.begin(), vms.end(), [](const auto& vm) { return vm["status"] == "running"; });
  ASSERT_NE(running, vms.end());
  const std::string vmid = (*running)["vmid"];
  ASSERT_TRUE(w.click((*running)["vmname"].get<std::string>(), "##vm_list")) << w.diagnostics();
  const fs::path server_log = demo.folder() / "rdp-server.log";
  ASSERT_TRUE(wait_for(
      [&] {
        return kelta_testing::read_or_empty(server_log).find(kelta_testing::RdpServer::kActivated) != std::string::npos;
      },
      std::chrono::seconds(60)))
      << w.log() << kelta_testing::read_or_empty(server_log);
  ASSERT_TRUE(wait_for([&] { return w.log().find("Connection successful: " + vmid) != std::string::npos; },
                       std::chrono::seconds(60)))
      << w.log();
  ASSERT_EQ(demo.requests("/api/custom/getVmConfig").size(), 1u);
  EXPECT_EQ(demo.requests("/api/custom/getVmConfig")[0]["target"],
            "/api/custom/getVmConfig?vmid=" + vmid + "&reqconnectType=rdp");
  EXPECT_EQ(kelta_testing::read_or_empty(server_log).find(kelta_testing::RdpServer::kRefused), std::string::npos);

  // The private screen lets in only a client with its cookie, which the shadow server has.
  {
    std::string screen = kelta_testing::read_or_empty(demo.folder() / "rdp-display");
    screen = ":" + screen.substr(0, screen.find('\n'));
    for (const auto& [authority, admitted] : {std::pair{std::string("/nonexistent"), false},
                                              std::pair{(demo.folder() / "rdp-screen.xauth").string(), true}}) {
      kelta_process::RunOptions o;
      o.env = {{"XAUTHORITY", authority}, {"HOME", "/nonexistent"}};
      auto info = kelta_process::run_capture({"xdpyinfo", "-display", screen}, o);
      ASSERT_TRUE(info) << info.error();
      EXPECT_EQ(info->status.success(), admitted) << screen << " with " << authority << ": " << info->stderr_bytes;
    }
  }

  const auto started = demo.started();
  for (const char* program : {"kelta-stub-server", "Xvfb", "freerdp-shadow-cli3", "kelta-client", "kelta-connect",
                              "xfreerdp3"}) {
    EXPECT_TRUE(std::ranges::any_of(started, [&](const auto& p) { return runs(p, program); }))
        << program << " is not among:\n" << described(started);
  }

  // The client ends, as when its window is closed: the script ends with it, and so does the
  // session it started.
  const auto client = std::ranges::find_if(started, [](const auto& p) { return runs(p, "kelta-client"); });
  ASSERT_NE(client, started.end());
  ASSERT_EQ(::kill(client->pid, SIGTERM), 0);
  const auto status = demo.wait_end(limit);
  ASSERT_TRUE(status) << "the script still runs:\n" << demo.output() << described(demo.started());
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << demo.output();
  demo.expect_nothing_left(started);
}

// Interrupted while the client shows its login screen, the script ends everything it started
// and removes its folder, with the exit status of the signal.
TEST_F(Demo, AnInterruptEndsEverythingTheDemoStarted) {
  struct Case {
    const char* what;
    int signal;
    bool whole_group;  // as a terminal sends it
    int code;
  };
  for (const Case& c : {Case{"Ctrl-C in its terminal", SIGINT, true, 130}, Case{"kill", SIGTERM, false, 143},
                        Case{"its terminal closed", SIGHUP, true, 129}}) {
    SCOPED_TRACE(c.what);
    DemoRun demo;
    ASSERT_TRUE(demo.wait_folder()) << demo.output();
    ASSERT_TRUE(demo.window().wait_item("Login", "##login_screen")) << demo.window().diagnostics() << demo.output();
    const auto started = demo.started();
    for (const char* program : {"kelta-stub-server", "Xvfb", "freerdp-shadow-cli3", "kelta-client"})
      ASSERT_TRUE(std::ranges::any_of(started, [&](const auto& p) { return runs(p, program); }))
          << program << " is not among:\n" << described(started);
    ASSERT_EQ(::kill(c.whole_group ? -demo.pid() : demo.pid(), c.signal), 0);
    const auto status = demo.wait_end(limit);
    ASSERT_TRUE(status) << "the script still runs:\n" << demo.output() << described(demo.started());
    EXPECT_EQ(status->code(), c.code) << status->describe();
    demo.expect_nothing_left(started);
  }
}

}  // namespace
