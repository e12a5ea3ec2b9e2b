/*
 * Checks how settings are described, converted and carried over from older config files. The
 * schema is the shared table: tests of single values come first, then whole maps of renamed keys,
 * then files on disk that init() merges into the current one. Tests that call init() do so in a
 * child process, so each call stands for one program start with nothing loaded yet. The temporary
 * home belongs to the parent, which lets a second child find what the first one wrote.
 */
#include "kelta/sdk/config/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "kelta/sdk/build_config.hpp"

#include "kelta/testing/support.hpp"

using namespace kelta_config;
using json = nlohmann::json;
using kelta_testing::capture_stdout;
using kelta_testing::read_file;
using kelta_testing::run_in_child;
using kelta_testing::TempHome;
using kelta_testing::write_file;
namespace fs = std::filesystem;

// Keys and aliases go into one set, because an alias equal to another key would leave a migrated
// value with two possible owners.
TEST(Schema, KeysAreUniqueAndDefaultsHaveTheirKinds) {
  auto schema = config_key_schema();
  std::set<std::string> names;
  for (const auto& e : schema) {
    EXPECT_TRUE(names.insert(e.key).second) << e.key;
    for (const auto& a : e.aliases) EXPECT_TRUE(names.insert(a).second) << a;
    // A default must come through its own kind's coercion unchanged. Otherwise a setting filled in
    // from the schema would differ from the same setting read back.
    EXPECT_EQ(coerce_value(e.default_value, e.kind), e.default_value) << e.key;
  }
  // Pins both ends of the table, so an entry put before the first or after the last shows up here.
  EXPECT_EQ(schema.front().key, "server");
  EXPECT_EQ(schema.back().key, "has_auto_connected_favorite");
}

// Coercion is strict about form. Text booleans match in lower case alone, numbers do not count as
// booleans, and integer text allows one sign but no blanks, fraction or hex. The integer range is
// that of a signed 64-bit value: 9223372036854775807 is accepted, while one more, given as text,
// is refused instead of wrapping.
TEST(Schema, Coercion) {
  using K = ConfigValueKind;
  struct Case {
    json in;
    K kind;
    // An empty optional means the value cannot be used for that kind, which leaves the caller free
    // to try an older name or the default.
    std::optional<json> out;
  } cases[] = {
      {"text", K::String, json("text")},
      {true, K::String, json("true")},
      {500, K::String, json("500")},
      {1.5, K::String, json("1.5")},
      {-3, K::String, json("-3")},
      {nullptr, K::String, std::nullopt},
      {json::array(), K::String, std::nullopt},
      {json::object(), K::String, std::nullopt},
      {false, K::Bool, json(false)},
      {"true", K::Bool, json(true)},
      {"yes", K::Bool, json(true)},
      {"on", K::Bool, json(true)},
      {"1", K::Bool, json(true)},
      {"false", K::Bool, json(false)},
      {"no", K::Bool, json(false)},
      {"off", K::Bool, json(false)},
      {"0", K::Bool, json(false)},
      {"TRUE", K::Bool, std::nullopt},
      {"Yes", K::Bool, std::nullopt},
      {"Off", K::Bool, std::nullopt},
      {1, K::Bool, std::nullopt},
      {0, K::Bool, std::nullopt},
      {750, K::Integer, json(750)},
      {-2, K::Integer, json(-2)},
      {750.0, K::Integer, std::nullopt},
      {json(18446744073709551615ull), K::Integer, std::nullopt},
      {json(9223372036854775807ull), K::Integer, json(9223372036854775807ll)},
      {"750", K::Integer, json(750)},
      {"+500", K::Integer, json(500)},
      {"-3", K::Integer, json(-3)},
      {"", K::Integer, std::nullopt},
      {"+", K::Integer, std::nullopt},
      {" 5", K::Integer, std::nullopt},
      {"5.0", K::Integer, std::nullopt},
      {"0x10", K::Integer, std::nullopt},
      {"9223372036854775808", K::Integer, std::nullopt},
      {true, K::Integer, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(coerce_value(c.in, c.kind), c.out) << c.in.dump() << " " << int(c.kind);
}

// Known languages are matched in a few exact spellings, and other text comes back untouched. So
// "zh_CN" becomes "zh-CN", but "zh_cn", "ZH" and "en-us " with its trailing blank stay as they
// are, since neither case nor blanks are evened out first.
TEST(Schema, LanguageNormalisation) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"en", "en-US"}, {"zh", "zh-CN"}, {"ja", "ja-JP"}, {"ko", "ko-KR"},    {"ru", "ru-RU"},
      {"zh-cn", "zh-CN"}, {"zh-CN", "zh-CN"}, {"zh_CN", "zh-CN"}, {"ko_KR", "ko-KR"}, {"ru-ru", "ru-RU"},
      {"", ""},           {"fr-FR", "fr-FR"}, {"ZH", "ZH"},       {"zh_cn", "zh_cn"}, {"en-us ", "en-us "},
      {"EN-US", "EN-US"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_language(c.in), c.out) << c.in;
}

// For each setting the current name is tried first, then the older names in schema order, then the
// default; a value that fails coercion counts as absent. With moonlight_game "maybe" and gameOpt
// "yes", the first is no boolean, so the second gives true. With fullscreen "Off" there is no
// other name to try, and the default true is used. The password is decided after save_password has
// been coerced, so the text "no" empties it just as false does.
TEST(Migration, KeysMoveToTheirCurrentNamesAndTakeTheirKinds) {
  struct Case {
    std::string what;
    ConfigMap in;
    std::string key;
    json expected;
  } cases[] = {
      {"older name", {{"contype", "moonlight"}}, "connecttype", "moonlight"},
      {"current number beats older text", {{"moonlight_fps", 30}, {"fps", "25"}}, "moonlight_fps", "30"},
      {"older name alone", {{"fps", "25"}}, "moonlight_fps", "25"},
      {"first older name wins", {{"gameOpt", false}, {"moonlight_game_opt", true}}, "moonlight_game", true},
      {"unusable current falls back to older", {{"moonlight_game", "maybe"}, {"gameOpt", "yes"}}, "moonlight_game", true},
      {"text off", {{"fullscreen", "off"}}, "fullscreen", false},
      {"capitalised Off is unusable", {{"fullscreen", "Off"}}, "fullscreen", true},
      {"number 0 is unusable", {{"fullscreen", 0}}, "fullscreen", true},
      {"integer from text", {{"long_press_delay", "750"}}, "long_press_delay", 750},
      {"fractional integer", {{"long_press_delay", 750.0}}, "long_press_delay", 500},
      {"language short form", {{"language", "en"}}, "language", "en-US"},
      {"language underscore", {{"language", "ko_KR"}}, "language", "ko-KR"},
      {"language unknown", {{"language", "fr-FR"}}, "language", "fr-FR"},
      {"language from locale", {{"locale", "zh"}}, "language", "zh-CN"},
      {"password dropped", {{"save_password", false}, {"password", "YmRm"}}, "password", ""},
      {"password kept", {{"save_password", true}, {"password", "YmRm"}}, "password", "YmRm"},
      {"save_password from text", {{"save_password", "no"}, {"password", "YmRm"}}, "password", ""},
      {"foreign key survives", {{"rdp_bpp", 16}}, "rdp_bpp", 16},
  };
  for (const auto& c : cases) {
    ConfigMap out = migrate_legacy_keys(c.in);
    // Stops here when the key is absent, because at() below would throw.
    ASSERT_TRUE(out.count(c.key)) << c.what;
    EXPECT_EQ(out.at(c.key), c.expected) << c.what;
    // Whatever the input, the result holds the full schema under current names and no alias. Code
    // that reads settings can then rely on one name per setting.
    for (const auto& e : config_key_schema()) {
      EXPECT_TRUE(out.count(e.key)) << c.what << ": " << e.key;
      for (const auto& a : e.aliases) EXPECT_FALSE(out.count(a)) << c.what << ": " << a;
    }
  }
  // The input is not changed.
  ConfigMap in{{"contype", "rdp"}};
  // The result is dropped on purpose. Had the map been filled in place, it would now hold an entry
  // for each schema key instead of one.
  migrate_legacy_keys(in);
  EXPECT_EQ(in.size(), 1u);
}

TEST(Migration, EveryOtherKeyGetsItsDefault) {
  ConfigMap out = migrate_legacy_keys({{"contype", "moonlight"}});
  for (const auto& e : config_key_schema()) {
    // connecttype is left out because the input sets it through its older name contype.
    if (e.key != "connecttype") {
      EXPECT_EQ(out.at(e.key), e.default_value) << e.key;
    }
  }
}

namespace {

// The second older file shares a folder with the current one, while the first lies directly in the
// home. Where both hold a setting, the second wins.
fs::path current(const TempHome& h) { return h.path() / ".dunmarch" / "keltaconfig.json"; }
fs::path first_old(const TempHome& h) { return h.path() / ".keltathinclientconfig.json"; }
fs::path second_old(const TempHome& h) { return h.path() / ".dunmarch" / "kelta_config.json"; }

}  // namespace

TEST(OlderFiles, OneOlderFileIsMigratedOnceAndLeftInPlace) {
  TempHome home;
  write_file(first_old(home), R"({"server": "https://old:1", "contype": "rdp", "custom": 7})");
  // The file and the loaded settings are both checked, so a migration that is saved but not put to
  // use, or the reverse, fails.
  EXPECT_EQ(run_in_child([&] {
              std::string log = capture_stdout([] { init(); });
              EXPECT_NE(log.find("Old config migrated to " + current(home).string()), std::string::npos) << log;
              json doc = json::parse(read_file(current(home)));
              EXPECT_EQ(doc["server"], "https://old:1");
              EXPECT_EQ(doc["connecttype"], "rdp");
              EXPECT_EQ(doc["custom"], 7);
              EXPECT_FALSE(doc.contains("contype"));
              EXPECT_EQ(get_string("connecttype"), "rdp");
              EXPECT_TRUE(fs::exists(first_old(home)));
            }),
            0);
  // The next start loads the current file and does not migrate again.
  write_file(first_old(home), R"({"server": "https://changed:2"})");
  // The older file now names another server. Seeing the first address again proves that it was not
  // read a second time.
  EXPECT_EQ(run_in_child([&] {
              std::string log = capture_stdout([] { init(); });
              EXPECT_NE(log.find("Config loaded from "), std::string::npos) << log;
              EXPECT_EQ(get_string("server"), "https://old:1");
            }),
            0);
}

// Defaults may be filled in only after both files are merged. If the second file were completed on
// its own first, its default server and username would replace the values from the first. Names
// have to be matched across files too: fps "25" and moonlight_fps 30 are one setting, and the
// later 30 ends up as the text "30".
TEST(OlderFiles, ALaterFileWinsOnlyForTheSettingsItHolds) {
  TempHome home;
  write_file(first_old(home), R"({"server": "https://first.example", "username": "bob", "fps": "25",
                                  "contype": "rdp", "only_first": true})");
  // The second file names two of the first file's settings under their current and older names.
  write_file(second_old(home), R"({"fullscreen": false, "moonlight_fps": 30, "connecttype": "spice"})");
  EXPECT_EQ(run_in_child([&] {
              capture_stdout([] { init(); });
              // Runs the same checks on the settings in memory and on the saved file, which must
              // agree.
              for (const auto& doc : {json(snapshot()), json::parse(read_file(current(home)))}) {
                EXPECT_EQ(doc["server"], "https://first.example");
                EXPECT_EQ(doc["username"], "bob");
                EXPECT_EQ(doc["fullscreen"], false);
                EXPECT_EQ(doc["moonlight_fps"], "30");
                EXPECT_EQ(doc["connecttype"], "spice");
                EXPECT_EQ(doc["only_first"], true);
                EXPECT_FALSE(doc.contains("fps"));
                EXPECT_FALSE(doc.contains("contype"));
                // Settings neither file holds still get their defaults.
                EXPECT_EQ(doc["autologin"], true);
                EXPECT_EQ(doc["long_press_delay"], 500);
              }
            }),
            0);
}

// The switch and the password come from different files, so the rule that drops the password has
// to work on the merged settings, not file by file.
TEST(OlderFiles, ALaterFileSwitchingSavePasswordOffDropsAnEarlierPassword) {
  TempHome home;
  write_file(first_old(home), R"({"username": "bob", "password": "c2VjcmV0"})");
  write_file(second_old(home), R"({"save_password": false})");
  EXPECT_EQ(run_in_child([&] {
              capture_stdout([] { init(); });
              EXPECT_EQ(get_string("username"), "bob");
              EXPECT_EQ(get_string("password"), "");
              // Searches the raw text rather than one key, so the password cannot remain under
              // some other name.
              EXPECT_EQ(read_file(current(home)).find("c2VjcmV0"), std::string::npos);
            }),
            0);
}

// One unreadable file stops the whole migration, even though the first file is good.
TEST(OlderFiles, ABrokenOlderFileAbortsTheMigration) {
  TempHome home;
  write_file(first_old(home), R"({"server": "https://first:1"})");
  write_file(second_old(home), "{broken");
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(run_in_child([&] {
                std::string log = capture_stdout([] { init(); });
                EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
                EXPECT_NE(log.find("Config migration failed: Parse " + second_old(home).string() + " failed: "),
                          std::string::npos)
                    << log;
                // No current file may be left behind. The next start would load it and skip the
                // migration, and the older settings would stay unused even after the broken file
                // was repaired.
                EXPECT_FALSE(fs::exists(current(home)));
                // Nothing from the good first file is kept either; this start runs on the built-in
                // server.
                EXPECT_EQ(get_string("server"), std::string(kelta_build::default_server));
              }),
              0)
        << "run " << run;  // the next start tries again, with the same result
  }
}

TEST(OlderFiles, ReadErrorsNameTheFile) {
  TempHome home;
  // A home without older files gives false, since there is nothing to migrate.
  EXPECT_EQ(migrate_legacy_config_files(current(home)), false);
  write_file(home.path() / "arr.json", "[]");
  // The byte 0xff cannot occur in UTF-8. This is reported as a failed read, not as a failed parse.
  write_file(home.path() / "bad.json", "{\"a\": \"\xff\"}");
  write_file(home.path() / "folder.json" / "inside", "x");
  // Breaks off inside the password text. A JSON parser's own message tends to quote the last token
  // it read, which here would be the password.
  write_file(home.path() / "cut.json", "{\"password\": \"c2VjcmV0");
  struct Case {
    std::string name, error_start;
  } cases[] = {
      {"nope.json", "Read {} failed: No such file or directory"},
      {"folder.json", "Read {} failed: Is a directory"},
      {"bad.json", "Read {} failed: "},
      {"arr.json", "Parse {} failed: "},
      {"cut.json", "Parse {} failed: "},
  };
  // Opening a FIFO that has no writer can block, and /dev/zero has no end. The reader must refuse
  // both, as well as a file beyond kMaxConfigFileBytes, with a reason.
  for (auto kind : {kelta_testing::Unusable::Fifo, kelta_testing::Unusable::LinkToDevZero,
                    kelta_testing::Unusable::TooLarge}) {
    SCOPED_TRACE(kelta_testing::unusable_name(kind));
    auto path = home.path() / kelta_testing::unusable_name(kind);
    std::string reason = kelta_testing::put_unusable(kind, path, kMaxConfigFileBytes);
    EXPECT_EQ(kelta_testing::run_in_child([&] {
                // Keeps a reader that hangs from holding up the whole test run.
                kelta_testing::bound_child(10);
                auto r = read_legacy_config_file(path);
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), fmt::format("Read {} failed: {}", path.string(), reason));
              }),
              0);
  }
  for (const auto& c : cases) {
    auto path = home.path() / c.name;
    auto r = read_legacy_config_file(path);
    ASSERT_FALSE(r) << c.name;
    // The expected start is a format string picked at run time, so fmt::runtime is needed to get
    // past the compile-time check.
    EXPECT_TRUE(r.error().starts_with(fmt::format(fmt::runtime(c.error_start), path.string()))) << r.error();
    // The text ends up in a log line: it never quotes the file, which may hold the password.
    EXPECT_EQ(r.error().find("c2VjcmV0"), std::string::npos) << r.error();
  }
}
