#include "kelta/sdk/util/util.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "kelta/sdk/util/stable_list.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_util;

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // truncated three-byte form: one
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, DecodeEncodeRoundTrip) {
  auto cps = utf8_decode("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  ASSERT_TRUE(cps);
  EXPECT_EQ(*cps, (std::u32string{U'a', 0xE9, 0x4E2D, 0x1F600}));
  EXPECT_EQ(utf8_encode(*cps), "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_FALSE(utf8_decode("\xFF"));
  EXPECT_EQ(utf8_encode(std::u32string{0xD800}), "\xEF\xBF\xBD");
}

TEST(Base64, EncodeAndStrictDecode) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"bdf", "YmRm"},
               {std::string("\x00\xff", 2), "AP8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    auto back = base64_decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
  for (std::string bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm=v", "Z===", "Zm9v Zm9v", "Zm-v", "====",
                          "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Numbers, ParseU32AndI64) {
  EXPECT_EQ(parse_u32("20"), 20u);
  EXPECT_EQ(parse_u32("+20"), 20u);
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  for (std::string bad : {"", "+", "-5", "20 ", " 20", "4294967296", "99999999999", "1.5", "0x10"})
    EXPECT_FALSE(parse_u32(bad)) << bad;

  EXPECT_EQ(parse_u64("+0"), 0u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_u64("4294967296"), 4294967296u);
  for (std::string bad : {"", "+", "-1", "18446744073709551616", "99999999999999999999", " 1", "1 ", "++1"})
    EXPECT_FALSE(parse_u64(bad)) << bad;

  EXPECT_EQ(parse_i64("+500"), 500);
  EXPECT_EQ(parse_i64("-3"), -3);
  EXPECT_EQ(parse_i64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
  for (std::string bad : {"", "+", "-", " 1", "1.0", "0x1", "9223372036854775808", "+-1"})
    EXPECT_FALSE(parse_i64(bad)) << bad;
}

TEST(JsonDepth, CountsBracketsOutsideStrings) {
  const struct {
    std::string text;
    std::size_t limit;
    bool within;
  } cases[] = {
      {"", 0, true},
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {"[[]]", 1, false},
      {"[{},{},[]]", 2, true},
      {"{\"a\":{\"b\":[1]}}", 3, true},
      {"{\"a\":{\"b\":[1]}}", 2, false},
      {"[\"[[[[\"]", 1, true},               // brackets in a string do not count
      {"[\"\\\"[[[\"]", 1, true},           // nor after an escaped quote
      {"[\"\\\\\",[[]]]", 2, false},         // an escaped backslash ends the string
      {"]]]][", 1, true},                      // stray closers never go below zero
      {std::string(64, '['), kMaxJsonDepth, true},
      {std::string(65, '['), kMaxJsonDepth, false},
      {std::string(28000, '['), kMaxJsonDepth, false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_depth_within(c.text, c.limit), c.within) << c.text << " " << c.limit;
}

TEST(HomeDir, HomeThenUserProfile) {
  using kelta_testing::ScopedEnv;
  {
    ScopedEnv h("HOME", "/home/a"), u("USERPROFILE", "/profile/b");
    EXPECT_EQ(home_dir(), std::filesystem::path("/home/a"));
  }
  {
    ScopedEnv h("HOME", std::nullopt), u("USERPROFILE", "/profile/b");
    EXPECT_EQ(home_dir(), std::filesystem::path("/profile/b"));
  }
  {
    ScopedEnv h("HOME", "/bad\xFF"), u("USERPROFILE", "/profile/b");
    EXPECT_EQ(home_dir(), std::filesystem::path("/profile/b"));
  }
  {
    ScopedEnv h("HOME", std::nullopt), u("USERPROFILE", std::nullopt);
    EXPECT_FALSE(home_dir());
  }
}

TEST(Strings, ReplaceAllAndLower) {
  EXPECT_EQ(replace_all("https://a/https://b", "https://", ""), "a/b");
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ascii_lower("XN--Ab\xC3\x89"), "xn--ab\xC3\x89");
}

TEST(Strings, WithoutSecretsMasksEveryFormOfEachSecret) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  } cases[] = {
      {"bad Old-1 and N3w-2", {"Old-1", "N3w-2"}, "bad *** and ***"},
      // One secret inside the other: the longer one goes first and nothing of it is left.
      {"old=abc new=abcdef", {"abc", "abcdef"}, "old=*** new=***"},
      {"old=abc new=abcdef", {"abcdef", "abc"}, "old=*** new=***"},
      // Echoed in a JSON body: the escaped form is masked as well.
      {R"({"oldPassword":"a\"b\\c"})", {"a\"b\\c"}, R"({"oldPassword":"***"})"},
      {"plain a\"b too", {"a\"b"}, "plain *** too"},
      {"nothing here", {"", "absent"}, "nothing here"},
      {"", {"x"}, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    if (c.secrets.size() == 1) out = without_secrets(c.text, {c.secrets[0]});
    else out = without_secrets(c.text, {c.secrets[0], c.secrets[1]});
    EXPECT_EQ(out, c.expected) << c.text;
    for (const auto& s : c.secrets)
      if (!s.empty()) {
        EXPECT_EQ(out.find(s), std::string::npos) << c.text;
      }
  }
}

// Cutting to a number of characters: whole UTF-8 sequences only, an ill-formed byte counts
// as one character, and a text that fits comes back as it is.
TEST(Utf8, CutCharsKeepsWholeCharacters) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},  // six bytes, three characters
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9\u2026"},
      {"a\xF0\x9F\x98\x80" "b", 2, "a\xF0\x9F\x98\x80\u2026"},
      {"\xFF\xFF\xFF\xFF", 2, "\xFF\xFF\u2026"},
      {"\x80\x80\x80\x80\x80", 3, "\x80\x80\x80\u2026"},  // stray continuation bytes are cut too
      {"", 0, ""},
      {"x", 0, "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_chars(c.in, c.max), c.out) << c.in << " " << c.max;
  EXPECT_EQ(cut_chars("abcd", 2, "..."), "ab...");
}

TEST(Strings, TrimEachKindOfWhiteSpace) {
  using Trimmed = std::pair<std::string, std::string>;
  // The C locale's white space: both kinds take it.
  for (const auto& [text, trimmed] :
       {Trimmed{"", ""}, {" \t\n\r\v\f", ""}, {"  a b  ", "a b"}, {"\fword\v", "word"}}) {
    EXPECT_EQ(trim_ascii(text), trimmed) << text;
    EXPECT_EQ(trim_unicode_space(text), trimmed) << text;
  }
  // NEL, NBSP, the ideographic space and the other wide ones: only the Unicode kind takes them.
  for (std::string text : {"\u00A0x\u3000", "\u2028\u0085 x \u205F\u1680\u200A", "\u2000\u2029x"}) {
    EXPECT_EQ(trim_ascii(text), text);
    EXPECT_EQ(trim_unicode_space(text), "x") << text;
  }
  // U+200B is no White_Space character, and a NUL is no white space of either kind.
  for (std::string text : {std::string("\u200Bx\u200B"), std::string("\0 x \0", 5)}) {
    EXPECT_EQ(trim_ascii(text), text);
    EXPECT_EQ(trim_unicode_space(text), text);
  }
  // An ill-formed byte stays, and a lone lead byte does not swallow the space after it.
  for (const auto& [text, trimmed] : {Trimmed{"\xFF \u3000", "\xFF"}, {" \xC2", "\xC2"}, {"a\xE2\u2003", "a\xE2"}})
    EXPECT_EQ(trim_unicode_space(text), trimmed) << text;
  EXPECT_EQ(trim_ascii(" \xC2\n"), "\xC2");
}

TEST(Strings, SplitAtRunsOfUnicodeSpace) {
  using Words = std::vector<std::string_view>;
  const std::pair<std::string, Words> cases[] = {
      {"", {}},
      {" \u3000\t", {}},
      {"one", {"one"}},
      {"  HDMI-1 connected\u00A0primary\n", {"HDMI-1", "connected", "primary"}},
      {"a\u2003\u2003b\u200Bc", {"a", "b\u200Bc"}},
      // Ill-formed bytes are part of a word and do not hide the space after them.
      {"\xFF \xE2\u2009x\xC2", {"\xFF", "\xE2", "x\xC2"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(split_unicode_space(text), words) << text;
}

TEST(Strings, UnicodeSpaceIsTheWhiteSpaceProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_unicode_space(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x1FFF, 0x200B,
                     0x2027, 0x202A, 0x2060, 0xFEFF, 0x3001, 0xFFFD})
    EXPECT_FALSE(is_unicode_space(c)) << static_cast<std::uint32_t>(c);
}

namespace {

// A writer that takes at most two bytes a call and fails as `script` says: each entry is the
// errno of one call that fails, 0 for a call that writes.
std::vector<int> g_script;
std::string g_written;

ssize_t scripted_write(int, const char* data, std::size_t size) {
  int fail = 0;
  if (!g_script.empty()) {
    fail = g_script.front();
    g_script.erase(g_script.begin());
  }
  if (fail != 0) {
    errno = fail;
    return -1;
  }
  const std::size_t n = std::min<std::size_t>(size, 2);
  g_written.append(data, n);
  return static_cast<ssize_t>(n);
}

}  // namespace

TEST(WriteAll, RetriesInterruptionsAndShortWritesAndStopsAtAnError) {
  struct Case {
    const char* name;
    std::vector<int> script;
    bool ok;
    std::string written;
    int error;
  };
  const Case cases[] = {
      {"short writes only", {}, true, "hello", 0},
      {"interrupted first and between", {EINTR, 0, EINTR, EINTR}, true, "hello", 0},
      {"broken pipe after a short write", {0, EPIPE}, false, "he", EPIPE},
      {"no space at once", {ENOSPC}, false, "", ENOSPC},
  };
  for (const auto& c : cases) {
    g_script = c.script;
    g_written.clear();
    errno = 0;
    EXPECT_EQ(write_all(7, "hello", scripted_write), c.ok) << c.name;
    EXPECT_EQ(g_written, c.written) << c.name;
    if (!c.ok) {
      EXPECT_EQ(errno, c.error) << c.name;
    }
  }
  // Nothing to write calls nothing, even a writer that would fail.
  g_script = {EIO};
  EXPECT_TRUE(write_all(7, "", scripted_write));
  EXPECT_EQ(g_script.size(), 1u);
}

TEST(WriteAll, WritesThroughWrite2ByDefault) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_TRUE(write_all(fds[1], "line\n"));
  char buffer[16] = {};
  EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "line\n");
  ::close(fds[0]);
  ::close(fds[1]);
  errno = 0;
  EXPECT_FALSE(write_all(-1, "x"));
  EXPECT_EQ(errno, EBADF);
}

namespace {

// Counts how often elements are moved or copied after they were made.
struct Counted {
  static inline int relocations = 0;
  int value = 0;
  explicit Counted(int v) : value(v) {}
  Counted(Counted&& o) noexcept : value(o.value) { ++relocations; }
  Counted(const Counted& o) : value(o.value) { ++relocations; }
  Counted& operator=(Counted&&) = delete;
  Counted& operator=(const Counted&) = delete;
};

}  // namespace

TEST(StableList, GrowingNeverMovesAnElementAndEveryIndexReadsBackItsOwn) {
  // The first chunk as a caller reserves it (a list reply's cap among them), then chunks past it.
  for (std::size_t first : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{16384}}) {
    SCOPED_TRACE(first);
    StableList<Counted> list;
    list.reserve(first);
    std::vector<const Counted*> where;
    Counted::relocations = 0;
    constexpr int n = 40000;
    for (int i = 0; i < n; ++i) {
      where.push_back(&list.emplace_back(i));
      // The oldest and the latest already there stay where they were made.
      ASSERT_EQ(&list[0], where[0]);
      ASSERT_EQ(&list[where.size() / 2], where[where.size() / 2]);
    }
    EXPECT_EQ(Counted::relocations, 0);
    ASSERT_EQ(list.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(&list[i], where[i]) << i;
      ASSERT_EQ(list[i].value, i) << i;
    }
    // Handing the list on moves no element either.
    StableList<Counted> moved = std::move(list);
    EXPECT_EQ(Counted::relocations, 0);
    EXPECT_EQ(&moved[n - 1], where[n - 1]);
    int expected = 0;
    for (const auto& c : moved) ASSERT_EQ(c.value, expected++);
    EXPECT_EQ(expected, n);
    EXPECT_EQ(moved.end() - moved.begin(), n);
  }
}
