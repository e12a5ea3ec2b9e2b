// The road from the launcher to the RDP client: a program running the launcher's connect_vm
// finds the real kelta-connect beside itself and hands it the encrypted record; kelta-connect
// finds a fake RDP client beside itself and starts it; the launcher's look three seconds
// after the start names what happened.
#include "session_support.hpp"

namespace {

using namespace kelta_connect_testing;
using ::testing::Contains;
using ::testing::HasSubstr;

class Road : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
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

TEST_F(Road, ARunnerThatCannotStartTheSessionIsNoDisconnect) {
  // The runner cannot make its socket directory, so no client starts: its own failure, told
  // apart from every end of the RDP client.
  extra_env_ = {{"XDG_RUNTIME_DIR", (root_.path() / "no-such-dir").string()}};
  install("xfreerdp", {"0"});
  EXPECT_EQ(launch(), "RESULT Error(arvo.session_not_started)");
  EXPECT_EQ(starts(), 0);
  EXPECT_EQ(wrapper_starts(), 1u);
  bool logged = false;
  for (const auto& line : lines_of(log_)) {
    if (line.find("[connect] cannot create a private directory in") == std::string::npos) continue;
    logged = true;
    EXPECT_EQ(line.rfind("[ERROR] ", 0), 0u) << line;
  }
  EXPECT_TRUE(logged) << log_;
}

}  // namespace
