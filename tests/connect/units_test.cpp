// The session runner's pure rules: language choice, the argument-area fields, the record
// conversion, exit names and messages, the credential patch and the client command lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <iterator>
#include <unistd.h>
#include <sys/stat.h>

#include "../../connect/src/child_run.hpp"
#include "kelta/connect/app.hpp"
#include "kelta/connect/session_start.hpp"
#include "kelta/connect/moonlight_process.hpp"
#include "kelta/connect/rdp_process.hpp"
#include "kelta/testing/support.hpp"

namespace fs = std::filesystem;
using kelta_connect::Language;
using kelta_testing::ScopedEnv;
using kelta_testing::TempDir;

namespace {

// Matching ignores case but takes the whole text. Both "-" and "_" forms pass, while a leading
// space, the empty text and zh-TW are refused.
TEST(Language, ParsesTheAcceptedWordsInAnyCase) {
  struct Case {
    const char* text;
    std::optional<Language::Value> value;
  };
  // An empty value marks a text that parse must refuse. It gives no default for such a text;
  // falling back to English is part of detect_ui_language, tested next.
  const Case cases[] = {
      {"zh-CN", Language::Zh},  {"ZH_cn", Language::Zh},   {"Cn", Language::Zh},
      {"CHINESE", Language::Zh}, {"zh", Language::Zh},     {"en", Language::En},
      {"En-Us", Language::En},  {"EN_US", Language::En},   {"English", Language::En},
      {"ja-JP", std::nullopt},  {"fr", std::nullopt},      {"", std::nullopt},
      {"zh-TW", std::nullopt},  {" zh", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Language::parse(c.text);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->value, *c.value) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
  EXPECT_EQ(Language{Language::Zh}.locale(), "zh-CN");
  EXPECT_EQ(Language{Language::En}.locale(), "en-US");
}

TEST(Language, DetectionTakesTheFirstUsableVariable) {
  struct Case {
    std::optional<std::string> lc_all, lc_messages, lang;
    Language::Value expected;
  };
  // The variables are tried in the order LC_ALL, LC_MESSAGES, LANG. An unset, empty or non-UTF-8
  // value is passed over, so "\xff\xfe" in LC_ALL lets LANG decide. The first usable value settles
  // it: en_US in LC_ALL wins over two Chinese values. ZH_tw counts as Chinese here although
  // Language::parse refuses zh-TW. With nothing usable the result is English.
  const Case cases[] = {
      {std::nullopt, "", "zh_CN.UTF-8", Language::Zh},
      {std::nullopt, std::nullopt, "C", Language::En},
      {std::nullopt, std::nullopt, std::nullopt, Language::En},
      {"en_US.UTF-8", "zh_CN", "zh_CN", Language::En},
      {"", "ZH_tw", "en_US", Language::Zh},
      {"\xff\xfe", std::nullopt, "zh_CN", Language::Zh},
  };
  for (const auto& c : cases) {
    // All three variables are given for every case, the absent ones too, so the locale of the
    // machine running the test cannot decide the result.
    ScopedEnv a("LC_ALL", c.lc_all), b("LC_MESSAGES", c.lc_messages), l("LANG", c.lang);
    EXPECT_EQ(kelta_connect::detect_ui_language().value, c.expected)
        << c.lc_all.value_or("-") << " " << c.lc_messages.value_or("-") << " "
        << c.lang.value_or("-");
  }
}

// A stat line whose fields 48 and 49 are `start` and `end`, with `comm` as the command.
std::string stat_line(const std::string& comm, const std::string& start, const std::string& end,
                      int fields = 52) {
  // The id, the command and the state S are fields 1 to 3, which is why the loop starts at 4.
  std::string line = "4242 (" + comm + ") S";
  for (int field = 4; field <= fields; ++field) {
    line += " ";
    // The other fields hold their own number, so a reader that is off by one returns a
    // recognisable wrong value such as 47. With fields = 48 the line stops after the start field
    // and has no end field.
    line += field == 48 ? start : field == 49 ? end : std::to_string(field);
  }
  return line + "\n";
}

TEST(ArgumentArea, ReadsFieldsAfterTheLastParenthesis) {
  // The command itself contains ")" and a space. Counting from the first ")" would take "(name)"
  // for the state and shift every field by one, giving 47 and 1000 instead of 1000 and 2000.
  auto area = kelta_connect::argument_area_from_stat(stat_line("odd) (name", "1000", "2000"));
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(area->first, 1000u);
  EXPECT_EQ(area->second, 2000u);
  // One leading plus sign is accepted as part of the number, while "++5" and "-5" are refused in
  // the next test.
  EXPECT_EQ(kelta_connect::argument_area_from_stat(stat_line("x", "+7", "9"))->first, 7u);
}

TEST(ArgumentArea, RefusesUnusableFields) {
  // Each line breaks one rule, and every refusal is an empty result, not an error text. The last
  // case has good values in fields 48 and 49 but a stray byte inside the process id, so the line
  // is refused as a whole.
  const std::string cases[] = {
      stat_line("x", "0", "10"),                     // no start
      stat_line("x", "10", "10"),                    // empty area
      stat_line("x", "20", "10"),                    // end before start
      stat_line("x", "-5", "10"),                    // sign
      stat_line("x", "++5", "10"),                   // two signs
      stat_line("x", "99999999999999999999999", "99999999999999999999999"),  // overflow
      stat_line("x", "1000", "2000", 48),            // too few fields
      "4242 (no closing paren S 1 2 3",
      "4242 (x)",
      stat_line("x", "1000", "2000").insert(3, "\xff"),  // not UTF-8
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(kelta_connect::argument_area_from_stat(text).has_value()) << text;
  }
}

TEST(ArgumentArea, TheWipeLeavesOnlyTheProgramName) {
  // A block laid out as the kernel lays out argv, without /proc describing it: the direct
  // path clears the arguments and nothing else.
  char block[] = "prog\0first\0second";
  // The offsets follow the terminators: "prog" fills bytes 0 to 3 with its zero at 4, "first"
  // starts at 5 and "second" at 11.
  char* argv[] = {block, block + 5, block + 11, nullptr};
  kelta_connect::wipe_argument_area(3, argv);
  EXPECT_STREQ(argv[0], "prog");
  // The block is 18 bytes, so this compares the 12 bytes from 5 to 16: both arguments and the zero
  // between them. The explicit length matters, because a C string comparison would stop at the
  // first zero and miss leftovers of "second".
  EXPECT_EQ(std::string(block + 5, sizeof block - 6), std::string(sizeof block - 6, '\0'));
}

// The text fields mostly hold distinct values, so a conversion that swaps two of them, such as the
// user and gateway passwords, is noticed.
kelta_connection::FreeRdpWrapperArgs sample_record() {
  kelta_connection::FreeRdpWrapperArgs r;
  r.title = "T";
  r.fullscreen = true;
  r.multimon = true;
  r.window_size = "1440x810";
  r.usb = true;
  r.usb_auto_connect = true;
  r.spice_vv = "vv";
  r.blackusb = "rules";
  r.rdp_args = {"/v:h", "/u:a", "/p:b"};
  r.username = "a";
  r.password = "b";
  r.gateway_username = "gu";
  r.gateway_password = "gp";
  r.vmid = "7";
  r.vmname = "desk";
  r.host = "h";
  r.freerdp_version = "2";
  r.language = "zh";
  r.menubar = true;
  return r;
}

TEST(RdpSessionFromArgs, CarriesTheRecordWithoutAWindowSize) {
  auto s = kelta_connect::rdp_session_from_args(sample_record());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->rdp_args, (std::vector<std::string>{"/v:h", "/u:a", "/p:b"}));
  // The record asks for 1440x810, yet the session starts with zero for both dimensions: the window
  // size is deliberately not carried over.
  EXPECT_EQ(s->width, 0u);
  EXPECT_EQ(s->height, 0u);
  EXPECT_EQ(s->gateway_password, "gp");
  EXPECT_EQ(s->spice_vv, "vv");
  EXPECT_EQ(s->blackusb, "rules");
  EXPECT_TRUE(s->fullscreen && s->multimon && s->menubar && s->usb && s->usb_auto_connect);

  auto empty = sample_record();
  // A record without client arguments is an error with a fixed text, not a session with an empty
  // list.
  empty.rdp_args.clear();
  auto refused = kelta_connect::rdp_session_from_args(empty);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "wrapper args do not contain any xfreerdp arguments");
}

TEST(RdpExit, MessagesAndNames) {
  struct Case {
    int code;
    std::optional<std::string> message;
  };
  // No message means there is nothing to report, which holds for 0 and also for 11. Some codes
  // have a sentence of their own, with or without the number; the others fall back to the number
  // and its name, and codes outside the table, negative ones included, read UNRECOGNIZED.
  const Case cases[] = {
      {0, std::nullopt},
      {11, std::nullopt},
      {132, "Authentication failed (invalid credentials)"},
      {159, "No or missing credentials"},
      {149, "Password must be changed"},
      {17, "License error (exit_code=17)"},
      {142, "Connection failed (exit_code=142)"},
      {9, "xfreerdp exited with code 9 (UNRECOGNIZED)"},
      {-1, "xfreerdp exited with code -1 (UNRECOGNIZED)"},
      {255, "xfreerdp exited with code 255 (UNKNOWN)"},
      {136, "xfreerdp exited with code 136 (PRE_CONNECT_FAILED)"},
  };
  for (const auto& c : cases) EXPECT_EQ(kelta_connect::rdp_exit_message(c.code), c.message) << c.code;
  // 151 has no name but still asks for credentials again in the next test, so the name table and
  // the re-entry list must be kept up separately.
  EXPECT_EQ(kelta_connect::xfreerdp_exit_name(151), "UNRECOGNIZED");
  EXPECT_EQ(kelta_connect::xfreerdp_exit_name(147), "CONNECT_TRANSPORT_FAILED");
}

TEST(CredentialReentry, OnlyTheRefusalCodesAskAgain) {
  for (int code : {132, 134, 135, 148, 149, 151, 152, 154, 155, 157, 159}) {
    EXPECT_TRUE(kelta_connect::is_credential_reentry_code(code)) << code;
  }
  // Several of these lie between accepted codes, such as 133 and 150, so replacing the list with a
  // range check from 132 to 159 would fail here.
  for (int code : {0, 1, 131, 133, 147, 150, 153, 156, 158, 160, -1}) {
    EXPECT_FALSE(kelta_connect::is_credential_reentry_code(code)) << code;
  }
}

TEST(CredentialReentry, PatchesInPlaceOrAppends) {
  using V = std::vector<std::string>;
  struct Case {
    V before;
    std::string user, password;
    V after;
  };
  // Every existing /u: or /p: argument is rewritten where it stands, so two /u: entries both
  // become /u:n. A missing one is appended, user before password. Values are taken as they are:
  // spaces stay and an empty password gives a bare "/p:". The gateway options /gu: and /gp: are
  // left alone.
  const Case cases[] = {
      {{"/v:h", "/u:old", "/p:old", "/bpp:32"}, "new", "pw", {"/v:h", "/u:new", "/p:pw", "/bpp:32"}},
      {{"/v:h"}, "new", "pw", {"/v:h", "/u:new", "/p:pw"}},
      {{"/u:a", "/v:h", "/u:b"}, "n", "p", {"/u:n", "/v:h", "/u:n", "/p:p"}},
      {{"/v:h", "/p:x"}, " sp ace ", "", {"/v:h", "/p:", "/u: sp ace "}},
      {{"/v:h", "/gu:keep", "/gp:keep"}, "u", "p", {"/v:h", "/gu:keep", "/gp:keep", "/u:u", "/p:p"}},
  };
  for (const auto& c : cases) {
    // The patch edits its argument, so it works on a copy.
    V args = c.before;
    kelta_connect::apply_credentials(args, c.user, c.password);
    EXPECT_EQ(args, c.after);
  }
}

TEST(RdpCommandLine, SwitchesInOrder) {
  using V = std::vector<std::string>;
  const V rest{"/v:h"};
  struct Case {
    bool fullscreen, multimon;
    std::uint32_t width, height;
    const char* socket;  // null: no socket option
    bool menubar;
    V expected;
  };
  // The program comes first and the record's own arguments last. In a window, multimon has no
  // effect and the exact size follows the 75% one. Full screen replaces the window switches with
  // /f, and /multimon:force is added only if asked for. The cases with a zero width or height
  // expect no /size switch.
  const Case cases[] = {
      {false, true, 1440, 810, "/tmp/s.sock", false,
       {"/c", "/dynamic-resolution", "/size:75%", "/size:1440x810", "/kelta-ipc:/tmp/s.sock", "/v:h"}},
      {true, true, 0, 810, nullptr, true,
       {"/c", "/f", "/multimon:force", "/floatbar:show:always,default:hidden,sticky:off", "/v:h"}},
      {true, false, 800, 0, "/x", false, {"/c", "/f", "/kelta-ipc:/x", "/v:h"}},
  };
  for (const auto& c : cases) {
    kelta_connect::RdpSwitches switches;
    switches.fullscreen = c.fullscreen;
    switches.multimon = c.multimon;
    switches.width = c.width;
    switches.height = c.height;
    if (c.socket) switches.socket_path = c.socket;
    switches.menubar = c.menubar;
    EXPECT_EQ(kelta_connect::rdp_command_line("/c", rest, switches), c.expected);
  }
}

TEST(Moonlight, PasswordsAreMaskedInTheLoggedArguments) {
  // The mask covers the value up to the end of the argument, so the part after the comma is hidden
  // as well. The option name stays readable.
  const std::string logged = kelta_connect::moonlight_args_for_log(
      {"stream", "--password=S3cr3t,x", "--pin=1", "host"});
  EXPECT_EQ(logged, R"(["stream", "--password=***", "--pin=1", "host"])");
  EXPECT_EQ(kelta_connect::moonlight_args_for_log({}), "[]");
}

TEST(Moonlight, SearchesBesideTheProgramThenTheSystemButNeverTheWorkingDirectory) {
  TempDir exe, bin, cwd;
  kelta_testing::write_script(cwd.path(), "moonlight", "exit 0");
  // The working directory belongs to the whole process, so it is put back at the end for later
  // tests. The checks in between are EXPECTs, which do not return early, so a failed lookup still
  // reaches that line.
  const fs::path old = fs::current_path();
  fs::current_path(cwd.path());
  // The only moonlight so far is in the working directory, so nothing may be found. The other
  // places are then filled from lowest to highest priority, and each new script must take over
  // from the one before.
  EXPECT_EQ(kelta_connect::find_moonlight_executable(exe.path(), bin.path()), std::nullopt);
  kelta_testing::write_script(bin.path(), "moonlight", "exit 0");
  EXPECT_EQ(kelta_connect::find_moonlight_executable(exe.path(), bin.path()),
            bin.path() / "moonlight");
  kelta_testing::write_script(exe.path(), "moonlight", "exit 0");
  EXPECT_EQ(kelta_connect::find_moonlight_executable(exe.path(), bin.path()),
            exe.path() / "moonlight");
  fs::current_path(old);
}

TEST(OutputTail, KeepsTheLastTwoHundredLines) {
  kelta_connect::detail::OutputTail tail;
  for (int i = 1; i <= 250; ++i) tail.push("[stdout] " + std::to_string(i));
  const std::string joined = tail.joined();
  // Of 250 lines the first 50 are dropped, which leaves 51 to 250.
  EXPECT_EQ(joined.substr(0, joined.find('\n')), "[stdout] 51");
  EXPECT_EQ(joined.substr(joined.rfind('\n') + 1), "[stdout] 250");
  // 200 lines joined by 199 line breaks: the break stands between lines, with none after the last.
  EXPECT_EQ(std::count(joined.begin(), joined.end(), '\n'), 199);
}

// Under a process limit that lets the client start but leaves no thread to watch it, the start
// fails like a client that could not start and the client is ended, never left running
// unwatched (the runner used to exit on the spot, orphaning it). Runs as a user id of its
// own: the limit counts every process of the user, and root is not held to it.
TEST(ClientStart, AClientThatCannotBeWatchedIsEndedAndTheStartFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run under a user id of its own";
  constexpr uid_t kUid = 47312;
  TempDir dir;
  // The client is started under another user id, which needs search permission on the directory
  // and read and execute permission on the script.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path client = dir.path() / "client";
  // The exec turns the shell into sleep, so the client stays a single process under the limit.
  // Thirty seconds is long enough for a client left running to be seen by the check at the end.
  kelta_testing::write_file(client, "#!/bin/sh\nexec sleep 30\n");
  ASSERT_EQ(::chmod(client.c_str(), 0755), 0);
  const std::string expected = "failed to spawn " + client.string() + ": no thread to watch it";
  for (bool moonlight : {false, true}) {
    SCOPED_TRACE(moonlight ? "moonlight" : "rdp");
    // Giving up root cannot be undone, so it happens in a child process; the parent stays root and
    // can run the second round.
    EXPECT_EQ(kelta_testing::run_in_child([&] {
                // The group must change first, because after setuid the process no longer has the
                // right to change it.
                ASSERT_EQ(::setgid(kUid), 0);
                ASSERT_EQ(::setuid(kUid), 0);
                std::string reported;
                std::string log = kelta_testing::capture_stdout([&] {
                  // The threads there are and the client; no thread more.
                  ASSERT_TRUE(kelta_testing::limit_threads(1));
                  auto on_error = [&](std::string_view text) {
                    if (reported.empty()) reported = std::string(text);  // the first report
                  };
                  // Declared outside the branches so that the result outlives the process object,
                  // which is destroyed before the checks. It starts out as a success, so the check
                  // below passes only if spawn returned an error.
                  std::expected<void, std::string> started;
                  if (moonlight) {
                    kelta_connect::MoonlightProcess process;
                    process.set_error_callback(on_error);
                    started = process.spawn(client.string(), {});
                  } else {
                    kelta_connect::RdpProcess process;
                    process.set_error_callback(on_error);
                    started = process.spawn(client.string(), {}, {});
                  }
                  ASSERT_FALSE(started.has_value());
                  EXPECT_EQ(started.error(), expected);
                });
                // The callback must receive the same text that spawn returns as its error.
                EXPECT_EQ(reported, expected);
                EXPECT_THAT(log, ::testing::HasSubstr("[ERROR]"));
              }),
              0);
    // The client went with the failed start.
    EXPECT_EQ(kelta_testing::shell_output("pgrep -u " + std::to_string(kUid) + " || true"), "");
  }
}

}  // namespace
