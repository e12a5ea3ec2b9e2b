// The Wi-Fi operations with the real nmcli against a mocked NetworkManager on a private bus.
// A wrapper named nmcli first on PATH records each call's argv and then runs the real one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "kelta/sdk/process/process.hpp"
#include "kelta/sdk/system/wifi.hpp"
#include "kelta/testing/nm_mock.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_system;
using kelta_testing::NmMock;
using kelta_testing::ScopedEnv;
using kelta_testing::TempDir;

namespace {

constexpr const char* kRealNmcli = "/usr/bin/nmcli";

class WifiNmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kRealNmcli)) GTEST_SKIP() << "nmcli is not installed";
    mock_ = std::make_unique<NmMock>();
    ASSERT_TRUE(mock_->is_system_bus()) << "DBUS_SYSTEM_BUS_ADDRESS is not the private bus";
    std::filesystem::create_directories(dir_.path() / "bin");
    kelta_testing::write_script(dir_.path() / "bin", "nmcli",
                                "for a in \"$@\"; do printf '[%s]' \"$a\" >> '" + calls_path() +
                                    "'; done\necho >> '" + calls_path() + "'\nexec " + kRealNmcli + " \"$@\"\n");
    path_ = std::make_unique<ScopedEnv>("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin");
    wifi_ = mock_->add_device("wlan0", "wlan0", NmMock::kWifi, NmMock::kDisconnected, 1500, "11:22:33:44:55:66");
  }
  std::string calls_path() const { return (dir_.path() / "calls").string(); }
  std::string calls() const {
    return std::filesystem::exists(calls_path()) ? kelta_testing::read_file(calls_path()) : "";
  }

  TempDir dir_;
  std::unique_ptr<NmMock> mock_;
  std::unique_ptr<ScopedEnv> path_;
  std::string wifi_;
};

}  // namespace

TEST_F(WifiNmTest, ScanListsTheAccessPoints) {
  mock_->add_access_point(wifi_, "ap1", "Home Net", "00:11:22:33:44:55", 2437, 70, NmMock::kWpaPsk);
  mock_->add_access_point(wifi_, "ap2", "Cafe:Guest", "00:11:22:33:44:66", 5180, 30, 0);
  auto list = scan_wifi("wlan0");
  ASSERT_EQ(list.size(), 2u) << calls();
  const WifiNetwork* home = nullptr;
  const WifiNetwork* cafe = nullptr;
  for (const auto& n : list) (n.ssid == "Home Net" ? home : cafe) = &n;
  ASSERT_NE(home, nullptr);
  ASSERT_NE(cafe, nullptr);
  EXPECT_EQ(cafe->ssid, "Cafe:Guest");
  EXPECT_EQ(home->signal, 70);
  EXPECT_EQ(home->frequency, 2437u);
  EXPECT_NE(home->security.find("WPA"), std::string::npos) << home->security;
  EXPECT_EQ(home->bssid, "00:11:22:33:44:55");
  EXPECT_FALSE(home->in_use);
  EXPECT_EQ(cafe->security, "");
  EXPECT_EQ(cafe->frequency, 5180u);
}

// A kiosk started by xinit or systemd has no UTF-8 locale (LANG unset, or C): nmcli then
// printed every non-ASCII SSID as "?", the page showed "???????" and Connect sent that. The
// names come back as their bytes whatever the caller's locale, and are joined by them.
TEST_F(WifiNmTest, NonAsciiNamesComeBackAsTheirBytesWithoutAUtf8Locale) {
  const std::string names[] = {"Caf\xC3\xA9 \xC3\x9C", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xF0\x9F\x93\xB6 net"};
  for (std::size_t i = 0; i < std::size(names); ++i)
    mock_->add_access_point(wifi_, "ap" + std::to_string(i), names[i], "00:11:22:33:44:8" + std::to_string(i), 2412,
                            60, 0);
  for (const char* locale : {"", "C", "POSIX"}) {
    SCOPED_TRACE(std::string("LANG=") + locale);
    ScopedEnv all("LC_ALL", std::nullopt), ctype("LC_CTYPE", std::nullopt), lang("LANG", std::string(locale));
    std::vector<std::string> listed;
    for (const auto& n : scan_wifi("wlan0")) listed.push_back(n.ssid);
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected(std::begin(names), std::end(names));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected) << calls();
    std::size_t before = mock_->events().size();
    auto joined = connect_wifi({"wlan0", names[1], "", ""});
    EXPECT_TRUE(joined.success) << joined.message;
    auto events = mock_->events();
    bool activated = false;
    for (std::size_t k = before; k < events.size(); ++k)
      activated |= events[k]["call"] == "AddAndActivateConnection" && events[k]["device"] == wifi_;
    EXPECT_TRUE(activated) << events.dump();
  }
}

TEST_F(WifiNmTest, ScanOfAnUnknownInterfaceIsEmpty) {
  mock_->add_access_point(wifi_, "ap1", "Home Net", "00:11:22:33:44:55", 2437, 70, NmMock::kWpaPsk);
  EXPECT_TRUE(scan_wifi("wlan7").empty());
}

TEST_F(WifiNmTest, ConnectHandsThePasswordToNetworkManagerButToNoCommandLine) {
  mock_->add_access_point(wifi_, "ap1", "Home Net", "00:11:22:33:44:55", 2437, 70, NmMock::kWpaPsk);
  const std::string password = "correct horse battery";
  auto result = connect_wifi({"wlan0", "Home Net", password, "WPA1 WPA2"});
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Successfully connected to WiFi: Home Net");

  nlohmann::json added;
  for (const auto& e : mock_->events())
    if (e["call"] == "AddAndActivateConnection") added = e;
  ASSERT_FALSE(added.is_null()) << mock_->events().dump();
  EXPECT_EQ(added["settings"]["802-11-wireless-security"]["psk"], password);
  EXPECT_EQ(added["device"], wifi_);

  EXPECT_NE(calls().find("[--ask][device][wifi][connect][Home Net][ifname][wlan0]\n"), std::string::npos) << calls();
  EXPECT_EQ(calls().find("horse"), std::string::npos) << "the password is on no command line";
}

TEST_F(WifiNmTest, ConnectWithoutAPasswordIsNetworkManagersVerdict) {
  mock_->add_access_point(wifi_, "ap2", "Open Cafe", "00:11:22:33:44:66", 2412, 50, 0);
  auto open = connect_wifi({"wlan0", "Open Cafe", "", ""});
  EXPECT_TRUE(open.success) << open.message;

  auto missing = connect_wifi({"wlan0", "Nowhere", "", ""});
  EXPECT_FALSE(missing.success);
  EXPECT_TRUE(missing.message.starts_with("Failed to connect to WiFi: Error: ")) << missing.message;
  EXPECT_NE(missing.message.find("Nowhere"), std::string::npos) << missing.message;
}

TEST_F(WifiNmTest, DisconnectReachesTheDevice) {
  mock_->add_access_point(wifi_, "ap2", "Open Cafe", "00:11:22:33:44:66", 2412, 50, 0);
  ASSERT_TRUE(connect_wifi({"wlan0", "Open Cafe", "", ""}).success);
  auto result = disconnect_wifi("wlan0");
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "WiFi disconnected successfully");
  bool disconnected = false;
  for (const auto& e : mock_->events()) disconnected |= e["call"] == "Disconnect" && e["device"] == wifi_;
  EXPECT_TRUE(disconnected) << mock_->events().dump();

  auto unknown = disconnect_wifi("wlan7");
  EXPECT_FALSE(unknown.success);
  EXPECT_TRUE(unknown.message.starts_with("Failed to disconnect WiFi: Error: ")) << unknown.message;
}

// nmcli reads a help word as the network's name wherever the SSID stands in these commands:
// networks so named are joined (the activation reaches NetworkManager), with and without a
// password, and their profiles are named for removal.
TEST_F(WifiNmTest, NetworksNamedLikeHelpWordsAreJoined) {
  const std::vector<std::string> names = {"h", "help", "-h", "--help"};
  // Every other one is secured and joined with a password.
  auto secured = [](std::size_t i) { return i % 2 == 0; };
  for (std::size_t i = 0; i < names.size(); ++i)
    mock_->add_access_point(wifi_, "ap" + std::to_string(i), names[i], "00:11:22:33:44:7" + std::to_string(i), 2412,
                            60, secured(i) ? NmMock::kWpaPsk : 0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    std::size_t before = mock_->events().size();
    auto result = connect_wifi({"wlan0", names[i], secured(i) ? "pass phrase" : "", secured(i) ? "WPA2" : ""});
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "Successfully connected to WiFi: " + names[i]);
    auto events = mock_->events();
    bool activated = false;
    for (std::size_t k = before; k < events.size(); ++k)
      activated |= events[k]["call"] == "AddAndActivateConnection" && events[k]["device"] == wifi_;
    EXPECT_TRUE(activated) << events.dump();
  }
}

// Joining a network replaces only the saved Wi-Fi profiles of that SSID: an access point
// named like the wired profile leaves the wired configuration alone, and a Wi-Fi profile of
// another network stays even when its name is that SSID.
TEST_F(WifiNmTest, ConnectRemovesOnlyTheWifiProfilesOfThatNetwork) {
  const std::string ssid = "Wired connection 1";
  auto eth = mock_->add_device("eth0", "eth0", NmMock::kEthernet, NmMock::kActivated, 1500, "11:22:33:44:55:77");
  mock_->add_profile(eth, ssid, "manual", {"192.168.7.10/24"}, "192.168.7.1", "ignore", {}, "eth0");
  auto old_wifi = mock_->add_wifi_profile("Office of old", ssid);
  auto old_wifi_2 = mock_->add_wifi_profile("Office:back", ssid);
  mock_->add_wifi_profile(ssid, "Neighbour");
  mock_->add_wifi_profile("Cafe", "Cafe");
  mock_->add_access_point(wifi_, "ap1", ssid, "00:11:22:33:44:55", 2437, 70, 0);

  auto result = connect_wifi({"wlan0", ssid, "", ""});
  EXPECT_TRUE(result.success) << result.message;

  std::vector<std::string> left;
  for (const auto& p : mock_->profiles()) {
    EXPECT_NE(p["path"], old_wifi);
    EXPECT_NE(p["path"], old_wifi_2);
    left.push_back(p["id"].get<std::string>() + "/" + p["type"].get<std::string>());
  }
  std::sort(left.begin(), left.end());
  // The wired profile, the Wi-Fi profile named like the SSID but for another network, the
  // other network's profile, and the one the connect made.
  std::vector<std::string> want = {"Cafe/802-11-wireless", ssid + "/802-11-wireless", ssid + "/802-11-wireless",
                                   ssid + "/802-3-ethernet"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want) << mock_->profiles().dump() << "\n" << calls();
  EXPECT_EQ(calls().find("[delete][id]"), std::string::npos) << calls();
}

// nmcli's terse output escapes a ":" in the SSID; the profile is still recognised.
TEST_F(WifiNmTest, ConnectRemovesTheProfileOfAnSsidWithAColon) {
  auto old_profile = mock_->add_wifi_profile("Guest", "Cafe:Guest");
  mock_->add_access_point(wifi_, "ap2", "Cafe:Guest", "00:11:22:33:44:66", 5180, 30, 0);
  EXPECT_TRUE(connect_wifi({"wlan0", "Cafe:Guest", "", ""}).success);
  for (const auto& p : mock_->profiles()) EXPECT_NE(p["path"], old_profile) << mock_->profiles().dump();
  EXPECT_NE(calls().find("[connection][delete][uuid]["), std::string::npos) << calls();
}
