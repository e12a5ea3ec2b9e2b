// The RDP session driver in this process, with a fake client and a scripted credential
// window: the re-entry loop, the patched arguments, the codes that end a session, a failed
// relaunch and a failed first start; and the program's entry with parts of its own.
#include <atomic>
#include <functional>

#include "kelta/connect/app.hpp"
#include "kelta/sdk/cipher/cipher.hpp"
#include "kelta/usbredir/service.hpp"
#include "session_support.hpp"

namespace {

using namespace kelta_connect_testing;
using kelta_connect::CredentialReply;
using kelta_connect::Credentials;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// One call of the scripted window. It holds the user name and message that the session passed in,
// so a test can check what the user would have been shown.
struct Asked {
  std::string username;
  std::optional<std::string> message;
};

// Tests set up the fake client with install(), run a session through drive(), then check the
// result together with asked_, log_ and what the client received. A test may change client_ before
// drive(), because the lookup reads it only when the session asks.
class Driver : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    client_ = app_ / "xfreerdp";
  }

  // The user name and password stand both in the argument list and in their own fields, so a
  // relaunch has old /u: and /p: entries to deal with.
  kelta_connect::RdpSessionArgs session() const {
    kelta_connect::RdpSessionArgs s;
    s.rdp_args = {"/v:127.0.0.1", "/u:carol", std::string("/p:") + kPassword, "/bpp:32"};
    s.username = "carol";
    s.password = kPassword;
    s.freerdp_version = "2";
    return s;
  }

  // Runs the session with the window answering from `replies` in turn.
  std::expected<int, std::string> drive(
      kelta_connect::RdpSessionArgs args,
      std::vector<std::expected<CredentialReply, std::string>> replies,
      std::function<void()> before_reply = {}) {
    auto parts = kelta_connect::default_session_parts();
    parts.find_client = [this](std::string_view) { return client_; };
    parts.socket_path = (root_.path() / "ipc.sock").string();
    // The window's lambda holds next, replies and before_reply by reference. That works because
    // run_rdp is called, and returns, inside this function.
    std::size_t next = 0;
    parts.ask_credentials = [&](const std::string& username,
                                const std::optional<std::string>& message)
        -> std::expected<CredentialReply, std::string> {
      // Recorded before a reply is chosen, so calls that find no reply left are counted too.
      asked_.push_back({username, message});
      if (before_reply) before_reply();
      // An empty reply counts as a cancel, so a session that asks more often than the test planned
      // ends instead of looping.
      if (next >= replies.size()) return CredentialReply{};
      return replies[next++];
    };
    // A default std::expected<int, std::string> would hold 0, which looks like a clean end.
    // Starting from an error makes a run that never happened visible.
    std::expected<int, std::string> result = std::unexpected(std::string("not run"));
    log_ = kelta_testing::capture_stdout([&] { result = kelta_connect::run_rdp(args, parts); });
    // Checked on every run, whether it succeeds or fails: the log must not show the starting
    // password, and the socket file must be gone.
    EXPECT_THAT(log_, ::testing::Not(HasSubstr(kPassword)));
    EXPECT_FALSE(fs::exists(parts.socket_path));
    return result;
  }

  // Empty means that the lookup finds no client. A path to a file that does not exist is a
  // different case: the lookup succeeds and the start fails.
  std::optional<fs::path> client_;
  std::vector<Asked> asked_;
  std::string log_;
};

TEST_F(Driver, EveryRefusalAsksAgainWithTheLastUserName) {
  // One code per start: 132 is answered by dave, 159 by erin x, 134 by erin x with an empty
  // password, and 0 ends the session. That makes four starts and three questions.
  install("xfreerdp", {"132", "159", "134", "0"});
  auto result = drive(session(), {Credentials{"dave", "pw1"}, Credentials{"erin x", "pw 2"},
                                  Credentials{"erin x", ""}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, 0);
  ASSERT_EQ(starts(), 4) << log_;
  ASSERT_EQ(asked_.size(), 3u);
  EXPECT_EQ(asked_[0].username, "carol");
  EXPECT_EQ(asked_[0].message, "Authentication failed (invalid credentials)");
  EXPECT_EQ(asked_[1].username, "dave");
  EXPECT_EQ(asked_[1].message, "No or missing credentials");
  // The name offered is the one from the latest reply, not the one the session began with.
  EXPECT_EQ(asked_[2].username, "erin x");

  const std::string ipc = "/kelta-ipc:" + (root_.path() / "ipc.sock").string();
  // The typed passwords reach the client on its standard input, never its command line.
  EXPECT_THAT(argv_of(2), ElementsAre("/dynamic-resolution", "/size:75%", ipc, "/v:127.0.0.1",
                                      "/u:dave", "/bpp:32", "/from-stdin:force"));
  // The relaunch puts the new name where /u:carol stood, drops /p: and adds /from-stdin:force at
  // the end. An empty password still sends its line end, as the fourth start shows.
  EXPECT_EQ(stdin_of(2), "pw1\n");
  EXPECT_THAT(argv_of(3), ElementsAre("/dynamic-resolution", "/size:75%", ipc, "/v:127.0.0.1",
                                      "/u:erin x", "/bpp:32", "/from-stdin:force"));
  EXPECT_EQ(stdin_of(3), "pw 2\n");
  EXPECT_THAT(argv_of(4), ElementsAre("/dynamic-resolution", "/size:75%", ipc, "/v:127.0.0.1",
                                      "/u:erin x", "/bpp:32", "/from-stdin:force"));
  EXPECT_EQ(stdin_of(4), "\n");
  EXPECT_THAT(log_, HasSubstr("Auth error (code=159), showing credential dialog on main thread"));
  EXPECT_THAT(log_, HasSubstr("Retrying RDP connection with new credentials"));
  EXPECT_THAT(log_, HasSubstr("RDP exited (code=0), quitting application"));
}

TEST_F(Driver, AListWithoutCredentialsGainsThemAtItsEnd) {
  install("xfreerdp", {"155", "0"});
  auto args = session();
  // With no /u: to replace, the name is added after the list's own arguments. Full screen gives /f
  // in place of /dynamic-resolution and /size:75%.
  args.rdp_args = {"/v:h"};
  args.fullscreen = true;
  auto result = drive(args, {Credentials{"u", "p"}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(asked_.at(0).message, "Access denied");
  EXPECT_THAT(argv_of(2), ElementsAre("/f", "/kelta-ipc:" + (root_.path() / "ipc.sock").string(),
                                      "/v:h", "/u:u", "/from-stdin:force"));
  EXPECT_EQ(stdin_of(2), "p\n");
}

TEST_F(Driver, HowASessionEnds) {
  struct Case {
    std::string code;
    std::vector<std::expected<CredentialReply, std::string>> replies;
    int status;
    std::size_t asked;
    std::string line;
  };
  // 133 is returned as it is without a question, -1 becomes 255 (its low eight bits), and 2 counts
  // as a normal end. A cancel gives 0, but a window that cannot open gives back the refusal's own
  // code, 148.
  const Case cases[] = {
      {"133", {}, 133, 0, "RDP exited (code=133), quitting application"},
      {"signal", {}, 255, 0, "RDP exited (code=-1), quitting application"},
      {"2", {}, 0, 0, "RDP exited (code=2), quitting application"},
      {"135", {CredentialReply{}}, 0, 1, "User cancelled auth dialog, quitting"},
      {"148", {std::unexpected(std::string("no display"))}, 148, 1,
       "Credential dialog could not be opened: no display"},
  };
  for (const auto& c : cases) {
    // All cases share one fixture, so the start count and the recorded questions must be cleared
    // for each case to expect exactly one start.
    fs::remove(app_ / "count");
    asked_.clear();
    install("xfreerdp", {c.code, "0"});
    auto result = drive(session(), c.replies);
    ASSERT_TRUE(result.has_value()) << c.code;
    EXPECT_EQ(*result, c.status) << c.code;
    EXPECT_EQ(asked_.size(), c.asked) << c.code;
    EXPECT_EQ(starts(), 1) << c.code;
    EXPECT_THAT(log_, HasSubstr(c.line)) << c.code;
  }
}

TEST_F(Driver, AFailedRelaunchEndsWithTheRefusal) {
  install("xfreerdp", {"132", "0"});
  // The client is removed while the window is being answered, after the first start was refused
  // with 132. Removing it earlier would make the first start fail, which is reported as an error
  // instead of a status.
  auto result = drive(session(), {Credentials{"u", "p"}}, [this] { fs::remove(app_ / "xfreerdp"); });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 132);
  EXPECT_EQ(starts(), 1);
  EXPECT_THAT(log_, HasSubstr("[ERROR] "));
  EXPECT_THAT(log_, HasSubstr("failed to relaunch xfreerdp: failed to spawn "));
}

TEST_F(Driver, AFailedFirstStartIsTheError) {
  client_ = app_ / "missing-client";
  auto result = drive(session(), {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "failed to spawn " + (app_ / "missing-client").string() + ": No such file or directory");
  // Both reports were made: the start's text and the -1 end.
  EXPECT_THAT(log_, HasSubstr("RDP error: xfreerdp exited with code -1 (UNRECOGNIZED)"));
  EXPECT_THAT(log_, HasSubstr("RDP disconnected, exit_code=-1"));
}

TEST_F(Driver, NoClientStartsNothing) {
  client_.reset();
  auto result = drive(session(), {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "failed to locate direct xfreerdp executable");
  // The lookup comes before the IPC server, so a missing client leaves no listening line in the
  // log.
  EXPECT_THAT(log_, ::testing::Not(HasSubstr("IPC server listening")));
}

TEST_F(Driver, AUsbRecordWhoseDescriptionCannotConnectStillRunsTheSession) {
  install("xfreerdp", {"0"});
  auto args = session();
  // The USB failure is only logged; the session's status still comes from the client. The password
  // is placed in the description so that the log check covers this path as well.
  args.usb = true;
  // No host: the library refuses it (the stand-in refuses every connection).
  args.spice_vv = "[virt-viewer]\ntype=spice\npassword=" + std::string(kPassword) + "\n";
  auto result = drive(args, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 0);
  EXPECT_THAT(log_, HasSubstr("[app] Starting SPICE USB service: VvContent\n"));
  EXPECT_THAT(log_, HasSubstr("[usb] SPICE connect failed: Connection failed: "));
  EXPECT_THAT(log_, HasSubstr("RDP exited (code=0), quitting application"));
  EXPECT_THAT(log_, ::testing::Not(HasSubstr(kPassword)));
}

// The entry with parts of its own (as the fuzz harness runs it): each kind of record reaches
// its client, the record's FreeRDP version and the USB worker only through them.
TEST_F(Driver, TheEntryReachesOutsideOnlyThroughItsHooks) {
  struct Case {
    std::string client;
    std::string record;
    std::vector<std::string> argv;
  };
  // A fragment without braces, spliced into both records so that each one asks for USB.
  const std::string spice = R"("usb":true,"usb_auto_connect":false,"spice_vv":"spice://127.0.0.1:1","blackusb":null)";
  const Case cases[] = {
      {"xfreerdp3",
       R"({"protocol":"rdp","title":"VM","fullscreen":true,"multimon":false,"window_size":null,)" + spice +
           R"(,"rdp_args":["/v:127.0.0.1"],"username":"u","password":"","gateway_username":"",)"
           R"("gateway_password":"","vmid":"1","vmname":"x","host":"127.0.0.1","freerdp_version":"3",)"
           R"("language":"en"})",
       {"/f", "/kelta-ipc:" + (root_.path() / "ipc.sock").string(), "/v:127.0.0.1"}},
      {"moonlight",
       R"({"protocol":"moonlight","title":"M","fullscreen":false,)" + spice +
           R"(,"moonlight_args":["stream","127.0.0.1","desk"],"language":""})",
       {"stream", "127.0.0.1", "desk"}},
  };
  for (const auto& c : cases) {
    fs::remove(app_ / "count");
    install(c.client, {"0"});
    std::vector<std::string> versions;
    // Atomic, so the count holds even if the USB worker calls the hook from another thread.
    std::atomic<int> backends{0};
    auto parts = kelta_connect::default_session_parts();
    parts.find_client = [&](std::string_view version) -> std::optional<fs::path> {
      versions.emplace_back(version);
      return app_ / c.client;
    };
    parts.find_moonlight = [&]() -> std::optional<fs::path> { return app_ / c.client; };
    parts.ask_credentials = [](const std::string&, const std::optional<std::string>&)
        -> std::expected<CredentialReply, std::string> { return CredentialReply{}; };
    parts.socket_path = (root_.path() / "ipc.sock").string();
    parts.usb_environment = [&] {
      // Only the backend's creation is replaced; the rest of the environment stays the system's.
      kelta_usb::UsbWorkerEnvironment env = kelta_usb::UsbWorkerEnvironment::system();
      env.create_backend = [&]() -> kelta_usb::UsbResult<std::unique_ptr<kelta_usb::UsbBackend>> {
        ++backends;
        return std::unexpected(
            kelta_usb::UsbredirError{kelta_usb::UsbredirError::Kind::ConnectionFailed, "none here"});
      };
      return env;
    };
    std::expected<int, std::string> result = std::unexpected(std::string("not run"));
    log_ = kelta_testing::capture_stdout(
        [&] { result = kelta_connect::connect_main(kelta_cipher::encrypt_hex(c.record), parts); });
    ASSERT_TRUE(result.has_value()) << c.client << ": " << result.error();
    EXPECT_EQ(*result, 0) << c.client;
    ASSERT_EQ(starts(), 1) << c.client << log_;
    EXPECT_THAT(argv_of(1), ElementsAreArray(c.argv)) << c.client;
    // One attempt is made even though usb_auto_connect is false, and its failure is not repeated.
    EXPECT_EQ(backends, 1) << c.client;
    EXPECT_THAT(log_, HasSubstr("failed to create SpiceUsbredir: Connection failed: none here")) << c.client;
    // The RDP record passes its freerdp_version, "3", to find_client once. The Moonlight record
    // uses find_moonlight alone, so no version is recorded.
    EXPECT_EQ(versions, c.client == "moonlight" ? std::vector<std::string>{} : std::vector<std::string>{"3"});
  }
}

}  // namespace
