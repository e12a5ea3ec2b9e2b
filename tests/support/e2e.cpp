#include "kelta/testing/e2e.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "kelta/testing/child_process.hpp"

namespace kelta_testing {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string read_or_empty(const fs::path& p) { return fs::exists(p) ? read_file(p) : ""; }

std::vector<ordered_json> json_lines(const fs::path& p) {
  std::vector<ordered_json> out;
  std::istringstream in(read_or_empty(p));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto j = ordered_json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

StubProcess::StubProcess(const fs::path& program, const ordered_json& routes, std::string transport) {
  ordered_json scenario = {{"transport", transport}, {"routes", routes}};
  write_file(dir_.path() / "scenario.json", scenario.dump());
  kelta_process::SpawnOptions o;
  o.stdout_mode = kelta_process::Stdio::Pipe;
  auto stub = kelta_process::spawn(
      {program.string(), (dir_.path() / "scenario.json").string(), (dir_.path() / "requests.jsonl").string()}, o);
  if (!stub) {
    ADD_FAILURE() << "kelta-stub-server: " << stub.error();
    return;
  }
  server_ = std::move(*stub);
  std::string port = first_line(server_);
  if (port.empty()) {
    ADD_FAILURE() << "kelta-stub-server gave no port";
    return;
  }
  url_ = transport + "://127.0.0.1:" + port;
}

StubProcess::~StubProcess() { stop_child(server_); }

std::vector<ordered_json> StubProcess::requests(std::string_view path) const {
  std::vector<ordered_json> out;
  for (auto& r : json_lines(dir_.path() / "requests.jsonl")) {
    std::string target = r.value("target", "");
    if (path.empty() || std::string_view(target).substr(0, target.find('?')) == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<kelta_process::EnvChange> client_environment(const VirtualDisplay& display, const fs::path& dump_file) {
  return {{"DISPLAY", display.name()},
          {"KELTA_UI_DUMP", dump_file.string()},
          {"KELTA_LOG_LEVEL", std::nullopt},
          {"LOG_LEVEL", std::nullopt},
          {"LANG", "C"},
          {"LANGUAGE", std::nullopt},
          {"LC_ALL", std::nullopt},
          {"LC_MESSAGES", std::nullopt}};
}

ClientWindow::ClientWindow(const VirtualDisplay& display, fs::path dump_file, fs::path home)
    : display_(display), dump_file_(std::move(dump_file)), home_(std::move(home)) {}

ClientSession::ClientSession(const fs::path& program, const VirtualDisplay& display, const nlohmann::json& config,
                             std::vector<kelta_process::EnvChange> env)
    : ClientWindow(display, work_dir.path() / "ui.jsonl", home_dir.path()) {
  fs::create_directories(home() / ".dunmarch");
  // A window of a known size, unless the test asks for full screen.
  nlohmann::json values = config;
  if (!values.contains("fullscreen")) values["fullscreen"] = false;
  write_file(config_file(), values.dump(2));
  kelta_process::SpawnOptions o;
  o.stdout_mode = kelta_process::Stdio::Null;
  o.stderr_mode = kelta_process::Stdio::Null;
  o.env = client_environment(display, dump_file());
  o.env.push_back({"HOME", home().string()});
  o.env.push_back({"USERPROFILE", std::nullopt});
  o.env.insert(o.env.end(), env.begin(), env.end());
  o.cwd = work_dir.path();
  auto k = kelta_process::spawn({program.string(), "--info"}, o);
  if (!k) {
    ADD_FAILURE() << "kelta-client: " << k.error();
    return;
  }
  client_ = std::move(*k);
}

ClientSession::~ClientSession() { stop_child(client_); }

fs::path ClientSession::config_file() const { return home() / ".dunmarch" / "keltaconfig.json"; }

namespace {

// A child area of a window is named after it: "window/ID".
bool in_window(std::string_view name, std::string_view window) {
  return window.empty() || name == window ||
         (name.size() > window.size() && name.starts_with(window) && name[window.size()] == '/');
}

struct Dump {
  std::uint64_t frame = 0;
  int keys_held_ms = 0;  // keys pressed within this time of the frame act on nothing
  std::vector<int> keys, buttons;
  std::vector<DumpItem> items;

  // A widget before a plain text of the same words, as the client's own recorder finds.
  std::optional<DumpItem> find(std::string_view label, std::string_view window) const {
    std::optional<DumpItem> text;
    for (const auto& i : items)
      if (i.label == label && in_window(i.window, window)) {
        if (i.kind != "text") return i;
        if (!text) text = i;
      }
    return text;
  }
};

// The frame line and the items of one reading of the dump (the client replaces the file
// whole, so one reading is one frame).
Dump read_dump(const fs::path& p) {
  Dump d;
  for (const auto& j : json_lines(p)) {
    if (j.contains("frame")) {
      d.frame = j["frame"].get<std::uint64_t>();
      d.keys_held_ms = j.value("keys_held_ms", 0);
      for (const auto& k : j.value("keys", ordered_json::array())) d.keys.push_back(k.get<int>());
      for (const auto& b : j.value("buttons", ordered_json::array())) d.buttons.push_back(b.get<int>());
    } else if (j.contains("label")) {
      d.items.push_back({j.value("window", ""), j.value("label", ""), j.value("x", 0.0), j.value("y", 0.0),
                         j.value("w", 0.0), j.value("h", 0.0), j.value("kind", "")});
    }
  }
  return d;
}

}  // namespace

std::vector<DumpItem> ClientWindow::items() const { return read_dump(dump_file()).items; }

std::optional<DumpItem> ClientWindow::item(std::string_view label, std::string_view window) const {
  return read_dump(dump_file()).find(label, window);
}

bool ClientWindow::wait_item(std::string_view label, std::string_view window) const {
  return wait_for([&] { return item(label, window).has_value(); }, e2e_limit);
}

bool ClientWindow::has_window(std::string_view name) const {
  for (const auto& i : items())
    if (i.window == name) return true;
  return false;
}

std::uint64_t ClientWindow::frame() const { return read_dump(dump_file()).frame; }

bool ClientWindow::wait_frame_after(std::uint64_t frame) const {
  return wait_for([&] { return this->frame() > frame; }, e2e_limit);
}

bool ClientWindow::click(std::string_view label, std::string_view window) const {
  std::string wid = display_.window_id("KELTA Thin Client");
  if (wid.empty() || !display_.xdotool({"windowfocus", "--sync", wid})) return false;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (!wait_item(label, window)) return false;
    Dump before = read_dump(dump_file());
    auto i = before.find(label, window);
    if (!i) continue;
    int x = static_cast<int>(std::lround(i->x + i->w / 2));
    int y = static_cast<int>(std::lround(i->y + i->h / 2));
    // Two moves, so the pointer moves even when it is already there; each redraws. Dumped
    // positions are the window's own.
    if (!display_.xdotool({"mousemove", "--window", wid, std::to_string(x + 1), std::to_string(y)}) ||
        !display_.xdotool({"mousemove", "--window", wid, std::to_string(x), std::to_string(y)}) ||
        !wait_frame_after(before.frame))
      return false;
    auto again = read_dump(dump_file()).find(label, window);
    if (!again || std::abs(again->x - i->x) >= 1 || std::abs(again->y - i->y) >= 1 ||
        std::abs(again->w - i->w) >= 1 || std::abs(again->h - i->h) >= 1)
      continue;
    // The button is held until a frame has seen it and released until one has seen that:
    // the next input then cannot reach the client in the same batch as this click.
    auto primary_down = [&] {
      auto b = read_dump(dump_file()).buttons;
      return std::find(b.begin(), b.end(), 0) != b.end();
    };
    bool pressed = display_.xdotool({"mousedown", "1"}) && wait_for(primary_down, e2e_limit);
    bool released = display_.xdotool({"mouseup", "1"}) && wait_for([&] { return !primary_down(); }, e2e_limit);
    return pressed && released;
  }
  return false;
}

std::vector<int> ClientWindow::keys_down() const { return read_dump(dump_file()).keys; }

// A box that closed by itself holds the keys for a moment (they were meant for it): keys
// sent then would be lost, so the driver lets the moment pass first, as a user would.
void ClientWindow::wait_keys_act() const {
  if (int held = read_dump(dump_file()).keys_held_ms; held > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(held + 20));
}

bool ClientWindow::key(std::string_view combination) const {
  wait_keys_act();
  std::string wid = display_.window_id("KELTA Thin Client");
  if (wid.empty() || !display_.xdotool({"windowfocus", "--sync", wid})) return false;
  // The toolkit sees a key only in a frame drawn while it is down, so the keys are held
  // until a frame shows them all held, and the next key waits for a frame without them.
  std::size_t count = 1 + static_cast<std::size_t>(std::count(combination.begin(), combination.end(), '+'));
  if (!display_.xdotool({"keydown", std::string(combination)})) return false;
  bool seen = wait_for([&] { return keys_down().size() >= count; }, e2e_limit);
  bool released = display_.xdotool({"keyup", std::string(combination)}) &&
                  wait_for([&] { return keys_down().empty(); }, e2e_limit);
  return seen && released;
}

bool ClientWindow::type(std::string_view text) const {
  // The typed characters wait in the queue until frames take them; a key pressed after them
  // is seen only in a frame that took them all. That frame is the one holding the right
  // Shift: xdotool types capitals and symbols with the left one only (and presses the left
  // one too for the right), so a frame holding the left one may still be one of a typed
  // character the client is behind on.
  constexpr int kRightShift = 229;  // the toolkit's index of a key is its scan code
  wait_keys_act();
  if (!display_.xdotool({"type", "--delay", "30", std::string(text)})) return false;
  if (!display_.xdotool({"keydown", "Shift_R"})) return false;
  bool seen = wait_for([&] { return std::ranges::count(keys_down(), kRightShift) == 1; }, e2e_limit);
  bool released = display_.xdotool({"keyup", "Shift_R"}) && wait_for([&] { return keys_down().empty(); }, e2e_limit);
  return seen && released;
}

bool ClientWindow::screenshot(const fs::path& png) const {
  std::string wid = display_.window_id("KELTA Thin Client");
  return !wid.empty() && display_.screenshot(wid, png);
}

std::string ClientWindow::log() const {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home_ / ".dunmarch" / "logs", ec)) all += read_file(e.path());
  return all;
}

std::string ClientWindow::diagnostics() const {
  return "--- log ---\n" + log() + "--- last frame ---\n" + read_or_empty(dump_file());
}

}  // namespace kelta_testing
