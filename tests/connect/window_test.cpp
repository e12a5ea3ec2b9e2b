// The credential loop of the real kelta-connect under Xvfb: a fake client refuses the
// account, xdotool types into the window, and the next start carries what was typed.
#include <signal.h>

#include <nlohmann/json.hpp>

#include "session_support.hpp"
#include "kelta/testing/virtual_display.hpp"

namespace {

using namespace kelta_connect_testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class CredentialLoop : public SessionFixture {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/timeout"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    SessionFixture::SetUp();
    xvfb_.emplace("1280x1024x24");
    ASSERT_FALSE(xvfb_->name().empty());
    dump_ = root_.path() / "ui-dump";
    extra_env_ = {{"DISPLAY", xvfb_->name()}, {"KELTA_UI_DUMP", dump_.string()}};
  }

  void launch(const nlohmann::ordered_json& record) {
    kelta_process::SpawnOptions options;
    options.env = environment();
    options.stdout_mode = kelta_process::Stdio::Null;
    options.stderr_mode = kelta_process::Stdio::Null;
    auto child = kelta_process::spawn({program_.string(), record.dump()}, options);
    ASSERT_TRUE(child.has_value()) << child.error();
    session_ = std::move(*child);
  }

  std::string xdotool(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/timeout", "20", "/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    kelta_process::RunOptions options;
    options.env = {{"DISPLAY", xvfb_->name()}};
    auto out = kelta_process::run_capture(argv, options);
    EXPECT_TRUE(out.has_value());
    if (!out) return {};
    EXPECT_TRUE(out->status.success()) << args.at(0) << ": " << out->stderr_bytes;
    std::string text = out->stdout_bytes;
    return text.substr(0, text.find('\n'));
  }

  // The window of the session, once it is shown and has drawn its first frames.
  // The window is looked up only once it has drawn: right after a dialog closes, a search
  // could still find the closing window and give it the focus the next one needs.
  std::string window() {
    fs::remove(dump_);
    EXPECT_TRUE(wait_for(dump_));
    std::string id = xdotool({"search", "--sync", "--onlyvisible", "--pid", std::to_string(session_.pid())});
    xdotool({"windowfocus", "--sync", id});
    return id;
  }

  // The session's exit code; a session still running after 60 s is killed and fails the test.
  int finish() {
    for (int i = 0; i < 1200; ++i) {
      auto ended = session_.try_wait();
      EXPECT_TRUE(ended.has_value());
      if (!ended) return -1000;
      if (*ended) return (*ended)->code() ? *(*ended)->code() : -1000;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the session did not end\n" << read_log();
    (void)session_.kill();
    return -1000;
  }

  std::optional<kelta_testing::VirtualDisplay> xvfb_;
  fs::path dump_;
  kelta_process::Child session_;
};

TEST_F(CredentialLoop, TypedCredentialsReachTheNextStart) {
  install("xfreerdp", {"132", "154", "0"});
  launch(rdp_record());

  // The window opens at the password; the refused name is one Shift+Tab before it.
  window();
  xdotool({"key", "shift+Tab"});
  xdotool({"key", "ctrl+a"});
  xdotool({"type", "--delay", "20", "dave"});
  xdotool({"key", "Tab"});
  xdotool({"type", "--delay", "20", "new pass"});
  xdotool({"key", "Return"});
  ASSERT_TRUE(wait_for(app_ / "argv.2")) << read_log();

  // The second window opens with the name typed before; only the password is new.
  window();
  xdotool({"type", "--delay", "20", "third"});
  xdotool({"key", "Return"});

  EXPECT_EQ(finish(), 0);
  ASSERT_EQ(starts(), 3);
  const std::string ipc = argv_of(1).at(2);
  EXPECT_THAT(argv_of(2), ElementsAre("/dynamic-resolution", "/size:75%", ipc, "/v:127.0.0.1",
                                      "/u:dave", "/bpp:32", "/from-stdin:force"));
  EXPECT_EQ(stdin_of(2), "new pass\n");
  EXPECT_THAT(argv_of(3), ElementsAre("/dynamic-resolution", "/size:75%", ipc, "/v:127.0.0.1",
                                      "/u:dave", "/bpp:32", "/from-stdin:force"));
  EXPECT_EQ(stdin_of(3), "third\n");
  const std::string log = read_log();
  EXPECT_THAT(log, HasSubstr("Auth error (code=154), showing credential dialog on main thread"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("new pass")));
  expect_no_secret({kelta_process::ExitStatus::exited(0), "", "", log});
}

// Keys typed as soon as the window is shown, before it has drawn the frames that give the
// password field its focus, still land in that field.
TEST_F(CredentialLoop, KeysTypedAsTheWindowAppearsLandInThePassword) {
  install("xfreerdp", {"132", "0"});
  launch(rdp_record());
  // Looked for at once and again every few milliseconds: the keys are to arrive while the
  // window is still setting up its toolkit.
  std::string id;
  for (int i = 0; i < 4000 && id.empty(); ++i) {
    kelta_process::RunOptions options;
    options.env = {{"DISPLAY", xvfb_->name()}};
    auto out = kelta_process::run_capture(
        {"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(session_.pid())}, options);
    if (out && out->status.success()) id = out->stdout_bytes.substr(0, out->stdout_bytes.find('\n'));
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(id.empty()) << read_log();
  xdotool({"windowfocus", "--sync", id});
  xdotool({"type", "--delay", "20", "quick"});
  xdotool({"key", "Return"});

  EXPECT_EQ(finish(), 0);
  ASSERT_EQ(starts(), 2);
  EXPECT_THAT(argv_of(2), ::testing::Contains("/u:" + rdp_record()["username"].get<std::string>()));
  EXPECT_EQ(stdin_of(2), "quick\n");
}

TEST_F(CredentialLoop, CancelEndsTheSession) {
  install("xfreerdp", {"159", "0"});
  launch(rdp_record());
  const std::string id = window();

  // Where the window drew its cancel button.
  std::optional<nlohmann::json> cancel;
  for (const auto& line : lines_of(kelta_testing::read_file(dump_))) {
    auto item = nlohmann::json::parse(line);
    if (item["label"] == "Cancel") cancel = item;
  }
  ASSERT_TRUE(cancel.has_value());
  const int x = static_cast<int>((*cancel)["x"].get<double>() + (*cancel)["w"].get<double>() / 2);
  const int y = static_cast<int>((*cancel)["y"].get<double>() + (*cancel)["h"].get<double>() / 2);
  xdotool({"mousemove", "--window", id, std::to_string(x), std::to_string(y)});
  xdotool({"click", "1"});

  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(starts(), 1);
  EXPECT_THAT(read_log(), HasSubstr("User cancelled auth dialog, quitting"));
}

// From the keyboard alone: Escape is the cancel button.
TEST_F(CredentialLoop, EscapeEndsTheSessionLikeCancel) {
  install("xfreerdp", {"159", "0"});
  launch(rdp_record());
  window();
  xdotool({"key", "Escape"});
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(starts(), 1);
  EXPECT_THAT(read_log(), HasSubstr("User cancelled auth dialog, quitting"));
}

// A small dialog of its own over the remote desktop: titled, of a fixed size, kept above.
TEST_F(CredentialLoop, TheWindowIsAFixedSizeDialogKeptAbove) {
  if (!fs::exists("/usr/bin/xprop")) GTEST_SKIP() << "/usr/bin/xprop is not installed";
  install("xfreerdp", {"159", "0"});
  launch(rdp_record());
  const std::string id = window();
  EXPECT_EQ(xdotool({"getwindowname", id}), "Re-enter Login Credentials");
  kelta_process::RunOptions options;
  options.env = {{"DISPLAY", xvfb_->name()}};
  auto props = kelta_process::run_capture(
      {"/usr/bin/timeout", "20", "/usr/bin/xprop", "-id", id, "WM_NORMAL_HINTS", "_NET_WM_STATE"}, options);
  ASSERT_TRUE(props.has_value());
  EXPECT_THAT(props->stdout_bytes, HasSubstr("program specified minimum size: 400 by 260"));
  EXPECT_THAT(props->stdout_bytes, HasSubstr("program specified maximum size: 400 by 260"));
  EXPECT_THAT(props->stdout_bytes, HasSubstr("_NET_WM_STATE_ABOVE"));
  xdotool({"key", "Escape"});
  EXPECT_EQ(finish(), 0);
}

TEST_F(CredentialLoop, AStopSignalClosesTheWindowAndIsNoCancel) {
  install("xfreerdp", {"159", "0"});
  launch(rdp_record());
  window();
  ASSERT_EQ(::kill(session_.pid(), SIGTERM), 0);
  EXPECT_EQ(finish(), 128 + SIGTERM);
  EXPECT_EQ(starts(), 1);
  const std::string log = read_log();
  EXPECT_THAT(log, HasSubstr("Stop signal 15 (SIGTERM) received, ending the session"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("User cancelled auth dialog")));
  EXPECT_THAT(log, HasSubstr("[ipc] Shutting down IPC server"));
}

}  // namespace
