// Small helpers shared by the SDK modules and both programs: UTF-8, Base64, number parsing,
// the home directory and the SIGPIPE disposition.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelta_util {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The ellipsis that ends every text cut short for the screen or the log.
inline constexpr std::string_view kEllipsis = "\u2026";

// Byte length of the first `max_chars` characters of `text` (a character is a well-formed
// UTF-8 sequence or one byte of an ill-formed one), so a cut there never splits a sequence.
// Looks at no more than those characters: the cost does not grow with the text.
std::size_t utf8_prefix_size(std::string_view text, std::size_t max_chars);

// `text` when it holds at most `max_chars` characters, else its first `max_chars` characters
// followed by `tail` ("…" unless given). Costs O(max_chars) for a text of any size.
std::string cut_chars(std::string_view text, std::size_t max_chars, std::string_view tail = kEllipsis);

// Code points of well-formed UTF-8, or nothing when the bytes are not.
std::optional<std::u32string> utf8_decode(std::string_view bytes);

// UTF-8 of the code points; a value that is not a Unicode scalar value becomes U+FFFD.
std::string utf8_encode(std::u32string_view code_points);

// True for U+0000..U+D7FF and U+E000..U+10FFFF.
constexpr bool is_scalar_value(std::uint32_t c) {
  return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF);
}

// The Unicode White_Space property.
constexpr bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The C locale's white space bytes, the ones isspace() knows.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";

// `text` without the bytes of kAsciiSpace at either end.
std::string_view trim_ascii(std::string_view text);

// `text` without White_Space characters at either end. An ill-formed byte counts as not
// white space, so it stays, and so does all white space between it and the other characters.
std::string_view trim_unicode_space(std::string_view text);

// The words of `text` between runs of White_Space characters, none of them empty; an
// ill-formed byte belongs to a word, as in trim_unicode_space.
std::vector<std::string_view> split_unicode_space(std::string_view text);

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::string_view bytes);

// Strict canonical Base64: length a multiple of four, padding only at the end and exactly as
// the encoder writes it, unused bits zero. The error text describes what is wrong.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// A decimal unsigned 32-bit number: an optional leading "+", then one or more digits, nothing
// else (no spaces), and a value that fits.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The same for an unsigned 64-bit number.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// A decimal signed 64-bit number: an optional single "+" or "-", then one or more digits.
std::optional<std::int64_t> parse_i64(std::string_view text);

// The home directory: HOME, else USERPROFILE; a variable counts when it is set, not empty
// and valid UTF-8.
std::optional<std::filesystem::path> home_dir();

// A write(2)-like call: the bytes written, or -1 with errno set.
using WriteFn = ssize_t (*)(int fd, const char* data, std::size_t size);

// Writes all of `bytes` to `fd` with `write_fn` (write(2) when null), retrying after EINTR and
// partial writes. False at the first other error, with errno left as that call set it. It
// calls nothing but `write_fn`, so it is async-signal-safe whenever `write_fn` is.
bool write_all(int fd, std::string_view bytes, WriteFn write_fn = nullptr);

// Ignore SIGPIPE for the whole process, so a write to a closed pipe or socket fails with
// EPIPE instead of ending the program. Both programs call it first.
void ignore_sigpipe();

// ASCII lower-casing (other bytes unchanged).
std::string ascii_lower(std::string_view text);

// Every occurrence of `from` (not empty) replaced by `to`, scanning left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// `text` with every non-empty secret replaced by "***", both as typed and as it reads inside
// a JSON string (a server echoing the request body quotes it escaped). Longer secrets go
// first, so a secret that holds another one is masked whole.
std::string without_secrets(std::string_view text, std::initializer_list<std::string_view> secrets);

// The deepest nesting of arrays and objects any JSON document read from the server or a file
// may have. The JSON library's own walks (copy, compare, dump) recurse once per level, so a
// reply of a few thousand "[" would otherwise use up the stack.
inline constexpr std::size_t kMaxJsonDepth = 64;

// True when the JSON text nests arrays and objects no deeper than `limit`. Only brackets
// outside strings count; the text need not be valid JSON (the parser judges that).
bool json_depth_within(std::string_view text, std::size_t limit = kMaxJsonDepth);

}  // namespace kelta_util
