// What the layout tool's stand-in does with `apply JSON`: check the description, turn it into
// one xrandr command line, and set the applied description aside; with `keep` (the user
// confirmed it): make that description the kept one; and with `restore` (run when an X
// session starts): apply the kept description again while every output it names is connected.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelta_screensetting {

// The xrandr argv (program name first) for a layout description, or what is wrong with it.
// Per output: "--output NAME" then "--off", or "--mode M" ["--rate R"] "--rotate ROT"
// ["--primary"] ["--same-as|--right-of|... REF"]. A rate of 0 (as a virtual framebuffer
// reports) is left out, since xrandr would look for a 0 Hz mode.
std::expected<std::vector<std::string>, std::string> xrandr_arguments(std::string_view json);

// Where the kept layout is: $XDG_CONFIG_HOME (when absolute) or ~/.config, then
// screensetting/layout.json.
std::expected<std::filesystem::path, std::string> layout_store_path();
// Where an applied layout waits until `keep` (pending.json beside the kept one); `restore`
// never reads it.
std::expected<std::filesystem::path, std::string> pending_layout_path();
// A kept layout names a few outputs, a few KiB at most: a larger file is not read.
inline constexpr std::size_t max_layout_file_bytes = 64 * 1024;

// The output names of a layout description, in order (none for one that does not read).
std::vector<std::string> layout_output_names(std::string_view json);

// Runs the whole command for argv[1..]; writes messages to the given streams and returns the
// exit status (0 done, for restore also nothing to do; 1 failed; 2 usage).
int run(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace kelta_screensetting
