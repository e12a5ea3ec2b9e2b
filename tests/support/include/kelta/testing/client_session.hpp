// One end-to-end run of the real kelta-client: a virtual X server, kelta-stub-server with the
// caller's routes, and the client with its own home and configuration file. The client
// writes its drawn items to a dump file (KELTA_UI_DUMP) that the test reads back, and the
// pointer and keyboard are driven with xdotool.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/e2e.hpp"
#include "kelta/testing/support.hpp"

namespace kelta_testing {

struct StubbedClientOptions {
  std::filesystem::path client_bin;
  // A program and its arguments that start the client ("chroot ROOT" for an installed one).
  std::vector<std::string> launcher;
  std::filesystem::path stub_bin;
  // The stub's routes (kelta-stub-server's scenario format).
  nlohmann::ordered_json routes = nlohmann::ordered_json::array();
  // keltaconfig.json; "server" is set to the stub's address.
  nlohmann::json config = nlohmann::json::object();
  // Applied on top of the client's environment after the session's own settings.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // The client's log level switch ("--debug" also writes the launchers' command lines).
  std::string log_flag = "--info";
};

class StubbedClient {
 public:
  explicit StubbedClient(StubbedClientOptions options);
  ~StubbedClient();
  StubbedClient(const StubbedClient&) = delete;
  StubbedClient& operator=(const StubbedClient&) = delete;

  // A directory of the test's own, removed with the session.
  const std::filesystem::path& work() const { return work_.path(); }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path dump_file() const { return work() / "ui.jsonl"; }
  std::filesystem::path config_file() const { return home() / ".dunmarch" / "keltaconfig.json"; }

  // The requests the stub saw whose path (without the query) is `path`.
  std::vector<nlohmann::ordered_json> requests_to(std::string_view path) const;
  // The widget drawn with this label (in that window, of that kind, when given) in the last
  // dumped frame.
  std::optional<nlohmann::ordered_json> item(std::string_view label, std::string_view window = {},
                                             std::string_view kind = {}) const;
  bool wait_item(std::string_view label, std::string_view window = {},
                 std::chrono::seconds limit = std::chrono::seconds(40)) const;
  // Waits for a frame drawn after this call, moving the pointer by a point to cause one. A
  // window that has just appeared is placed by its second frame, so wait for one before
  // clicking into it.
  bool wait_new_frame(std::chrono::seconds limit = std::chrono::seconds(20)) const;
  // Every log file of the client's home, concatenated.
  std::string log() const;

  // The client's X display (":N"); the programs it starts show their windows there too.
  const std::string& display() const { return display_.name(); }
  // xdotool on this display; 0 on success.
  int xdotool(const std::vector<std::string>& args) const;
  std::string window_id() const;
  // A screenshot of the whole virtual screen as a PNG file (ImageMagick's import).
  bool screenshot(const std::filesystem::path& png) const;
  // Moves the pointer to the middle of the item's rectangle and clicks it.
  bool click(std::string_view label, std::string_view window = {}, std::string_view kind = {}) const;

 private:
  TempDir work_;
  TempHome home_;  // the client inherits it
  VirtualDisplay display_;
  StubProcess stub_;
  kelta_process::Child client_;
};

}  // namespace kelta_testing
