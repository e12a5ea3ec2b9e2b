// The real kelta-connect program with fake RDP and Moonlight clients beside it: the entry's
// decoding and errors, the wiped argument, the client's command line, exit statuses, the
// IPC socket of a running session and the option probe.
#include <sys/stat.h>

#include "ipc_support.hpp"
#include "kelta/sdk/cipher.hpp"
#include "session_support.hpp"

namespace {

using namespace kelta_connect_testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class Session : public SessionFixture {};

std::string socket_of(const std::vector<std::string>& argv) {
  for (const auto& a : argv) {
    if (a.rfind("/kelta-ipc:", 0) == 0) return a.substr(11);
  }
  return {};
}

TEST_F(Session, WithoutAnArgumentItPrintsTheUsage) {
  auto r = run({});
  EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(1));
  EXPECT_EQ(r.err, "Error: usage: kelta-connect <encrypted_wrapper_args>\n");
}

// kelta-client's way: "-" on the command line, the record on standard input, so no other
// local user can read the record from /proc.
TEST_F(Session, TheRecordOnStandardInputRunsTheSameSession) {
  install("xfreerdp", {"0"});
  auto r = run({"-"}, kelta_cipher::encrypt_hex(rdp_record().dump()) + "\n");
  EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(0)) << r.err;
  ASSERT_EQ(starts(), 1);
  EXPECT_THAT(argv_of(1), ::testing::Contains("/u:carol"));
  EXPECT_EQ(stdin_of(1), std::string(kPassword) + "\n");
  EXPECT_THAT(r.log, HasSubstr("[connect] Protocol: RDP"));

  // An empty standard input is no record.
  fs::remove(app_ / "count");
  auto empty = run({"-"}, "");
  EXPECT_EQ(empty.status, kelta_process::ExitStatus::exited(1));
  EXPECT_THAT(empty.err, HasSubstr("failed to parse wrapper args"));
  EXPECT_EQ(starts(), 0);
}

TEST_F(Session, AnEncryptedRecordRunsTheClientAndTheArgumentIsWiped) {
  install("xfreerdp", {"0"});
  auto record = rdp_record();
  record["menubar"] = true;
  auto r = run({kelta_cipher::encrypt_hex(record.dump()), "ignored-second"});
  EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(0)) << r.err;
  ASSERT_EQ(starts(), 1);

  const auto argv = argv_of(1);
  const std::string socket = socket_of(argv);
  EXPECT_THAT(socket, ::testing::MatchesRegex("/tmp/kelta-[0-9]+\\.sock"));
  EXPECT_THAT(argv, ElementsAre("/dynamic-resolution", "/size:75%", "/kelta-ipc:" + socket,
                                "/floatbar:show:always,default:hidden,sticky:off",
                                "/v:127.0.0.1", "/u:carol", "/bpp:32", "/from-stdin:force"));
  EXPECT_EQ(stdin_of(1), std::string(kPassword) + "\n");
  // The system shows the runner's command line as its program name alone.
  EXPECT_THAT(parent_of(1), ElementsAre(program_.string()));
  EXPECT_FALSE(fs::exists(socket));

  EXPECT_THAT(r.log, HasSubstr("[connect] Protocol: RDP"));
  EXPECT_THAT(r.log, HasSubstr("[DEBUG] "));
  EXPECT_THAT(r.log, HasSubstr("[rdp] [xfreerdp:stdout] client output line 1"));
  EXPECT_THAT(r.log, HasSubstr("[rdp] [xfreerdp:stderr] client error line 1"));
  EXPECT_THAT(r.log, HasSubstr("[app] RDP exited (code=0), quitting application"));
  EXPECT_THAT(r.log, HasSubstr("Spawning xfreerdp: " + (app_ / "xfreerdp").string() +
                               " [args redacted, ipc=Some(\"" + socket + "\")]"));
  EXPECT_THAT(r.log, HasSubstr("[ipc] Shutting down IPC server"));
}

TEST_F(Session, PlainLegacyAndLanguageForms) {
  struct Case {
    std::function<void(nlohmann::ordered_json&)> edit;
    std::vector<std::string> expected_in_order;
  };
  const Case cases[] = {
      {[](auto&) {}, {"Protocol: RDP", "UI language: En"}},
      {[](auto& j) { j.erase("protocol"); },
       {"[INFO]", "Legacy FreeRdpWrapperArgs detected (no protocol tag), treating as RDP",
        "Protocol: RDP"}},
      {[](auto& j) { j["protocol"] = "RDP"; }, {"Legacy FreeRdpWrapperArgs detected"}},
      {[](auto& j) { j["language"] = "ZH_cn"; }, {"UI language: Zh"}},
      {[](auto& j) { j["language"] = "fr"; }, {"UI language: En"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_.path() / ".dunmarch");
    fs::remove(app_ / "count");
    install("xfreerdp", {"0"});
    auto record = rdp_record();
    c.edit(record);
    auto r = run({record.dump()});
    EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(0)) << record.dump() << r.err;
    EXPECT_EQ(starts(), 1);
    std::size_t at = 0;
    for (const auto& text : c.expected_in_order) {
      auto found = r.log.find(text, at);
      EXPECT_NE(found, std::string::npos) << text << " in\n" << r.log;
      at = found == std::string::npos ? at : found;
    }
  }
}

TEST_F(Session, DecodingErrorsEndWithStatusOne) {
  install("xfreerdp", {"0"});
  auto no_args = rdp_record();
  no_args["rdp_args"] = nlohmann::json::array();
  auto truncated = rdp_record().dump();
  truncated.resize(truncated.find(kPassword) + 5);
  struct Case {
    std::string arg;
    std::string error;
  };
  const Case cases[] = {
      {"", "Error: failed to parse wrapper args: "},
      {"00112233445566778899aabbccddeeff", "Error: failed to parse wrapper args: "},
      {truncated, "Error: failed to parse wrapper args: "},
      // Both readings fail; the untagged one names the first required RDP member missing.
      {R"({"protocol":"moonlight","title":"x","fullscreen":true,"usb":false,"usb_auto_connect":false})",
       "Error: failed to parse wrapper args: missing field `rdp_args`"},
      {no_args.dump(), "Error: wrapper args do not contain any xfreerdp arguments\n"},
  };
  for (const auto& c : cases) {
    auto r = run({c.arg});
    EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(1)) << c.arg;
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  }
  EXPECT_EQ(starts(), 0);
  // The empty list is refused after the language was chosen.
  EXPECT_THAT(read_log(), HasSubstr("UI language: En"));
}

TEST_F(Session, TheClientsLastCodeBecomesTheStatus) {
  struct Case {
    std::string code;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"1", 0, "RDP exited (code=1), quitting application"},
      {"133", 133, "RDP exited (code=133), quitting application"},
      {"147", 147, "RDP error: Connection failed (exit_code=147)"},
      {"signal", 255, "RDP exited (code=-1), quitting application"},
      // No display: no credential window, and the refusal is what the caller learns.
      {"132", 132, "Credential dialog could not be opened"},
  };
  for (const auto& c : cases) {
    fs::remove(app_ / "count");
    install("xfreerdp", {c.code, "0"});
    auto r = run({rdp_record().dump()});
    EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(c.status)) << c.code;
    EXPECT_THAT(r.log, HasSubstr(c.line)) << c.code;
    EXPECT_EQ(starts(), 1) << c.code;
  }
}

TEST_F(Session, TheSocketServesTheRunningClient) {
  install("xfreerdp", {"hold"});
  auto record = rdp_record();
  record["usb"] = true;
  record["spice_vv"] = "";
  kelta_process::SpawnOptions options;
  options.env = environment();
  options.stdout_mode = kelta_process::Stdio::Null;
  options.stderr_mode = kelta_process::Stdio::Null;
  auto child = kelta_process::spawn({program_.string(), record.dump()}, options);
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(wait_for(app_ / "ready.1"));

  const std::string socket = socket_of(argv_of(1));
  struct stat st{};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  {
    LineClient client(socket);
    ASSERT_TRUE(client.connected());
    client.send("USB_LIST\nUSB_CONNECT 1-1\n\nwhatever\n");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.read_line(), "USB_ERROR no USB service available");
  }
  kelta_testing::write_file(app_ / "release", "");
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, kelta_process::ExitStatus::exited(0));
  EXPECT_FALSE(fs::exists(socket));
  const std::string log = read_log();
  EXPECT_THAT(log, HasSubstr("[ipc] IPC client connected"));
  EXPECT_THAT(log, HasSubstr("[ipc] IPC recv: USB_CONNECT 1-1"));
  // An empty description starts no USB service and says nothing about it.
  EXPECT_THAT(log, Not(HasSubstr("Starting SPICE USB service")));
  EXPECT_THAT(log, Not(HasSubstr("USB redirection is not available")));
  expect_no_secret({kelta_process::ExitStatus::exited(0), "", "", log});
}

TEST_F(Session, AClientThatRejectsTheSocketOptionRunsWithoutIt) {
  install("xfreerdp", {"0"});
  kelta_testing::write_file(app_ / "probe", "23\n");
  auto r = run({rdp_record().dump()});
  EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(0)) << r.err;
  ASSERT_EQ(starts(), 1);
  const auto probe = lines_of(kelta_testing::read_file(app_ / "probe_argv"));
  ASSERT_EQ(probe.size(), 2u);
  EXPECT_EQ(probe[0].rfind("/kelta-ipc:/tmp/kelta-", 0), 0u);
  EXPECT_EQ(probe[1], "/version");
  EXPECT_EQ(socket_of(argv_of(1)), "");
  EXPECT_THAT(r.log, HasSubstr("[WARN]"));
  EXPECT_THAT(r.log, HasSubstr("USB control from the client is unavailable"));
  EXPECT_THAT(r.log, HasSubstr("[args redacted, ipc=None]"));
}

// --- Moonlight ---

nlohmann::ordered_json moonlight_record(std::vector<std::string> args) {
  return {{"protocol", "moonlight"}, {"title", "Game"},        {"fullscreen", true},
          {"usb", false},            {"usb_auto_connect", false}, {"spice_vv", nullptr},
          {"blackusb", nullptr},     {"moonlight_args", args},  {"language", "zh"}};
}

TEST_F(Session, MoonlightRunsOnceAndMasksThePassword) {
  struct Case {
    std::string code;
    bool usb;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"0", false,
       {"Moonlight exited (code=0)", "moonlight exited, code=0", "Moonlight session ended"},
       {"[ERROR]", "UI language", "USB"}},
      {"1", true,
       {"[ERROR] ", "moonlight exited with code 1", "moonlight output before exit:\n",
        "Moonlight error: moonlight exited with code 1", "Moonlight exited (code=1)",
        "USB enabled but no spice_vv config, skipping USB service"},
       {}},
      {"signal", false, {"Moonlight exited (code=-1)", "moonlight exited with code -1"}, {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_.path() / ".dunmarch");
    fs::remove(app_ / "count");
    install("moonlight", {c.code});
    auto record = moonlight_record({"stream", "10.0.0.5", "Desktop",
                                    std::string("--password=") + kPassword});
    record["usb"] = c.usb;
    auto r = run({kelta_cipher::encrypt_hex(record.dump())});
    EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(0)) << c.code << r.err;
    ASSERT_EQ(starts(), 1);
    EXPECT_THAT(argv_of(1), ElementsAre("stream", "10.0.0.5", "Desktop",
                                        std::string("--password=") + kPassword));
    EXPECT_THAT(parent_of(1), ElementsAre(program_.string()));
    EXPECT_THAT(r.log, HasSubstr("Protocol: Moonlight"));
    EXPECT_THAT(r.log, HasSubstr("Spawning moonlight: " + (app_ / "moonlight").string() +
                                 " [args count=4]"));
    for (const auto& text : c.present) EXPECT_THAT(r.log, HasSubstr(text)) << c.code;
    for (const auto& text : c.absent) EXPECT_THAT(r.log, Not(HasSubstr(text))) << c.code;
  }
}

TEST_F(Session, MoonlightMissingIsAnError) {
  if (fs::exists("/usr/bin/moonlight")) GTEST_SKIP() << "a system moonlight is installed";
  // One in the working directory is not taken.
  kelta_testing::write_script(root_.path(), "moonlight", "exit 0");
  std::vector<std::string> argv{program_.string(), moonlight_record({"x"}).dump()};
  kelta_process::RunOptions options;
  options.env = environment();
  options.cwd = root_.path();
  auto out = kelta_process::run_capture(argv, options);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, kelta_process::ExitStatus::exited(1));
  EXPECT_EQ(out->stderr_bytes, "Error: moonlight executable not found\n");
}

}  // namespace
