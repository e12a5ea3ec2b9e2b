#include "kelta/usbredir/text.hpp"

#include <fmt/format.h>
#include <array>

#include "kelta/sdk/util/util.hpp"
#include "kelta/usbredir/glib_calls.hpp"

namespace kelta_usb {

namespace {

template <typename T>
std::optional<T> parse_hex(std::string_view text, unsigned max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + static_cast<unsigned>(d);
    if (value > max) return std::nullopt;
  }
  return static_cast<T>(value);
}

// GLib's case mapping works on NUL-terminated text: map the pieces between NUL bytes one by
// one and keep the NULs, so the result has every character of the input. Without GLib (its
// load failed, and was logged) only ASCII letters are mapped.
enum class Case { Upper, Lower };

std::string map_case(std::string_view text, Case to) {
  std::string valid = kelta_util::utf8_lossy(text);
  const glib::Calls* g = glib::calls();
  if (!g) {
    for (char& c : valid) {
      if (to == Case::Upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (to == Case::Lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return valid;
  }
  auto map = to == Case::Upper ? g->utf8_strup : g->utf8_strdown;
  std::string out;
  std::string_view rest = valid;
  for (;;) {
    std::size_t nul = rest.find('\0');
    std::string_view piece = rest.substr(0, nul);
    gchar* mapped = map(piece.data(), static_cast<gssize>(piece.size()));
    out += mapped;
    g->free(mapped);
    if (nul == std::string_view::npos) return out;
    out += '\0';
    rest.remove_prefix(nul + 1);
  }
}

}  // namespace


std::string to_upper_full(std::string_view text) { return map_case(text, Case::Upper); }

std::string to_lower_full(std::string_view text) { return map_case(text, Case::Lower); }

std::optional<std::uint8_t> parse_hex_u8(std::string_view text) {
  return parse_hex<std::uint8_t>(text, 0xFF);
}

std::optional<std::uint16_t> parse_hex_u16(std::string_view text) {
  return parse_hex<std::uint16_t>(text, 0xFFFF);
}

std::string device_key(std::uint16_t vid, std::uint16_t pid) {
  return fmt::format("{:04X}:{:04X}", vid, pid);
}

}  // namespace kelta_usb
