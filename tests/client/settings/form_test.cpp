// The form's state: what it reads from the configuration, what Save writes and in which
// order, how failures are reported, and the serial-port choices.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/settings/settings_window.hpp"
#include "settings_support.hpp"

using namespace kelta_settings;
using namespace kelta_gui;
using json = nlohmann::json;
using kelta_testing::capture_stdout;
using settings_testing::drain;
using settings_testing::FakeHost;
using settings_testing::in_fresh_home;

namespace {

// The 28 keys Save writes, with the value each takes in `edited` below.
const json edited_values = {
    {"server", "https://edited.example:8443"}, {"connecttype", "spice"},
    {"debug", true}, {"menubar", false}, {"fullscreen", true}, {"multimon", true},
    {"autologin", true}, {"macmode", true}, {"serial", "/dev/ttyUSB0"},
    {"moonlight_bitrate", "200"}, {"moonlight_fps", "144"}, {"moonlight_game", true},
    {"moonlight_encoder", "HEVC"}, {"moonlight_decoder", "software"}, {"moonlight_444", true},
    {"kelta_external_mode", true}, {"kelta_use_relay", true}, {"sdl_decoder", "h265"},
    {"sdl_renderer", "sink"}, {"kelta_bitrate", "50"}, {"kelta_fps", "120"},
    {"rdp_decoder", "rfx"}, {"rdp_bpp", "16"}, {"rdp_sounds", "off"}, {"rdp_mic", "on"},
    {"rdp_admin", true}, {"rdp_scale", "140"}, {"rdp_network", "lan"}};

// Sets the fields behind the keys of `edited_values`, with values that differ from the defaults,
// so a key that Save skips or mixes up shows as a mismatch. A new setting has to be added here, in
// `edited_values`, in `form_values` and in the defaults table below, or these tests pass without
// looking at it.
void edit(SettingsWindow& w) {
  // The two trailing slashes are deliberate: `edited_values` holds the address without them, so
  // the comparison after a save also covers the trimming.
  w.server = "https://edited.example:8443//";
  w.connecttype = "spice";
  w.debug = w.fullscreen = w.multimon = w.autologin = w.macmode = true;
  w.menubar = false;
  w.serial = "/dev/ttyUSB0";
  w.moonlight_bitrate = "200";
  w.moonlight_fps = "144";
  w.moonlight_game = true;
  w.moonlight_encoder = "HEVC";
  w.moonlight_decoder = "software";
  w.moonlight_444 = w.kelta_external_mode = w.kelta_use_relay = true;
  w.sdl_decoder = "h265";
  w.sdl_renderer = "sink";
  w.kelta_bitrate = "50";
  w.kelta_fps = "120";
  w.rdp_decoder = "rfx";
  w.rdp_bpp = "16";
  w.rdp_sounds = "off";
  w.rdp_mic = "on";
  w.rdp_admin = true;
  w.rdp_scale = "140";
  w.rdp_network = "lan";
  // Has no counterpart in `edited_values`. Tests use it to show that Save leaves the stored
  // language alone and that a reload keeps the form's language.
  w.language = "ja-JP";
}

// Puts the form under the same key names as the configuration, so one comparison with
// `edited_values` or the defaults covers it and a failure prints both sides. The language is left
// out because Save does not write it.
json form_values(const SettingsWindow& w) {
  // nlohmann::json makes an object out of a list whose elements are pairs starting with a string.
  // An element of another shape would turn the whole result into an array, and the comparisons
  // would fail.
  return {{"server", w.server}, {"connecttype", w.connecttype}, {"debug", w.debug},
          {"menubar", w.menubar}, {"fullscreen", w.fullscreen}, {"multimon", w.multimon},
          {"autologin", w.autologin}, {"macmode", w.macmode}, {"serial", w.serial},
          {"moonlight_bitrate", w.moonlight_bitrate}, {"moonlight_fps", w.moonlight_fps},
          {"moonlight_game", w.moonlight_game}, {"moonlight_encoder", w.moonlight_encoder},
          {"moonlight_decoder", w.moonlight_decoder}, {"moonlight_444", w.moonlight_444},
          {"kelta_external_mode", w.kelta_external_mode}, {"kelta_use_relay", w.kelta_use_relay},
          {"sdl_decoder", w.sdl_decoder}, {"sdl_renderer", w.sdl_renderer},
          {"kelta_bitrate", w.kelta_bitrate}, {"kelta_fps", w.kelta_fps},
          {"rdp_decoder", w.rdp_decoder}, {"rdp_bpp", w.rdp_bpp}, {"rdp_sounds", w.rdp_sounds},
          {"rdp_mic", w.rdp_mic}, {"rdp_admin", w.rdp_admin}, {"rdp_scale", w.rdp_scale},
          {"rdp_network", w.rdp_network}};
}

// Returns the matching lines in log order, without their newline. An empty needle is found in any
// string, so it returns the complete log line by line, which the save-order test relies on.
std::vector<std::string> lines_containing(const std::string& log, std::string_view needle) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A final newline adds no empty line: "a\nb\n" has size 4, the second line ends at 3, and start
  // becomes 4, which ends the loop.
  while (start < log.size()) {
    auto end = log.find('\n', start);
    // The last line may lack a newline. Its end is then the log's size, and start moves one past
    // that, which still ends the loop.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace

TEST(SettingsForm, EmptyConfigurationGivesTheDefaults) {
  in_fresh_home([](const auto&) {
    // Empties the store before the window is created, since `create` reads the configuration at
    // that moment. The values compared below are then the form's own fallbacks.
    kelta_config::replace_config_map({});
    FakeHost host;
    host.serial_json = R"(["/dev/ttyS0","/dev/ttyUSB1"])";
    auto w = SettingsWindow::create(host.parts());
    const json defaults = {
        {"server", "https://127.0.0.1:3002"}, {"connecttype", "kelta"}, {"debug", false},
        {"menubar", true}, {"fullscreen", false}, {"multimon", false}, {"autologin", false},
        {"macmode", false}, {"serial", ""}, {"moonlight_bitrate", "auto"}, {"moonlight_fps", "60"},
        {"moonlight_game", false}, {"moonlight_encoder", "auto"}, {"moonlight_decoder", "auto"},
        {"moonlight_444", false}, {"kelta_external_mode", false}, {"kelta_use_relay", false},
        {"sdl_decoder", "auto"}, {"sdl_renderer", "auto"}, {"kelta_bitrate", "10"},
        {"kelta_fps", "60"}, {"rdp_decoder", "auto"}, {"rdp_bpp", "auto"}, {"rdp_sounds", "auto"},
        {"rdp_mic", "auto"}, {"rdp_admin", false}, {"rdp_scale", "auto"}, {"rdp_network", "auto"}};
    // JSON comparison is strict about types, so a frame rate held as the number 60 would not equal
    // the string "60".
    EXPECT_EQ(form_values(w), defaults);
    EXPECT_EQ(w.language, "");
    // The list from the host follows a leading "None" entry, which stands for no port; the stored
    // serial value for that state is the empty string, not "None".
    EXPECT_EQ(w.serial_ports, (std::vector<std::string>{"None", "/dev/ttyS0", "/dev/ttyUSB1"}));
    EXPECT_FALSE(w.open);
    EXPECT_FALSE(w.testing->load());
    EXPECT_EQ(w.current_tab, SettingsTab::General);
    EXPECT_EQ(w.protocol_tab, ProtocolTab::Rdp);
    EXPECT_EQ(w.message_boxes.queued(), 0u);
  });
}

TEST(SettingsForm, OnlyValuesOfTheReadTypeCount) {
  in_fresh_home([](const auto&) {
        // Going through `ConfigMap` keeps the JSON types, so the store really holds a string under
        // a switch's key and a number under a text key. The mistyped values also contradict the
        // defaults: if "false" were converted, `menubar` would turn false and the test would
        // notice.
        kelta_config::replace_config_map(json::parse(
            R"({"menubar":"false","moonlight_fps":120,"debug":"true","rdp_bpp":"24","rdp_admin":true,
                "language":"ko-KR","server":"http://10.0.0.5:3002/"})")
                                             .get<kelta_config::ConfigMap>());
        auto w = SettingsWindow::create(FakeHost{}.parts());
        EXPECT_TRUE(w.menubar);             // a string, not a bool
        EXPECT_EQ(w.moonlight_fps, "60");   // a number, not a string
        EXPECT_FALSE(w.debug);              // a string, not a bool
        EXPECT_EQ(w.rdp_bpp, "24");
        EXPECT_TRUE(w.rdp_admin);
        EXPECT_EQ(w.language, "ko-KR");
        EXPECT_EQ(w.server, "http://10.0.0.5:3002/");  // read as stored
      });
}

TEST(SettingsForm, SaveWritesEveryKeyAndReplacesTheApiClient) {
  in_fresh_home([](const std::filesystem::path&) {
    // The slot starts with a client for another server that carries a token. A replaced client
    // then shows in two ways: the new base address and the missing token.
    ASSERT_TRUE(kelta_api::init_api_client(kelta_testing::test_slot(), "https://old.example"));
    kelta_api::set_api_token(kelta_testing::test_slot(), "secret-token");
    HeadlessUi ui;
    // Stored before the window is created and different from the "ja-JP" that `edit` puts into the
    // form. If Save wrote the language, the file would hold "ja-JP" below. The capture also keeps
    // the setter's log lines out of the test output.
    capture_stdout([] { kelta_config::set_string("language", "ru-RU"); });
    auto w = SettingsWindow::create(FakeHost{}.parts());
    edit(w);
    std::string log = capture_stdout([&] { w.save(); });

    // The file holds the 28 keys as the form has them; the language is not Save's.
    auto file = json::parse(kelta_testing::read_file(kelta_config::config_path()));
    // Compares key by key instead of the whole document, because the file also holds the language,
    // which `edited_values` does not have.
    for (const auto& [key, value] : edited_values.items()) EXPECT_EQ(file[key], value) << key;
    EXPECT_EQ(file["language"], "ru-RU");
    // Save changes the form too: the trimmed address goes back into the field, so what the user
    // sees matches what was stored.
    EXPECT_EQ(form_values(w), edited_values);  // the server without its slashes

    auto client = kelta_api::get_api_client(kelta_testing::test_slot());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->base_url(), "https://edited.example:8443");
    // A token belongs to the server that issued it, so it must not travel to the client for the
    // new address.
    EXPECT_FALSE(client->token());

    auto boxes = drain(ui, w.message_boxes);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, MessageBoxKind::Info);
    EXPECT_EQ(boxes[0].title, "Settings saved");
    EXPECT_EQ(boxes[0].message, "Settings have been successfully saved to configuration file");
    EXPECT_TRUE(boxes[0].auto_close);
    EXPECT_EQ(lines_containing(log, "settings saved to config file and api client refreshed").size(), 1u);
    // The token was set on the old client, and replacing that client must not print it.
    EXPECT_EQ(log.find("secret-token"), std::string::npos);
  });
}

TEST(SettingsForm, ServerSlashesTable) {
  struct Case {
    std::string typed, saved;
  } cases[] = {
      {"https://srv.example:3002//", "https://srv.example:3002"},
      {"///", ""},
      {"https://srv.example/ ", "https://srv.example/ "},
      {"srv.example:3002", "srv.example:3002"},  // no scheme is added
  };
  for (const auto& c : cases) {
    // A fresh home for each row keeps the address saved by one case from being what the next case
    // reads.
    in_fresh_home([&](const auto&) {
      auto w = SettingsWindow::create(FakeHost{}.parts());
      w.server = c.typed;
      capture_stdout([&] { w.save(); });
      EXPECT_EQ(w.server, c.saved) << c.typed;
      EXPECT_EQ(kelta_config::get_string("server"), c.saved) << c.typed;
      // The form, the store and the client must agree on the trimmed address. This holds for the
      // empty address as well: the save still leaves a client in the slot, with an empty base
      // address.
      auto client = kelta_api::get_api_client(kelta_testing::test_slot());
      ASSERT_TRUE(client);
      EXPECT_EQ(client->base_url(), c.saved) << c.typed;
    });
  }
}

TEST(SettingsForm, SaveRefusesAServerAddressTheToolkitCouldNotHold) {
  in_fresh_home([](const std::filesystem::path&) {
    ASSERT_TRUE(kelta_api::init_api_client(kelta_testing::test_slot(), "https://old.example"));
    HeadlessUi ui;
    // Puts a real file on disk first, so there is content that a refused save could damage.
    capture_stdout([] {
      kelta_config::set_string("server", "https://old.example");
      ASSERT_TRUE(kelta_config::save());
    });
    // Setters save the file on their own, so refusing after the first setter would be too late.
    // Comparing the whole text catches even one key written before the address was checked.
    const std::string file_before = kelta_testing::read_file(kelta_config::config_path());
    auto w = SettingsWindow::create(FakeHost{}.parts());
    // Changes the other fields as well, so the unchanged file proves that the refusal covers the
    // complete form and not just the address.
    edit(w);
    // The bytes EF BF BD are U+FFFD, the replacement character. The original character is already
    // lost at this point, so saving would store an address the user did not type.
    w.server = "https://\xEF\xBF\xBD.example";  // an emoji typed into the host name
    capture_stdout([&] { w.save(); });

    EXPECT_EQ(kelta_testing::read_file(kelta_config::config_path()), file_before);
    EXPECT_EQ(kelta_config::get_string("server"), "https://old.example");
    auto client = kelta_api::get_api_client(kelta_testing::test_slot());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->base_url(), "https://old.example");
    // The field keeps the refused text, so the user can correct it instead of typing the address
    // again.
    EXPECT_EQ(w.server, "https://\xEF\xBF\xBD.example");
    settings_testing::expect_unsupported_address_box(ui, w.message_boxes, "Failed to save settings");
  });
}

TEST(SettingsForm, SaveOrderShowsInTheWarningsOfAnUnwritableFile) {
  kelta_testing::TempHome home;
  // A directory where the file should be: every save fails.
  std::filesystem::create_directories(home.path() / ".dunmarch" / "keltaconfig.json");
  kelta_testing::ScopedEnv a("KELTA_LOG_LEVEL", std::nullopt), b("LOG_LEVEL", std::nullopt);
  // Runs the body in a child process and compares its result with 0. The configuration store and
  // the log level are shared by the whole process, and this test leaves both changed.
  EXPECT_EQ(kelta_testing::run_in_child([&] {
              capture_stdout([] { kelta_config::init(); });
              ASSERT_TRUE(kelta_api::init_api_client(kelta_testing::test_slot(), "https://old.example"));
              // Starts at Warn, which still lets the setters' warnings through and differs from
              // the Debug level expected after the save. The change can then only come from the
              // debug switch.
              kelta_log::set_log_level(kelta_log::LogLevel::Warn);
              HeadlessUi ui;
              auto w = SettingsWindow::create(FakeHost{}.parts());
              edit(w);
              std::string log = capture_stdout([&] { w.save(); });

              // One warning per setter, in Save's order: t = text, b = switch, with the
              // log level recomputed right after the debug switch.
              std::string pattern;
              // Walks the complete log in order, so the pattern records the sequence of the
              // setters and not just their number.
              for (const auto& line :
                   lines_containing(log, "")) {
                if (line.find("Auto-save failed after set_string") != std::string::npos) pattern += 't';
                if (line.find("Auto-save failed after set_bool") != std::string::npos) pattern += 'b';
                if (line.find("Log level reloaded: DEBUG") != std::string::npos) pattern += '|';
              }
              // 28 letters, one for each key, in the order of `edited_values`: server and
              // connecttype give "tt", debug gives "b" and then the level change "|", menubar to
              // macmode give "bbbbb", and so on to rdp_network. A key that is added or moved in
              // Save changes this string.
              EXPECT_EQ(pattern, "ttb|bbbbbtttbttbbbttttttttbtt");
              EXPECT_EQ(kelta_log::log_level(), kelta_log::LogLevel::Debug);
              // The setters' failed writes are warnings. Just the final explicit save counts as an
              // error, so the user gets one box instead of one for each key.
              EXPECT_EQ(lines_containing(log, "[ERROR]").size(), 1u) << log;
              EXPECT_EQ(lines_containing(log, "save config failed: ").size(), 1u) << log;

              auto boxes = drain(ui, w.message_boxes);
              ASSERT_EQ(boxes.size(), 1u);
              EXPECT_EQ(boxes[0].kind, MessageBoxKind::Error);
              EXPECT_FALSE(boxes[0].auto_close);
              EXPECT_EQ(boxes[0].title, "Failed to save settings");
              // Only the start is compared, because the rest describes the particular write
              // failure.
              EXPECT_TRUE(boxes[0].message.starts_with("Failed to save configuration file: Write config file failed: "))
                  << boxes[0].message;
              // The old client stays; the store holds what the setters stored.
              EXPECT_EQ(kelta_api::get_api_client(kelta_testing::test_slot())->base_url(), "https://old.example");
              // rdp_network is the last key in the pattern, so finding its new value in the store
              // shows that Save went through to the end although the earlier writes had failed.
              EXPECT_EQ(kelta_config::get_string("rdp_network"), "lan");
            }),
            0);
}

TEST(SettingsForm, ReloadDiscardsEditsButKeepsLanguageTabsAndBoxes) {
  // The JSON passed after the lambda is the configuration the form starts from. It holds three
  // keys, so a reload must bring back those values and fall back to defaults for the rest.
  in_fresh_home(
      [](const auto&) {
        FakeHost host;
        auto w = SettingsWindow::create(host.parts());
        EXPECT_EQ(w.language, "ru-RU");
        edit(w);
        w.current_tab = SettingsTab::Connection;
        w.protocol_tab = ProtocolTab::Moonlight;
        w.open = true;
        w.message_boxes.show(MessageBoxKind::Info, "t", "m", false);
        // Changed after the form was created, so the new port can only appear if the reload asks
        // the host again.
        host.serial_json = R"(["/dev/ttyACM0"])";
        std::string log = capture_stdout([&] { w.reload(); });
        EXPECT_EQ(w.kelta_bitrate, "30");
        EXPECT_EQ(w.server, "https://stored.example");
        // Not among the stored keys: the edited "lan" must give way to the default, not survive
        // because the file has nothing to replace it with.
        EXPECT_EQ(w.rdp_network, "auto");
        EXPECT_TRUE(w.menubar);
        EXPECT_EQ(w.language, "ja-JP");  // the edit survives
        EXPECT_EQ(w.serial_ports, (std::vector<std::string>{"None", "/dev/ttyACM0"}));
        EXPECT_EQ(w.current_tab, SettingsTab::Connection);
        EXPECT_EQ(w.protocol_tab, ProtocolTab::Moonlight);
        EXPECT_TRUE(w.open);
        EXPECT_EQ(w.message_boxes.queued(), 1u);
        EXPECT_NE(log.find("[INFO]"), std::string::npos);
        EXPECT_NE(log.find("[ui_settings] settings reset"), std::string::npos) << log;
      },
      R"({"kelta_bitrate":"30","server":"https://stored.example","language":"ru-RU"})");
}

TEST(SerialPortChoices, Table) {
  // The first choice is a translated text, so the locale has to be fixed before comparing with the
  // English "None".
  kelta_i18n::set_current_locale("en-US");
  struct Case {
    std::string ports;
    std::vector<std::string> want;
  } cases[] = {
      {R"(["/dev/ttyS0","/dev/ttyUSB0"])", {"None", "/dev/ttyS0", "/dev/ttyUSB0"}},
      {"[]", {"None"}},
      {"not json", {"None"}},
      {R"({"ports":["/dev/ttyS0"]})", {"None"}},
      {R"(["/dev/ttyS0", 3])", {"None"}},
      {"", {"None"}},
  };
  // Input that is not an array of strings counts as no ports. One wrong element discards the whole
  // list: with `["/dev/ttyS0", 3]` even the valid first name is dropped.
  for (const auto& c : cases) EXPECT_EQ(serial_port_choices(c.ports), c.want) << c.ports;
  kelta_i18n::set_current_locale("zh-CN");
  auto zh = serial_port_choices(R"(["/dev/ttyS1"])");
  ASSERT_EQ(zh.size(), 2u);
  EXPECT_EQ(zh[0], kelta_i18n::tr("common.none"));
  // Without this the check above would also pass if the translation were missing and the lookup
  // fell back to English.
  EXPECT_NE(zh[0], "None");
  // The locale is shared by the process, so it is set back for tests that expect English texts.
  kelta_i18n::set_current_locale("en-US");
}

TEST(SettingsPage, HeightLimitTable) {
  struct Case {
    // The expected limit is three quarters of the screen height, capped at 550. A height of 600
    // gives 450, 733 gives 549.75 just below the cap, and 800 would give 600 but is held at 550.
    float screen, limit;
  } cases[] = {{1000, 550}, {600, 450}, {733.0f, 549.75f}, {800, 550}, {0, 0}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(settings_page_height_limit(c.screen), c.limit) << c.screen;
}
