// The real kelta-connect with USB redirection: the scripted libspice-usbredir double loaded
// through LD_LIBRARY_PATH and a fake RDP client that works the IPC socket like the real
// client's USB panel. The double's trace shows what reached the library.
#include "ipc_support.hpp"
#include "kelta/sdk/cipher/cipher.hpp"
#include "session_support.hpp"

namespace {

using namespace kelta_connect_testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSpicePassword = "Vv3.spice-secret";

// The fake RDP client: lists until the automatic connections show, asks for a blocked, an
// unknown and an allowed device, then lists until the allowed one shows connected. Each
// wait is bounded; running out ends the client with 8, which the session reports.
constexpr const char* kUsbClient = R"SH(dir=$(dirname "$0")
peer() { "$KELTA_TEST_IPC_PEER" "$@"; }
sock=
for a in "$@"; do
  case "$a" in
    /version) exit 0 ;;
    /kelta-ipc:*) sock=${a#/kelta-ipc:} ;;
  esac
done
[ -n "$sock" ] || exit 9
list_until() {
  n=0
  while :; do
    peer "$sock" 'USB_LIST
' > "$dir/$1"
    grep -qF -- "$2" "$dir/$1" && return 0
    n=$((n + 1))
    [ $n -lt 50 ] || exit 8
  done
}
list_until list.1 '"connected":true'
peer "$sock" 'USB_CONNECT 1-2
USB_CONNECT 9-9
USB_CONNECT 1-1
' > "$dir/connects"
list_until list.2 '"id":"1-1","desc":"Desk Keyboard","connected":true'
exit 0
)SH";

class UsbSession : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    trace_ = root_.path() / "trace.jsonl";
    extra_env_ = {{"LD_LIBRARY_PATH", KELTA_USBREDIR_DOUBLE_DIR},
                  {"KELTA_USBREDIR_SCENARIO", (root_.path() / "scenario.json").string()},
                  {"KELTA_USBREDIR_TRACE", trace_.string()},
                  {"KELTA_TEST_IPC_PEER", KELTA_IPC_PEER}};
  }

  void scenario(const nlohmann::json& s) {
    kelta_testing::write_file(root_.path() / "scenario.json", s.dump());
  }

  std::vector<nlohmann::json> trace() const {
    std::vector<nlohmann::json> calls;
    if (!fs::exists(trace_)) return calls;
    for (const auto& line : lines_of(kelta_testing::read_file(trace_)))
      calls.push_back(nlohmann::json::parse(line));
    return calls;
  }

  // The ids of the device calls of one kind, in the order they reached the library.
  std::vector<std::string> device_calls(const std::string& call) const {
    std::vector<std::string> ids;
    for (const auto& c : trace())
      if (c["call"] == call) ids.push_back(c["id"]);
    return ids;
  }

  // The calls other than the library's polling, in order.
  std::vector<std::string> lifecycle_calls() const {
    std::vector<std::string> calls;
    for (const auto& c : trace()) {
      const std::string name = c["call"];
      if (name != "iterate" && name != "is_connected" && name != "get_status" &&
          name != "status_free" && name != "connect_device")
        calls.push_back(name);
    }
    return calls;
  }

  fs::path trace_;
};

TEST_F(UsbSession, TheClientListsAndConnectsThroughTheServiceWithinTheRules) {
  scenario({{"handshake_ms", 50},
            {"channels", {{"total", 4}, {"free", 4}, {"after_ms", 150}}},
            {"devices",
             {{{"id", "1-1"}, {"vid", 0x4a11}, {"pid", 0x0001}, {"desc", "Desk Keyboard"}},
              {{"id", "1-2"}, {"vid", 0x4a11}, {"pid", 0x0002}, {"desc", "Card Reader"}},
              {{"id", "1-3"}, {"vid", 0x4a11}, {"pid", 0x0003}, {"desc", "beta stick"}},
              {{"id", "1-4"}, {"vid", 0x4a11}, {"pid", 0x0004}, {"desc", "Alpha Disk"}}}}});
  kelta_testing::write_script(app_, "xfreerdp", kUsbClient);

  // No line break at the end: the service trims the description before it counts it.
  const std::string vv =
      std::string("[virt-viewer]\ntype=spice\nhost=127.0.0.1\nport=5930\npassword=") + kSpicePassword;
  auto record = rdp_record();
  record["usb"] = true;
  record["usb_auto_connect"] = true;
  record["spice_vv"] = vv;
  record["blackusb"] = "4A11:0002";
  auto r = run({kelta_cipher::encrypt_hex(record.dump())});
  EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(0)) << r.err << r.log;

  // Automatically connected: the two sticks, by description ignoring case; the keyboard is
  // listed but left alone; the device the server's rules block is not listed at all.
  EXPECT_EQ(kelta_testing::read_file(app_ / "list.1"),
            "REPLY:USB_DEVICES [{\"id\":\"1-1\",\"desc\":\"Desk Keyboard\",\"connected\":false},"
            "{\"id\":\"1-3\",\"desc\":\"beta stick\",\"connected\":true},"
            "{\"id\":\"1-4\",\"desc\":\"Alpha Disk\",\"connected\":true}]\n");
  EXPECT_EQ(kelta_testing::read_file(app_ / "connects"), "REPLY:USB_OK\nUSB_OK\nUSB_OK\n");
  EXPECT_EQ(kelta_testing::read_file(app_ / "list.2"),
            "REPLY:USB_DEVICES [{\"id\":\"1-1\",\"desc\":\"Desk Keyboard\",\"connected\":true},"
            "{\"id\":\"1-3\",\"desc\":\"beta stick\",\"connected\":true},"
            "{\"id\":\"1-4\",\"desc\":\"Alpha Disk\",\"connected\":true}]\n");

  // The blocked and the unknown id never reached the library.
  EXPECT_THAT(device_calls("connect_device"), ElementsAre("1-4", "1-3", "1-1"));
  EXPECT_THAT(lifecycle_calls(),
              ElementsAre("new_isolated", "connect_vv_content", "release_context", "free"));
  EXPECT_EQ(trace()[1]["bytes"], vv.size());

  const auto alpha = r.log.find("[usb] auto-connecting Alpha Disk (4A11:0004)");
  const auto beta = r.log.find("[usb] auto-connecting beta stick (4A11:0003)");
  ASSERT_NE(alpha, std::string::npos) << r.log;
  ASSERT_NE(beta, std::string::npos) << r.log;
  EXPECT_LT(alpha, beta);
  const std::vector<std::string> expected = {
      "[app] Starting SPICE USB service: VvContent\n",
      "[usb] USB blacklist: added custom rules from server: 4A11:0002",
      "[usb] connecting via VV content (" + std::to_string(vv.size()) + " bytes)",
      "[usb] SPICE handshake completed", "[usb] auto-connect: USB channels ready (4/4)",
      "[usb] auto-connect: 2 candidates, 4 available channels",
      "[usb] connect_device(1-2) rejected by USB blacklist",
      "[usb] connect_device(9-9) rejected: not in the current device list",
      "[usb] Connect device: 1-1", "[usb] Shutdown command received",
      "[usb] SPICE USB worker thread exited"};
  for (const auto& text : expected) EXPECT_THAT(r.log, HasSubstr(text));
  EXPECT_THAT(r.log, Not(HasSubstr("connect_device(1-1) failed")));
  EXPECT_THAT(r.log, Not(HasSubstr("panicked")));
  for (const std::string* text : {&r.out, &r.err, &r.log})
    EXPECT_THAT(*text, Not(HasSubstr("spice-secret")));
  EXPECT_THAT(kelta_testing::read_file(trace_), Not(HasSubstr("spice-secret")));
}

TEST_F(UsbSession, MoonlightRunsTheServiceForTheSessionAndMasksTheUri) {
  scenario({{"devices", nlohmann::json::array()}});
  kelta_testing::write_script(app_, "moonlight", "exit 0");
  const std::string uri = std::string("spice://127.0.0.1:5931?password=") + kSpicePassword;
  nlohmann::ordered_json record = {{"protocol", "moonlight"}, {"title", "Game"},
                                   {"fullscreen", true},      {"usb", true},
                                   {"usb_auto_connect", false}, {"spice_vv", uri},
                                   {"blackusb", nullptr},     {"moonlight_args", {"stream"}},
                                   {"language", "en"}};
  auto r = run({record.dump()});
  EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(0)) << r.err << r.log;

  // The library gets the whole URI; the log only its masked form.
  auto calls = trace();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[1]["call"], "connect_uri");
  EXPECT_EQ(calls[1]["uri"], uri);
  EXPECT_THAT(lifecycle_calls(),
              ElementsAre("new_isolated", "connect_uri", "release_context", "free"));
  EXPECT_THAT(r.log, HasSubstr("[app] Starting SPICE USB service: Uri\n"));
  EXPECT_THAT(r.log, HasSubstr("[usb] connecting SPICE URI: spice://127.0.0.1:5931?password=***"));
  EXPECT_THAT(r.log, Not(HasSubstr("USB blacklist")));
  // The service ends after the client and before the session's last line.
  const auto ended = r.log.find("[usb] SPICE USB worker thread exited");
  ASSERT_NE(ended, std::string::npos) << r.log;
  EXPECT_LT(r.log.find("Moonlight exited (code=0)"), ended);
  EXPECT_LT(ended, r.log.find("Moonlight session ended"));
  for (const std::string* text : {&r.out, &r.err, &r.log})
    EXPECT_THAT(*text, Not(HasSubstr("spice-secret")));
}

}  // namespace
