// End-to-end helpers: the real kelta-client in a virtual X server of its own, driven with
// xdotool, against kelta-stub-server, and read back through the client's KELTA_UI_DUMP item
// dump (one JSON object per widget of the last frame drawn).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/support.hpp"
#include "kelta/testing/virtual_display.hpp"

namespace kelta_testing {

// How long an end-to-end step may take before it counts as failed (a bound, not a timing
// check: every wait ends as soon as its condition holds).
inline constexpr std::chrono::seconds e2e_limit{40};

std::string read_or_empty(const std::filesystem::path& p);

// The JSON lines of a file; a line still being written is skipped.
std::vector<nlohmann::ordered_json> json_lines(const std::filesystem::path& p);

// kelta-stub-server answering `routes` (its scenario's "routes" array) on a free port of
// 127.0.0.1; every request it sees is kept as one JSON line.
class StubProcess {
 public:
  StubProcess(const std::filesystem::path& program, const nlohmann::ordered_json& routes,
              std::string transport = "https");
  ~StubProcess();
  StubProcess(const StubProcess&) = delete;
  StubProcess& operator=(const StubProcess&) = delete;

  // "https://127.0.0.1:PORT" (or http), empty when the server did not start.
  const std::string& url() const { return url_; }

  // The requests seen so far, all or those whose path (the target without its query) is
  // `path`, in arrival order.
  std::vector<nlohmann::ordered_json> requests(std::string_view path = {}) const;

 private:
  TempDir dir_;
  kelta_process::Child server_;
  std::string url_;
};

// One widget of the dump.
struct DumpItem {
  std::string window, label;
  double x = 0, y = 0, w = 0, h = 0;
  std::string kind;
};

// The environment a kelta-client under test starts with: the display, the item dump at
// `dump_file`, no log level but its command line's, and the C locale.
std::vector<kelta_process::EnvChange> client_environment(const VirtualDisplay& display,
                                                         const std::filesystem::path& dump_file);

// A kelta-client window on `display`, started by someone else with KELTA_UI_DUMP at
// `dump_file` and HOME at `home`: read back through the dump and driven with xdotool.
class ClientWindow {
 public:
  ClientWindow(const VirtualDisplay& display, std::filesystem::path dump_file, std::filesystem::path home);
  ClientWindow(const ClientWindow&) = delete;
  ClientWindow& operator=(const ClientWindow&) = delete;

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& dump_file() const { return dump_file_; }

  // The widgets of the last frame drawn.
  std::vector<DumpItem> items() const;
  // The first widget with this label (and in this window or one of its child areas, when
  // given) in the last frame.
  std::optional<DumpItem> item(std::string_view label, std::string_view window = {}) const;
  bool wait_item(std::string_view label, std::string_view window = {}) const;
  // Some window of the last frame has this name (titles carry their ###id suffix).
  bool has_window(std::string_view name) const;

  // Clicks the middle of the widget once the client has drawn it at the same place in a
  // frame after the pointer arrived there: panels that size themselves settle in their
  // second frame, and the dump only changes when the client draws.
  bool click(std::string_view label, std::string_view window = {}) const;
  // Gives the client's window the keyboard focus and presses the xdotool key combination
  // ("ctrl+alt+k"), holding it until a frame has seen it.
  bool key(std::string_view combination) const;
  // Types the text into the focused field; returns once a frame has taken all of it.
  bool type(std::string_view text) const;

  // The client's window as a PNG file, in the coordinates of the dumped items.
  bool screenshot(const std::filesystem::path& png) const;

  // Everything the client logged to its log files so far.
  std::string log() const;
  // The log and the last dump, for failure messages.
  std::string diagnostics() const;

  // The number of the last frame dumped (0 before the first), and a wait for a later one.
  std::uint64_t frame() const;
  bool wait_frame_after(std::uint64_t frame) const;

 private:
  // The toolkit's indices of the keys held in the last frame.
  std::vector<int> keys_down() const;
  // Returns once keys sent now act (none held after a box that closed by itself).
  void wait_keys_act() const;

  const VirtualDisplay& display_;
  std::filesystem::path dump_file_;
  std::filesystem::path home_;
};

namespace detail {
// The folders of a ClientSession, made before its window part refers to them.
struct SessionFolders {
  TempDir work_dir;
  TempDir home_dir;
};
}  // namespace detail

// kelta-client with the configuration `config` (written to keltaconfig.json under a home of
// its own, which is the client's HOME; in a window unless it sets "fullscreen"), on
// `display`, dumping its items, with the C locale unless `env` says otherwise. The client
// runs until the object goes away.
class ClientSession : private detail::SessionFolders, public ClientWindow {
 public:
  ClientSession(const std::filesystem::path& program, const VirtualDisplay& display,
                const nlohmann::json& config, std::vector<kelta_process::EnvChange> env = {});
  ~ClientSession();

  std::filesystem::path config_file() const;
  // The client process, for a test that signals it or waits for its end.
  kelta_process::Child& process() { return client_; }

 private:
  kelta_process::Child client_;
};

}  // namespace kelta_testing
