// The private X server of the tests that need a display.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelta/sdk/process/process.hpp"

namespace kelta_testing {

// The tests' one private X server: Xvfb on a display number it picks itself (-displayfd), so
// test processes running in parallel, of this binary or any other, never meet on one display.
// It is ended (SIGTERM, then SIGKILL after 10 s) when the object goes away. A server that does
// not start fails the test and leaves name() empty.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(std::string screen = "1400x1000x24");
  // Another X server, or Xvfb with more options: its command line, which makes it write its
  // display number to standard output (-displayfd 1).
  explicit VirtualDisplay(const std::vector<std::string>& server_argv);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", empty when the server did not start.
  const std::string& name() const { return name_; }

  // A tool (looked up on PATH) run on this display: its standard output, or nullopt when it
  // could not start or failed.
  std::optional<std::string> run(const std::vector<std::string>& argv) const;
  bool xdotool(const std::vector<std::string>& args) const;

  // The first top-level window with this title, empty when there is none.
  std::string window_id(std::string_view title) const;

  // A window ("root": the whole screen) as a PNG file (ImageMagick's import); false when
  // that failed.
  bool screenshot(std::string_view window, const std::filesystem::path& png) const;

 private:
  kelta_process::Child server_;
  std::string name_;
};

}  // namespace kelta_testing
