// The nmcli command lines of the Wi-Fi operations and how their outcomes are read, through a
// recording nmcli on PATH: every call's argv (one "[word]" per argument), its standard input,
// and canned output and exit status per command.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "kelta/sdk/util/util.hpp"
#include "kelta/sdk/system/wifi.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_system;
using kelta_testing::ScopedEnv;
using kelta_testing::TempDir;

namespace {

// Stands in for nmcli as long as it lives, so create it before the call under test. Each instance
// has its own directory and therefore starts with empty logs. A command without a canned answer
// prints nothing and exits 0, which means success is the default and tests only set up what
// differs.
class FakeNmcli {
 public:
  // The fake's directory comes first in PATH so its nmcli wins over an installed one. /usr/bin and
  // /bin stay because the script itself needs cat.
  FakeNmcli() : path_("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin") {
    std::filesystem::create_directories(dir_.path() / "bin");
    // Pasted into the script between single quotes, so the script finds its files without help
    // from the environment. A path containing a single quote would break it.
    const std::string d = dir_.path().string();
    // The script logs its arguments on one line, then drains standard input, which returns only
    // once the caller closes it. The eval fetches the last argument: with seven arguments it reads
    // ${7}, so an SSID lookup ending in u-a gets the key ssid-u-a. The joined arguments are padded
    // with blanks so that patterns also match at either end, and the first matching pattern wins.
    // Output, error text and exit status then come from the key's files.
    kelta_testing::write_script(dir_.path() / "bin", "nmcli",
                                "d='" + d + "'\n"
                                "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$d/calls\"; done\n"
                                "echo >> \"$d/calls\"\n"
                                "cat >> \"$d/stdin\"\n"
                                "eval last=\\${$#}\n"
                                "case \" $* \" in\n"
                                "  *' connection delete '*) k=delete;;\n"
                                "  *' UUID,TYPE connection show '*) k=profiles;;\n"
                                "  *' 802-11-wireless.ssid '*) k=\"ssid-$last\";;\n"
                                "  *' wifi connect '*) k=connect;;\n"
                                "  *' device disconnect '*) k=disconnect;;\n"
                                "  *' wifi rescan '*) k=rescan;;\n"
                                "  *' wifi list '*) k=list;;\n"
                                "  *) k=other;;\n"
                                "esac\n"
                                "[ -f \"$d/$k.out\" ] && cat \"$d/$k.out\"\n"
                                "[ -f \"$d/$k.err\" ] && cat \"$d/$k.err\" >&2\n"
                                "exit $(cat \"$d/$k.rc\" 2>/dev/null || echo 0)\n");
  }
  // What the command `key` (delete, connect, disconnect, rescan, list, profiles, or
  // ssid-<uuid> for one profile's SSID) answers.
  void answer(const std::string& key, const std::string& out, const std::string& err, int rc) {
    // All three files are written each time, so a second answer for a key replaces the first one
    // whole and a test can change the outcome between two calls.
    kelta_testing::write_file(dir_.path() / (key + ".out"), out);
    kelta_testing::write_file(dir_.path() / (key + ".err"), err);
    kelta_testing::write_file(dir_.path() / (key + ".rc"), std::to_string(rc));
  }
  // The log grows over the life of the object; a test that makes several calls sees them all, in
  // order.
  std::string calls() const { return read_or_empty("calls"); }
  // Input of all calls run together, with nothing marking where one ends.
  std::string input() const { return read_or_empty("stdin"); }

 private:
  // The script creates its logs on its first run, so a missing file means nmcli was not started
  // and reads as an empty string.
  std::string read_or_empty(const char* name) const {
    auto p = dir_.path() / name;
    return std::filesystem::exists(p) ? kelta_testing::read_file(p) : "";
  }
  // Must stay declared before path_, whose initializer uses it; members are initialized in
  // declaration order, whatever the constructor's list says.
  TempDir dir_;
  ScopedEnv path_;
};

// Fields in the order the scan asks for them: in use, SSID, signal, frequency, security, BSSID.
// The colons inside the BSSID are escaped, as nmcli's terse mode writes them.
const char* kListLine = "*:Home:70:2437 MHz:WPA2:AA\\:BB\\:CC\\:DD\\:EE\\:FF\n";
// The profile lookup that precedes a connect, so expected connect logs begin with it.
const std::string kProfileListLine = "[-t][-f][UUID,TYPE][connection][show]\n";

}  // namespace

TEST(WifiScan, RescansThenListsTheInterface) {
  FakeNmcli nmcli;
  nmcli.answer("list", kListLine, "", 0);
  auto list = scan_wifi("wlan0");
  EXPECT_EQ(nmcli.calls(),
            "[device][wifi][rescan][ifname][wlan0]\n"
            "[-t][-f][IN-USE,SSID,SIGNAL,FREQ,SECURITY,BSSID][device][wifi][list][ifname][wlan0]\n");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (WifiNetwork{true, "Home", 70, 2437, "WPA2", "AA:BB:CC:DD:EE:FF"}));
  EXPECT_EQ(nmcli.input(), "") << "standard input is empty";
}

// The rescan only refreshes what the list shows, so its exit status 1 must not cost the caller the
// networks already known.
TEST(WifiScan, AFailedRescanStillLists) {
  FakeNmcli nmcli;
  nmcli.answer("rescan", "", "Error: Scanning not allowed\n", 1);
  nmcli.answer("list", kListLine, "", 0);
  EXPECT_EQ(scan_wifi("wlan0").size(), 1u);
}

// The fake prints a perfectly good line and still exits with 10. The empty result therefore comes
// from the exit status, not from a lack of output.
TEST(WifiScan, AFailedListIsAnEmptyListWithoutALogLine) {
  FakeNmcli nmcli;
  nmcli.answer("list", kListLine, "Error: Device 'wlan9' not found.\n", 10);
  // Starts with one element, so an empty list afterwards proves that the scan's result was
  // assigned.
  std::vector<WifiNetwork> list{WifiNetwork{}};
  std::string out = kelta_testing::capture_stdout([&] { list = scan_wifi("wlan9"); });
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(out, "");
}

// The byte E9 followed by a colon is not valid UTF-8. It becomes U+FFFD, whose UTF-8 bytes are EF
// BF BD, and the colon after it must survive as a separator or the line would yield no record.
TEST(WifiScan, UndecodableOutputIsReadLossily) {
  FakeNmcli nmcli;
  nmcli.answer("list", " :Caf\xe9:50:2412 MHz::AA\n", "", 0);
  auto list = scan_wifi("wlan0");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ssid, "Caf\xef\xbf\xbd");
}

// PATH names only an empty directory, so the process cannot start at all. This differs from nmcli
// running and failing: here the scan writes a log line, while a failed list stays silent.
TEST(WifiMissingNmcli, EveryOperationReportsTheStartFailure) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  std::vector<WifiNetwork> list{WifiNetwork{}};
  std::string out = kelta_testing::capture_stdout([&] { list = scan_wifi("wlan0"); });
  EXPECT_TRUE(list.empty());
  // Start and end are checked separately because the text inside the second pair of brackets is
  // not fixed by this test.
  EXPECT_TRUE(out.starts_with("[ERROR] [")) << out;
  EXPECT_TRUE(out.ends_with("] [kelta_system] Failed to scan WiFi: No such file or directory\n")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "exactly one line";

  // The members are interface, SSID, password and security, all text, so their order here is easy
  // to get wrong.
  auto connected = connect_wifi({"wlan0", "Home", "", ""});
  EXPECT_FALSE(connected.success);
  EXPECT_EQ(connected.message, "Failed to execute nmcli: No such file or directory");
  auto disconnected = disconnect_wifi("wlan0");
  EXPECT_FALSE(disconnected.success);
  EXPECT_EQ(disconnected.message, "Failed to execute nmcli: No such file or directory");
}

// The password is passed when it is not empty and the security is neither empty nor exactly
// "none". The comparison is case-sensitive: "None" counts as secured.
TEST(WifiConnect, PasswordGoesToStandardInputOnlyForASecuredNetworkWithOne) {
  struct Case {
    const char* security;
    const char* password;
    bool passed;
  } cases[] = {
      {"WPA2", "s3cret pass", true}, {"WEP", "s3cret pass", true},  {"None", "s3cret pass", true},
      {"none", "s3cret pass", false}, {"", "s3cret pass", false},   {"WPA2", "", false},
  };
  for (const auto& c : cases) {
    // A new fake for each row, since the logs accumulate and would mix the rows.
    FakeNmcli nmcli;
    auto result = connect_wifi({"wlan0", "Home Net", c.password, c.security});
    SCOPED_TRACE(std::string("security [") + c.security + "] password [" + c.password + "]");
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "Successfully connected to WiFi: Home Net");
    // With --ask nmcli reads the secret from standard input, which keeps it out of the argument
    // list that other processes can see.
    std::string connect_line = c.passed ? "[--ask][device][wifi][connect][Home Net][ifname][wlan0]\n"
                                        : "[device][wifi][connect][Home Net][ifname][wlan0]\n";
    EXPECT_EQ(nmcli.calls(), kProfileListLine + connect_line);
    // The line feed ends the answer to nmcli's prompt; without a password nothing at all is
    // written.
    EXPECT_EQ(nmcli.input(), c.passed ? "s3cret pass\n" : "");
    EXPECT_EQ(nmcli.calls().find("s3cret"), std::string::npos) << "the password is on no command line";
  }
}

// Only Wi-Fi profiles are looked at, each by its UUID, and only those whose SSID is the
// network's are deleted, by UUID; profiles merely named like it stay.
TEST(WifiConnect, RemovesTheWifiProfilesOfThatSsidByUuid) {
  // Apart from "Home", these names could be mistaken for something else: nmcli's own selectors and
  // options, a typical profile name, or two fields split at a colon.
  for (std::string ssid : {"Home", "uuid", "id", "--ask", "Wired connection 1", "Cafe:Guest"}) {
    SCOPED_TRACE(ssid);
    FakeNmcli nmcli;
    // Five profiles, three of them Wi-Fi, so three SSID lookups are expected. The carriage return
    // after u-b's type must not hide it, and the blank line must not count as a profile.
    nmcli.answer("profiles",
                 "u-wired:802-3-ethernet\nu-a:802-11-wireless\nu-b:802-11-wireless\r\nu-c:802-11-wireless\n"
                 "u-bridge:bridge\n\n",
                 "", 0);
    // The canned SSID has to look like terse output, so Cafe:Guest is answered as Cafe\:Guest and
    // must be unescaped before it is compared.
    std::string escaped = kelta_util::replace_all(ssid, ":", "\\:");
    nmcli.answer("ssid-u-a", escaped + "\n", "", 0);
    // Contains the wanted SSID without being equal to it. A substring match would delete this
    // profile.
    nmcli.answer("ssid-u-b", "Other " + escaped + "\n", "", 0);
    nmcli.answer("ssid-u-c", escaped + "\r\n", "", 0);
    auto result = connect_wifi({"wlan0", ssid, "", ""});
    EXPECT_TRUE(result.success) << result.message;
    // The log fixes the order: each matching profile is deleted right after its own lookup, u-b is
    // looked up and left alone, and the connect comes last.
    EXPECT_EQ(nmcli.calls(), kProfileListLine +
                                 "[-t][-g][802-11-wireless.ssid][connection][show][uuid][u-a]\n"
                                 "[connection][delete][uuid][u-a]\n"
                                 "[-t][-g][802-11-wireless.ssid][connection][show][uuid][u-b]\n"
                                 "[-t][-g][802-11-wireless.ssid][connection][show][uuid][u-c]\n"
                                 "[connection][delete][uuid][u-c]\n"
                                 "[device][wifi][connect][" +
                                 ssid + "][ifname][wlan0]\n");
  }
}

// Both halves print a matching answer together with a failing status, first for the SSID of one
// profile, then for the profile list. Output of a failed command must not lead to a deletion, yet
// the connect goes ahead.
TEST(WifiConnect, AFailedProfileLookupDeletesNothing) {
  FakeNmcli nmcli;
  nmcli.answer("profiles", "u-a:802-11-wireless\n", "", 0);
  nmcli.answer("ssid-u-a", "Home\n", "Error: unknown connection\n", 10);
  EXPECT_TRUE(connect_wifi({"wlan0", "Home", "", ""}).success);
  EXPECT_EQ(nmcli.calls().find("[delete]"), std::string::npos) << nmcli.calls();

  // The same fake goes on, so the search below covers the calls of both attempts.
  nmcli.answer("profiles", "u-a:802-11-wireless\n", "Error: NetworkManager is not running.\n", 8);
  nmcli.answer("ssid-u-a", "Home\n", "", 0);
  EXPECT_TRUE(connect_wifi({"wlan0", "Home", "", ""}).success);
  EXPECT_EQ(nmcli.calls().find("[delete]"), std::string::npos) << nmcli.calls();
}

// Removing old profiles is preparation only; success reports the outcome of the connect itself.
TEST(WifiConnect, AFailedProfileRemovalStillConnects) {
  FakeNmcli nmcli;
  nmcli.answer("profiles", "u-a:802-11-wireless\n", "", 0);
  nmcli.answer("ssid-u-a", "Home\n", "", 0);
  nmcli.answer("delete", "", "Error: unknown connection 'Home'.\n", 10);
  auto result = connect_wifi({"wlan0", "Home", "", ""});
  EXPECT_TRUE(result.success);
  EXPECT_NE(nmcli.calls().find("[wifi][connect][Home]"), std::string::npos);
}

// The error text follows the prefix as nmcli wrote it, with its own "Error:" and final line feed.
TEST(WifiConnect, AFailedConnectCarriesNmclisErrorTextUnchanged) {
  FakeNmcli nmcli;
  nmcli.answer("connect", "", "Error: Connection activation failed: Secrets were required.\n", 4);
  auto result = connect_wifi({"wlan0", "Home", "wrong", "WPA2"});
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Failed to connect to WiFi: Error: Connection activation failed: Secrets were required.\n");
}

// The SSID travels as one argument directly after connect, and none of these words gets special
// treatment on the way.
TEST(WifiConnect, HelpWordsAreNetworkNamesLikeAnyOther) {
  for (const char* ssid : {"help", "h", "--help", "-h"}) {
    FakeNmcli nmcli;
    auto result = connect_wifi({"wlan0", ssid, "", ""});
    EXPECT_TRUE(result.success) << ssid;
    EXPECT_EQ(nmcli.calls(), kProfileListLine + "[device][wifi][connect][" + ssid + "][ifname][wlan0]\n");
  }
}

// nmcli would take the line break as the end of the answer and use "first" as the password, so the
// call is refused instead.
TEST(WifiConnect, APasswordWithALineBreakIsRefused) {
  FakeNmcli nmcli;
  auto result = connect_wifi({"wlan0", "Home", "first\nsecond", "WPA2"});
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message.find("first"), std::string::npos) << "the password is not repeated";
  // An empty log shows that the refusal comes before the profile lookup, so no stored profile has
  // been deleted for a connect that cannot happen.
  EXPECT_EQ(nmcli.calls(), "");
  // For an open network the password is not passed at all, so nothing stops the connect.
  EXPECT_TRUE(connect_wifi({"wlan0", "Home", "first\nsecond", ""}).success);
}

TEST(WifiDisconnect, CommandAndOutcomes) {
  FakeNmcli nmcli;
  auto ok = disconnect_wifi("wlp2s0");
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.message, "WiFi disconnected successfully");
  // Compared before the second call, which would add another line to the same log.
  EXPECT_EQ(nmcli.calls(), "[device][disconnect][wlp2s0]\n");

  // Replaces the default success for the second call, covering the failure branch with the same
  // fake.
  nmcli.answer("disconnect", "", "Error: Device 'wlp2s0' is not active.\n", 6);
  auto failed = disconnect_wifi("wlp2s0");
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.message, "Failed to disconnect WiFi: Error: Device 'wlp2s0' is not active.\n");
}
