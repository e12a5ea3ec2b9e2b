// The start of a session, called by kelta-connect's entry: the argument wipe, the session
// record's decoding, the language of the runner's texts, and the hand-over to the RDP or
// Moonlight session.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelta/connection/wrapper_args.hpp"

namespace kelta_connect {

struct Language {
  enum Value { Zh, En };
  Value value = En;

  // "zh", "cn", "zh-cn", "zh_cn", "chinese" give Zh; "en", "en-us", "en_us", "english" give
  // En (any case); anything else is refused.
  static std::expected<Language, std::string> parse(std::string_view text);
  // "Zh" or "En".
  std::string_view display() const;
  // "zh-CN" or "en-US".
  std::string_view locale() const;
  bool operator==(const Language&) const = default;
};

// From LC_ALL, LC_MESSAGES, LANG: the first that is set, UTF-8 and not empty decides (Zh when
// it begins with "zh" in any case); En when none does.
Language detect_ui_language();

struct RdpSessionArgs {
  std::string title;
  std::vector<std::string> rdp_args;
  std::string username;
  std::string password;
  std::string gateway_username;
  std::string gateway_password;
  std::string vmid;
  std::string vmname;
  std::string host;
  std::string freerdp_version;
  std::optional<std::string> spice_vv;
  std::optional<std::string> blackusb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool usb = false;
  bool usb_auto_connect = false;
  bool fullscreen = false;
  bool multimon = false;
  bool menubar = false;
};

// The error "wrapper args do not contain any xfreerdp arguments" for an empty rdp_args.
std::expected<RdpSessionArgs, std::string> rdp_session_from_args(
    kelta_connection::FreeRdpWrapperArgs args);

// The start and end addresses of the argument area in a /proc/<pid>/stat text (fields 48
// and 49), or nothing when the text does not give usable ones.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> argument_area_from_stat(
    std::string_view stat);

// Clears every argument after the program name from the process's argument area, so the
// system's view of the command line shows the program name alone. Writes only inside the
// real argv block; when /proc/self/stat does not describe it, clears argv[1..] directly.
void wipe_argument_area(int argc, char** argv);

// The program: `encrypted` is the first argument (none without one). The value is the
// process's exit status; the error is printed as "Error: <text>" with status 1.
std::expected<int, std::string> connect_main(const std::optional<std::string>& encrypted);

}  // namespace kelta_connect
