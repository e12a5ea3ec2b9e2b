// Text helpers of the USB layer: full Unicode case mapping and
// the hexadecimal numbers of sysfs files and rule texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelta_usb {

// Full Unicode upper-case and lower-case mappings (one character may become several).
// Invalid UTF-8 is replaced by U+FFFD first.
std::string to_upper_full(std::string_view text);
std::string to_lower_full(std::string_view text);

// Unsigned hexadecimal: digits 0-9 a-f A-F, an optional leading "+" that must be followed by
// a digit, any number of leading zeros, the value within the type's range. Nothing else,
// not even spaces.
std::optional<std::uint8_t> parse_hex_u8(std::string_view text);
std::optional<std::uint16_t> parse_hex_u16(std::string_view text);

// "{:04X}:{:04X}" of a vendor and a product id; the key of the sysfs tables.
std::string device_key(std::uint16_t vid, std::uint16_t pid);

}  // namespace kelta_usb
