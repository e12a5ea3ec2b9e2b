/*
 * General helpers for UTF-8 text, Base64, number parsing, the home directory, descriptor writes
 * and text replacement. The UTF-8 readers all advance by the result of utf8_step, so they agree on
 * where a character ends and how malformed bytes are grouped. Parsers and decoders report bad
 * input through an empty optional or an error text instead of throwing. The text helpers keep no
 * state, whereas ignore_sigpipe changes the whole process.
 */
#include "kelta/sdk/util/util.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace kelta_util {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or the length of the maximal
// invalid subpart (at least 1) negated.
int utf8_step(std::string_view s, std::size_t pos, char32_t* out) {
  // pos must be below s.size(), since the first byte is read unchecked. *out is written only for a
  // well-formed sequence.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t avail = s.size() - pos;
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  int len;
  char32_t cp;
  // Bounds for the second byte, narrowed below for four lead bytes; later bytes use the full 80 to
  // BF range.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // Below A0 the value would be under U+0800 and fit in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // Above 9F the value would be a surrogate, U+D800 to U+DFFF.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    // Below 90 the value would fit in three bytes.
    if (b0 == 0xF0) lo = 0x90;
    // Above 8F the value would pass U+10FFFF.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < len; ++i) {
    if (static_cast<std::size_t>(i) >= avail) return -i;
    unsigned char b = p[i];
    unsigned char l = (i == 1) ? lo : 0x80, h = (i == 1) ? hi : 0xBF;
    // The bad byte is not consumed, as it may start a character: E2 82 41 gives -2, and the next
    // step reads 41 as 'A'.
    if (b < l || b > h) return -i;
    // E2 82 AC builds up as 2, then 82, then 20AC, the euro sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  *out = cp;
  return len;
}

// Calls `f(offset, length, is_white_space)` for each character of `text` in order: a
// well-formed sequence, or a maximal invalid subpart, which is never white space.
template <typename F>
void for_each_char(std::string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const int step = utf8_step(text, i, &c);
    const std::size_t len = static_cast<std::size_t>(step < 0 ? -step : step);
    f(i, len, step > 0 && is_unicode_space(c));
    i += len;
  }
}

// Does no range check of its own; utf8_encode replaces surrogates and values above U+10FFFF before
// calling it.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' gives -1 like other foreign characters, so base64_decode has to recognise padding before it
// looks a symbol up.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// An unset, empty or malformed variable gives false and leaves *out alone, which lets home_dir go
// on to its next candidate.
bool env_text(const char* name, std::string* out) {
  const char* v = std::getenv(name);
  if (!v || !*v || !is_valid_utf8(v)) return false;
  *out = v;
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  char32_t c;
  for (std::size_t i = 0; i < bytes.size();) {
    int n = utf8_step(bytes, i, &c);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

// An invalid subpart counts as one character. For "é€a" and a limit of 2 the result is 2 + 3 = 5
// bytes.
std::size_t utf8_prefix_size(std::string_view text, std::size_t max_chars) {
  char32_t c;
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
    int step = utf8_step(text, i, &c);
    i += static_cast<std::size_t>(step < 0 ? -step : step);
  }
  return i;
}

// The tail comes on top of max_chars: "abcdef" cut to 3 with the tail "..." gives "abc...", six
// characters.
std::string cut_chars(std::string_view text, std::size_t max_chars, std::string_view tail) {
  // A text of no more bytes than allowed characters needs no count.
  if (text.size() <= max_chars) return std::string(text);
  const std::size_t keep = utf8_prefix_size(text, max_chars);
  // More bytes than max_chars need not mean more characters: "éé" has four bytes but fits a limit
  // of 2.
  if (keep == text.size()) return std::string(text);
  std::string out;
  out.reserve(keep + tail.size());
  out.append(text.substr(0, keep));
  out.append(tail);
  return out;
}

// One U+FFFD replaces a whole invalid subpart, not each of its bytes, so E2 82 41 becomes U+FFFD
// and 'A'.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t c;
  for (std::size_t i = 0; i < bytes.size();) {
    int n = utf8_step(bytes, i, &c);
    if (n < 0) {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    } else {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    }
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  const auto begin = text.find_first_not_of(kAsciiSpace);
  if (begin == std::string_view::npos) return {};
  // The search from the end must succeed, because a non-space character was found above. The
  // result is a view into the caller's text.
  return text.substr(begin, text.find_last_not_of(kAsciiSpace) - begin + 1);
}

std::string_view trim_unicode_space(std::string_view text) {
  // text.size() marks that no visible character has been seen; no character can start there.
  std::size_t first = text.size();
  std::size_t end = 0;
  // The end of a sequence can only be found from its start, so one pass forwards.
  for_each_char(text, [&](std::size_t at, std::size_t len, bool space) {
    if (space) return;
    if (first == text.size()) first = at;
    end = at + len;
  });
  if (first == text.size()) return {};
  return text.substr(first, end - first);
}

// Runs of white space yield no empty words. The words are views, so the text must outlive them.
std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for_each_char(text, [&](std::size_t at, std::size_t, bool space) {
    if (!space && start == std::string_view::npos) start = at;
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  });
  // A word that reaches the end of the text has no space after it to close it in the loop.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::optional<std::u32string> utf8_decode(std::string_view bytes) {
  std::u32string out;
  // Enough for the worst case, since a character takes at least one byte.
  out.reserve(bytes.size());
  char32_t c;
  for (std::size_t i = 0; i < bytes.size();) {
    int n = utf8_step(bytes, i, &c);
    if (n < 0) return std::nullopt;
    out += c;
    i += static_cast<std::size_t>(n);
  }
  return out;
}

std::string utf8_encode(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  // Surrogates and values above U+10FFFF become U+FFFD, so the output is well-formed UTF-8.
  for (char32_t c : code_points) append_utf8(out, is_scalar_value(c) ? c : U'\uFFFD');
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read off as four 6-bit indexes: "Man" becomes "TWFu".
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills 8 of the 12 bits that two symbols carry and the other four stay zero: "M"
  // becomes "TQ==".
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict decoding: white space, missing padding and leftover bits that are not zero are refused.
// Empty text decodes to an empty string.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("Invalid input length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group. An '=' elsewhere reaches
    // base64_value and is reported with its offset.
    if (last && text[i + 3] == '=') pad = (text[i + 2] == '=') ? 2 : 1;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char ch = text[i + k];
      int d;
      if (k >= 4 - pad) {
        d = 0;
      } else {
        d = base64_value(ch);
        if (d < 0) return std::unexpected(std::string("Invalid symbol at offset ") + std::to_string(i + k));
      }
      v = (v << 6) | static_cast<unsigned>(d);
    }
    // Leftover bits must be zero, so that a byte string has a single accepted spelling. "TQ=="
    // decodes to "M", but "TR==" leaves 0x1000 in the low 16 bits and is refused.
    if (pad == 2 && (v & 0xFFFF) != 0) return std::unexpected("Invalid last symbol");
    if (pad == 1 && (v & 0xFF) != 0) return std::unexpected("Invalid last symbol");
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// Takes decimal digits with an optional leading '+'; a minus sign, white space or a lone '+' gives
// nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<unsigned>(c - '0');
    // Tests v * 10 + d against the maximum without computing it. At v = 1844674407370955161 a
    // final 5 still fits, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto v = parse_u64(text);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate the magnitude; the limit of a negative value is one larger.
  const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<unsigned>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // The magnitude 2^63 has no positive int64 counterpart to negate, so it is mapped to INT64_MIN
  // directly.
  if (negative) return v == limit ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

std::optional<std::filesystem::path> home_dir() {
  std::string v;
  if (env_text("HOME", &v) || env_text("USERPROFILE", &v)) return std::filesystem::path(v);
  return std::nullopt;
}

// Repeats after short writes and after interruption by a signal. On false, part of the bytes may
// already have been written.
bool write_all(int fd, std::string_view bytes, WriteFn write_fn) {
  while (!bytes.empty()) {
    const ssize_t n = write_fn != nullptr ? write_fn(fd, bytes.data(), bytes.size())
                                          : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// With SIGPIPE ignored, writing to a pipe without a reader fails with EPIPE, which write_all turns
// into false, instead of ending the process.
void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

// Changes A to Z only and keeps the length, so UTF-8 sequences survive and offsets stay valid for
// the original text.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern would match at pos without moving it forward, and the loop would not end.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // Continues after the match in the source, so inserted text is not searched again and matches
    // do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string without_secrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::vector<std::string> forms;
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    forms.emplace_back(secret);
    // A secret may also appear inside JSON text, where a"b is written a\"b, so that form is looked
    // for as well. The replace handler keeps dump from throwing on malformed UTF-8.
    std::string quoted = nlohmann::json(std::string(secret)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string escaped = quoted.substr(1, quoted.size() - 2);
    if (escaped != secret) forms.push_back(std::move(escaped));
  }
  // Longer forms go first: with "abc" and "abcdef" as secrets, replacing "abc" first would turn
  // "abcdef" into "***def" and leave its end readable.
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const auto& form : forms) out = replace_all(out, form, "***");
  return out;
}

// Measures bracket nesting in one pass without recursion and does not check that the text is valid
// JSON. With a limit of 1, "[[1]]" fails at its second bracket.
bool json_depth_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string and brackets after it are
      // still ignored.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace kelta_util
