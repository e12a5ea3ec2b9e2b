// The lookup with its locale fallback, the current locale and placeholder filling.
#include "kelta/i18n/translate.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "kelta/testing/support.hpp"

using namespace kelta_i18n;

// Fallback works per key, not per locale: ko-KR has a table, and only the keys it lacks are
// answered in English.
TEST(Translate, KoreanGapsFallBackToEnglish) {
  const struct {
    const char* key;
    const char* english;
  } gaps[] = {
      {"settings.save_failed_message", "Failed to save configuration file"},
      {"settings.save_success_message",
       "Settings have been successfully saved to configuration file"},
      {"settings.server_response_invalid",
       "Server response format is incorrect, unable to determine test result"},
      {"settings.server_test_failed", "Server connection test failed"},
      {"settings.server_test_success", "Server connection test successful!"},
      {"settings.test_failed", "Test Failed"},
      {"settings.test_success", "Test Successful"},
  };
  for (const auto& g : gaps) {
    // An empty optional compares unequal to any text, so a key found in neither table fails here
    // too.
    EXPECT_EQ(translate("ko-KR", g.key), g.english) << g.key;
  }
  // Their shorter companions are Korean.
  for (const char* key : {"settings.save_success", "settings.save_failed", "settings.test"}) {
    auto ko = translate("ko-KR", key);
    ASSERT_TRUE(ko) << key;
    // A text that had fallen back would equal the English one, so the difference shows that the
    // ko-KR table answered.
    EXPECT_NE(*ko, *translate("en-US", key)) << key;
  }
}

// The chain only shortens a code and never widens it, so `zh` does not reach zh-CN and `ru` does
// not reach ru-RU. Case and separator count as well: `zh-cn` and `zh_CN` are not zh-CN. An empty
// code also ends at en-US.
TEST(Translate, LocalesWithoutTablesUseEnglish) {
  for (const char* locale : {"fr-FR", "zh", "ru", "zh-cn", "zh_CN", "", "zh-Hant-TW", "x-ko-KR"}) {
    EXPECT_EQ(translate(locale, "common.cancel"), "Cancel") << locale;
    EXPECT_EQ(translate(locale, "monitor.rotation_left"), "Left 90\u00b0") << locale;
  }
  EXPECT_EQ(translate("zh-CN", "common.cancel"), "取消");
  EXPECT_EQ(translate("ru-RU", "common.ok"), "OK");
}

// translate reports a missing key as none, in contrast to tr_in, which shows the key. `common` is
// only the prefix of real keys, and `COMMON.OK` differs from `common.ok` in case, so neither
// matches.
TEST(Translate, UnknownKeysYieldNoneInEveryLocale) {
  for (const char* locale : {"en-US", "ja-JP", "ko-KR", "ru-RU", "zh-CN", "fr-FR"}) {
    for (const char* key : {"arvo.launch_failed", "common.nonexistent", "", "common", "COMMON.OK"}) {
      EXPECT_EQ(translate(locale, key), std::nullopt) << locale << " " << key;
    }
  }
}

TEST(Translate, VersionAndSharedTextsInEveryLocale) {
  for (const char* locale : {"en-US", "ja-JP", "ko-KR", "ru-RU", "zh-CN"}) {
    EXPECT_EQ(translate(locale, "_version"), "1") << locale;
    EXPECT_EQ(tr_in(locale, "vm.vm_id", {{"id", "101"}}), "VM ID: 101") << locale;
  }
}

// The fallback chain, on a store whose tables sit at each step of it.
TEST(Translate, FallbackChainCutsAtTheLastHyphen) {
  // Each table maps the same key `k` to its own locale code, so the text that translate returns
  // names the table that answered.
  TranslationCatalogue store;
  auto add = [&](const char* locale) {
    const TranslationEntry one[] = {{"k", locale}};
    store.add_entries(locale, one);
  };
  // "-x" marks private-use subtags: the chain steps over them, so these two are never asked.
  for (const char* locale : {"en-US", "zh", "zh-Hant", "de-CH", "sr", "de-CH-x", "sr-x"}) add(locale);

  // zh-Hans-CN is cut to zh-Hans, which has no table, then to zh, which answers. ZH-Hant-TW passes
  // ZH-Hant and ZH without a match and ends at en-US. For `-x-y` the cut leaves `-x`, and dropping
  // that marker leaves nothing, so en-US answers again.
  const struct {
    const char* locale;
    std::optional<std::string_view> found_in;
  } cases[] = {
      {"zh-Hant-TW", "zh-Hant"},
      {"zh-Hant", "zh-Hant"},
      {"zh-Hans-CN", "zh"},
      {"zh-TW", "zh"},
      {"zh", "zh"},
      {"de-CH-x-x-foo", "de-CH"},   // cut to de-CH-x-x, both private-use markers dropped
      {"de-CH-x-foo", "de-CH"},
      {"sr-x-foo", "sr"},
      {"fr-FR", "en-US"},
      {"fr", "en-US"},
      {"ZH-Hant-TW", "en-US"},      // codes are compared case included
      {"-x-y", "en-US"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translate(store, c.locale, "k"), c.found_in) << c.locale;
  }
  // The key is absent from zh-Hant, zh and en-US alike, so even the last step yields none.
  EXPECT_EQ(translate(store, "zh-Hant-TW", "missing"), std::nullopt);

  // Without an en-US table the chain simply ends in none.
  TranslationCatalogue no_english;
  const TranslationEntry one[] = {{"k", "text"}};
  no_english.add_entries("zh", one);
  EXPECT_EQ(translate(no_english, "fr-FR", "k"), std::nullopt);
  EXPECT_EQ(translate(no_english, "zh-CN", "k"), "text");
}

// find looks only in the table of the exact locale, with no fallback, and compares locale and key
// case included. A table comes into being with its first entry; until then table() returns a null
// pointer.
TEST(TranslationCatalogue, ExactLookupAndTables) {
  TranslationCatalogue store;
  EXPECT_EQ(store.find("en-US", "a.b"), std::nullopt);
  EXPECT_EQ(store.table("en-US"), nullptr);
  store.add_entries("ja-JP", {});  // no entries: no table
  EXPECT_EQ(store.table("ja-JP"), nullptr);

  const TranslationEntry first[] = {{"a.b", "one"}, {"a.c", "two"}};
  store.add_entries("en-US", first);
  // A second call for the same locale merges into its table: `a.b` changes from one to uno, `a.c`
  // keeps its text, and the count is 2, not 3.
  const TranslationEntry again[] = {{"a.b", "uno"}};
  store.add_entries("en-US", again);
  EXPECT_EQ(store.find("en-US", "a.b"), "uno");
  EXPECT_EQ(store.find("en-US", "a.c"), "two");
  EXPECT_EQ(store.find("en-us", "a.b"), std::nullopt);
  EXPECT_EQ(store.find("en-US", "A.B"), std::nullopt);
  EXPECT_EQ(store.entry_count(), 2u);
}

// The current locale belongs to the whole process, so the body runs in a child and its changes
// cannot reach other tests. The en-US checks must come before the first set_current_locale, since
// the starting value is visible only until then.
TEST(CurrentLocale, StartsAsEnglishAndChangesLookups) {
  EXPECT_EQ(kelta_testing::run_in_child([] {
              EXPECT_EQ(current_locale(), "en-US");
              EXPECT_EQ(translate("common.cancel"), "Cancel");

              set_current_locale("zh-CN");
              EXPECT_EQ(current_locale(), "zh-CN");
              EXPECT_EQ(translate("common.cancel"), "取消");
              EXPECT_EQ(tr("common.error"), "错误");

              set_current_locale("ko-KR");
              // Lookups through the current locale take the same per-key fallback: this key is
              // missing in ko-KR, while common.ok on the next line is Korean.
              EXPECT_EQ(translate("settings.test_success"), "Test Successful");
              EXPECT_EQ(translate("common.ok"), "확인");

              set_current_locale("de-AT");  // any text is accepted
              // The code is reported as it was set, although no table matches de-AT and the
              // lookups below end at en-US.
              EXPECT_EQ(current_locale(), "de-AT");
              EXPECT_EQ(translate("common.cancel"), "Cancel");
              EXPECT_EQ(translate("arvo.start_failed"), std::nullopt);
            }),
            0);
}

// Both the reported locale and the one that lookups use are checked after the build. The
// one-argument translate must still agree with an explicit ja-JP.
TEST(CurrentLocale, BuildingTheStoreLeavesTheLocaleAlone) {
  EXPECT_EQ(kelta_testing::run_in_child([] {
              set_current_locale("ja-JP");
              auto store = build_translation_catalogue();
              EXPECT_EQ(current_locale(), "ja-JP");
              EXPECT_EQ(translate("common.cancel"), translate("ja-JP", "common.cancel"));
            }),
            0);
}

// Inserted values are not scanned again. With a = `%{b}` and b = `B`, the text `%{a} and %{b}`
// gives `%{b} and B`; replacing one name after the other would give `B and B`. An empty or
// capitalised name is no placeholder even when a value is supplied for it, and after the unclosed
// `%{a ` the scan still finds `%{b}`.
TEST(FillPlaceholders, SinglePass) {
  const struct {
    const char* text;
    std::vector<Placeholder> values;
    const char* expected;
  } cases[] = {
      {"VM ID: %{id}", {{"id", "101"}}, "VM ID: 101"},
      {"%{seconds}s left, %{seconds}s", {{"seconds", "59"}}, "59s left, 59s"},
      // A value that looks like a placeholder is inserted as it stands.
      {"Welcome, %{username}", {{"username", "%{username}"}}, "Welcome, %{username}"},
      {"%{a} and %{b}", {{"a", "%{b}"}, {"b", "B"}}, "%{b} and B"},
      // Placeholders without a value, and things that only look like them, stay.
      {"Load failed: %{error}", {}, "Load failed: %{error}"},
      {"%{error", {{"error", "x"}}, "%{error"},
      {"%{}", {{"", "x"}}, "%{}"},
      {"%{Error}", {{"Error", "x"}}, "%{Error}"},
      {"100% {error}", {{"error", "x"}}, "100% {error}"},
      {"%{a %{b}", {{"b", "B"}}, "%{a B"},
      {"%%{b}%", {{"b", "B"}}, "%B%"},
      {"", {{"b", "B"}}, ""},
      {"秒%{seconds}秒", {{"seconds", "5"}}, "秒5秒"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_placeholders(c.text, c.values), c.expected) << c.text;
  }
}

TEST(Tr, ShowsTheKeyWhenNoTextExists) {
  EXPECT_EQ(tr_in("ja-JP", "arvo.rdp_not_found"), "arvo.rdp_not_found");
  // The key that stands in for a missing text goes through placeholder filling too, so `arvo.%{x}`
  // becomes `arvo.y`.
  EXPECT_EQ(tr_in("ja-JP", "arvo.%{x}", {{"x", "y"}}), "arvo.y");
  EXPECT_EQ(tr_in("en-US", "qr_login.expire_in", {{"seconds", "59"}}), "Expires in 59s");
  EXPECT_EQ(tr_in("ja-JP", "qr_login.expire_in", {{"seconds", "59"}}),
            "59秒後に期限切れ");
  // The value of `operation` looks like a placeholder and `id` has a value as well, yet `%{id}`
  // must appear unchanged: the single pass holds through tr_in.
  EXPECT_EQ(tr_in("ru-RU", "vm.power_operation_success", {{"operation", "%{id}"}, {"id", "7"}}),
            "Операция питания ВМ %{id} успешна, подождите 10 секунд и обновите для получения "
            "последнего статуса");
  // The line break in the text must arrive as a real newline character, not as a backslash and an
  // n.
  auto two_lines = tr_in("zh-CN", "qr_login.scanned_wait");
  EXPECT_EQ(two_lines, "已扫码\n等待确认...");
}
