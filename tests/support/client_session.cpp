/*
 * Runs the real client as a child process against a stub server on a private display, and lets a
 * test watch and drive it. The constructor writes a config that points at the stub, then spawns
 * the client with the path of a dump file in its environment. What the client shows is read back
 * from that file as JSON lines, which the lookups, waits and clicks share. Input goes the other
 * way, through xdotool on the display.
 */
#include "kelta/testing/client_session.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "kelta/testing/child_process.hpp"

namespace kelta_testing {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

StubbedClient::StubbedClient(StubbedClientOptions options)
    : stub_(options.stub_bin, options.routes) {
  // Without a display or a stub no client is spawned, and the lookups find no window of its
  // making.
  if (display_.name().empty() || stub_.url().empty()) return;

  nlohmann::json config = options.config;
  // Set after the caller's config is copied, so the stub's address replaces a server named there.
  config["server"] = stub_.url();
  fs::create_directories(home() / ".dunmarch");
  write_file(home() / ".dunmarch" / "keltaconfig.json", config.dump(2));

  kelta_process::SpawnOptions client;
  client.stdout_mode = kelta_process::Stdio::Null;
  client.stderr_mode = kelta_process::Stdio::Null;
  // LC_ALL and LC_MESSAGES outrank LANG, so they are listed without a value beside it; labels are
  // matched by their exact text.
  client.env = {{"DISPLAY", display()}, {"KELTA_UI_DUMP", dump_file().string()}, {"LANG", "C"},
                {"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}};
  for (auto& change : options.env) client.env.emplace_back(change.first, change.second);
  client.cwd = work();
  std::vector<std::string> argv = options.launcher;
  argv.insert(argv.end(), {options.client_bin.string(), options.log_flag});
  auto k = kelta_process::spawn(argv, client);
  // An ASSERT cannot be used in a constructor, as it returns from the function.
  EXPECT_TRUE(k) << (k ? "" : k.error());
  if (k) client_ = std::move(*k);
}

// The body runs before the members are destroyed, so the client is stopped while its stub and
// display still exist.
StubbedClient::~StubbedClient() { stop_child(client_); }

std::vector<ordered_json> StubbedClient::requests_to(std::string_view path) const {
  return stub_.requests(path);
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

// No kind is passed on, so a plain text with this label is enough to end the wait.
bool StubbedClient::wait_item(std::string_view label, std::string_view window, std::chrono::seconds limit) const {
  return wait_for([&] { return item(label, window).has_value(); }, limit);
}

bool StubbedClient::wait_new_frame(std::chrono::seconds limit) const {
  std::error_code ec;
  const auto before = fs::last_write_time(dump_file(), ec);
  int moves = 0;
  return wait_for(
      [&] {
        // The x position alternates 2, 1, 2, so each poll really moves the pointer and gives the
        // client a reason to draw.
        xdotool({"mousemove", std::to_string(1 + ++moves % 2), "1"});
        std::error_code e;
        auto now = fs::last_write_time(dump_file(), e);
        // If there was no dump at the start (ec is set), the first one to appear counts as new.
        return !e && (ec || now > before);
      },
      limit);
}

std::string StubbedClient::log() const {
  std::string all;
  std::error_code ec;
  // Files come in no particular order, and a missing folder gives an empty log instead of
  // throwing.
  for (const auto& e : fs::directory_iterator(home() / ".dunmarch" / "logs", ec)) all += read_file(e.path());
  return all;
}

int StubbedClient::xdotool(const std::vector<std::string>& args) const { return display_.xdotool(args) ? 0 : 1; }

std::string StubbedClient::window_id() const { return display_.window_id("KELTA Thin Client"); }

bool StubbedClient::screenshot(const std::filesystem::path& png) const { return display_.screenshot("root", png); }

bool StubbedClient::click(std::string_view label, std::string_view window, std::string_view kind) const {
  auto i = item(label, window, kind);
  if (!i) return false;
  // Aims at the middle, cut to whole pixels: x 10 and w 81 give 50.
  int x = static_cast<int>((*i)["x"].get<double>() + (*i)["w"].get<double>() / 2);
  int y = static_cast<int>((*i)["y"].get<double>() + (*i)["h"].get<double>() / 2);
  // Under Xvfb without a window manager the toolkit takes its window to start at the
  // screen's origin, so the dumped positions are screen positions.
  return xdotool({"mousemove", std::to_string(x), std::to_string(y)}) == 0 && xdotool({"click", "1"}) == 0;
}

}  // namespace kelta_testing
