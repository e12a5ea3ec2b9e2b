/*
 * Checks what the client settles as it starts: log level, language, saved options, allocator
 * behaviour, window size and icon. Plain choices run as tables inside the test process, while
 * tests that prepare or run a whole client do so through run_in_child and are judged by a zero
 * status. Tests that touch the configuration take a TempHome first and initialise the store after
 * it, so reads and writes land in that directory. Environment variables are held by ScopedEnv
 * objects for one test or one table row, because several of the choices rank them above stored
 * values.
 */
#include "kelta/client/startup.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <filesystem>

#include "kelta/client/pictures.hpp"
#include "kelta/client/screens.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/testing/support.hpp"

using kelta_client::LogLevel;
using kelta_testing::ScopedEnv;

namespace {

// The malloc heaps ("arenas") this process has made so far.
int malloc_heaps() {
  char* text = nullptr;
  std::size_t size = 0;
  // The stream owns a growing buffer; text and size are settled once it is flushed or closed, so
  // the fclose has to come before the scan.
  FILE* out = open_memstream(&text, &size);
  if (!out) return -1;
  malloc_info(0, out);
  std::fclose(out);
  int heaps = 0;
  // Stepping one character past a match drops its "<", so the same element is not found twice:
  // text with heap nr="0" and heap nr="1" gives 2. The view copies nothing, which is why the
  // buffer is freed after the loop.
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos; ++heaps)
    rest.remove_prefix(rest.find("<heap nr=") + 1);
  std::free(text);
  return heaps;
}

}  // namespace

TEST(ParseLogLevel, Table) {
  struct Case {
    std::string text;
    std::optional<LogLevel> want;
  };
  // Outer blanks are trimmed, including U+3000 and U+00A0, and letter case is ignored. In a comma
  // list a part's level is what follows its last "=": "a=b=trace" gives Trace, while "info=" has
  // nothing left to read. An unreadable part does not spoil a readable one, as "trace,nonsense="
  // shows.
  const Case cases[] = {
      {"Warning", LogLevel::Warn},        {"  Warning \t", LogLevel::Warn},
      {"\u3000debug\u00A0", LogLevel::Debug}, {"verbose", std::nullopt},
      {"net=debug,ui=info", LogLevel::Debug}, {"a=b=trace,x=error", LogLevel::Trace},
      {"=info", LogLevel::Info},          {"info=", std::nullopt},
      {"x=warn, y = error ", LogLevel::Warn}, {"trace,nonsense=", LogLevel::Trace},
      {"", std::nullopt},                 {",,,", std::nullopt},
      {"ERROR", LogLevel::Error},
  };
  for (const auto& c : cases) EXPECT_EQ(kelta_client::parse_log_level(c.text), c.want) << c.text;
}

// The strict counterpart of parse_log_level: no trimming and no case folding, so " info" and
// "Info" are both refused.
TEST(ParseLevelName, OnlyExactLowerCaseWords) {
  EXPECT_EQ(kelta_client::parse_level_name("warning"), LogLevel::Warn);
  EXPECT_EQ(kelta_client::parse_level_name("Info"), std::nullopt);
  EXPECT_EQ(kelta_client::parse_level_name(" info"), std::nullopt);
}

TEST(ChooseLogLevel, Table) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> kelta_env, generic_env;
    bool debug_key;
    LogLevel want;
  };
  // The rows fix the ranking: arguments, then kelta_log_env, then generic_log_env, then the debug
  // key, then Warn. A value that cannot be read falls through to the next source, so "verbose"
  // yields to "net=debug,ui=info". With both flags given, --debug beats -i in either order.
  const Case cases[] = {
      {{"prog", "-i", "--debug"}, std::nullopt, std::nullopt, false, LogLevel::Debug},
      {{"prog", "--debug", "-i"}, std::nullopt, std::nullopt, false, LogLevel::Debug},
      {{"prog", "--info"}, "trace", std::nullopt, false, LogLevel::Info},
      {{"prog", "-D", "--Info"}, std::nullopt, std::nullopt, false, LogLevel::Warn},
      {{"prog"}, " Warning ", "trace", true, LogLevel::Warn},
      {{"prog"}, "verbose", "net=debug,ui=info", false, LogLevel::Debug},
      {{"prog"}, std::nullopt, "info=", false, LogLevel::Warn},
      {{"prog"}, std::nullopt, "info=", true, LogLevel::Debug},
      {{"prog"}, "\xff\xfe", "error", false, LogLevel::Error},
      {{"prog"}, std::nullopt, std::nullopt, false, LogLevel::Warn},
      {{"prog"}, std::nullopt, std::nullopt, true, LogLevel::Debug},
  };
  kelta_testing::TempHome home;
  kelta_config::init();
  for (const auto& c : cases) {
    ScopedEnv k(kelta_client::kelta_log_env, c.kelta_env);
    ScopedEnv g(kelta_client::generic_log_env, c.generic_env);
    // Written for each row, false included, because the store outlives the row and would otherwise
    // carry a true into the next one.
    kelta_config::set_bool("debug", c.debug_key);
    EXPECT_EQ(kelta_client::choose_log_level(c.args), c.want)
        << c.args.size() << " " << c.kelta_env.value_or("-") << " " << c.generic_env.value_or("-");
  }
}

TEST(Language, SystemLocaleMapping) {
  struct Case {
    std::string system;
    std::string want;
  };
  // The language part picks the result and the region is replaced, so "ru-UA" becomes "ru-RU".
  // Matching is case-sensitive, and unknown, empty or one-letter input ends at "en-US".
  const Case cases[] = {{"zh-TW", "zh-CN"}, {"ja-JP", "ja-JP"}, {"ko", "ko-KR"},
                        {"ru-UA", "ru-RU"}, {"C", "en-US"},     {"", "en-US"},
                        {"ZH-CN", "en-US"}, {"de-DE", "en-US"}, {"z", "en-US"}};
  for (const auto& c : cases) EXPECT_EQ(kelta_client::map_system_language(c.system), c.want) << c.system;
}

TEST(Language, SystemLocaleListOrderAndForm) {
  // LANGUAGE is a colon-separated list and comes before LANG. Its empty entries are dropped, as is
  // the empty LC_MESSAGES. Encoding and modifier are cut and "_" becomes "-", so
  // "de_DE.UTF-8@euro" reads "de-DE".
  ScopedEnv language("LANGUAGE", "::ja_JP.UTF-8:fr");
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", "");
  ScopedEnv lang("LANG", "de_DE.UTF-8@euro");
  EXPECT_EQ(kelta_client::system_locales(), (std::vector<std::string>{"ja-JP", "fr", "de-DE"}));
}

TEST(Language, ChoiceTable) {
  struct Case {
    std::optional<std::string> saved;
    std::optional<std::string> lang_env;
    std::string want;
  };
  const Case cases[] = {
      {"fr-FR", "zh_CN.UTF-8", "fr-FR"},  // a saved code is used unchanged
      {"", "zh_TW.UTF-8", "zh-CN"},
      {std::nullopt, "C", "en-US"},
      {"", std::nullopt, "en-US"},       // no locale at all
      {"", "ZH_CN", "en-US"},
  };
  for (const auto& c : cases) {
    kelta_testing::TempHome home;
    // These three are unset so that the row's LANG is the one locale source left; a value from the
    // surrounding environment could decide the row instead.
    ScopedEnv language("LANGUAGE", std::nullopt);
    ScopedEnv all("LC_ALL", std::nullopt);
    ScopedEnv messages("LC_MESSAGES", std::nullopt);
    ScopedEnv lang("LANG", c.lang_env);
    int status = kelta_testing::run_in_child([&] {
      kelta_config::init();
      // An absent value leaves the key unwritten, which keeps "never saved" apart from "saved as
      // empty". Both must fall back to the system locale.
      if (c.saved) kelta_config::set_string("language", *c.saved);
      EXPECT_EQ(kelta_client::choose_language(), c.want);
    });
    EXPECT_EQ(status, 0) << c.saved.value_or("-") << " " << c.lang_env.value_or("-");
  }
}

// The two starts run in separate children that share one home, so the second can learn of --low
// from the saved file alone.
TEST(Startup, LowPersistsAcrossStarts) {
  kelta_testing::TempHome home;
  ScopedEnv lang("LANG", "C");
  EXPECT_EQ(kelta_testing::run_in_child([] {
              kelta_client::prepare_client({"kelta-client", "--low"});
              EXPECT_EQ(kelta_config::get_bool("bg"), false);
            }),
            0);
  auto saved = kelta_testing::read_file(home.path() / ".dunmarch/keltaconfig.json");
  EXPECT_NE(saved.find("\"bg\": false"), std::string::npos) << saved;
  EXPECT_EQ(kelta_testing::run_in_child([] {
              kelta_client::prepare_client({"kelta-client"});
              // The fallback is true, so a missing key would fail here; false has to come from the
              // store.
              EXPECT_EQ(kelta_config::get_bool_or("bg", true), false);
            }),
            0);
}

TEST(Startup, UnreadableConfigStillGivesOptionsAndLevelFromArguments) {
  kelta_testing::TempHome home;
  std::filesystem::create_directories(home.path() / ".dunmarch");
  kelta_testing::write_file(home.path() / ".dunmarch/keltaconfig.json", "{not json");
  EXPECT_EQ(kelta_testing::run_in_child([] {
              auto options = kelta_client::prepare_client({"kelta-client", "-i"});
              EXPECT_EQ(kelta_log::log_level(), LogLevel::Info);
              EXPECT_EQ(options.title, "KELTA Thin Client");
              // The store starts fresh, so the window follows its `fullscreen` value.
              bool fullscreen = kelta_config::get_bool_or("fullscreen", false);
              EXPECT_EQ(options.fullscreen, fullscreen);
              // A size is expected exactly when the window is not full screen, so the check holds
              // whichever value the fresh store gives.
              EXPECT_EQ(options.inner_size.has_value(), !fullscreen);
            }),
            0);
}

TEST(Startup, ReloadAppliesTheChangedDebugKey) {
  kelta_testing::TempHome home;
  // Both variables outrank the debug key, so a value in either would hide the change this test
  // makes.
  ScopedEnv k(kelta_client::kelta_log_env, std::nullopt);
  ScopedEnv g(kelta_client::generic_log_env, std::nullopt);
  EXPECT_EQ(kelta_testing::run_in_child([] {
              kelta_client::prepare_client({"kelta-client"});
              EXPECT_EQ(kelta_log::log_level(), LogLevel::Warn);
              kelta_config::set_bool("debug", true);
              kelta_client::reload_log_level();
              EXPECT_EQ(kelta_log::log_level(), LogLevel::Debug);
            }),
            0);
}

// Each start-up trick's switch turns that trick off and no other: after a start that made no
// window, the start-up's workers allocated from heaps of their own only when one heap for
// every thread was not asked for.
TEST(Startup, EachStartupTricksSwitchTurnsItOff) {
  struct Case {
    const char* off_switch;  // none: every trick on
    bool one_heap;
  } cases[] = {{nullptr, true},
               {"KELTA_NO_ONE_HEAP", false},
               {"KELTA_NO_FONT_PAGE_RELEASE", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.off_switch ? c.off_switch : "every trick on");
    kelta_testing::TempHome home;
    ScopedEnv lang("LANG", "C");
    ScopedEnv driver("SDL_VIDEODRIVER", "dummy");  // no window: client_main ends with an error
    std::optional<ScopedEnv> off;
    if (c.off_switch) off.emplace(c.off_switch, "1");
    EXPECT_EQ(kelta_testing::run_in_child([&c] {
                char name[] = "kelta-client";
                char* argv[] = {name, nullptr};
                EXPECT_EQ(kelta_client::client_main(1, argv, kelta_client::client_screens), 1);
                // A failed count returns -1, which fails both branches below instead of passing as
                // "one heap".
                const int heaps = malloc_heaps();
                if (c.one_heap) {
                  EXPECT_EQ(heaps, 1);
                } else {
                  EXPECT_GT(heaps, 1);
                }
              }),
              0);
  }
}

TEST(StartupTricks, ASwitchSetToZeroOrNothingLeavesItsTrickOn) {
  struct Case {
    const char* value;
    // Null means unset. Unset, empty and "0" leave the trick on, while "1" and "yes" turn it off.
    bool on;
  } cases[] = {{nullptr, true}, {"", true}, {"0", true}, {"1", false}, {"yes", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    // The null case is split off because building a std::string from a null pointer is undefined.
    ScopedEnv set("KELTA_NO_ONE_HEAP", c.value ? std::optional<std::string>(c.value) : std::nullopt);
    const auto tricks = kelta_client::startup_tricks_from_environment();
    EXPECT_EQ(tricks.one_heap, c.on);
    EXPECT_TRUE(tricks.font_pages_released);
  }
}

TEST(WindowOptions, WindowedSizes) {
  auto o = kelta_client::make_window_options(false);
  EXPECT_EQ(o.inner_size, (std::pair{1200, 800}));
  EXPECT_EQ(o.min_inner_size, (std::pair{800, 600}));
}

// The minimum is kept for the window the user gets on leaving full screen.
TEST(WindowOptions, FullscreenRequestsNoSizeButKeepsTheMinimum) {
  auto o = kelta_client::make_window_options(true);
  EXPECT_TRUE(o.fullscreen);
  EXPECT_FALSE(o.inner_size);
  EXPECT_EQ(o.min_inner_size, (std::pair{800, 600}));
}

TEST(WindowIcon, EmbeddedIconAndFallback) {
  auto icon = kelta_client::load_window_icon();
  EXPECT_EQ(icon.width, 512);
  EXPECT_EQ(icon.height, 512);
  // Four bytes a pixel: 512 * 512 * 4 = 1048576.
  EXPECT_EQ(icon.rgba.size(), 512u * 512u * 4u);
  // Fails if the whole buffer is zero, which a right-sized but undecoded image would pass
  // unnoticed.
  EXPECT_NE(std::count(icon.rgba.begin(), icon.rgba.end(), 0), static_cast<long>(icon.rgba.size()));
  // Decoded ahead, as the client starts: the same pixels.
  static constexpr kelta_client::ResourceId app_icon[] = {kelta_client::ResourceId::AppIcon};
  kelta_client::predecode_resources(app_icon);
  EXPECT_EQ(kelta_client::load_window_icon().rgba, icon.rgba);

  // Bytes in no image format make the decoding fail, and the icon falls back to 32 by 32 fully
  // transparent pixels: 32 * 32 * 4 = 4096 zero bytes.
  const std::uint8_t garbage[] = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  auto fallback = kelta_client::window_icon_from(kelta_gui::decode_image(garbage));
  EXPECT_EQ(fallback.width, 32);
  EXPECT_EQ(fallback.height, 32);
  EXPECT_EQ(fallback.rgba, std::vector<std::uint8_t>(4096, 0));
}
