// The session record handed to kelta-connect: one compact JSON object tagged by "protocol",
// encrypted with encrypt_hex and passed as that program's only argument, or, with the argument
// kRecordOnStdin, on its standard input (a command line is readable by every local user).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelta_connection {

// kelta-connect's argument that makes it read the encrypted record from standard input.
inline constexpr std::string_view kRecordOnStdin = "-";

struct FreeRdpWrapperArgs {
  std::string title;
  bool fullscreen = false;
  bool multimon = false;
  std::optional<std::string> window_size;
  bool usb = false;
  bool usb_auto_connect = false;
  std::optional<std::string> spice_vv;
  std::optional<std::string> blackusb;
  std::vector<std::string> rdp_args;
  std::string username;
  std::string password;
  std::string gateway_username;
  std::string gateway_password;
  std::string vmid;
  std::string vmname;
  std::string host;
  std::string freerdp_version;
  std::string language;
  bool menubar = false;
  bool operator==(const FreeRdpWrapperArgs&) const = default;
};

struct MoonlightWrapperArgs {
  std::string title;
  bool fullscreen = false;
  bool usb = false;
  bool usb_auto_connect = false;
  std::optional<std::string> spice_vv;
  std::optional<std::string> blackusb;
  std::vector<std::string> moonlight_args;
  std::string language;
  bool operator==(const MoonlightWrapperArgs&) const = default;
};

struct WrapperArgs {
  std::variant<FreeRdpWrapperArgs, MoonlightWrapperArgs> payload;

  // The compact JSON text: the tag first, then every member in declaration order, no white
  // space outside strings. Fails only when a text is not valid UTF-8 (the reader could not
  // take it back); the error names the member.
  std::expected<std::string, std::string> serialize() const;

  // The tagged reading of a whole text.
  static std::expected<WrapperArgs, std::string> deserialize(std::string_view text);

  bool operator==(const WrapperArgs&) const = default;
};

// Reads the text whole as a tagged record; the error is the reader's description.
std::expected<WrapperArgs, std::string> parse_wrapper_args(std::string_view text);

// Reads the text whole as an untagged RDP payload (the older form); "protocol" is ignored.
std::expected<FreeRdpWrapperArgs, std::string> parse_legacy_wrapper_args(std::string_view text);

}  // namespace kelta_connection
