// One real kelta-client in a virtual X server against kelta-stub-server with its own home,
// for the end-to-end tests of the login screen: the scenario's routes, the recorded
// requests, the item dump, the log, xdotool input and screenshots.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelta/sdk/process.hpp"
#include "kelta/testing/support.hpp"

namespace login_e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;


inline bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(40)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

inline std::string read_or_empty(const fs::path& p) { return fs::exists(p) ? kelta_testing::read_file(p) : ""; }

inline std::vector<ordered_json> json_lines(const fs::path& p) {
  std::vector<ordered_json> out;
  std::istringstream in(read_or_empty(p));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    try {
      out.push_back(ordered_json::parse(line));
    } catch (const std::exception&) {
      // a line being written
    }
  }
  return out;
}

// One virtual X server, one stub server and one client with its own home.
class Session {
 public:
  Session(const json& config_values, const ordered_json& routes) {
    display_ = ":" + std::to_string(300 + getpid() % 600);
    kelta_process::SpawnOptions quiet;
    quiet.stdout_mode = kelta_process::Stdio::Null;
    quiet.stderr_mode = kelta_process::Stdio::Null;
    auto x = kelta_process::spawn({"/usr/bin/Xvfb", display_, "-screen", "0", "1400x1000x24", "-nolisten", "tcp"}, quiet);
    EXPECT_TRUE(x) << (x ? "" : x.error());
    if (x) xvfb_ = std::move(*x);
    EXPECT_TRUE(wait_for([&] { return fs::exists("/tmp/.X11-unix/X" + display_.substr(1)); }));

    ordered_json scenario = {{"transport", "https"}, {"routes", routes}};
    kelta_testing::write_file(work_.path() / "scenario.json", scenario.dump());
    kelta_process::SpawnOptions piped;
    piped.stdout_mode = kelta_process::Stdio::Pipe;
    auto stub = kelta_process::spawn({KELTA_STUB_SERVER_BIN, (work_.path() / "scenario.json").string(),
                                      requests_file().string()},
                                     piped);
    EXPECT_TRUE(stub) << (stub ? "" : stub.error());
    if (!stub) return;
    stub_ = std::move(*stub);
    std::string port;
    char c = 0;
    while (kelta_process::read_some(stub_.stdout_pipe().get(), &c, 1).value_or(0) == 1 && c != '\n') port += c;
    EXPECT_FALSE(port.empty());

    json config = config_values;
    config["server"] = "https://127.0.0.1:" + port;
    fs::create_directories(home_.path() / ".dunmarch");
    kelta_testing::write_file(home_.path() / ".dunmarch" / "keltaconfig.json", config.dump(2));

    kelta_process::SpawnOptions client = quiet;
    client.env = {{"DISPLAY", display_}, {"KELTA_UI_DUMP", dump_file().string()}, {"LANG", "C"},
                  {"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}};
    client.cwd = work_.path();
    auto k = kelta_process::spawn({KELTA_CLIENT_BIN, "--info"}, client);
    EXPECT_TRUE(k) << (k ? "" : k.error());
    if (k) client_ = std::move(*k);
  }

  ~Session() {
    if (client_.pid() > 0) {
      client_.send_signal(SIGTERM);
      client_.wait();
    }
    if (stub_.pid() > 0) {
      stub_.send_signal(SIGTERM);
      stub_.wait();
    }
    if (xvfb_.pid() > 0) {
      xvfb_.send_signal(SIGTERM);
      xvfb_.wait();
    }
  }

  fs::path requests_file() const { return work_.path() / "requests.jsonl"; }
  fs::path dump_file() const { return work_.path() / "ui.jsonl"; }
  fs::path config_file() const { return home_.path() / ".dunmarch" / "keltaconfig.json"; }

  std::vector<ordered_json> login_requests() const {
    std::vector<ordered_json> out;
    for (auto& r : json_lines(requests_file()))
      if (r.value("target", "") == "/api/custom/login") out.push_back(r);
    return out;
  }

  // The widget drawn with this label in the last frame.
  std::optional<ordered_json> item(std::string_view label, std::string_view window = {}) const {
    for (auto& i : json_lines(dump_file()))
      if (i.value("label", "") == label && (window.empty() || i.value("window", "") == window)) return i;
    return std::nullopt;
  }
  bool wait_item(std::string_view label, std::string_view window = {}) const {
    return wait_for([&] { return item(label, window).has_value(); });
  }

  std::vector<ordered_json> vm_list_requests() const {
    std::vector<ordered_json> out;
    for (auto& r : json_lines(requests_file()))
      if (r.value("target", "") == "/api/custom/getUserVmList") out.push_back(r);
    return out;
  }

  // The VM screen is up: its user button shows `display_name`, and it drew the card of the
  // list it asked for with the token the login handed over.
  bool wait_vm_screen(std::string_view display_name, std::string_view token) const {
    return wait_item("\U0001F464 " + std::string(display_name), "##vm_user_bar") &&
           wait_item("e2e-desktop", "##vm_list") && wait_for([&] { return !vm_list_requests().empty(); }) &&
           vm_list_requests().front()["headers"].value("authorization", "") == "Bearer " + std::string(token);
  }

  // A screenshot of the whole virtual screen as a PNG file.
  bool screenshot(const fs::path& png) const {
    kelta_process::RunOptions o;
    o.env = {{"DISPLAY", display_}};
    auto out = kelta_process::run_capture({"/usr/bin/import", "-window", "root", png.string()}, o);
    return out && out->status.success();
  }

  std::string log() const {
    std::string all;
    auto dir = home_.path() / ".dunmarch" / "logs";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) all += kelta_testing::read_file(e.path());
    return all;
  }

  // xdotool on this display.
  int xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    kelta_process::RunOptions o;
    o.env = {{"DISPLAY", display_}};
    auto out = kelta_process::run_capture(argv, o);
    return out && out->status.success() ? 0 : 1;
  }

  std::string window_id() const {
    kelta_process::RunOptions o;
    o.env = {{"DISPLAY", display_}};
    auto out = kelta_process::run_capture({"xdotool", "search", "--name", "KELTA Thin Client"}, o);
    if (!out) return "";
    std::string id = out->stdout_bytes.substr(0, out->stdout_bytes.find('\n'));
    return id;
  }

  bool click(std::string_view label) const {
    auto i = item(label);
    if (!i) return false;
    int x = static_cast<int>((*i)["x"].get<double>() + (*i)["w"].get<double>() / 2);
    int y = static_cast<int>((*i)["y"].get<double>() + (*i)["h"].get<double>() / 2);
    // Under Xvfb without a window manager the toolkit takes its window to start at the
    // screen's origin, so the dumped positions are screen positions.
    return xdotool({"mousemove", std::to_string(x), std::to_string(y)}) == 0 &&
           xdotool({"click", "1"}) == 0;
  }

 private:
  kelta_testing::TempDir work_;
  kelta_testing::TempHome home_;  // the client inherits it
  std::string display_;
  kelta_process::Child xvfb_, stub_, client_;
};

}  // namespace login_e2e
