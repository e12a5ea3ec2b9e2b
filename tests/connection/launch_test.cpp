// The Moonlight, stream-client and Horizon launchers: their argument lists and payload, and
// real starts of fake clients through the probe driver.
#include <gtest/gtest.h>

#include <span>

#include "kelta/connection/horizon.hpp"
#include "kelta/connection/kelta.hpp"
#include "kelta/connection/moonlight.hpp"
#include "kelta/connection/wrapper_args.hpp"
#include "kelta/sdk/cipher/cipher.hpp"
#include "kelta/sdk/cipher/keys.hpp"
#include "launch_support.hpp"

using namespace kelta_connection;
using namespace launch_test;
using Args = std::vector<std::string>;

namespace {

// The high nibble comes first and each byte gives two lowercase digits, so a byte of 0x0f becomes
// "0f" and not "f". openssl takes its -K and -iv values in this form.
std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// Reads two digits per byte, so "e9" becomes the single byte 0xE9. The bound i + 1 < size leaves
// out an odd last digit, and an empty text gives an empty string. A pair that does not start with
// a number makes std::stoi throw, which ends the calling test as failed.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The link's payload text as openssl decrypts it under the link key.
std::string openssl_open_link(const std::string& link) {
  EXPECT_TRUE(link.starts_with("kelta://"));
  std::string hex = link.substr(8);
  // CBC ciphertext is a whole number of 16-byte AES blocks, and 16 bytes are 32 hex digits.
  EXPECT_EQ(hex.size() % 32, 0u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  namespace keys = kelta_cipher::keys;
  kelta_process::RunOptions options;
  // openssl enc reads standard input when no -in is given, so the ciphertext goes in as raw bytes,
  // not as hex.
  options.input = from_hex(hex);
  // A raw key and IV mean that no password derivation or salt header is involved. Decrypting with
  // a separate program keeps the check independent of the project's own cipher code: a mistake
  // made the same way in its encrypt and decrypt would still show here.
  auto out = kelta_process::run_capture({"openssl", "enc", "-d", "-aes-256-cbc", "-K",
                                         to_hex(keys::DEEPLINK_AES_KEY), "-iv",
                                         to_hex(keys::DEEPLINK_AES_IV)},
                                        options);
  EXPECT_TRUE(out && out->status.success());
  // When openssl could not be run the text is empty, and a caller that parses it as JSON then gets
  // an exception on top of the failed expectation.
  return out ? out->stdout_bytes : std::string();
}

// A common starting point from which each test changes the fields it is about. Fields not named
// here keep the defaults of ConnectionSettings. The server address is repeated in the expected
// payloads, so changing it here means changing it there too.
kelta_config::ConnectionSettings default_settings() {
  kelta_config::ConnectionSettings s;
  s.sdl_decoder = s.sdl_renderer = "auto";
  s.server_address = "127.0.0.1:3002";
  s.language = "en";
  s.moonlight_bitrate = s.moonlight_encoder = s.moonlight_decoder = "auto";
  s.moonlight_fps = "60";
  return s;
}

// Returns the names in iteration order. The order tests rest on Json keeping insertion order:
// "zeta", "ip", "alpha" would come back sorted from an object that orders its keys.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

// --- Horizon ---------------------------------------------------------------------------------

TEST(HorizonArgs, DisplayProtocolAndUsbChoices) {
  // The first row sets both fullscreen and multimon, which shows that fullscreen wins. The third
  // sets neither and falls to the small desktop size.
  struct Case {
    bool fullscreen, multimon, blast, usb;
    const char* display;
    const char* protocol;
    const char* usb_value;
  } cases[] = {
      {true, true, false, true, "--fullscreen", "--protocol=PCOIP", "TRUE"},
      {false, true, true, false, "--allmonitors", "--protocol=BLAST", "FALSE"},
      {false, false, false, false, "--desktopSize=small", "--protocol=PCOIP", "FALSE"},
  };
  for (const auto& c : cases) {
    ConnectionParams p;
    p.fullscreen = c.fullscreen;
    p.multimon = c.multimon;
    p.blast = c.blast;
    p.usb = c.usb;
    // An empty user name still yields "--userName=", and the password with a space stays one
    // element without quotes, since this is an argument list and not a shell line.
    Args expected = {"--hideClientAfterLaunchSession=TRUE", "--skipCRLRevocationCheck",
                     "--singleAutoConnect", "--launchMinimized", "--userName=", "--password=p w",
                     "--serverURL=10.0.0.5:443", "--nonInteractive", c.display, c.protocol,
                     std::string("--usbAutoConnectOnInsert=") + c.usb_value,
                     std::string("--usbAutoConnectAtStartUp=") + c.usb_value, "--useExisting"};
    EXPECT_EQ(build_horizon_args("10.0.0.5:443", "", "p w", p), expected);
  }
}

// --- Moonlight -------------------------------------------------------------------------------

TEST(MoonlightArgs, FullExampleInOrder) {
  auto s = default_settings();
  s.moonlight_bitrate = "10";
  s.moonlight_game = true;
  s.moonlight_444 = true;
  s.moonlight_encoder = "H.264";
  s.moonlight_decoder = "hardware";
  s.moonlight_fps = "120";
  ConnectionParams p;
  p.fullscreen = true;
  // The bitrate is multiplied by 1024, so "10" becomes 10240. The host follows the options, the
  // login comes after it, and the application name is last. An empty password still gets its
  // "--password=" argument.
  Args expected = {"stream", "--display-mode=fullscreen", "--bitrate=10240", "--game-optimization",
                   "--no-hdr", "--yuv444", "--video-codec=H.264", "--capture-system-keys=always",
                   "--video-decoder=hardware", "--fps=120", "10.0.0.7", "--enable-userpass",
                   "--username=mu", "--password=", "Desktop"};
  EXPECT_EQ(build_moonlight_args("10.0.0.7", {"mu", ""}, p, moonlight_options_from_settings(s)), expected);
}

// Unlisted values fall back instead of being passed on: 90 fps becomes 60, and a bitrate of "20"
// adds no argument, while "5" gives 5 * 1024 = 5120 and "400" gives 409600. Matching is
// case-sensitive, so "HEVC" is kept but "hevc" turns into auto, as does "Hardware".
TEST(MoonlightArgs, OptionTables) {
  struct Case {
    const char* bitrate;
    const char* fps;
    const char* encoder;
    const char* decoder;
    // nullopt means that the whole --bitrate argument must be absent, not that it is empty.
    std::optional<std::string> bitrate_arg;
    const char* fps_arg;
    const char* codec_arg;
    const char* decoder_arg;
  } cases[] = {
      {"auto", "90", "hevc", "auto", std::nullopt, "--fps=60", "--video-codec=auto", "--video-decoder=auto"},
      {"20", "", "HEVC", "software", std::nullopt, "--fps=60", "--video-codec=HEVC", "--video-decoder=software"},
      {"", "144", "AV1", "Hardware", std::nullopt, "--fps=144", "--video-codec=AV1", "--video-decoder=auto"},
      {"400", "240", "", "", "--bitrate=409600", "--fps=240", "--video-codec=auto", "--video-decoder=auto"},
      {"5", "60", "h.264", "", "--bitrate=5120", "--fps=60", "--video-codec=auto", "--video-decoder=auto"},
  };
  for (const auto& c : cases) {
    auto s = default_settings();
    s.moonlight_bitrate = c.bitrate;
    s.moonlight_fps = c.fps;
    s.moonlight_encoder = c.encoder;
    s.moonlight_decoder = c.decoder;
    Args args = build_moonlight_args("h", {"u", "p"}, ConnectionParams{}, moonlight_options_from_settings(s));
    Args expected = {"stream", "--display-mode=windowed"};
    // The optional bitrate stands between the display mode and the HDR flag, so it has to be added
    // before the fixed remainder.
    if (c.bitrate_arg) expected.push_back(*c.bitrate_arg);
    for (const char* a : {"--no-hdr", "--no-yuv444", c.codec_arg, "--capture-system-keys=always",
                          c.decoder_arg, c.fps_arg, "h", "--enable-userpass", "--username=u",
                          "--password=p", "Desktop"}) {
      expected.push_back(a);
    }
    EXPECT_EQ(args, expected) << c.bitrate << " " << c.fps << " " << c.encoder;
  }
  // Options of the wrong JSON kind count as matching nothing.
  Json odd = {{"bitrate", 10}, {"fps", 120}, {"moonlight_hdr", "true"}, {"moonlight_encoder", 1}};
  Args args = build_moonlight_args("h", {"u", "p"}, ConnectionParams{}, odd);
  // The string "true" does not switch HDR on, the number 120 does not count as the text "120", and
  // the number 10 adds no bitrate.
  EXPECT_EQ(std::count(args.begin(), args.end(), "--no-hdr"), 1);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--fps=60"), 1);
  EXPECT_EQ(std::count_if(args.begin(), args.end(), [](auto& a) { return a.starts_with("--bitrate"); }), 0);
}

TEST(MoonlightOptions, FallbacksForEmptyTexts) {
  auto s = default_settings();
  s.moonlight_bitrate = s.moonlight_fps = s.moonlight_encoder = s.moonlight_decoder = "";
  s.moonlight_hdr = true;
  // Comparing the dumped text pins the key order and the value kinds as well as the values. Empty
  // texts become "auto", except fps, which becomes "60"; the HDR flag passes through unchanged.
  EXPECT_EQ(moonlight_options_from_settings(s).dump(),
            R"({"bitrate":"auto","fps":"60","moonlight_game_opt":false,"moonlight_hdr":true,)"
            R"("moonlight_444":false,"moonlight_encoder":"auto","moonlight_decoder":"auto"})");
}

// --- Stream client ---------------------------------------------------------------------------

TEST(StreamPayload, KeyOrderAndValues) {
  auto s = default_settings();
  s.kelta_fps = 90;
  s.kelta_bitrate = 25;
  s.kelta_external_mode = true;
  s.kelta_use_relay = true;
  s.language = "ko";
  s.sdl_renderer = "opengl";
  // Here connectparam is a string that itself holds JSON, so the builder has to parse it a second
  // time. RelayRules also covers the form where it is a plain object.
  Json data = Json::parse(R"({"zeta":1,"ip":"h","alpha":2,"pool":{"pool":{
      "connectparam":"{\"enableTurn\":true,\"turnServers\":[\"turn:t:3478\"]}",
      "turn":{"uuid":"tu","password":"tp"}}}})");
  ConnectionParams p;
  p.debug = true;
  p.fullscreen = true;
  // The builder reads the clock itself, so the exact timestamp cannot be known. Taking the time on
  // both sides gives bounds, and all three are compared in whole milliseconds.
  auto before = std::chrono::system_clock::now();
  Json payload = kelta::build_stream_payload(data, p, "vm-3", s);
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(keys_of(payload),
            (std::vector<std::string>{"data", "fps", "bitrate", "connectType", "server",
                                      "kelta_external_mode", "kelta_use_relay", "lang", "renderer",
                                      "decoder", "debug", "vmId", "timestamp", "expiresIn", "useTurn",
                                      "turnServers", "turnUser", "turnPassword", "fullscreen",
                                      "usbautoconnect"}));
  EXPECT_EQ(keys_of(payload["data"]), (std::vector<std::string>{"zeta", "ip", "alpha", "pool"}));
  EXPECT_EQ(payload["fps"], 90);
  EXPECT_EQ(payload["bitrate"], 25);
  EXPECT_EQ(payload["connectType"], "kelta");
  EXPECT_EQ(payload["server"], "127.0.0.1:3002");
  EXPECT_EQ(payload["lang"], "ko");
  EXPECT_EQ(payload["renderer"], "opengl");
  EXPECT_EQ(payload["decoder"], "auto");
  EXPECT_EQ(payload["debug"], true);
  EXPECT_EQ(payload["vmId"], "vm-3");
  auto ms = [](auto t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(payload["timestamp"].get<std::int64_t>(), ms(before));
  EXPECT_LE(payload["timestamp"].get<std::int64_t>(), ms(after));
  EXPECT_EQ(payload["expiresIn"], 15);
  EXPECT_EQ(payload["useTurn"], true);
  EXPECT_EQ(payload["turnServers"], Json::parse(R"(["turn:t:3478"])"));
  EXPECT_EQ(payload["turnUser"], "tu");
  EXPECT_EQ(payload["turnPassword"], "tp");
  EXPECT_EQ(payload["fullscreen"], true);
  // Nothing in this test sets USB auto-connect, so true is the default.
  EXPECT_EQ(payload["usbautoconnect"], true);
}

// useTurn needs three things at once: external mode, the relay setting, and an enableTurn that is
// the JSON boolean true; the string "true" is not enough. turnServers does not depend on that
// outcome: it is copied whatever its kind, as with "x", and becomes an empty array when there is
// none to read.
TEST(StreamPayload, RelayRules) {
  struct Case {
    const char* connectparam_json;  // the value of pool.pool.connectparam
    bool external, relay;
    bool use_turn;
    const char* turn_servers;
  } cases[] = {
      {R"({"enableTurn":true,"turnServers":["a"]})", false, true, false, R"(["a"])"},
      {R"({"enableTurn":true,"turnServers":["a"]})", true, false, false, R"(["a"])"},
      {R"({"enableTurn":true,"turnServers":"x"})", true, true, true, R"("x")"},
      {R"({"enableTurn":"true"})", true, true, false, "[]"},
      {R"("not json")", true, true, false, "[]"},
      {R"("{\"enableTurn\":true}")", true, true, true, "[]"},
      {"null", true, true, false, "[]"},
  };
  for (const auto& c : cases) {
    auto s = default_settings();
    s.kelta_external_mode = c.external;
    s.kelta_use_relay = c.relay;
    // The doubled braces make each level an object with one member; a single pair would make a
    // JSON array of the name and the value.
    Json data = {{"pool", {{"pool", {{"connectparam", Json::parse(c.connectparam_json)}}}}}};
    Json payload = kelta::build_stream_payload(data, ConnectionParams{}, "v", s);
    EXPECT_EQ(payload["useTurn"], c.use_turn) << c.connectparam_json;
    EXPECT_EQ(payload["turnServers"], Json::parse(c.turn_servers)) << c.connectparam_json;
    // The server address follows external mode alone: the second row has the relay off and still
    // expects it.
    EXPECT_EQ(payload["server"], c.external ? "127.0.0.1:3002" : "");
    // Without a turn object the login fields are present as empty strings, not left out or null.
    EXPECT_EQ(payload["turnUser"], "");
    EXPECT_EQ(payload["turnPassword"], "");
  }
}

TEST(StreamLink, OpensslReadsThePayloadUnderTheLinkKey) {
  std::string text = R"({"data":{"ip":"h\u00e9"},"vmId":"x","note":"中文"})";
  auto link = kelta::build_stream_deeplink(text);
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(openssl_open_link(*link), text);
}

TEST(StreamClientSearch, PathSkipsEmptyAndRelativeEntries) {
  kelta_testing::TempDir dir;
  fs::create_directories(dir.path() / "rel");
  fs::create_directories(dir.path() / "abs");
  write_fake_client(dir.path(), "rerezurirazadodid", dir.path() / "unused");
  write_fake_client(dir.path() / "rel", "rerezurirazadodid", dir.path() / "unused");
  auto old = fs::current_path();
  // Moving into the directory makes the trap real: with this working directory "", "." and "rel"
  // would each lead to an existing client if the search honoured them. The working directory
  // belongs to the whole process, so it is put back at the end for later tests.
  fs::current_path(dir.path());
  {
    kelta_testing::ScopedEnv path("PATH", std::string(":rel:.::"));
    EXPECT_EQ(kelta::find_stream_client(), std::nullopt);
  }
  {
    write_fake_client(dir.path() / "abs", "rerezurirazadodid", dir.path() / "unused");
    // A skipped relative entry does not end the search; the absolute one after it is still found.
    kelta_testing::ScopedEnv path("PATH", std::string("rel:") + (dir.path() / "abs").string());
    EXPECT_EQ(kelta::find_stream_client(), dir.path() / "abs" / "rerezurirazadodid");
  }
  {
    kelta_testing::ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(kelta::find_stream_client(), std::nullopt);
  }
  fs::current_path(old);
}

// --- Real starts through the probe ------------------------------------------------------------

TEST(StreamClientLaunch, DirectConnectStartsTheClientOnPath) {
  kelta_testing::TempDir home, bin;
  write_config(home.path(), R"({"kelta_fps":"30","debug":true,"language":"ru-RU"})");
  fs::path record = bin.path() / "client.argv";
  // Exit code 3 must not change the result: Success means that the client was started, not that it
  // ended well.
  write_fake_client(bin.path(), "rerezurirazadodid", record, 3);
  // The fake client is a script that calls mv, so the system directories have to stay on PATH
  // behind the fake's own.
  auto run = run_probe({"direct", "kelta", "host.example:9", "bob", "Direct-Pw-77"}, home.path(),
                       {{"PATH", bin.path().string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(run.result, "Success") << run.out;
  EXPECT_EQ(run.out.find("Direct-Pw-77"), std::string::npos);
  EXPECT_NE(run.out.find("DeepLink URL: kelta://<redacted>"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Starting KELTA client: " + (bin.path() / "rerezurirazadodid").string()),
            std::string::npos);
  auto argv = wait_for_record(record);
  ASSERT_TRUE(argv);
  ASSERT_EQ(argv->size(), 2u);
  EXPECT_EQ((*argv)[0], "--url");
  EXPECT_EQ(run.out.find((*argv)[1].substr(8)), std::string::npos);  // the link is not logged
  Json payload = Json::parse(openssl_open_link((*argv)[1]));
  EXPECT_EQ(payload["vmId"], "direct");
  EXPECT_EQ(payload["fps"], 30);
  EXPECT_EQ(payload["lang"], "ru-RU");
  EXPECT_EQ(payload["debug"], true);
  EXPECT_EQ(payload["data"], direct_connect_data("kelta", "host.example:9", "bob", "Direct-Pw-77"));
}

TEST(StreamClientLaunch, MissingClientAfterTheLinkWasLogged) {
  kelta_testing::TempDir home, empty;
  auto run = run_probe({"direct", "kelta", "h", "u", "p"}, home.path(), {{"PATH", empty.path().string()}});
  EXPECT_EQ(run.result, "Error(arvo.kelta.client_not_found)") << run.out;
  EXPECT_NE(run.out.find("DeepLink URL: kelta://<redacted>"), std::string::npos);
}

TEST(MoonlightLaunch, WrapperBesideTheExecutableGetsTheRecord) {
  kelta_testing::TempDir home, dir;
  write_config(home.path(), R"({"language":"ja-JP","moonlight_fps":"144","fullscreen":false})");
  // The wrapper is looked up beside the running executable, so the probe is copied into the
  // temporary directory, where a fake wrapper can sit next to it.
  fs::path probe = dir.path() / "kelta-launch-probe";
  fs::copy_file(kProbe, probe);
  fs::path record = dir.path() / "wrapper.argv";
  write_fake_client(dir.path(), "kelta-connect", record);
  fs::path answer = dir.path() / "answer.json";
  kelta_testing::write_file(answer, R"({"success":true,"data":{"ip":"10.9.9.9",
      "spriceInfo":{"host":"10.9.9.9","tls-port":5901,"password":"Spice-Pw-1"},
      "pool":{"pool":{"moonlight":{"user":"mu","pass":"Moon-Pw-2"},"resource":{"usbs":false},
      "accountPassword":"Acct-Pw-3"}}}})");
  auto run = run_probe({"vm", answer.string(), "moonlight", "vm-5", "VM five"}, home.path(), {}, probe);
  EXPECT_EQ(run.result, "Success") << run.out;
  EXPECT_NE(run.out.find("Found kelta-connect wrapper: " + (dir.path() / "kelta-connect").string()),
            std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Starting kelta-connect (moonlight wrapper)"), std::string::npos);
  for (const char* secret : {"Spice-Pw-1", "Moon-Pw-2", "Acct-Pw-3"}) {
    EXPECT_EQ(run.out.find(secret), std::string::npos) << secret;
  }
  auto argv = wait_for_record(record);
  ASSERT_TRUE(argv);
  // The record comes on standard input: a command line is readable by every local user.
  EXPECT_EQ(*argv, std::vector<std::string>{"-"});
  // The fake writes its standard input to this file before it moves the argument record into
  // place, so the file is complete once wait_for_record has returned.
  std::string hex = kelta_testing::read_file(record.string() + ".stdin");
  ASSERT_FALSE(hex.empty());
  EXPECT_EQ(hex.back(), '\n');
  hex.pop_back();
  // 32 digits are the first 16-byte block, so even a shortened copy of the record in the log would
  // be found.
  EXPECT_EQ(run.out.find(hex.substr(0, 32)), std::string::npos);  // the record is not logged
  auto parsed = parse_wrapper_args(kelta_cipher::decrypt_hex(hex));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const auto& m = std::get<MoonlightWrapperArgs>(parsed->payload);
  EXPECT_EQ(m.title, "KELTA Moonlight");
  EXPECT_FALSE(m.fullscreen);
  EXPECT_FALSE(m.usb);
  EXPECT_TRUE(m.usb_auto_connect);
  ASSERT_TRUE(m.spice_vv);  // built even with USB off
  // The newlines on both sides make this match a whole line. The title is built from the VM id,
  // not from the display name "VM five".
  EXPECT_NE(m.spice_vv->find("\ntitle=kelta-vm-5\n"), std::string::npos);
  EXPECT_FALSE(m.blackusb);
  EXPECT_EQ(m.language, "ja-JP");
  // Six elements reach from the fps argument to the end; the list must hold at least that many for
  // this iterator to be valid.
  Args tail(m.moonlight_args.end() - 6, m.moonlight_args.end());
  EXPECT_EQ(tail, (Args{"--fps=144", "10.9.9.9", "--enable-userpass", "--username=mu",
                        "--password=Moon-Pw-2", "Desktop"}));
}

TEST(MoonlightLaunch, DirectStartAtUsrBin) {
  if (!can_overlay()) GTEST_SKIP() << "needs root for a private mount namespace over /usr/bin";
  kelta_testing::TempDir home, dir;
  UsrBinOverlay overlay;
  fs::path record = dir.path() / "moonlight.argv";
  write_fake_client(overlay.upper(), "moonlight", record, 1);
  // Hides a wrapper that may really be installed, which would otherwise be used before the direct
  // start.
  overlay.hide("kelta-connect");
  fs::path answer = dir.path() / "answer.json";
  kelta_testing::write_file(answer, R"({"pool":{"pool":{"moonlight":{"user":"mu","pass":"Moon-Pw-2"}}}})");
  auto run = run_probe({"--usr-bin-overlay", overlay.root().string(), "vm", answer.string(),
                        "moonlight", "vm-5", ""}, home.path());
  EXPECT_EQ(run.result, "Success") << run.out;
  EXPECT_NE(run.out.find("kelta-connect not found, falling back to direct moonlight launch"), std::string::npos);
  EXPECT_NE(run.out.find("Starting Moonlight (direct): /usr/bin/moonlight"), std::string::npos);
  EXPECT_EQ(run.out.find("Moon-Pw-2"), std::string::npos);
  auto argv = wait_for_record(record);
  ASSERT_TRUE(argv);
  EXPECT_EQ(argv->front(), "stream");
  // The answer has neither an "ip" nor a "data" level, so the host falls back to the local address
  // while the login is still read.
  EXPECT_NE(std::find(argv->begin(), argv->end(), "127.0.0.1"), argv->end());
  EXPECT_EQ(argv->back(), "Desktop");
}

TEST(MoonlightLaunch, RefusalsStartNothing) {
  if (!can_overlay()) GTEST_SKIP() << "needs root for a private mount namespace over /usr/bin";
  kelta_testing::TempDir home, dir;
  UsrBinOverlay overlay;
  fs::path record = dir.path() / "moonlight.argv";
  write_fake_client(overlay.upper(), "moonlight", record);
  overlay.hide("kelta-connect");
  fs::path answer = dir.path() / "answer.json";
  // The host is a bare argument to moonlight, so one that begins with dashes would be read as an
  // option.
  kelta_testing::write_file(answer, R"({"ip":"--help"})");
  auto run = run_probe({"--usr-bin-overlay", overlay.root().string(), "vm", answer.string(),
                        "moonlight", "vm-5", ""}, home.path());
  EXPECT_EQ(run.result, "Error(arvo.moonlight.invalid_host)") << run.out;

  // A fresh overlay is needed because mknod does not replace an existing file, and the first one
  // already holds a fake moonlight.
  UsrBinOverlay bare;
  bare.hide("moonlight");
  bare.hide("kelta-connect");
  // A valid host, so that the run gets past the host check and reaches the missing program.
  kelta_testing::write_file(answer, R"({"ip":"10.0.0.1"})");
  run = run_probe({"--usr-bin-overlay", bare.root().string(), "vm", answer.string(), "moonlight",
                   "vm-5", ""}, home.path());
  EXPECT_EQ(run.result, "Error(arvo.moonlight.not_installed)") << run.out;
  // One record path serves both runs. Absence can only be shown by waiting out the limit, so it is
  // cut from twenty seconds to one.
  EXPECT_FALSE(wait_for_record(record, std::chrono::seconds(1)));
}

TEST(HorizonLaunch, StartsVmwareViewWithItsArguments) {
  if (!can_overlay()) GTEST_SKIP() << "needs root for a private mount namespace over /usr/bin";
  kelta_testing::TempDir home, dir;
  UsrBinOverlay overlay;
  fs::path record = dir.path() / "view.argv";
  write_fake_client(overlay.upper(), "vmware-view", record, 2);
  fs::path answer = dir.path() / "answer.json";
  // The number 1 is accepted for "success" here, and the "blast" in the answer decides the
  // protocol argument even though the command line says pcoip.
  kelta_testing::write_file(answer, R"({"data":{"ip":"view.example","pool":{"pool":{
      "connecttype":"blast","accountUser":"hu","accountPassword":"Hz-Pw-4"}}},"success":1})");
  auto run = run_probe({"--usr-bin-overlay", overlay.root().string(), "vm", answer.string(),
                        "pcoip", "vm-6", "VM six"}, home.path());
  EXPECT_EQ(run.result, "Success") << run.out;
  EXPECT_NE(run.out.find("Starting Horizon: /usr/bin/vmware-view"), std::string::npos);
  EXPECT_EQ(run.out.find("Hz-Pw-4"), std::string::npos);
  auto argv = wait_for_record(record);
  ASSERT_TRUE(argv);
  // Eight arguments up to --nonInteractive, then display, protocol, two for USB and --useExisting
  // make 13. The size is asserted first because the checks below index into the list.
  ASSERT_EQ(argv->size(), 13u);
  EXPECT_EQ((*argv)[4], "--userName=hu");
  EXPECT_EQ((*argv)[5], "--password=Hz-Pw-4");
  EXPECT_EQ((*argv)[6], "--serverURL=view.example");
  EXPECT_EQ((*argv)[9], "--protocol=BLAST");

  UsrBinOverlay bare;
  bare.hide("vmware-view");
  // The protocol word "horizon" leads to the same launcher as "pcoip" did above.
  run = run_probe({"--usr-bin-overlay", bare.root().string(), "vm", answer.string(), "horizon",
                   "vm-6", ""}, home.path());
  EXPECT_EQ(run.result, "Error(arvo.horizon.not_installed)") << run.out;
}
