// The real kelta-connect program with fake RDP and Moonlight clients beside it: the entry's
// decoding and errors, the wiped argument, the client's command line, exit statuses, the
// IPC socket of a running session, the option probe and the answer kelta-client probes ahead.
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>

#include "ipc_support.hpp"
#include "kelta/connection/option_probe.hpp"
#include "kelta/sdk/cipher/cipher.hpp"
#include "session_support.hpp"

namespace {

using namespace kelta_connect_testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class Session : public SessionFixture {};

// The runner's own failures end with a status the RDP client never uses.
constexpr int kRunnerFailure = 70;

std::string socket_of(const std::vector<std::string>& argv) {
  for (const auto& a : argv) {
    if (a.rfind("/kelta-ipc:", 0) == 0) return a.substr(11);
  }
  return {};
}

TEST_F(Session, WithoutAnArgumentItPrintsTheUsage) {
  auto r = run({});
  EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(kRunnerFailure));
  EXPECT_EQ(r.err, "Error: usage: kelta-connect <encrypted_wrapper_args>\n");
  // Logged too: kelta-client does not read the runner's standard error.
  EXPECT_THAT(r.log, HasSubstr("[connect] usage: kelta-connect <encrypted_wrapper_args>"));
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
  EXPECT_EQ(empty.status, kelta_process::ExitStatus::exited(70));  // the runner's own failure status
  EXPECT_THAT(empty.err, HasSubstr("failed to parse wrapper args"));
  EXPECT_EQ(starts(), 0);
}

// Standard input is read up to 1 MiB: past it the runner stops reading at once and fails
// with its own status, also on an endless stream.
TEST_F(Session, StandardInputPastOneMebibyteIsRefused) {
  install("xfreerdp", {"0"});
  constexpr std::size_t limit = 1 << 20;
  struct Case {
    const char* what;
    std::optional<std::string> input;  // none: /dev/zero
    const char* error;
  } cases[] = {
      {"endless zero bytes", std::nullopt, "Error: standard input longer than 1048576 bytes\n"},
      {"one byte past the limit", std::string(limit + 1, 'a'), "Error: standard input longer than 1048576 bytes\n"},
      {"exactly the limit is read and judged", std::string(limit, 'a'), "failed to parse wrapper args"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = c.input ? run({"-"}, *c.input)
                          : run({"-c", "exec \"$0\" - </dev/zero", program_.string()}, std::nullopt, "/bin/sh");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(kRunnerFailure));
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_EQ(starts(), 0);
  }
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
  // Inside a private directory of its own, which goes with the session.
  EXPECT_THAT(socket, ::testing::MatchesRegex("/tmp/kelta-[A-Za-z0-9]{6}/kelta-[0-9]+\\.sock"));
  EXPECT_FALSE(fs::exists(fs::path(socket).parent_path()));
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

TEST_F(Session, DecodingErrorsAreTheRunnersOwnFailure) {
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
    fs::remove_all(home_.path() / ".dunmarch");
    auto r = run({c.arg});
    EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(kRunnerFailure)) << c.arg;
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    // The reason is in the log too, where the user of kelta-client can find it.
    const std::string reason = lines_of(r.err).at(0).substr(std::string("Error: ").size());
    EXPECT_THAT(r.log, HasSubstr("] [connect] " + reason + "\n")) << r.log;
    EXPECT_THAT(r.log, HasSubstr("[ERROR] ")) << r.log;
  }
  EXPECT_EQ(starts(), 0);
  // The empty list is refused after the language was chosen.
  EXPECT_THAT(read_log(), HasSubstr("UI language: En"));
}

// The client is started by a runner that has loaded only what a session needs: the GUI
// toolkit of the credential window (SDL, OpenGL, X11, FreeType, the window module) comes with
// the window, not with the start, and GLib (with the PCRE2 it brings) with USB redirection. A
// refusal then opens the window from the same runner. The encrypted record, as kelta-client
// hands it over, is read with nettle's AES alone, without a general crypto or TLS library.
TEST_F(Session, TheClientStartsFromARunnerWithoutTheGuiToolkitOrTheCryptoLibrary) {
  install("xfreerdp", {"0"});
  auto r = run({"-"}, kelta_cipher::encrypt_hex(rdp_record().dump()) + "\n");
  EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(0)) << r.err;
  ASSERT_EQ(starts(), 1);
  EXPECT_THAT(argv_of(1), ::testing::Contains("/u:carol"));
  const std::string maps = kelta_testing::read_file(app_ / "parent_maps.1");
  ASSERT_THAT(maps, HasSubstr("libc.so"));
  for (const char* library : {"libSDL2", "libGL", "libOpenGL", "libX11", "libfreetype", "libpng",
                              "libkelta-connect-window", "libcrypto", "libssl", "libgnutls", "libhogweed",
                              "libglib", "libpcre2"}) {
    EXPECT_THAT(maps, Not(HasSubstr(library))) << library;
  }
}

// The read system calls a process has made so far, all its threads together.
long long reads_of(pid_t pid) {
  std::ifstream io(fmt::format("/proc/{}/io", pid));
  std::string key;
  long long value = -1;
  while (io >> key >> value)
    if (key == "syscr:") return value;
  return -1;
}

// The dlopen calls the preloaded logger saw `pid` make.
std::vector<std::string> dlopens_of(const fs::path& file, pid_t pid) {
  std::vector<std::string> calls;
  if (!fs::exists(file)) return calls;
  const std::string prefix = fmt::format("{} ", pid);
  for (auto& line : lines_of(kelta_testing::read_file(file)))
    if (line.starts_with(prefix)) calls.push_back(line);
  return calls;
}

// While the client runs, the session's loop checks for a stop signal and the client's end,
// and passes over GLib's default main context only once USB redirection brought GLib in. A
// session without USB never maps GLib, and its passes look nothing up and read nothing:
// however long the client runs, no dlopen call and no read is added (the client is silent).
TEST_F(Session, ARunningSessionsLoopLooksNothingUpAndReadsNothing) {
  const fs::path dlopens = root_.path() / "dlopens";
  extra_env_ = {{"LD_PRELOAD", KELTA_DLOPEN_LOG}, {"KELTA_TEST_DLOPEN_LOG", dlopens.string()}};
  install("xfreerdp", {"hold"});
  auto child = start_program(rdp_record().dump());
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(wait_for(app_ / "ready.1"));
  const pid_t pid = child->pid();
  // The client's two lines read and logged: from here on it prints nothing.
  bool logged = false;
  for (int i = 0; i < 400 && !logged; ++i) {
    const std::string log = read_log();
    logged = log.find("client output line 1") != std::string::npos &&
             log.find("client error line 1") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(logged) << read_log();
  const auto calls_before = dlopens_of(dlopens, pid);
  const long long reads_before = reads_of(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // some thirty passes of the loop
  const auto calls_after = dlopens_of(dlopens, pid);
  const long long reads_after = reads_of(pid);
  const std::string maps = kelta_testing::read_file(fs::path("/proc") / std::to_string(pid) / "maps");
  kelta_testing::write_file(app_ / "release", "");
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, kelta_process::ExitStatus::exited(0));
  ASSERT_THAT(maps, HasSubstr("connect_dlopen_log"));
  EXPECT_EQ(calls_after.size(), calls_before.size()) << "the last: " << calls_after.back();
  ASSERT_GE(reads_before, 0);
  EXPECT_EQ(reads_after, reads_before);
  ASSERT_THAT(maps, HasSubstr("libc.so"));
  EXPECT_THAT(maps, Not(HasSubstr("libglib")));
}

// The runner's libraries are looked for in its run path and the system's folders, never in
// the working folder: one there that bears a linked library's name, in the folder itself or in
// the loader's subfolders of it, is not loaded.
TEST_F(Session, ALibraryFileInTheWorkingFolderIsNeverLoaded) {
  install("xfreerdp", {"0"});
  const fs::path cwd = root_.path() / "cwd";
  for (const char* folder : {".", "tls", "x86_64", "glibc-hwcaps/x86-64-v2"}) {
    fs::create_directories(cwd / folder);
    kelta_testing::write_file(cwd / folder / "libc.so.6", "not a library");
  }
  cwd_ = cwd;
  auto r = run({"-"}, kelta_cipher::encrypt_hex(rdp_record().dump()) + "\n");
  EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(0)) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("error while loading shared libraries")));
  EXPECT_EQ(starts(), 1);
}

TEST_F(Session, TheClientsLastCodeBecomesTheStatus) {
  struct Case {
    std::string code;
    int status;
    std::string line;
  };
  const Case cases[] = {
      // Ended with 1 at once, never reaching the socket (no display): the session never ran.
      // The runner's failure status, so the launcher says the session could not start.
      {"1", kRunnerFailure, "The RDP client ended with code 1 at once without connecting"},
      // The same 1 after the client reached the socket is a session's normal end.
      {"ipc1", 0, "RDP exited (code=1), quitting application"},
      {"133", 133, "RDP exited (code=133), quitting application"},
      {"147", 147, "RDP error: Connection failed (exit_code=147)"},
      {"signal", 255, "RDP exited (code=-1), quitting application"},
      // No display: no credential window, and the refusal is what the caller learns.
      {"132", 132, "Credential dialog could not be opened"},
  };
  fs::copy_file(KELTA_IPC_PEER, app_ / "ipc_peer");
  for (const auto& c : cases) {
    fs::remove(app_ / "count");
    fs::remove_all(home_.path() / ".dunmarch");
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
  auto child = start_program(record.dump());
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

// The probe's answer is kept per client executable: a second session starts the client
// without probing, and a replaced executable is probed again.
TEST_F(Session, TheProbeAnswerIsKeptUntilTheClientChanges) {
  install("xfreerdp", {"0", "0", "0", "0"});
  kelta_testing::write_file(app_ / "probe", "23\n");
  struct Step {
    const char* what;
    bool change_client;
    const char* probe_code;
    bool probed;
    bool with_socket;
  };
  const Step steps[] = {
      {"first session probes", false, "23", true, false},
      {"same executable: the kept answer", false, "0", false, false},
      {"replaced executable: probed again", true, "0", true, true},
      {"kept again", false, "23", false, true},
  };
  int n = 0;
  for (const auto& step : steps) {
    ++n;
    fs::remove(app_ / "probe_argv");
    kelta_testing::write_file(app_ / "probe", std::string(step.probe_code) + "\n");
    if (step.change_client) {
      // A new build: other bytes, and a modification time the cache has not seen.
      kelta_testing::write_script(app_, "xfreerdp", std::string(kFakeClient) + "# rebuilt\n");
      const auto later = fs::last_write_time(app_ / "xfreerdp") + std::chrono::seconds(2);
      fs::last_write_time(app_ / "xfreerdp", later);
    }
    auto r = run({rdp_record().dump()});
    EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(0)) << step.what << r.err;
    ASSERT_EQ(starts(), n) << step.what;
    EXPECT_EQ(fs::exists(app_ / "probe_argv"), step.probed) << step.what;
    EXPECT_EQ(socket_of(argv_of(n)).empty(), !step.with_socket) << step.what;
  }
  const auto cache = kelta_testing::read_file(home_.path() / ".cache" / "kelta" / "rdp-client-options");
  EXPECT_THAT(cache, HasSubstr(" " + (app_ / "xfreerdp").string() + "\n"));
  EXPECT_EQ(lines_of(cache).size(), 1u);
}

// kelta-client probes the client ahead when its VM screen opens (this program stands in for
// it, kelta-connect beside it): the first session then starts the client at once with that
// answer, without probing; a client replaced after the probe ahead is probed by the session.
TEST_F(Session, TheAnswerProbedAheadServesTheFirstSessionUntilTheClientChanges) {
  struct Case {
    const char* what;
    const char* ahead_code;    // the probe ahead's answer
    bool change_client;        // after the probe ahead
    const char* session_code;  // what a probe by the session would answer
    bool session_probes;
    bool with_socket;
  };
  const Case cases[] = {
      {"rejected ahead", "23", false, "0", false, false},
      {"accepted ahead", "0", false, "23", false, true},
      {"replaced after the probe ahead", "23", true, "0", true, true},
  };
  kelta_testing::TempDir bin;  // no system client: only the one beside kelta-connect
  kelta_connection::FreeRdpParts system;
  system.exe_dir = [this] { return std::optional<fs::path>(app_); };
  system.bin_dir = bin.path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(app_ / "count");
    fs::remove_all(home_.path() / ".cache");
    fs::remove(app_ / "probe_argv");
    install("xfreerdp", {"0"});
    kelta_testing::write_file(app_ / "probe", std::string(c.ahead_code) + "\n");
    {
      kelta_testing::ScopedEnv home("HOME", home_.path().string());
      kelta_testing::ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
      auto done = kelta_connection::probe_ipc_option_ahead({}, system);
      ASSERT_TRUE(done.valid());
      ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    ASSERT_THAT(lines_of(kelta_testing::read_file(app_ / "probe_argv")), ElementsAre(HasSubstr("/kelta-ipc:"), "/version"));
    fs::remove(app_ / "probe_argv");
    if (c.change_client) {
      kelta_testing::write_script(app_, "xfreerdp", std::string(kFakeClient) + "# rebuilt\n");
      const auto later = fs::last_write_time(app_ / "xfreerdp") + std::chrono::seconds(2);
      fs::last_write_time(app_ / "xfreerdp", later);
    }
    kelta_testing::write_file(app_ / "probe", std::string(c.session_code) + "\n");
    auto r = run({rdp_record().dump()});
    EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(0)) << r.err;
    ASSERT_EQ(starts(), 1);
    EXPECT_EQ(fs::exists(app_ / "probe_argv"), c.session_probes);
    EXPECT_EQ(socket_of(argv_of(1)).empty(), !c.with_socket);
  }
}

// A client whose probe took the option (or whose kept answer did) but that ends with 23 at
// once when started with it is started once more without it; a 23 without the option, or a
// second one, is the client's end.
TEST_F(Session, AClientThatRefusesTheOptionAtItsStartIsStartedOnceWithoutIt) {
  struct Case {
    std::vector<std::string> codes;
    const char* probe;
    int starts;
    int status;
  };
  const Case cases[] = {
      {{"opt23", "opt23"}, "0", 2, 0},
      {{"23", "23", "0"}, "0", 2, 23},
      {{"23", "0"}, "23", 1, 23},
  };
  for (const auto& c : cases) {
    const std::string name = c.codes[0] + " probe " + c.probe;
    fs::remove(app_ / "count");
    fs::remove_all(home_.path() / ".dunmarch");
    fs::remove_all(home_.path() / ".cache");
    install("xfreerdp", c.codes);
    kelta_testing::write_file(app_ / "probe", std::string(c.probe) + "\n");
    auto r = run({rdp_record().dump()});
    EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(c.status)) << name << r.err;
    ASSERT_EQ(starts(), c.starts) << name;
    EXPECT_EQ(socket_of(argv_of(1)).empty(), std::string(c.probe) == "23") << name;
    if (c.starts == 2) {
      EXPECT_EQ(socket_of(argv_of(2)), "") << name;
      EXPECT_THAT(r.log, HasSubstr("[WARN]")) << name;
      EXPECT_THAT(r.log, HasSubstr("The RDP client refused /kelta-ipc at its start, starting it again without it"))
          << name;
    }
  }
}

// Only 23 is a refused option: a probe that fails otherwise means the client cannot run,
// which is logged as such, keeps the socket option and is not remembered.
TEST_F(Session, AProbeThatFailsOtherwiseIsNoRejection) {
  for (const char* code : {"1", "139"}) {
    fs::remove_all(home_.path() / ".dunmarch");
    fs::remove(app_ / "count");
    install("xfreerdp", {"0"});
    kelta_testing::write_file(app_ / "probe", std::string(code) + "\n");
    auto r = run({rdp_record().dump()});
    EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(0)) << code << r.err;
    ASSERT_EQ(starts(), 1) << code;
    EXPECT_THAT(r.log, HasSubstr("RDP client cannot run (option probe ended with exit code " +
                                 std::string(code) + ")"));
    EXPECT_THAT(r.log, Not(HasSubstr("does not accept /kelta-ipc")));
    EXPECT_EQ(socket_of(argv_of(1)).rfind("/tmp/kelta-", 0), 0u) << code;
    EXPECT_FALSE(fs::exists(home_.path() / ".cache" / "kelta" / "rdp-client-options")) << code;
  }
}

// Whether the process has ended (gone, or a zombie waiting for its new parent).
bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string text = kelta_testing::read_proc_file(pid, "stat");
  auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

TEST_F(Session, StopSignalsEndTheSessionInItsNormalOrder) {
  struct Case {
    int signal;
    const char* protocol;
  };
  const Case cases[] = {{SIGTERM, "rdp"}, {SIGHUP, "rdp"}, {SIGINT, "rdp"}, {SIGTERM, "moonlight"}};
  for (const auto& c : cases) {
    const std::string name = std::string(c.protocol) + " " + sigabbrev_np(c.signal);
    for (const char* f : {"count", "ready.1", "pid.1", "release", "term.1"}) fs::remove(app_ / f);
    fs::remove_all(home_.path() / ".dunmarch");
    const bool rdp = std::string(c.protocol) == "rdp";
    install(rdp ? "xfreerdp" : "moonlight", {"hold"});
    const std::string record =
        rdp ? rdp_record().dump()
            : nlohmann::ordered_json{{"protocol", "moonlight"}, {"title", "Game"},
                                     {"fullscreen", true},      {"usb", false},
                                     {"usb_auto_connect", false}, {"spice_vv", nullptr},
                                     {"blackusb", nullptr},     {"moonlight_args", {"stream"}},
                                     {"language", "en"}}
                  .dump();
    auto child = start_program(record);
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_TRUE(wait_for(app_ / "ready.1")) << name;
    const pid_t client = std::stoi(kelta_testing::read_file(app_ / "pid.1"));
    const std::string socket = rdp ? socket_of(argv_of(1)) : std::string();

    ASSERT_EQ(::kill(child->pid(), c.signal), 0);
    std::optional<kelta_process::ExitStatus> status;
    for (int i = 0; i < 400 && !status; ++i) {
      auto state = child->try_wait();
      ASSERT_TRUE(state.has_value());
      status = *state;
      if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!status) {
      (void)child->kill();
      kelta_testing::write_file(app_ / "release", "");
      FAIL() << name << ": kelta-connect did not end after the signal\n" << read_log();
    }
    EXPECT_EQ(*status, kelta_process::ExitStatus::exited(128 + c.signal)) << name;
    // The client went with the session instead of being left running.
    bool ended = false;
    for (int i = 0; i < 100 && !(ended = process_ended(client)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended) << name;
    if (!ended) kelta_testing::write_file(app_ / "release", "");
    // Asked to end, so it could unmount what it mounted, instead of being killed.
    EXPECT_TRUE(fs::exists(app_ / "term.1")) << name;

    const std::string log = read_log();
    EXPECT_THAT(log, HasSubstr(fmt::format("Stop signal {} (SIG{}) received, ending the session",
                                           c.signal, sigabbrev_np(c.signal))))
        << name;
    EXPECT_THAT(log, Not(HasSubstr("cancelled"))) << name;
    if (rdp) {
      EXPECT_FALSE(socket.empty());
      EXPECT_FALSE(fs::exists(socket)) << name;
      EXPECT_FALSE(fs::exists(fs::path(socket).parent_path())) << name;
      // The client first, then the IPC server.
      const auto client_end = log.find("RdpProcess dropped, killing xfreerdp");
      const auto ipc_end = log.find("[ipc] Shutting down IPC server");
      ASSERT_NE(client_end, std::string::npos) << log;
      ASSERT_NE(ipc_end, std::string::npos) << log;
      EXPECT_LT(client_end, ipc_end) << log;
    } else {
      EXPECT_THAT(log, HasSubstr("MoonlightProcess dropped, killing moonlight")) << name;
    }
  }
}

// kill -9 of the runner (the OOM killer, a crash): its client is asked to end all the same
// (the parent-death signal) instead of running on unsupervised, and the socket folder it
// could not remove is swept by the next runner's start.
TEST_F(Session, AKilledRunnerTakesItsClientAlongAndTheNextStartSweepsItsFolder) {
  kelta_testing::TempDir runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
  extra_env_ = {{"XDG_RUNTIME_DIR", runtime.path().string()}};
  // A folder of the same form whose runner still runs (this test) is kept.
  const fs::path alive = runtime.path() / "kelta-Alive1";
  fs::create_directory(alive);
  const fs::path alive_socket = alive / ("kelta-" + std::to_string(::getpid()) + ".sock");
  ASSERT_TRUE(bind_socket_file(alive_socket.string()));
  install("xfreerdp", {"hold", "0"});
  auto child = start_program(rdp_record().dump());
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(wait_for(app_ / "ready.1"));
  const pid_t client = std::stoi(kelta_testing::read_file(app_ / "pid.1"));
  const fs::path folder = fs::path(socket_of(argv_of(1))).parent_path();
  ASSERT_TRUE(child->kill().has_value());

  bool ended = false;
  for (int i = 0; i < 400 && !(ended = process_ended(client)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!ended) kelta_testing::write_file(app_ / "release", "");
  EXPECT_TRUE(ended);
  EXPECT_TRUE(fs::exists(app_ / "term.1"));
  EXPECT_TRUE(fs::exists(folder));  // nobody was left to remove it

  auto r = run({rdp_record().dump()});
  EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(0)) << r.err;
  EXPECT_EQ(starts(), 2);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_THAT(r.log, HasSubstr("Removed the stale socket folder " + folder.string()));
  EXPECT_TRUE(fs::exists(alive_socket));
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(runtime.path())) left.push_back(e.path());
  EXPECT_THAT(left, ElementsAre(alive));
}

// An unusable $XDG_RUNTIME_DIR (gone, another user's after su, open to others, too long for
// a socket path) costs the session nothing: the socket folder goes under /tmp, with a WARN.
TEST_F(Session, AnUnusableRuntimeDirectoryFallsBackToTmp) {
  kelta_testing::TempDir dirs;
  const fs::path open_dir = dirs.path() / "open";
  fs::create_directory(open_dir);
  fs::permissions(open_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  const fs::path others = dirs.path() / "others";
  fs::create_directory(others);
  fs::permissions(others, fs::perms::owner_all, fs::perm_options::replace);
  const bool root = ::geteuid() == 0;
  if (root) {
    EXPECT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  }
  fs::path deep = dirs.path();
  while (deep.native().size() < 100) deep /= "deep-folder";
  fs::create_directories(deep);
  fs::permissions(deep, fs::perms::owner_all, fs::perm_options::replace);
  struct Case {
    fs::path dir;
    const char* why;
  };
  std::vector<Case> cases = {
      {dirs.path() / "no-such-dir", "No such file or directory"},
      {open_dir, "mode 0755, not 0700"},
      {deep, "too long for a socket path"},
  };
  if (root) cases.push_back({others, "owned by uid 65534"});
  for (const auto& c : cases) {
    fs::remove(app_ / "count");
    fs::remove_all(home_.path() / ".dunmarch");
    extra_env_ = {{"XDG_RUNTIME_DIR", c.dir.string()}};
    install("xfreerdp", {"0"});
    auto r = run({rdp_record().dump()});
    EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(0)) << c.why << r.err;
    ASSERT_EQ(starts(), 1) << c.why;
    EXPECT_THAT(socket_of(argv_of(1)), ::testing::StartsWith("/tmp/kelta-")) << c.why;
    EXPECT_THAT(r.log, HasSubstr("[WARN]")) << c.why;
    EXPECT_THAT(r.log, HasSubstr(fmt::format("XDG_RUNTIME_DIR {} is not usable ({}), using /tmp",
                                             c.dir.string(), c.why)));
  }
}

TEST_F(Session, ThePrivateSocketDirectoryFollowsTheRuntimeDirectory) {
  kelta_testing::TempDir runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
  extra_env_ = {{"XDG_RUNTIME_DIR", runtime.path().string()}};
  install("xfreerdp", {"hold"});
  auto child = start_program(rdp_record().dump());
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(wait_for(app_ / "ready.1"));
  const fs::path socket = socket_of(argv_of(1));
  EXPECT_EQ(socket.parent_path().parent_path(), runtime.path());
  EXPECT_THAT(socket.parent_path().filename().string(), ::testing::MatchesRegex("kelta-[A-Za-z0-9]{6}"));
  struct stat st{};
  ASSERT_EQ(::lstat(socket.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  kelta_testing::write_file(app_ / "release", "");
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, kelta_process::ExitStatus::exited(0));
  EXPECT_TRUE(fs::is_empty(runtime.path()));
}

// --- Moonlight ---

nlohmann::ordered_json moonlight_record(std::vector<std::string> args) {
  return {{"protocol", "moonlight"}, {"title", "Game"},        {"fullscreen", true},
          {"usb", false},            {"usb_auto_connect", false}, {"spice_vv", nullptr},
          {"blackusb", nullptr},     {"moonlight_args", args},  {"language", "zh"}};
}

TEST_F(Session, TheClientStartsDirectlyAndItsLinesArriveWhileItRuns) {
  for (const char* name : {"xfreerdp", "moonlight"}) {
    for (const char* f : {"count", "ready.1", "pid.1", "release", "preload.1"}) fs::remove(app_ / f);
    fs::remove_all(home_.path() / ".dunmarch");
    const bool rdp = std::string(name) == "xfreerdp";
    install(name, {"hold"});
    const std::string record =
        rdp ? rdp_record().dump() : moonlight_record({"stream", "10.0.0.5", "Desktop"}).dump();
    auto child = start_program(record);
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_TRUE(wait_for(app_ / "ready.1")) << name;
    // The client is still holding: its first lines are in the log all the same.
    const std::string out_line = fmt::format("[{}:stdout] client output line 1", name);
    const std::string err_line = fmt::format("[{}:stderr] client error line 1", name);
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
      const std::string log = read_log();
      seen = log.find(out_line) != std::string::npos && log.find(err_line) != std::string::npos;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(seen) << name << "\n" << read_log();
    EXPECT_FALSE(fs::exists(app_ / "release"));
    // No wrapper program between the runner and the client.
    EXPECT_EQ(kelta_testing::read_file(app_ / "preload.1"), "") << name;
    EXPECT_THAT(parent_of(1), ElementsAre(program_.string())) << name;
    kelta_testing::write_file(app_ / "release", "");
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, kelta_process::ExitStatus::exited(0)) << name;
  }
}

// A client that prints as fast as it can: its lines reach the log (and standard output) at a
// bounded rate, and every line left out is counted in a WARN line; a line that is not UTF-8
// is logged with its bytes escaped; the exit report's recent lines hold lines the log left out.
TEST_F(Session, AFloodingClientsOutputIsBoundedAndCounted) {
  constexpr int kLines = 100000;  // some 5 MB of output, 10 MB as log lines
  for (const char* name : {"xfreerdp", "moonlight"}) {
    fs::remove_all(home_.path() / ".dunmarch");
    fs::remove(app_ / "count");
    const bool rdp = std::string(name) == "xfreerdp";
    install(name, {fmt::format("flood {}", kLines)});
    const std::string record =
        rdp ? rdp_record().dump() : moonlight_record({"stream", "10.0.0.5", "Desktop"}).dump();
    auto r = run({record});
    EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(rdp ? 131 : 0)) << name << r.err;
    EXPECT_LT(r.log.size(), 1u << 20) << name;
    EXPECT_LT(r.out.size(), 1u << 20) << name;
    // Every line the client printed is either logged or counted: the flood, and before it
    // a line on each stream and the line that is not UTF-8.
    const std::string client_line = fmt::format("[{}] [{}:std", rdp ? "rdp" : "moonlight", name);
    std::size_t logged = 0, left_out = 0, summaries = 0;
    for (const auto& l : lines_of(r.log)) {
      if (l.find(client_line) != std::string::npos) ++logged;
      const auto end = l.find(" lines of client output left out");
      if (end != std::string::npos && l.starts_with("[WARN] ")) {
        const auto start = l.rfind(' ', end - 1) + 1;
        left_out += std::stoul(l.substr(start, end - start));
        ++summaries;
      }
    }
    EXPECT_GT(summaries, 0u) << name;
    EXPECT_EQ(logged + left_out, static_cast<std::size_t>(kLines + 3)) << name;
    // Found or not, not the whole log in the failure.
    for (const std::string& text : {fmt::format("[{}:stdout] not utf-8 \\xff\\xfe line", name),
                                    fmt::format("{} output before exit:\\n[", name),
                                    std::string("\\n[stdout] flood line of a client")})
      EXPECT_NE(r.log.find(text), std::string::npos) << name << ": " << text;
  }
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
       {"[ERROR] ", "moonlight exited with code 1", // The tail stays inside its one log line.
        "moonlight output before exit:\\n[",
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
  EXPECT_EQ(out->status, kelta_process::ExitStatus::exited(kRunnerFailure));
  EXPECT_EQ(out->stderr_bytes, "Error: moonlight executable not found\n");
}

}  // namespace
