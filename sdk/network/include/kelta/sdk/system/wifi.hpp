// Wi-Fi through NetworkManager's command-line client: scanning one interface, joining a
// network, leaving it. nmcli is looked up on PATH and run through the process module (argv
// words, no shell), on the calling thread, which waits for it without a time limit.
//
// The password is never put on nmcli's command line, where every process listing would show
// it: a connect that passes one runs "nmcli --ask device wifi connect <ssid> ifname <if>" and
// writes the password to nmcli's standard input, which nmcli reads at its password prompt.
// The saved Wi-Fi profiles of the network are removed first: they are found by type and SSID
// in nmcli's terse output and deleted by UUID, so a profile of another kind or network that is
// merely named like the SSID (the wired "Wired connection 1") is never touched. In the connect
// command nmcli takes every word as the name, help words included, so no network name needs
// refusing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelta/sdk/system/network.hpp"

namespace kelta_system {

struct WifiNetwork {
  bool in_use = false;
  std::string ssid;  // never empty
  std::int32_t signal = 0;
  std::uint32_t frequency = 0;  // MHz
  std::string security;
  std::string bssid;
  bool operator==(const WifiNetwork&) const = default;
};

struct WifiConnectRequest {
  std::string interface;
  std::string ssid;
  std::string password;  // empty: none
  std::string security;  // empty or "none": an open network
};

// The networks in nmcli's terse list output ("-t -f IN-USE,SSID,SIGNAL,FREQ,SECURITY,BSSID"),
// in line order. Fields are cut at the ":" that nmcli does not escape; "\:" and "\\" inside a
// field stand for ":" and "\". A line with fewer than six fields or an empty SSID gives no
// record; a number that does not read gives 0.
std::vector<WifiNetwork> parse_wifi_list(std::string_view output);

// Rescans (its outcome ignored), waits 500 ms, lists. Never fails towards the caller: an
// nmcli that cannot be started logs one ERROR line and gives an empty list, as does (silently)
// a list run that exits with a status other than 0.
std::vector<WifiNetwork> scan_wifi(std::string_view interface);

// Removes the saved Wi-Fi profiles whose SSID is the request's (outcomes ignored), then connects. The
// password goes along only for a secured network (security neither empty nor "none") and when
// one was typed.
NetworkOpResult connect_wifi(const WifiConnectRequest& request);

NetworkOpResult disconnect_wifi(std::string_view interface);

// The words after "nmcli" of each command.
std::vector<std::string> wifi_rescan_command(std::string_view interface);
std::vector<std::string> wifi_list_command(std::string_view interface);
// "-t -f UUID,TYPE connection show"; the SSID of one profile; its removal by UUID.
std::vector<std::string> wifi_profile_list_command();
std::vector<std::string> wifi_profile_ssid_command(std::string_view uuid);
std::vector<std::string> wifi_profile_delete_command(std::string_view uuid);

// The UUIDs of the Wi-Fi profiles in the profile list's terse output, in line order.
std::vector<std::string> parse_wifi_profile_uuids(std::string_view output);
// The SSID in the output of the SSID command (its first line, escapes undone).
std::string parse_wifi_profile_ssid(std::string_view output);

// Deletes every saved Wi-Fi profile whose SSID is `ssid`; failures are ignored.
void remove_wifi_profiles_of(std::string_view ssid);
std::vector<std::string> wifi_disconnect_command(std::string_view interface);

// The connect command and what goes to nmcli's standard input (empty: nothing, standard
// input is empty).
struct WifiConnectCommand {
  std::vector<std::string> words;
  std::string input;
};
WifiConnectCommand wifi_connect_command(const WifiConnectRequest& request);

// True when the request's password is handed to nmcli.
bool wifi_passes_password(const WifiConnectRequest& request);

}  // namespace kelta_system
