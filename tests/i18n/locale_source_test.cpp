// Reading and checking the locale files, and the build step that turns them into C++.
#include "kelta/i18n/locale_source.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kelta/testing/support.hpp"

using namespace kelta_i18n;
using kelta_testing::TempDir;
using kelta_testing::write_file;

// Keys stand in ascending byte order: `_` (0x5F) sorts before `a` (0x61), so `_version` leads, and
// `a.b` precedes the longer `a.b_c`. JSON escapes arrive decoded, while `%{seconds}` passes
// through unfilled.
TEST(LocaleSource, ReadsAFlatOrderedObject) {
  auto entries = parse_locale_source(
      "{\"_version\": \"1\", \"a.b\": \"A \\\"b\\\"\", \"a.b_c\": \"x\\ny\", "
      "\"q_1.z\": \"\u79d2 %{seconds}\"}");
  ASSERT_TRUE(entries) << entries.error();
  std::vector<LocaleSourceEntry> want = {
      {"_version", "1"}, {"a.b", "A \"b\""}, {"a.b_c", "x\ny"}, {"q_1.z", "\u79d2 %{seconds}"}};
  EXPECT_EQ(*entries, want);
  // The ASSERT comes first so that the result is dereferenced only when it holds a value.
  ASSERT_TRUE(parse_locale_source("{}"));
  EXPECT_TRUE(parse_locale_source("{}")->empty());
}

// With the keys a.a, a.b, a.a the last one is also out of order, yet the error must name the
// duplicate, so that check has to win over the order check. `_version` passes without a dot, but
// `ab` and `_versions` do not.
TEST(LocaleSource, RejectsFaultyFiles) {
  const struct {
    std::string text;
    std::string message_part;
  } cases[] = {
      {"{\"a.b\": \"1\", \"a.b\": \"2\"}", "duplicate key \"a.b\""},
      // The duplicate is caught even when it is not next to its twin.
      {"{\"a.a\": \"1\", \"a.b\": \"2\", \"a.a\": \"3\"}", "duplicate key \"a.a\""},
      {"{\"a.c\": \"1\", \"a.b\": \"2\"}", "out of order"},
      {"{\"b.a\": \"1\", \"_version\": \"1\"}", "out of order"},
      {"{\"a.b\": \"1\",}", "malformed JSON"},
      {"{\"a.b\": \"1\"", "malformed JSON"},
      {"{\"a.b\": \"1\"} {}", "malformed JSON"},
      {"", "malformed JSON"},
      {"{\"a.b\": \"\xff\"}", "malformed JSON"},
      {"{\"a.b\": \"\\ud800\"}", "malformed JSON"},
      {"[\"a.b\"]", "not an object"},
      {"\"a.b\"", "not an object"},
      {"{\"a.b\": 1}", "not a string"},
      {"{\"a.b\": null}", "not a string"},
      {"{\"a.b\": {\"c.d\": \"x\"}}", "not a string"},
      {"{\"a.b\": [\"x\"]}", "not a string"},
      {"{\"ab\": \"x\"}", "malformed key"},
      {"{\"a.b.c\": \"x\"}", "malformed key"},
      {"{\"A.b\": \"x\"}", "malformed key"},
      {"{\"a.\": \"x\"}", "malformed key"},
      {"{\"a.b \": \"x\"}", "malformed key"},
      {"{\"_versions\": \"x\"}", "malformed key"},
  };
  for (const auto& c : cases) {
    auto r = parse_locale_source(c.text);
    // error() is read only from a failed result, so a text accepted by mistake ends the test here.
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.message_part), std::string::npos) << c.text << " -> " << r.error();
  }
}

// A newline before `1` becomes `\0121`: an octal escape ends after three digits, so the `1` stays
// text. A hexadecimal escape has no such limit and would swallow the `a` after byte 0xB0 (octal
// 260).
TEST(LocaleSource, LiteralsKeepEveryByte) {
  EXPECT_EQ(cpp_string_literal("plain"), "\"plain\"");
  EXPECT_EQ(cpp_string_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // An escape never runs into a following hex digit.
  EXPECT_EQ(cpp_string_literal("\n1\xc2\xb0" "a"), "\"\\0121\\302\\260a\"");
}

TEST(GenerateCatalogue, FailsWithoutLeavingOutput) {
  TempDir dir;
  auto good = dir.path() / "en-US.json";
  auto dup = dir.path() / "ja-JP.json";
  write_file(good, "{\"_version\": \"1\", \"a.b\": \"x\"}");
  write_file(dup, "{\"_version\": \"1\", \"a.b\": \"x\", \"a.b\": \"y\"}");
  auto out = dir.path() / "catalogue.cpp";

  // Apart from the en_US case, a readable en-US file comes first, so the failure arises with a
  // valid input already in the list.
  const struct {
    std::vector<LocaleSourceFile> inputs;
    std::string message_part;
  } cases[] = {
      {{{"en-US", good}, {"ja-JP", dir.path() / "missing.json"}}, "cannot read"},
      {{{"en-US", good}, {"ja-JP", dup}}, "duplicate key"},
      {{{"en-US", good}, {"en-US", good}}, "given twice"},
      {{{"en_US", good}}, "not a locale code"},
      {{{"en-US", good}, {"ja-JP", dir.path()}}, "cannot read"},
  };
  for (const auto& c : cases) {
    auto r = generate_catalogue_source(out, c.inputs);
    ASSERT_FALSE(r) << c.message_part;
    EXPECT_NE(r.error().find(c.message_part), std::string::npos) << r.error();
    // The cases share one output path, so a file left behind by any of them shows up here.
    EXPECT_FALSE(std::filesystem::exists(out)) << c.message_part;
  }
  // The parser accepts `{}`, but the generator must refuse it as the ja-JP input.
  write_file(dup, "{}");
  EXPECT_FALSE(generate_catalogue_source(out, {{"en-US", good}, {"ja-JP", dup}}));

  ASSERT_TRUE(generate_catalogue_source(out, {{"en-US", good}}));
  EXPECT_TRUE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(out.string() + ".tmp"));
}
