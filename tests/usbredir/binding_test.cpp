// The binding over libspice-usbredir, in a probe program against the scripted double and
// against the stand-in (each loaded through LD_LIBRARY_PATH); the double's trace shows every
// call that reached the library.
#include "kelta/usbredir/binding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/support.hpp"
#include "kelta/usbredir/service.hpp"
#include "sysfs_fixture.hpp"
#include "kelta/testing/case_names.hpp"

using namespace kelta_usb;
using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

// What one run of the probe left behind. `out` is its whole stdout, log lines included; `answers`
// holds the JSON of the lines marked "PROBE ", in command order; `trace` holds the double's
// records in call order and stays empty when no trace file was written.
struct ProbeRun {
  std::string out;
  std::vector<json> answers;
  std::vector<json> trace;

  // Turns the trace into short names, with the device id added where a record has one, such as
  // "connect_device:1-1". Iterate and is_connected are left out by default because their number
  // depends on how often a loop turns, which would make exact comparisons depend on timing.
  std::vector<std::string> calls(bool with_iterations = false) const {
    std::vector<std::string> c;
    for (auto& t : trace) {
      std::string name = t.value("call", "");
      if (!with_iterations && (name == "iterate" || name == "is_connected")) continue;
      if (t.contains("id")) name += ":" + t["id"].get<std::string>();
      c.push_back(name);
    }
    return c;
  }
};

// Runs the probe with `args`, feeds it `input` as commands on stdin, one per line, and collects
// what it printed and what the double traced. If the probe cannot start, the returned run is
// empty, so callers check the number of answers before they index into them.
ProbeRun run_probe(const std::vector<std::string>& args, const std::string& input,
                   const json& scenario, std::optional<std::string> sysfs = std::nullopt,
                   const std::string& library_dir = KELTA_USBREDIR_DOUBLE_DIR) {
  // Holds both the scenario and the trace, so it has to live until the trace has been read back at
  // the end of this function.
  kelta_testing::TempDir dir;
  kelta_testing::write_file(dir.path() / "scenario.json", scenario.dump());
  std::vector<std::string> argv{KELTA_USBREDIR_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  kelta_process::RunOptions options;
  options.input = input;
  // The directory given here decides which library the probe loads; the two KELTA_USBREDIR
  // variables are read by the double.
  options.env = {{"LD_LIBRARY_PATH", library_dir},
                 {"KELTA_USBREDIR_SCENARIO", (dir.path() / "scenario.json").string()},
                 {"KELTA_USBREDIR_TRACE", (dir.path() / "trace.jsonl").string()},
                 {"KELTA_PROBE_SYSFS", sysfs},
                 {"HOME", std::nullopt},
                 {"USERPROFILE", std::nullopt}};
  auto result = kelta_process::run_capture(argv, options);
  ProbeRun run;
  if (!result) {
    // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // here and the empty run goes back to the caller.
    ADD_FAILURE() << "probe did not start: " << result.error();
    return run;
  }
  // A bad exit status does not stop the parsing: the answers given up to then still help to
  // explain the failure.
  EXPECT_TRUE(result->status.success()) << result->stderr_bytes;
  run.out = result->stdout_bytes;
  std::istringstream lines(run.out);
  // The prefix "PROBE " is six characters long and the JSON starts right after it. Other lines are
  // log output and stay available in `out`.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("PROBE ")) run.answers.push_back(json::parse(line.substr(6)));
  // The double creates the file at its first traced call, so a missing file means that no call was
  // traced and reads as an empty trace.
  std::istringstream trace(std::filesystem::exists(dir.path() / "trace.jsonl")
                               ? kelta_testing::read_file(dir.path() / "trace.jsonl")
                               : std::string());
  for (std::string line; std::getline(trace, line);) run.trace.push_back(json::parse(line));
  return run;
}

std::string arg(const std::string& text) { return json(text).dump(); }

const std::string kStandIn = "SPICE USB redirection backend not available in this build";

// The build's library when spice-client-glib is missing: it hands out a context so the
// worker can start and end cleanly, and refuses everything else with one clear text.
TEST(StandIn, HandsOutAContextButNeverConnects) {
  // Eleven commands give eleven answers, and the indexes below follow their order: 0 is new, 1 to
  // 3 the connects, 4 and 5 the device calls, 6 iterate, 7 is_connected, 8 status.
  auto run = run_probe({"binding"},
                       "new\nconnect_uri " + arg("spice://127.0.0.1:5900") + "\nconnect_file " +
                           arg("/tmp/spice") + "\nconnect_vv_content " + arg("[virt-viewer]\n") +
                           "\nconnect_device " + arg("1-1") + "\ndisconnect_device " + arg("1-1") +
                           "\niterate\nis_connected\nstatus\nrelease\nfree\n",
                       json::object(), std::nullopt, KELTA_USBREDIR_STANDIN_DIR);
  ASSERT_EQ(run.answers.size(), 11u) << run.out;
  EXPECT_TRUE(run.answers[0]["ok"].get<bool>());
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(run.answers[i]["error"], "Connection failed: " + kStandIn) << i;
  for (int i = 4; i <= 5; ++i) EXPECT_EQ(run.answers[i]["error"], "Device operation failed: " + kStandIn) << i;
  EXPECT_FALSE(run.answers[6]["result"].get<bool>());
  EXPECT_FALSE(run.answers[7]["result"].get<bool>());
  // Status is not refused: it comes back as a valid record with no connection, channels or
  // devices.
  EXPECT_EQ(run.answers[8]["status"], (json{{"connected", false}, {"total", 0}, {"free", 0}, {"devices", json::array()}}));
}

TEST(StandIn, ServiceEndsItsWorkerAfterTheFailedConnect) {
  auto run = run_probe({"service", arg("spice://127.0.0.1:5900"), "1"}, "shutdown\nlist\n", json::object(),
                       std::nullopt, KELTA_USBREDIR_STANDIN_DIR);
  EXPECT_THAT(run.out, HasSubstr("[usb] SPICE connect failed: Connection failed: " + kStandIn));
  EXPECT_THAT(run.out, Not(HasSubstr("Entering SPICE event loop")));
  // Shutdown and list give one answer each, so a list after the worker has ended still answers,
  // with a disconnected status.
  ASSERT_EQ(run.answers.size(), 2u) << run.out;
  EXPECT_EQ(run.answers[1]["status"]["connected"], false);
}

// Refused before any library is reached, whichever the build links.
TEST(Binding, NulByteIsRefusedBeforeTheLibrary) {
  // Runs inside the test program itself, not in the probe, so it uses the library this test is
  // linked with.
  auto made = SpiceUsbredir::new_isolated();
  ASSERT_TRUE(made.has_value());
  // The explicit length of 7 keeps the bytes after the NUL; a plain literal would end at "abc".
  // Positions count from zero, hence 3 in the message.
  auto r = (*made)->connect_uri(std::string("abc\0def", 7));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, UsbredirError::Kind::InvalidParameter);
  EXPECT_EQ(r.error().display(), "Invalid parameter: nul byte found in provided data at position: 3");
  (*made)->free();
}

TEST(Double, StatusRecordsAreConvertedAndFreed) {
  // With both delays at 0, the session and its channels are up as soon as the connect returns, so
  // status needs no wait. The devices cover a full record, a NULL list element, a NULL id, texts
  // that are not UTF-8 and a NULL description.
  json scenario = {
      {"handshake_ms", 0},
      {"channels", {{"total", 2}, {"free", 1}, {"after_ms", 0}}},
      {"devices", json::array({
                      {{"id", "1-1"}, {"desc", "Stick"}, {"vid", 0x1234}, {"pid", 0xABCD}, {"connected", true}},
                      nullptr,
                      {{"id", nullptr}, {"desc", "No id"}, {"vid", 1}, {"pid", 2}},
                      {{"id_hex", "31ff2d32"}, {"desc_hex", "4361c3"}, {"vid", 3}, {"pid", 4}},
                      {{"id", "1-4"}, {"desc", nullptr}, {"vid", 5}, {"pid", 6}},
                  })}};
  auto run = run_probe({"binding"}, "new\nconnect_uri " + arg("spice://h:5900") + "\nstatus\n", scenario);
  ASSERT_EQ(run.answers.size(), 3u) << run.out;
  EXPECT_TRUE(run.answers[1]["ok"].get<bool>());
  const json& st = run.answers[2]["status"];
  EXPECT_TRUE(st["connected"].get<bool>());
  EXPECT_EQ(st["total"], 2);
  EXPECT_EQ(st["free"], 1);
  // Five elements become four records, because the NULL element is dropped. NULL texts turn into
  // empty ones, and a bad byte becomes U+FFFD: 31 ff 2d 32 reads as "1", U+FFFD, "-2", and the
  // cut-off sequence c3 after "Ca" becomes one U+FFFD.
  json expected = json::array({
      {{"id", "1-1"}, {"desc", "Stick"}, {"vid", 0x1234}, {"pid", 0xABCD}, {"connected", true}},
      {{"id", ""}, {"desc", "No id"}, {"vid", 1}, {"pid", 2}, {"connected", false}},
      {{"id", "1\xEF\xBF\xBD-2"}, {"desc", "Ca\xEF\xBF\xBD"}, {"vid", 3}, {"pid", 4}, {"connected", false}},
      {{"id", "1-4"}, {"desc", ""}, {"vid", 5}, {"pid", 6}, {"connected", false}},
  });
  EXPECT_EQ(st["devices"], expected);
  // One status_free matches the one get_status. The input has no free command, yet the context is
  // freed when the probe ends.
  EXPECT_THAT(run.calls(), ElementsAre("new_isolated", "connect_uri", "get_status", "status_free", "free"));
  EXPECT_EQ(run.trace[1]["uri"], "spice://h:5900");
}

// One row of the error table: `op` is the probe command that must fail under `scenario`, and
// `expected` is the full error text, prefix included.
struct ErrorCase {
  std::string name;
  json scenario;
  std::string op;
  std::string expected;
};

class DoubleErrors : public testing::TestWithParam<ErrorCase> {};

// Runs "new" followed by the row's command, or "new" alone when that is the failing step, and
// checks the last answer. No connect comes before the device commands: the double looks at
// failing_devices before it looks for a free channel.
TEST_P(DoubleErrors, BecomeErrorTexts) {
  json scenario = GetParam().scenario;
  scenario["devices"] = json::array({{{"id", "1-1"}, {"desc", "Stick"}}});
  scenario["channels"] = {{"total", 1}, {"free", 1}};
  std::string input = GetParam().op == "new" ? "new\n" : "new\n" + GetParam().op + "\n";
  auto run = run_probe({"binding"}, input, scenario);
  ASSERT_FALSE(run.answers.empty()) << run.out;
  const json& last = run.answers.back();
  EXPECT_FALSE(last["ok"].get<bool>());
  EXPECT_EQ(last["error"], GetParam().expected);
}

// A null in the scenario makes the call fail without a GError, so the binding supplies its own
// text. For connects that text equals the prefix, which gives "Connection failed: Connection
// failed". In the nul_byte row the double would have answered "no free USB channel", so the
// expected text shows that the binding refused first.
INSTANTIATE_TEST_SUITE_P(
    Table, DoubleErrors,
    testing::Values(
        ErrorCase{"create", {{"create_fails", true}}, "new", "Connection failed: Failed to create instance"},
        ErrorCase{"connect_with_message", {{"connect_error", "host unreachable"}}, "connect_uri " + arg("spice://h"),
                  "Connection failed: host unreachable"},
        ErrorCase{"connect_without_record", {{"connect_error", nullptr}}, "connect_file " + arg("/tmp/x.vv"),
                  "Connection failed: Connection failed"},
        ErrorCase{"vv_without_record", {{"connect_error", nullptr}}, "connect_vv_content " + arg("[virt-viewer]\n"),
                  "Connection failed: Connection failed"},
        ErrorCase{"device_with_message", {{"failing_devices", {{"1-1", "busy"}}}}, "connect_device " + arg("1-1"),
                  "Device operation failed: busy"},
        ErrorCase{"device_without_record", {{"failing_devices", {{"1-1", nullptr}}}}, "connect_device " + arg("1-1"),
                  "Device operation failed: Device connection failed"},
        ErrorCase{"disconnect_without_record", {{"failing_devices", {{"1-1", nullptr}}}},
                  "disconnect_device " + arg("1-1"), "Device operation failed: Device disconnection failed"},
        ErrorCase{"message_not_utf8", {{"failing_devices", {{"1-1", "caf\xC3\xA9"}}}}, "connect_device " + arg("1-1"),
                  "Device operation failed: caf\xC3\xA9"},
        ErrorCase{"status", {{"status_fails", true}}, "status", "Connection failed: Failed to get status"},
        ErrorCase{"nul_byte", json::object(), "connect_device " + arg(std::string("ab\0c", 4)),
                  "Invalid parameter: nul byte found in provided data at position: 2"}),
    kelta_testing::CaseNamed());

TEST(Double, NulByteNeverReachesTheLibrary) {
  // The NUL sits inside the URI, and the trace must go from new_isolated straight to
  // release_context with no connect_uri between them.
  auto run = run_probe({"binding"}, "new\nconnect_uri " + arg(std::string("spi\0ce", 6)) + "\nrelease\nfree\n",
                       json::object());
  EXPECT_THAT(run.calls(), ElementsAre("new_isolated", "release_context", "free"));
}

// The whole service over the double, as a session uses it: requests arrive while the worker
// runs, list answers come from the snapshot after a refresh.
TEST(Double, ServiceSessionRefusesBlockedAndUnknownDevices) {
  kelta_usb_test::SysfsFixture sysfs;
  // Gives 1-3 its names through sysfs, since the double reports an empty description for it. Its
  // ids match the rule 0bad:0001.
  sysfs.device("1-3", 0x0BAD, 0x0001, "Evil", "Gadget");
  // Four free channels are more than the three connects need, so no refusal below can come from a
  // lack of channels.
  json scenario = {
      {"handshake_ms", 50},
      {"channels", {{"total", 4}, {"free", 4}, {"after_ms", 200}}},
      {"devices", json::array({
                      {{"id", "1-1"}, {"desc", "Zeta Flash"}, {"vid", 0x1000}, {"pid", 1}},
                      {{"id", "1-2"}, {"desc", "USB Keyboard"}, {"vid", 0x1000}, {"pid", 2}},
                      {{"id", "1-3"}, {"desc", ""}, {"vid", 0x0BAD}, {"pid", 1}},
                      {{"id", "1-4"}, {"desc", "alpha Reader"}, {"vid", 0x1000}, {"pid", 4}},
                  })}};
  std::string vv = "[virt-viewer]\ntype=spice\nhost=127.0.0.1\nport=5900\npassword=Vv-s3cret\n";
  // The first sleep of 1500 ms leaves ample time for the channels, which come up 200 ms after the
  // connect, and for the auto-connects. The connect commands print no answer, so the second sleep
  // lets the worker carry them out before the next list.
  auto run = run_probe({"service", arg(vv), "1", arg("0bad:0001, keyword:gadget")},
                       "sleep 1500\nlist\nconnect 9-9\nconnect 1-3\nconnect 1-2\nsleep 300\nlist\n",
                       scenario, sysfs.root().string());
  ASSERT_EQ(run.answers.size(), 2u) << run.out;
  // Shortens a list answer to ids with "+" for connected and "-" for not connected.
  auto ids = [](const json& answer) {
    std::vector<std::string> out;
    for (auto& d : answer["status"]["devices"])
      out.push_back(d["id"].get<std::string>() + (d["connected"].get<bool>() ? "+" : "-"));
    return out;
  };
  // Auto-connect took the reader and the flash drive (not the keyboard); the blocked
  // device is never listed; the keyboard was connected on request.
  EXPECT_THAT(ids(run.answers[0]), ElementsAre("1-1+", "1-2-", "1-4+"));
  EXPECT_THAT(ids(run.answers[1]), ElementsAre("1-1+", "1-2+", "1-4+"));

  std::vector<std::string> device_calls;
  for (auto& c : run.calls())
    if (c.starts_with("connect_device")) device_calls.push_back(c);
  // The reader comes before the flash drive although its id is higher: the order follows the
  // descriptions without regard to case, as in plain byte order "Z" would come before "a". The
  // missing 9-9 and 1-3 show that both were refused before the library was called.
  EXPECT_THAT(device_calls, ElementsAre("connect_device:1-4", "connect_device:1-1", "connect_device:1-2"));
  EXPECT_EQ(run.calls().back(), "free");

  EXPECT_THAT(run.out, HasSubstr("[usb] connect_device(9-9) rejected: not in the current device list"));
  // Device 1-3 is absent from the list as well, but the blacklist is the reason that gets logged.
  EXPECT_THAT(run.out, HasSubstr("[usb] connect_device(1-3) rejected by USB blacklist"));
  // The text is 69 bytes long and the log reports 68, its size without the final newline.
  EXPECT_THAT(run.out, HasSubstr("[usb] connecting via VV content (" + std::to_string(vv.size() - 1) + " bytes)"));
  EXPECT_THAT(run.out, HasSubstr("[usb] auto-connecting alpha Reader (1000:0004)"));
  // The log must show the same order as the calls.
  EXPECT_LT(run.out.find("auto-connecting alpha Reader"), run.out.find("auto-connecting Zeta Flash"));
  // The output holds the log as well as the answers, so the password from the connection text must
  // not appear in either.
  EXPECT_THAT(run.out, Not(HasSubstr("Vv-s3cret")));
}

}  // namespace
