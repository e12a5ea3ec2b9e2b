/*
 * Turns Punycode labels and dotted host names back into UTF-8 text. host_to_unicode splits a host
 * at its dots and hands the labels that carry the "xn--" prefix to punycode_decode, which strips
 * the prefix, has decode build the code points and encodes them as UTF-8. A label that cannot be
 * decoded comes back unchanged, so neither public function signals a failure to its caller.
 */
#include "kelta/sdk/system/punycode.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "kelta/sdk/util/util.hpp"

namespace kelta_system {
namespace {

// These values are fixed for Punycode by RFC 3492; a decoder with other values would turn the same
// label into different characters.
constexpr std::uint32_t base = 36;
constexpr std::uint32_t tmin = 1;
constexpr std::uint32_t tmax = 26;
constexpr std::uint32_t skew = 38;
constexpr std::uint32_t damp = 700;
constexpr std::uint32_t initial_bias = 72;
constexpr std::uint32_t initial_n = 128;
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// The prefix is pure ASCII and no other character lower-cases to 'x', 'n' or '-', so ASCII
// lower-casing finds it exactly where full Unicode lower-casing would.
bool has_ace_prefix(std::string_view text) {
  return text.size() >= 4 && kelta_util::ascii_lower(text.substr(0, 4)) == "xn--";
}

// Letters of either case stand for 0 to 25 and '0' to '9' for 26 to 35, so 'b' gives 1 and '3'
// gives 29.
std::optional<std::uint32_t> digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0') + 26;
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  return std::nullopt;
}

std::uint32_t adapt(std::uint32_t delta, std::uint32_t num_points, bool first_time) {
  delta = first_time ? delta / damp : delta / 2;
  delta += delta / num_points;  // delta is at most 2^31 here, so this cannot wrap
  std::uint32_t k = 0;
  // The limit is 35 * 26 / 2 = 455. A delta of 1000 is divided once, to 28, with k at 36; the
  // result is then 36 + 36 * 28 / (28 + 38) = 51.
  while (delta > ((base - tmin) * tmax) / 2) {
    delta /= base - tmin;
    k += base;
  }
  return k + (base - tmin + 1) * delta / (delta + skew);
}

// For "bcher-kva" the output starts as "bcher" and the digits k, v, a (10, 21, 0) add up to 10 +
// 21 * 35 = 745. With length 6, 745 / 6 = 124 moves n from 128 to 252 (ü), and the remainder 1 is
// where it goes: "bücher".
std::optional<std::u32string> decode(std::string_view encoded) {
  std::u32string output;
  std::size_t start = 0;
  // '-' is not a digit, so the last one must be the separator and earlier ones are literal text.
  if (auto dash = encoded.rfind('-'); dash != std::string_view::npos) {
    for (char c : encoded.substr(0, dash)) output.push_back(static_cast<unsigned char>(c));
    start = dash + 1;
  }

  std::uint32_t n = initial_n;
  std::uint32_t i = 0;
  std::uint32_t bias = initial_bias;
  std::size_t pos = start;
  while (pos < encoded.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (pos >= encoded.size()) return std::nullopt;  // ends inside a number
      auto digit = digit_value(encoded[pos++]);
      if (!digit) return std::nullopt;
      if (*digit > u32_max / w) return std::nullopt;
      const std::uint32_t product = *digit * w;
      if (i > u32_max - product) return std::nullopt;
      i += product;
      // A digit below t ends the number. The two outer cases are decided first, so k - bias cannot
      // wrap.
      const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
      if (*digit < t) break;
      if (w > u32_max / (base - t)) return std::nullopt;
      w *= base - t;
    }
    if (output.size() >= u32_max) return std::nullopt;
    const auto length = static_cast<std::uint32_t>(output.size()) + 1;
    // Must run before i is reduced below, because the delta is measured from old_i.
    bias = adapt(i - old_i, length, old_i == 0);
    const std::uint32_t step = i / length;
    if (n > u32_max - step) return std::nullopt;
    n += step;
    i %= length;
    if (!kelta_util::is_scalar_value(n)) return std::nullopt;
    output.insert(output.begin() + i, static_cast<char32_t>(n));
    // The next delta counts from the place after the inserted character.
    ++i;
  }
  return output;
}

}  // namespace

// The prefix is optional here, so a plain word is read as Punycode digits too; host_to_unicode
// therefore tests for the prefix before it calls.
std::string punycode_decode(std::string_view label) {
  if (label.empty()) return "";
  // Basic code points must be ASCII and the encoded digits are ASCII letters and digits, so a
  // label with any byte of a non-ASCII character cannot be decoded.
  for (char c : label)
    if (static_cast<unsigned char>(c) >= 0x80) return std::string(label);
  const std::string_view encoded = has_ace_prefix(label) ? label.substr(4) : label;
  auto decoded = decode(encoded);
  if (!decoded) return std::string(label);
  return kelta_util::utf8_encode(*decoded);
}

std::string host_to_unicode(std::string_view host) {
  if (host.empty()) return "";
  // This only spares the split: "xn--" may also stand in the middle of a label, so the loop still
  // tests the start of each one.
  if (kelta_util::ascii_lower(host).find("xn--") == std::string::npos) return std::string(host);
  std::string result;
  result.reserve(host.size());
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = host.find('.', begin);
    const std::string_view label =
        host.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
    result += has_ace_prefix(label) ? punycode_decode(label) : std::string(label);
    if (dot == std::string_view::npos) break;
    result.push_back('.');
    begin = dot + 1;
  }
  return result;
}

}  // namespace kelta_system
