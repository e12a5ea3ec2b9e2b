// The state behind the settings window's Ethernet and Wi-Fi pages and the Wi-Fi connect
// dialog: the last interface list and its classification, the choice on each page, the last
// scan, the Ethernet address form, the dialog's fields, and what each button does. Nothing
// here draws, so tests drive every decision without a window.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kelta/sdk/system/network.hpp"
#include "kelta/sdk/system/wifi.hpp"

namespace kelta_settings {

using kelta_system::IpAddressEntry;
using kelta_system::IpConfigRequest;
using kelta_system::NetworkInterface;
using kelta_system::NetworkOpResult;
using kelta_system::WifiConnectRequest;
using kelta_system::WifiNetwork;

// A message box the pages queue; the numbers are the message-box kinds of the shell.
enum class NetworkMessageKind : std::uint8_t { Info = 0, Warning = 1, Error = 2, Success = 3 };
struct NetworkMessage {
  NetworkMessageKind kind = NetworkMessageKind::Info;
  std::string title;    // translated
  std::string message;  // the operation's own text, untranslated
  bool auto_close = false;
  bool operator==(const NetworkMessage&) const = default;
};

// The pages' boxes in the order they were queued; the settings window shows and removes them.
class NetworkMessageBoxes {
 public:
  void show(NetworkMessageKind kind, std::string title, std::string message, bool auto_close);
  const std::vector<NetworkMessage>& queued() const { return queued_; }
  std::vector<NetworkMessage> take();

 private:
  std::vector<NetworkMessage> queued_;
};

// What the panel reaches outside itself. system() gives the real operations; tests replace
// single members.
struct NetworkPanelParts {
  // A state NetworkManager did not give in time comes back as an error the page shows.
  std::function<std::expected<std::vector<NetworkInterface>, kelta_system::NetworkStateError>()> list_interfaces;
  std::function<NetworkOpResult(std::string_view, bool)> set_interface_state;
  std::function<NetworkOpResult(std::string_view, std::uint32_t)> set_interface_mtu;
  std::function<NetworkOpResult(IpConfigRequest)> apply_ip_config;
  std::function<std::vector<WifiNetwork>(std::string_view)> scan_wifi;
  std::function<NetworkOpResult(const WifiConnectRequest&)> connect_wifi;
  std::function<NetworkOpResult(std::string_view)> disconnect_wifi;

  static NetworkPanelParts system();
};

struct WifiDialogState {
  std::string ssid;
  std::string password;
  std::string security;
  std::string interface;
  bool open = false;
};

enum class InterfaceClass : std::uint8_t { None, Wifi, Ethernet };

// Which page offers an interface: never "lo" or a loopback; Wi-Fi by type "wifi" or a name
// beginning "wlan"/"wlp"; else Ethernet by type "ethernet" or a name beginning "eth"/"enp".
InterfaceClass classify_interface(const NetworkInterface& interface);

// One entry of an interface chooser.
struct InterfaceChoice {
  std::string label;
  bool selected = false;
  bool operator==(const InterfaceChoice&) const = default;
};
// The entries for `names`, in order, the one equal to `selection` marked.
std::vector<InterfaceChoice> interface_choices(const std::vector<std::string>& names, std::string_view selection);
// Choosing an entry: sets the selection; true when it changed.
bool choose_interface(std::string& selection, std::string_view name);

// A form number: an optional "+" then digits only, within the width; anything else gives the
// fallback.
std::uint8_t form_prefix_length(std::string_view text, std::uint8_t fallback);
std::uint32_t form_mtu(std::string_view text);

// The text cut at every ",", each piece trimmed of white space, empty pieces dropped.
std::vector<std::string> split_nonempty_trimmed(std::string_view text);

// The dialog's password row shows for a security text holding "WPA" or "WEP".
bool wifi_security_wants_password(std::string_view security);
// "🔒" for a security text holding "WPA" or "WEP", "🔓" otherwise.
std::string_view wifi_security_icon(std::string_view security);
// "🟢" for the state word "up", "🔴" for any other.
std::string_view interface_state_icon(std::string_view state);
// The signal bar's filled share (0..1) and its colour as 0xRRGGBB.
float signal_fraction(std::int32_t signal);
std::uint32_t signal_bar_colour(float fraction);

class NetworkPanel {
 public:
  explicit NetworkPanel(NetworkPanelParts parts);

  // Reloads the interfaces and the two name lists; an empty selection takes the first name
  // of its list, and a newly chosen Ethernet interface fills the form.
  void refresh_interfaces();
  // Fills the Ethernet form from the interface named by selected_ethernet_interface.
  void load_ethernet_form();

  // The Ethernet chooser: a changed selection refills the form.
  void choose_ethernet_interface(std::string_view name);
  // The Wi-Fi chooser: a change to another, non-empty interface scans it.
  void choose_wifi_interface(std::string_view name);

  // The enable switches: ask for the state; true when it changed (the page then refreshes
  // after drawing the status); an Error box otherwise.
  bool set_ethernet_enabled(bool up);
  bool set_wifi_enabled(bool up);

  // The request the Ethernet form stands for.
  IpConfigRequest ethernet_request() const;
  // Apply: the IP configuration, then the MTU, then a refresh, with their boxes.
  void apply_ethernet_config();

  // Replaces the networks with a scan of the chosen Wi-Fi interface (nothing without one).
  void scan_wifi_networks();
  // A listed network's Connect button.
  void open_wifi_dialog(const WifiNetwork& network);
  // The dialog's Connect button: connects, reports, on success refreshes and rescans, and
  // closes the dialog. A password the toolkit could not hold is refused with an error box,
  // and the dialog stays.
  void connect_wifi_dialog();
  // The dialog's Cancel button.
  void cancel_wifi_dialog();
  // A listed network's Disconnect button: disconnects the chosen Wi-Fi interface.
  void disconnect_wifi_network();

  std::vector<NetworkInterface> interfaces;
  std::vector<std::string> wifi_interfaces;
  std::vector<std::string> ethernet_interfaces;
  std::string selected_wifi_interface;
  std::vector<WifiNetwork> wifi_networks;
  std::string selected_ethernet_interface;
  std::string ipv4_address;
  std::string ipv4_prefix = "24";
  std::string ipv4_gateway;
  std::string dns_servers;
  // The user edited the DNS field since the form was filled. Only then does a DHCP form pin
  // servers: the field's own text is the system's current servers, which DHCP gave.
  bool dns_typed = false;
  std::string ipv6_address;
  std::string ipv6_prefix = "64";
  std::string ipv6_gateway;
  std::string mtu = "1500";
  WifiDialogState wifi_dialog;
  NetworkMessageBoxes message_boxes;
  bool ipv4_dhcp = true;
  bool ipv6_enabled = false;
  bool ipv6_auto = true;

 private:
  bool set_enabled(const std::string& name, bool up);
  void error_box(const std::string& message);

  NetworkPanelParts parts_;
};

}  // namespace kelta_settings
