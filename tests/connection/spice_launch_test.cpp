// The SPICE launcher with real processes. Every case here uses the fixed file /tmp/spice, so
// CTest runs them one at a time.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>

#include "kelta/connection/spice.hpp"
#include "kelta/connection/spice_vv.hpp"
#include "kelta/testing/spice_server.hpp"
#include "kelta/testing/support.hpp"
#include "kelta/testing/virtual_display.hpp"
#include "launch_support.hpp"

using namespace kelta_connection;
using namespace launch_test;

namespace {

// Cases share this path, so whatever one of them leaves here would change what the next launch
// finds. The fixture therefore removes it both before and after each case.
const fs::path kFile = "/tmp/spice";

// The password is a distinctive string, so a search of the launcher's output can show that it was
// not printed.
const char* kAnswer = R"({"success":true,"data":{"spriceInfo":{"host":"127.0.0.1","tls-port":1,
    "password":"Spice-Pw-9","proxy":"http://p:1"},"pool":{"pool":{}}}})";

// Takes the expected text from the builder itself, so these cases check how the text reaches the
// file and not its format. The builder wants the object that directly holds spriceInfo, hence the
// step into "data". With external_mode false the answer's own proxy is kept.
std::string expected_vv(const char* vmid) {
  Json data = Json::parse(kAnswer)["data"];
  return *build_spice_vv(data, vmid, {.address = "127.0.0.1:3002", .external_mode = false, .version = ""});
}

class SpiceLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so no answer file is written. TearDown still runs.
    if (!can_overlay()) GTEST_SKIP() << "needs root for a private mount namespace over /usr/bin";
    std::error_code ec;
    fs::remove(kFile, ec);
    answer_ = dir_.path() / "answer.json";
    kelta_testing::write_file(answer_, kAnswer);
  }
  void TearDown() override {
    std::error_code ec;
    // After the last round of the other-user case this is a link. The call removes the link itself
    // and not the file it points to, and the error code keeps a missing file from throwing.
    fs::remove(kFile, ec);
  }
  // Runs the probe on the current content of answer_, so a case can rewrite that file between two
  // launches. The viewer's record may appear later than this returns, which is why callers wait
  // for it.
  ProbeRun launch(const UsrBinOverlay& overlay, const char* vmid = "vm-7") {
    return run_probe({"--usr-bin-overlay", overlay.root().string(), "vm", answer_.string(), "spice",
                      vmid, "VM seven"}, home_.path());
  }

  kelta_testing::TempDir home_, dir_;
  fs::path answer_;
};

}  // namespace

TEST_F(SpiceLaunch, WritesAPrivateFileAndStartsTheViewerOnIt) {
  UsrBinOverlay overlay;
  fs::path record = dir_.path() / "viewer.argv";
  write_fake_client(overlay.upper(), "remote-viewer", record, 4);
  auto run = launch(overlay);
  EXPECT_EQ(run.result, "Success") << run.out;
  EXPECT_NE(run.out.find("Starting SPICE: /usr/bin/remote-viewer /tmp/spice"), std::string::npos);
  EXPECT_EQ(run.out.find("Spice-Pw-9"), std::string::npos);
  auto argv = wait_for_record(record);
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{"/tmp/spice"}));
  EXPECT_EQ(kelta_testing::read_file(kFile), expected_vv("vm-7"));
  // lstat does not follow links, so a link at the path would fail the regular-file check instead
  // of passing on behalf of its target.
  struct stat st {};
  ASSERT_EQ(::lstat(kFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask drops the file-type bits. 0600 lets only the owner read the file, which matters
  // because it holds the password.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second, shorter description replaces the whole file.
  kelta_testing::write_file(answer_, R"({"spriceInfo":{}})");
  // Without this, the wait below would be satisfied by the first launch's record and prove nothing
  // about the second.
  fs::remove(record);
  // The empty info and the one-letter id make the new text shorter than the first, so any tail of
  // the old content would break the exact comparison.
  run = launch(overlay, "v");
  EXPECT_EQ(run.result, "Success") << run.out;
  ASSERT_TRUE(wait_for_record(record));
  // This answer has no "data" wrapper, so the same object goes straight to the builder.
  EXPECT_EQ(kelta_testing::read_file(kFile), *build_spice_vv(Json::parse(R"({"spriceInfo":{}})"), "v", {}));
}

// The link here belongs to the user who launches, so it is replaced. A link of another user is
// left in place, as the next case shows.
TEST_F(SpiceLaunch, APlantedSymlinkIsReplacedNotFollowed) {
  UsrBinOverlay overlay;
  fs::path record = dir_.path() / "viewer.argv";
  write_fake_client(overlay.upper(), "remote-viewer", record);
  fs::path target = dir_.path() / "victim";
  kelta_testing::write_file(target, "keep me");
  fs::create_symlink(target, kFile);
  auto run = launch(overlay);
  EXPECT_EQ(run.result, "Success") << run.out;
  // Two checks are needed: the unchanged target shows that nothing was written through the link,
  // and the next one shows that the link itself is gone.
  EXPECT_EQ(kelta_testing::read_file(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(kFile));
  EXPECT_EQ(kelta_testing::read_file(kFile), expected_vv("vm-7"));
}

// Another user's file at the shared path, or another user's link there (which this user could
// neither replace in the sticky /tmp nor trust), is left alone: this user gets a private file.
TEST_F(SpiceLaunch, AFileOrLinkOfAnotherUserGivesThisUserAPrivateFile) {
  UsrBinOverlay overlay;
  fs::path record = dir_.path() / "viewer.argv";
  write_fake_client(overlay.upper(), "remote-viewer", record);
  // Points the runtime folder at dir_, so the place of the private file can be checked below.
  kelta_testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.path().string());
  const fs::path theirs = dir_.path() / "theirs";
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "a file");
    // The second round starts with the first round's foreign file still at the path, and creating
    // the link would fail on an existing entry.
    fs::remove(kFile);
    fs::remove(record);
    if (link) {
      kelta_testing::write_file(theirs, "theirs");
      fs::create_symlink(theirs, kFile);
      // lchown changes the owner of the link itself. chown would follow it and change the target,
      // leaving a link of this user, which the launcher replaces.
      ASSERT_EQ(::lchown(kFile.c_str(), 65534, 65534), 0);
    } else {
      kelta_testing::write_file(kFile, "theirs");
      ASSERT_EQ(::chown(kFile.c_str(), 65534, 65534), 0);
    }
    auto run = launch(overlay);
    EXPECT_EQ(run.result, "Success") << run.out;
    EXPECT_NE(run.out.find("/tmp/spice belongs to another user"), std::string::npos) << run.out;
    // The entry must keep its kind: still a link in the second round, still a plain file in the
    // first.
    EXPECT_EQ(fs::is_symlink(kFile), link);
    EXPECT_EQ(kelta_testing::read_file(kFile), "theirs");
    auto argv = wait_for_record(record);
    ASSERT_TRUE(argv);
    // Fatal on purpose, because front() on an empty vector is undefined.
    ASSERT_EQ(argv->size(), 1u);
    fs::path own = argv->front();
    EXPECT_EQ(own.filename(), "spice");
    // The private file sits exactly one folder below the runtime folder, as in dir_/x/spice. The
    // name of that middle folder is left open.
    EXPECT_EQ(own.parent_path().parent_path(), dir_.path());
    EXPECT_EQ(kelta_testing::read_file(own), expected_vv("vm-7"));
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(own.parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(run.out.find("Spice-Pw-9"), std::string::npos);
  }
}

// The answer reports success but its info is null, so there is nothing to write. The launcher must
// find that out before it touches the earlier file.
TEST_F(SpiceLaunch, NoSpiceInfoLeavesTheFileAlone) {
  UsrBinOverlay overlay;
  write_fake_client(overlay.upper(), "remote-viewer", dir_.path() / "viewer.argv");
  kelta_testing::write_file(kFile, "earlier");
  kelta_testing::write_file(answer_, R"({"success":true,"data":{"spriceInfo":null}})");
  auto run = launch(overlay);
  EXPECT_EQ(run.result, "Error(arvo.spice.no_spice_info)") << run.out;
  EXPECT_EQ(kelta_testing::read_file(kFile), "earlier");
}

TEST_F(SpiceLaunch, MissingViewerAfterTheFileWasWritten) {
  UsrBinOverlay overlay;
  // Hides the program inside the overlay only. The complete file expected below shows that it is
  // written before the missing viewer is reported.
  overlay.hide("remote-viewer");
  auto run = launch(overlay);
  EXPECT_EQ(run.result, "Error(arvo.spice.remote_viewer_not_found)") << run.out;
  EXPECT_EQ(kelta_testing::read_file(kFile), expected_vv("vm-7"));
}

// The real viewer, on a virtual X display: it is started on the file and keeps running.
TEST_F(SpiceLaunch, RealRemoteViewerStarts) {
  if (!fs::exists("/usr/bin/remote-viewer") || !fs::exists("/usr/bin/Xvfb")) {
    GTEST_SKIP() << "remote-viewer or Xvfb is not installed";
  }
  kelta_testing::VirtualDisplay xvfb("800x600x24");
  ASSERT_FALSE(xvfb.name().empty());
  const std::string display = xvfb.name();

  // The viewer must read the file and connect to the address in it.
  kelta_testing::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  Json answer = Json::parse(kAnswer);
  answer["data"]["spriceInfo"]["tls-port"] = listener.port();
  // With the proxy kept, the viewer would be sent to that proxy and not to the listener, whose
  // address is the answer's host and the port set above.
  answer["data"]["spriceInfo"].erase("proxy");
  kelta_testing::write_file(answer_, answer.dump());

  UsrBinOverlay overlay;  // nothing added: the real /usr/bin/remote-viewer
  // Calls the probe directly because launch() passes no extra environment. The marker holds this
  // case's own folder, which tells its viewer from others on the machine.
  auto run = run_probe({"--usr-bin-overlay", overlay.root().string(), "vm", answer_.string(), "spice",
                        "vm-7", ""}, home_.path(),
                       {{"DISPLAY", display}, {"KELTA_TEST_MARKER", dir_.path().string()}});
  EXPECT_EQ(run.result, "Success") << run.out;

  ASSERT_TRUE(listener.connection_waiting(std::chrono::seconds(20))) << "the viewer did not connect";
  // The connection is held open without a reply until the viewer has been killed. A failed accept
  // is not fatal, so the clean-up below still runs.
  int conn = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(conn, 0);

  // Stop the viewer (found by a marker in its environment) now that it has shown it read the file.
  std::vector<pid_t> viewers;
  kelta_testing::wait_for(
      [&] {
        viewers = kelta_testing::find_marked_processes("/usr/bin/remote-viewer",
                                                       "KELTA_TEST_MARKER=" + dir_.path().string());
        return !viewers.empty();
      },
      std::chrono::seconds(5));
  // The result of the wait is not checked, so a viewer that was not found shows up here. The loop
  // then kills whatever was found, even when the count is wrong.
  EXPECT_EQ(viewers.size(), 1u);
  for (pid_t viewer : viewers) ::kill(viewer, SIGKILL);
  if (conn >= 0) ::close(conn);
}
