/*
 * Keeps an X server for the length of a test and runs client tools against it. Construction starts
 * the server, reads its display number from its stdout and awaits its socket; name_ is set last,
 * so a step that fails records a test failure and leaves it unset. The tool calls go through run,
 * which passes name_ as DISPLAY.
 */
#include "kelta/testing/virtual_display.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "kelta/testing/child_process.hpp"
#include "kelta/testing/support.hpp"

namespace kelta_testing {
namespace fs = std::filesystem;

VirtualDisplay::VirtualDisplay(std::string screen)
    : VirtualDisplay(xvfb_command(screen)) {}

// server_argv must not be empty and must make the server write its number to stdout, as -displayfd
// 1 does.
VirtualDisplay::VirtualDisplay(const std::vector<std::string>& server_argv) {
  kelta_process::SpawnOptions o;
  o.stdin_mode = kelta_process::Stdio::Null;
  o.stdout_mode = kelta_process::Stdio::Pipe;
  o.stderr_mode = kelta_process::Stdio::Null;
  // The server writes its display number once it accepts clients.
  auto x = kelta_process::spawn(server_argv, o);
  if (!x) {
    ADD_FAILURE() << server_argv.front() << ": " << x.error();
    return;
  }
  server_ = std::move(*x);
  std::string number = first_line(server_);
  if (number.empty()) {
    ADD_FAILURE() << server_argv.front() << " gave no display number";
    return;
  }
  // The number comes once the server takes clients; its socket is there by then.
  const fs::path socket = "/tmp/.X11-unix/X" + number;
  if (!wait_for([&] { return fs::exists(socket); }, std::chrono::seconds(10))) {
    ADD_FAILURE() << server_argv.front() << " has no socket " << socket;
    return;
  }
  name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() { stop_child(server_); }

// A tool that could not start and one that exited with an error both give nullopt.
std::optional<std::string> VirtualDisplay::run(const std::vector<std::string>& argv) const {
  kelta_process::RunOptions o;
  o.env = {{"DISPLAY", name_}};
  auto out = kelta_process::run_capture(argv, o);
  if (!out || !out->status.success()) return std::nullopt;
  return out->stdout_bytes;
}

bool VirtualDisplay::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv).has_value();
}

// Takes the first line when several windows match, and gives empty text when the search fails.
std::string VirtualDisplay::window_id(std::string_view title) const {
  auto out = run({"xdotool", "search", "--name", std::string(title)});
  return out ? out->substr(0, out->find('\n')) : "";
}

bool VirtualDisplay::screenshot(std::string_view window, const fs::path& png) const {
  return run({"import", "-window", std::string(window), png.string()}).has_value() && fs::exists(png);
}

}  // namespace kelta_testing
