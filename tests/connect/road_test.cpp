// The road from the launcher to the RDP client: a program running the launcher's connect_vm
// finds the real kelta-connect beside itself and hands it the encrypted record; kelta-connect
// finds a fake RDP client beside itself and starts it; the launcher's look three seconds
// after the start names what happened. The same road in a tree made by the install rules,
// moved away from where it was installed, and what uninstalling that tree leaves.
#include "session_support.hpp"

#include <algorithm>

namespace {

using namespace kelta_connect_testing;
using ::testing::Contains;
using ::testing::HasSubstr;

class Road : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    place_driver();
  }

  // The launcher's driver goes where kelta-client is, beside kelta-connect.
  void place_driver() {
    driver_ = app_ / "kelta-client-test";
    fs::copy_file(KELTA_FREERDP_DRIVER, driver_);
    fs::permissions(driver_, fs::perms::owner_all);
  }

  nlohmann::json answer() const {
    return {{"success", true},
            {"data",
             {{"ip", "127.0.0.1"},
              {"ostype", "win10"},
              {"pool",
               {{"pool",
                 {{"connecttype", "freerdp2"},
                  {"accountUser", "carol"},
                  {"accountPassword", kPassword},
                  {"rdpport", 3389},
                  {"usegw", false},
                  {"resource", {{"usbs", false}}}}}}}}}};
  }

  // The launcher's result line; the run also checks output and log for secrets.
  std::string launch() {
    kelta_testing::write_file(root_.path() / "answer.json", answer().dump());
    std::vector<std::string> argv{driver_.string(), (root_.path() / "answer.json").string(),
                                  "freerdp2", "vm-7"};
    kelta_process::RunOptions options;
    options.env = environment();
    auto out = kelta_process::run_capture(argv, options);
    EXPECT_TRUE(out.has_value());
    if (!out) return {};
    RunResult r{out->status, out->stdout_bytes, out->stderr_bytes, read_log()};
    expect_no_secret(r);
    log_ = r.log;
    auto at = r.out.find("RESULT ");
    return at == std::string::npos ? r.out : r.out.substr(at, r.out.find('\n', at) - at);
  }

  std::size_t wrapper_starts() const {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log_.find("Starting kelta-connect wrapper (RDP)", at)) !=
                             std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  }

  fs::path driver_;
  std::string log_;
};

TEST_F(Road, ARunningSessionIsASuccess) {
  install("xfreerdp", {"sleep 4"});
  EXPECT_EQ(launch(), "RESULT Success");
  ASSERT_EQ(starts(), 1);
  const auto argv = argv_of(1);
  EXPECT_THAT(argv, Contains("/v:127.0.0.1"));
  EXPECT_THAT(argv, Contains("/u:carol"));
  EXPECT_THAT(argv, Contains("/from-stdin:force"));
  EXPECT_EQ(stdin_of(1), std::string(kPassword) + "\n");
  // The record came on kelta-connect's standard input: its command line never held it.
  EXPECT_THAT(argv, Contains(::testing::StartsWith("/kelta-ipc:/tmp/kelta-")));
  EXPECT_THAT(parent_of(1), ::testing::ElementsAre((app_ / "kelta-connect").string()));
  EXPECT_EQ(wrapper_starts(), 1u);
  EXPECT_THAT(log_, HasSubstr("[connect] Protocol: RDP"));
}

TEST_F(Road, TheSessionsFailureReachesTheLauncher) {
  struct Case {
    std::string code;
    std::string result;
  };
  const Case cases[] = {
      // Without a display no credential window opens: the refusal goes back to the caller.
      {"132", "RESULT AuthFailed(vmid=vm-7, username=carol, effective_protocol=none)"},
      // The same record would fail the same way: no protocol walk.
      {"133", "RESULT Error(arvo.freerdp.nego_failure)"},
      {"147", "RESULT Error(arvo.freerdp.connect_transport_failed)"},
  };
  for (const auto& c : cases) {
    fs::remove(app_ / "count");
    fs::remove_all(home_.path() / ".dunmarch" / "logs");
    install("xfreerdp", {c.code, c.code, c.code, c.code});
    EXPECT_EQ(launch(), c.result) << c.code;
    EXPECT_EQ(starts(), 1) << c.code;
    EXPECT_EQ(wrapper_starts(), 1u) << c.code;
  }
}

// A client that ends with 1 at once without connecting ran no session: the launcher gets the
// runner's failure, not the client's normal end ("disconnect").
TEST_F(Road, AClientThatEndsWithOneAtOnceIsASessionThatDidNotStart) {
  install("xfreerdp", {"1"});
  EXPECT_EQ(launch(), "RESULT Error(arvo.session_not_started)");
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(wrapper_starts(), 1u);
}

TEST_F(Road, ARunnerThatCannotStartTheSessionIsNoDisconnect) {
  // The runner finds a client it cannot execute, so no client starts: its own failure, told
  // apart from every end of the RDP client.
  install("xfreerdp", {"0"});
  fs::permissions(app_ / "xfreerdp", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  EXPECT_EQ(launch(), "RESULT Error(arvo.session_not_started)");
  EXPECT_EQ(starts(), 0);
  EXPECT_EQ(wrapper_starts(), 1u);
  bool logged = false;
  for (const auto& line : lines_of(log_)) {
    if (line.find("[connect] failed to spawn " + (app_ / "xfreerdp").string()) == std::string::npos) continue;
    logged = true;
    EXPECT_EQ(line.rfind("[ERROR] ", 0), 0u) << line;
  }
  EXPECT_TRUE(logged) << log_;
}

// The install rules' component "kelta" (what `make install` puts under a prefix). Its file
// list is install_manifest_kelta.txt in the build folder, apart from the one of a user's own
// install (install_manifest.txt); the cases holding it run one at a time.
struct Installed {
  kelta_process::ExitStatus status = kelta_process::ExitStatus::exited(1);
  std::string output;
  std::vector<std::string> manifest;
};

Installed install_tree(const fs::path& prefix) {
  Installed r;
  auto out = kelta_process::run_capture(
      {KELTA_CMAKE, "--install", KELTA_BUILD_DIR, "--prefix", prefix.string(), "--component", "kelta"});
  EXPECT_TRUE(out.has_value());
  if (!out) return r;
  r.status = out->status;
  r.output = out->stdout_bytes + out->stderr_bytes;
  for (auto& line : lines_of(kelta_testing::read_file(fs::path(KELTA_BUILD_DIR) / "install_manifest_kelta.txt")))
    if (!line.empty()) r.manifest.push_back(line);
  return r;
}

// The files (not folders) under `root`, relative to it.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.push_back(e.path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string> installed_files = {"bin/kelta-client", "bin/kelta-connect",
                                                  "lib/kelta/libkelta-connect-window.so",
                                                  "lib/kelta/libkelta-network-nm.so",
                                                  "lib/kelta/libspice-usbredir.so.0",
                                                  "lib/kelta/libspice-usbredir.so.0.0.0"};

class InstalledRoad : public Road {
 protected:
  void SetUp() override {
    auto prefix = root_.path() / "prefix";
    auto installed = install_tree(prefix);
    ASSERT_TRUE(installed.status.success()) << installed.output;
    // Programs and their libraries only; the layout tool stand-in belongs at /usr/bin alone.
    ASSERT_EQ(files_under(prefix), installed_files) << installed.output;
    // The run path is the tree's own, so the tree still works where it was moved.
    fs::rename(prefix, root_.path() / "moved");
    app_ = root_.path() / "moved" / "bin";
    program_ = app_ / "kelta-connect";
    place_driver();
  }
};

TEST_F(InstalledRoad, ASessionGoesThroughTheInstalledKeltaConnect) {
  install("xfreerdp", {"sleep 4"});
  EXPECT_EQ(launch(), "RESULT Success");
  ASSERT_EQ(starts(), 1);
  EXPECT_THAT(argv_of(1), Contains("/u:carol"));
  EXPECT_THAT(parent_of(1), ::testing::ElementsAre(program_.string()));
  EXPECT_EQ(wrapper_starts(), 1u);
}

// Waits (bounded) until the USB worker tried to make its library context, then notes which
// libspice-usbredir its parent, kelta-connect, has mapped.
constexpr const char* kMapsClient = R"SH(dir=$(dirname "$0")
for a in "$@"; do
  [ "$a" = /version ] && exit 0
done
n=0
until grep -qE "SpiceUsbredir instance created|failed to create SpiceUsbredir" "$HOME"/.dunmarch/logs/* 2>/dev/null; do
  n=$((n + 1))
  [ $n -lt 400 ] || exit 8
  sleep 0.05
done
grep -F libspice-usbredir "/proc/$PPID/maps" > "$dir/maps"
exit 0
)SH";

// kelta-connect loads libspice-usbredir only when a session redirects USB devices; the moved
// tree's program then finds the tree's own library through its run path.
TEST_F(InstalledRoad, ARedirectingSessionLoadsTheTreesOwnLibrary) {
  kelta_testing::write_script(app_, "xfreerdp", kMapsClient);
  auto record = rdp_record();
  record["usb"] = true;
  record["usb_auto_connect"] = false;
  // Nothing listens there: the context is made, its connection is refused.
  record["spice_vv"] = "[virt-viewer]\ntype=spice\nhost=127.0.0.1\nport=1\n";
  auto r = run({record.dump()});
  EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(0)) << r.err << r.log;
  EXPECT_THAT(r.log, HasSubstr("[usb] SpiceUsbredir instance created"));
  EXPECT_THAT(r.log, ::testing::Not(HasSubstr("failed to create SpiceUsbredir")));
  const auto tree_library = fs::canonical(app_ / "../lib/kelta/libspice-usbredir.so.0").string();
  EXPECT_THAT(kelta_testing::read_file(app_ / "maps"), HasSubstr(tree_library));
}

TEST(InstalledTree, UninstallRemovesEveryInstalledFile) {
  kelta_testing::TempDir root;
  auto prefix = root.path() / "prefix";
  auto installed = install_tree(prefix);
  ASSERT_TRUE(installed.status.success()) << installed.output;
  ASSERT_EQ(installed.manifest.size(), installed_files.size());
  // A file of the user's beside them stays.
  kelta_testing::write_file(prefix / "bin" / "mine", "kept");

  auto out = kelta_process::run_capture({KELTA_CMAKE,
                                         "-DKELTA_MANIFEST=" KELTA_BUILD_DIR "/install_manifest_kelta.txt", "-P",
                                         KELTA_SOURCE_DIR "/cmake/uninstall.cmake"});
  ASSERT_TRUE(out && out->status.success()) << (out ? out->stdout_bytes + out->stderr_bytes : out.error());
  EXPECT_EQ(files_under(prefix), std::vector<std::string>{"bin/mine"});
  EXPECT_FALSE(fs::exists(prefix / "lib" / "kelta"));
  for (const auto& f : installed.manifest) EXPECT_FALSE(fs::exists(f)) << f;
}

}  // namespace
