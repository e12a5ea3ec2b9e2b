#include "kelta/testing/client_session.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>

namespace kelta_testing {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// One line from the child's standard output (without its newline).
std::string read_line(kelta_process::Child& child) {
  std::string line;
  char c = 0;
  while (kelta_process::read_some(child.stdout_pipe().get(), &c, 1).value_or(0) == 1 && c != '\n') line += c;
  return line;
}

void stop(kelta_process::Child& child) {
  if (child.pid() <= 0) return;
  child.send_signal(SIGTERM);
  child.wait();
}

}  // namespace

StubbedClient::StubbedClient(StubbedClientOptions options) {
  kelta_process::SpawnOptions quiet;
  quiet.stdout_mode = kelta_process::Stdio::Null;
  quiet.stderr_mode = kelta_process::Stdio::Null;

  // The server picks a free display itself, so sessions running in parallel never meet.
  kelta_process::SpawnOptions x_options = quiet;
  x_options.stdout_mode = kelta_process::Stdio::Pipe;
  auto x = kelta_process::spawn(xvfb_command(), x_options);
  EXPECT_TRUE(x) << (x ? "" : x.error());
  if (!x) return;
  xvfb_ = std::move(*x);
  std::string number = read_line(xvfb_);
  EXPECT_FALSE(number.empty());
  display_ = ":" + number;

  ordered_json scenario = {{"transport", "https"}, {"routes", options.routes}};
  write_file(work() / "scenario.json", scenario.dump());
  kelta_process::SpawnOptions piped;
  piped.stdout_mode = kelta_process::Stdio::Pipe;
  auto stub = kelta_process::spawn(
      {options.stub_bin.string(), (work() / "scenario.json").string(), requests_file().string()}, piped);
  EXPECT_TRUE(stub) << (stub ? "" : stub.error());
  if (!stub) return;
  stub_ = std::move(*stub);
  std::string port = read_line(stub_);
  EXPECT_FALSE(port.empty());

  nlohmann::json config = options.config;
  config["server"] = "https://127.0.0.1:" + port;
  fs::create_directories(home() / ".dunmarch");
  write_file(home() / ".dunmarch" / "keltaconfig.json", config.dump(2));

  kelta_process::SpawnOptions client = quiet;
  client.env = {{"DISPLAY", display_}, {"KELTA_UI_DUMP", dump_file().string()}, {"LANG", "C"},
                {"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}};
  for (auto& change : options.env) client.env.emplace_back(change.first, change.second);
  client.cwd = work();
  auto k = kelta_process::spawn({options.client_bin.string(), options.log_flag}, client);
  EXPECT_TRUE(k) << (k ? "" : k.error());
  if (k) client_ = std::move(*k);
}

StubbedClient::~StubbedClient() {
  stop(client_);
  stop(stub_);
  stop(xvfb_);
}

std::vector<ordered_json> StubbedClient::requests_to(std::string_view path) const {
  std::vector<ordered_json> out;
  for (auto& r : json_lines(requests_file())) {
    std::string target = r.value("target", "");
    if (std::string_view(target).substr(0, target.find('?')) == path) out.push_back(r);
  }
  return out;
}

std::optional<ordered_json> StubbedClient::item(std::string_view label, std::string_view window,
                                               std::string_view kind) const {
  // Without a kind, a widget before a plain text of the same words.
  std::optional<ordered_json> text;
  for (auto& i : json_lines(dump_file()))
    if (i.value("label", "") == label && (window.empty() || i.value("window", "") == window) &&
        (kind.empty() || i.value("kind", "") == kind)) {
      if (!kind.empty() || i.value("kind", "") != "text") return i;
      if (!text) text = i;
    }
  return text;
}

bool StubbedClient::wait_item(std::string_view label, std::string_view window, std::chrono::seconds limit) const {
  return wait_for([&] { return item(label, window).has_value(); }, limit);
}

bool StubbedClient::wait_new_frame(std::chrono::seconds limit) const {
  std::error_code ec;
  const auto before = fs::last_write_time(dump_file(), ec);
  int moves = 0;
  return wait_for(
      [&] {
        xdotool({"mousemove", std::to_string(1 + ++moves % 2), "1"});
        std::error_code e;
        auto now = fs::last_write_time(dump_file(), e);
        return !e && (ec || now > before);
      },
      limit);
}

std::string StubbedClient::log() const {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home() / ".dunmarch" / "logs", ec)) all += read_file(e.path());
  return all;
}

int StubbedClient::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  kelta_process::RunOptions o;
  o.env = {{"DISPLAY", display_}};
  auto out = kelta_process::run_capture(argv, o);
  return out && out->status.success() ? 0 : 1;
}

std::string StubbedClient::window_id() const {
  kelta_process::RunOptions o;
  o.env = {{"DISPLAY", display_}};
  auto out = kelta_process::run_capture({"xdotool", "search", "--name", "KELTA Thin Client"}, o);
  if (!out) return "";
  return out->stdout_bytes.substr(0, out->stdout_bytes.find('\n'));
}

bool StubbedClient::screenshot(const std::filesystem::path& png) const {
  kelta_process::RunOptions o;
  o.env = {{"DISPLAY", display_}};
  auto out = kelta_process::run_capture({"/usr/bin/import", "-window", "root", png.string()}, o);
  return out && out->status.success();
}

bool StubbedClient::click(std::string_view label, std::string_view window, std::string_view kind) const {
  auto i = item(label, window, kind);
  if (!i) return false;
  int x = static_cast<int>((*i)["x"].get<double>() + (*i)["w"].get<double>() / 2);
  int y = static_cast<int>((*i)["y"].get<double>() + (*i)["h"].get<double>() / 2);
  // Under Xvfb without a window manager the toolkit takes its window to start at the
  // screen's origin, so the dumped positions are screen positions.
  return xdotool({"mousemove", std::to_string(x), std::to_string(y)}) == 0 && xdotool({"click", "1"}) == 0;
}

}  // namespace kelta_testing
