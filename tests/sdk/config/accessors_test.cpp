/*
 * Checks the accessors built on the configuration store: password scrambling, the favourite VM,
 * the single-key setters, the server version and the settings gathered for a connection. The tests
 * that save run init() in a child process under a temporary home, so each loads its own store and
 * then reads the JSON file back. The connection settings tests need no file: they put a map
 * straight into the store of the test process and load from that.
 */
#include "kelta/sdk/config/accessors.hpp"

#include <gtest/gtest.h>

#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/config/connection_settings.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_config;
using json = nlohmann::json;
using kelta_testing::capture_stdout;
using kelta_testing::read_file;
using kelta_testing::run_in_child;
using kelta_testing::TempHome;

// Scrambling moves each character up by its position, 1 to 10 and then from 1 again, and writes
// the result as Base64. For "abc" that is a+1, b+2, c+3, so "bdf", stored as "YmRm".
TEST(Scramble, KnownForms) {
  struct Case {
    std::string plain, stored;
  } cases[] = {
      {"", ""},
      {"abc", "YmRm"},                    // b d f
      {"aaaaaaaaaaaa", "YmNkZWZnaGlqa2Jj"},  // shifts 1..10, then 1 and 2 again
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scramble_password(c.plain), c.stored) << c.plain;
    EXPECT_EQ(unscramble_password(c.stored), c.plain) << c.stored;
  }
}

// The shift works on code points, not bytes, so multi-byte text survives the round trip. The
// twenty-character sample runs through the cycle of ten shifts twice.
TEST(Scramble, RoundTripsAndErrors) {
  for (std::string p : {"p@ss w0rd!", "\xE5\xAF\x86\xE7\xA0\x81\xF0\x9F\x94\x91", "0123456789abcdefghij"})
    EXPECT_EQ(unscramble_password(scramble_password(p)), p) << p;
  // Unscrambling can fail at two stages, and the prefix of the error tells which one: first the
  // Base64 decoding, then the reading of the decoded bytes as UTF-8.
  auto bad64 = unscramble_password("not base64!");
  ASSERT_FALSE(bad64);
  EXPECT_TRUE(bad64.error().starts_with("Base64 decode failed: ")) << bad64.error();
  auto badutf = unscramble_password("//79");  // bytes ff fe fd
  ASSERT_FALSE(badutf);
  EXPECT_TRUE(badutf.error().starts_with("UTF-8 conversion failed: ")) << badutf.error();
  // U+D7FF shifted by 1 would be a surrogate: it is stored unshifted and comes back altered.
  std::string edge = "\xED\x9F\xBF";
  // Only the way back shifts here: U+D7FF was stored as it is, and taking 1 off gives U+D7FE, the
  // bytes ED 9F BE.
  EXPECT_EQ(unscramble_password(scramble_password(edge)), "\xED\x9F\xBE");
}

TEST(SavedPassword, StoredScrambledAndReadBackPlain) {
  TempHome home;
  EXPECT_EQ(run_in_child([&] {
              // init() comes first because a save without a config path fails.
              capture_stdout([] { init(); });
              EXPECT_EQ(get_saved_password(), "");
              std::string log = capture_stdout([] { EXPECT_TRUE(set_saved_password("abc")); });
              EXPECT_EQ(log.find("abc"), std::string::npos) << log;
              EXPECT_EQ(get_string("password"), "YmRm");
              // The setter saves by itself: the scrambled form is in the file with no call to
              // save().
              EXPECT_EQ(json::parse(read_file(config_path()))["password"], "YmRm");
              EXPECT_EQ(get_saved_password(), "abc");
              EXPECT_EQ(load_connection_settings().password, "abc");

              // A plain password from an older version is returned as stored.
              capture_stdout([] { set_string("password", "plain text!"); });
              // The space and the "!" are not Base64 characters, so unscrambling fails and the
              // getter falls back to the stored text.
              EXPECT_EQ(get_saved_password(), "plain text!");

              // A password that would come back altered is not stored, and the log never
              // shows it.
              std::string edge = "pw\xED\x9F\xBF";
              // The last character stands third, so its shift is 3: U+D7FF + 3 = U+D802, again a
              // surrogate.
              log = capture_stdout([&] { EXPECT_FALSE(set_saved_password(edge)); });
              EXPECT_NE(log.find("[WARN]"), std::string::npos);
              EXPECT_EQ(log.find(edge), std::string::npos);
              // A refused password also empties the key; the earlier "plain text!" does not stay
              // behind.
              EXPECT_EQ(get_saved_password(), "");
            }),
            0);
}

// The result tells what the toggle did: true when a favourite was set, false when it was cleared.
// Another id replaces the stored one in a single call, and only the stored id itself clears it.
TEST(Favorite, ToggleSetsReplacesAndClears) {
  TempHome home;
  EXPECT_EQ(run_in_child([&] {
              capture_stdout([] { init(); });
              std::string log = capture_stdout([] { EXPECT_TRUE(toggle_favorite_vm("101", "Win 11")); });
              EXPECT_NE(log.find("[ui_config] Setting favorite VM: Win 11 (101)"), std::string::npos) << log;
              EXPECT_EQ(get_string("favorite_vm_id"), "101");
              EXPECT_EQ(get_string("favorite_vm_name"), "Win 11");
              capture_stdout([] { EXPECT_TRUE(toggle_favorite_vm("102", "Ubuntu")); });
              EXPECT_EQ(get_string("favorite_vm_id"), "102");
              EXPECT_EQ(get_string("favorite_vm_name"), "Ubuntu");
              log = capture_stdout([] { EXPECT_FALSE(toggle_favorite_vm("102", "Ubuntu")); });
              EXPECT_NE(log.find("[ui_config] Clearing favorite VM"), std::string::npos) << log;
              EXPECT_EQ(get_string("favorite_vm_id"), "");
              EXPECT_EQ(get_string("favorite_vm_name"), "");
              json doc = json::parse(read_file(config_path()));
              // Clearing stores empty texts and keeps the keys. A missing key would read as null
              // here and fail the comparison.
              EXPECT_EQ(doc["favorite_vm_id"], "");
              // An empty stored id never matches, not even an empty id.
              capture_stdout([] { EXPECT_TRUE(toggle_favorite_vm("", "nameless")); });
              EXPECT_EQ(get_string("favorite_vm_name"), "nameless");
            }),
            0);
}

// The eleven values all differ, so a setter that wrote to another one's key would show up.
TEST(Setters, EachWritesItsOwnKey) {
  TempHome home;
  EXPECT_EQ(run_in_child([&] {
              capture_stdout([] {
                init();
                EXPECT_TRUE(set_rdp_bpp("16"));
                EXPECT_TRUE(set_rdp_mic("on"));
                EXPECT_TRUE(set_rdp_scale("140"));
                EXPECT_TRUE(set_rdp_sounds("local"));
                EXPECT_TRUE(set_rdp_decoder("h264"));
                EXPECT_TRUE(set_rdp_network("lan"));
                EXPECT_TRUE(set_sdl_decoder("h265"));
                EXPECT_TRUE(set_sdl_renderer("gl"));
                EXPECT_TRUE(set_kelta_bitrate("20"));
                EXPECT_TRUE(set_kelta_fps("30"));
                EXPECT_TRUE(set_moonlight_decoder("software"));
              });
              json doc = json::parse(read_file(config_path()));
              json expected = {{"rdp_bpp", "16"},      {"rdp_mic", "on"},       {"rdp_scale", "140"},
                               {"rdp_sounds", "local"}, {"rdp_decoder", "h264"}, {"rdp_network", "lan"},
                               {"sdl_decoder", "h265"}, {"sdl_renderer", "gl"},  {"kelta_bitrate", "20"},
                               {"kelta_fps", "30"},     {"moonlight_decoder", "software"}};
              for (auto& [k, v] : expected.items()) EXPECT_EQ(doc[k], v) << k;
            }),
            0);
}

TEST(ServerVersion, EmptyUntilSet) {
  EXPECT_EQ(run_in_child([] {
              EXPECT_EQ(server_version(), "");
              set_server_version("2.4.1");
              EXPECT_EQ(server_version(), "2.4.1");
            }),
            0);
}

TEST(ConnectionSettings, ConversionsAndFallbacks) {
  struct Case {
    ConfigMap map;
    std::string server;
    std::uint32_t bitrate, fps;
  } cases[] = {
      {{{"server", "https://host:3002"}}, "host:3002", 10, 60},
      {{{"server", "http://host"}}, "host", 10, 60},
      {{{"server", "host:1"}}, "host:1", 10, 60},
      {{{"server", "https://a/http://b"}}, "a/b", 10, 60},
      {{{"kelta_bitrate", "20"}, {"kelta_fps", "+30"}}, "127.0.0.1:3002", 20, 30},
      {{{"kelta_bitrate", "+20"}}, "127.0.0.1:3002", 20, 60},
      {{{"kelta_bitrate", "-5"}}, "127.0.0.1:3002", 10, 60},
      {{{"kelta_bitrate", "20 "}}, "127.0.0.1:3002", 10, 60},
      {{{"kelta_bitrate", ""}}, "127.0.0.1:3002", 10, 60},
      {{{"kelta_bitrate", "99999999999"}}, "127.0.0.1:3002", 10, 60},
      {{{"kelta_bitrate", 20}}, "127.0.0.1:3002", 10, 60},  // a number is not a text
  };
  for (const auto& c : cases) {
    // Replaces the whole map, so nothing from the previous case remains and keys a case leaves out
    // take their fallbacks.
    replace_config_map(c.map);
    auto s = load_connection_settings();
    EXPECT_EQ(s.server_address, c.server);
    EXPECT_EQ(s.kelta_bitrate, c.bitrate);
    EXPECT_EQ(s.kelta_fps, c.fps);
  }
}

// These fallbacks belong to the loader and can differ from the schema defaults: fullscreen is
// false here, but true after a start without a config file.
TEST(ConnectionSettings, AbsentKeysTakeTheirOwnFallbacks) {
  replace_config_map({});
  auto s = load_connection_settings();
  EXPECT_TRUE(s.menubar);
  EXPECT_FALSE(s.fullscreen);
  EXPECT_FALSE(s.rdp_admin);
  EXPECT_FALSE(s.ignore_ssl);
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.moonlight_fps, "60");
  EXPECT_EQ(s.rdp_bpp, "auto");
  EXPECT_EQ(s.sdl_renderer, "auto");
  EXPECT_EQ(s.username, "");
  EXPECT_EQ(s.password, "");

  // Keys checked above now hold values other than their fallbacks, so a setting that ignored the
  // map would be noticed.
  replace_config_map({{"moonlight_fps", "30"}, {"menubar", false}, {"fullscreen", true}, {"freerdp_usermode", true},
                      {"usbautoconnect", true}, {"ignore_ssl", true}, {"ipv6", "true"}, {"username", "bob"}, {"password", "YmRm"}});
  s = load_connection_settings();
  EXPECT_EQ(s.moonlight_fps, "30");
  EXPECT_FALSE(s.menubar);
  EXPECT_TRUE(s.fullscreen);
  EXPECT_TRUE(s.freerdp_usermode);
  EXPECT_TRUE(s.usbautoconnect);
  EXPECT_TRUE(s.ignore_ssl);
  EXPECT_FALSE(s.ipv6);  // a text is not a boolean
  EXPECT_EQ(s.username, "bob");
  // The loader unscrambles the password, so callers get the plain text.
  EXPECT_EQ(s.password, "abc");
}
