/*
 * Holds the state and actions behind the Ethernet and Wi-Fi pages, without drawing anything.
 * Drawing code edits the panel's public fields and calls its methods; those reach the system
 * through the callables in `NetworkPanelParts`. Results come back as refreshed lists and form
 * fields, and as messages queued until `take()` hands them to the message boxes.
 * `refresh_interfaces()` has to run before the pages have anything to offer, since it fills the
 * interface lists and makes the first selections. The free functions turn raw interface data and
 * typed text into classes, numbers, icons and colours.
 */
#include "kelta/settings/network_panel.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "kelta/i18n/translate.hpp"
#include "kelta/i18n/typed_text.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_settings {

void NetworkMessageBoxes::show(NetworkMessageKind kind, std::string title, std::string message, bool auto_close) {
  queued_.push_back({kind, std::move(title), std::move(message), auto_close});
}

// Swapping in an empty queue hands each message over once, in the order it was shown; a second
// call with nothing new returns an empty list.
std::vector<NetworkMessage> NetworkMessageBoxes::take() { return std::exchange(queued_, {}); }

// Binds each operation to its `kelta_system` function. The panel calls only through these members,
// so another set of callables can stand in for the system.
NetworkPanelParts NetworkPanelParts::system() {
  NetworkPanelParts s;
  s.list_interfaces = [] { return kelta_system::read_network_interfaces(); };
  s.set_interface_state = [](std::string_view name, bool up) { return kelta_system::set_interface_state(name, up); };
  s.set_interface_mtu = [](std::string_view name, std::uint32_t mtu) {
    return kelta_system::set_interface_mtu(name, mtu);
  };
  s.apply_ip_config = [](IpConfigRequest request) { return kelta_system::apply_ip_config(std::move(request)); };
  s.scan_wifi = [](std::string_view name) { return kelta_system::scan_wifi(name); };
  s.connect_wifi = [](const WifiConnectRequest& request) { return kelta_system::connect_wifi(request); };
  s.disconnect_wifi = [](std::string_view name) { return kelta_system::disconnect_wifi(name); };
  return s;
}

// The order of the tests decides: loopback is ruled out first, and Wi-Fi is tested before
// Ethernet. An interface named "wlan0" whose type is "ethernet" therefore counts as Wi-Fi. Either
// the type or the name prefix is enough, and whatever matches neither is left off both pages.
InterfaceClass classify_interface(const NetworkInterface& interface) {
  const std::string& name = interface.name;
  const std::string& type = interface.interface_type;
  if (name == "lo" || type == "loopback") return InterfaceClass::None;
  if (type == "wifi" || name.starts_with("wlan") || name.starts_with("wlp")) return InterfaceClass::Wifi;
  if (type == "ethernet" || name.starts_with("eth") || name.starts_with("enp")) return InterfaceClass::Ethernet;
  return InterfaceClass::None;
}

std::vector<InterfaceChoice> interface_choices(const std::vector<std::string>& names, std::string_view selection) {
  std::vector<InterfaceChoice> choices;
  for (const auto& name : names) choices.push_back({name, name == selection});
  return choices;
}

// Returns true only when the selection really changed, so picking the current entry again neither
// reloads the form nor starts a scan.
bool choose_interface(std::string& selection, std::string_view name) {
  if (selection == name) return false;
  selection = std::string(name);
  return true;
}

// Text that doesn't parse, or a number too big for a byte, gives the fallback: with fallback 24,
// "16" gives 16 while "300" gives 24. The range check must come before the cast, which would turn
// 300 into 44.
std::uint8_t form_prefix_length(std::string_view text, std::uint8_t fallback) {
  auto v = kelta_util::parse_u32(text);
  return v && *v <= 255 ? static_cast<std::uint8_t>(*v) : fallback;
}

std::uint32_t form_mtu(std::string_view text) { return kelta_util::parse_u32(text).value_or(1500); }

std::vector<std::string> split_nonempty_trimmed(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    auto piece = kelta_util::trim_unicode_space(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

// A case-sensitive substring test, so "WPA2" matches as well. It decides both the padlock icon and
// whether the dialog shows a password field.
bool wifi_security_wants_password(std::string_view security) {
  return security.find("WPA") != std::string_view::npos || security.find("WEP") != std::string_view::npos;
}

std::string_view wifi_security_icon(std::string_view security) {
  return wifi_security_wants_password(security) ? "🔒" : "🔓";
}

std::string_view interface_state_icon(std::string_view state) { return state == "up" ? "🟢" : "🔴"; }

float signal_fraction(std::int32_t signal) {
  return static_cast<float>(std::clamp<std::int32_t>(signal, 0, 100)) / 100.0f;
}

// Both limits are exclusive: a signal of 61 is green, 60 gives exactly 0.6f and is orange, and 30
// is already red.
std::uint32_t signal_bar_colour(float fraction) {
  if (fraction > 0.6f) return 0x22C55E;
  if (fraction > 0.3f) return 0xF97316;
  return 0xEF4444;
}

NetworkPanel::NetworkPanel(NetworkPanelParts parts) : parts_(std::move(parts)) {}

void NetworkPanel::refresh_interfaces() {
  auto listed = parts_.list_interfaces();
  // Only a time-out is shown: a terminal without NetworkManager simply has no interfaces to
  // offer, as the pages' notices say.
  if (!listed && listed.error().timed_out)
    message_boxes.show(NetworkMessageKind::Error, kelta_i18n::tr("common.error"),
                       fmt::format("Failed to retrieve network state: {}", listed.error().message), false);
  // A failed listing of either kind counts as no interfaces, which empties both name lists below.
  interfaces = listed.value_or(std::vector<NetworkInterface>{});
  wifi_interfaces.clear();
  ethernet_interfaces.clear();
  for (const auto& interface : interfaces) {
    switch (classify_interface(interface)) {
      case InterfaceClass::Wifi: wifi_interfaces.push_back(interface.name); break;
      case InterfaceClass::Ethernet: ethernet_interfaces.push_back(interface.name); break;
      case InterfaceClass::None: break;
    }
  }
  // Only an empty selection is filled in. An existing one stays, and the form is not reloaded, so
  // a refresh after toggling an interface doesn't overwrite what the user has typed.
  if (selected_wifi_interface.empty() && !wifi_interfaces.empty()) selected_wifi_interface = wifi_interfaces.front();
  if (selected_ethernet_interface.empty() && !ethernet_interfaces.empty()) {
    selected_ethernet_interface = ethernet_interfaces.front();
    load_ethernet_form();
  }
}

void NetworkPanel::load_ethernet_form() {
  auto it = std::find_if(interfaces.begin(), interfaces.end(),
                         [&](const NetworkInterface& i) { return i.name == selected_ethernet_interface; });
  if (it == interfaces.end()) return;
  const NetworkInterface& entry = *it;
  ipv4_dhcp = entry.ipv4_dhcp;
  if (!entry.ipv4_addresses.empty()) {
    const std::string& first = entry.ipv4_addresses.front();
    auto slash = first.find('/');
    if (slash != std::string::npos && first.find('/', slash + 1) == std::string::npos) {
      ipv4_address = first.substr(0, slash);
      ipv4_prefix = first.substr(slash + 1);
    }
  } else {
    ipv4_address.clear();
    ipv4_prefix = "24";
  }
  ipv4_gateway = entry.ipv4_gateway;
  dns_servers = fmt::format("{}", fmt::join(entry.dns_servers, ", "));
  // The servers just loaded came from the interface, not the user; clearing the flag keeps
  // `ethernet_request()` from sending them as an override under DHCP.
  dns_typed = false;
  ipv6_enabled = entry.ipv6_enabled;
  ipv6_auto = entry.ipv6_dhcp || entry.ipv6_autoconf;
  mtu = std::to_string(entry.mtu);
}

void NetworkPanel::choose_ethernet_interface(std::string_view name) {
  if (choose_interface(selected_ethernet_interface, name)) load_ethernet_form();
}

void NetworkPanel::choose_wifi_interface(std::string_view name) {
  if (choose_interface(selected_wifi_interface, name) && !selected_wifi_interface.empty()) scan_wifi_networks();
}

void NetworkPanel::error_box(const std::string& message) {
  message_boxes.show(NetworkMessageKind::Error, kelta_i18n::tr("common.error"), message, false);
}

// The result tells the page whether to refresh: on failure the error is queued and false is
// returned.
bool NetworkPanel::set_enabled(const std::string& name, bool up) {
  auto result = parts_.set_interface_state(std::string(name), up);
  if (result.success) return true;
  error_box(result.message);
  return false;
}

bool NetworkPanel::set_ethernet_enabled(bool up) { return set_enabled(selected_ethernet_interface, up); }

bool NetworkPanel::set_wifi_enabled(bool up) { return set_enabled(selected_wifi_interface, up); }

IpConfigRequest NetworkPanel::ethernet_request() const {
  IpConfigRequest request;
  request.interface = selected_ethernet_interface;
  if (!ipv4_dhcp && !ipv4_address.empty())
    request.ipv4_addresses.push_back({ipv4_address, form_prefix_length(ipv4_prefix, 24)});
  // A static setup sends the DNS field as it stands; under DHCP it is sent only if the user edited
  // it since the form was loaded.
  if (!ipv4_dhcp || dns_typed) request.dns_servers = split_nonempty_trimmed(dns_servers);
  const bool ipv6_static = ipv6_enabled && !ipv6_auto;
  if (ipv6_static && !ipv6_address.empty())
    request.ipv6_addresses.push_back({ipv6_address, form_prefix_length(ipv6_prefix, 64)});
  if (ipv6_static) request.ipv6_gateway = ipv6_gateway;
  if (!ipv4_dhcp) request.ipv4_gateway = ipv4_gateway;
  request.ipv4_enabled = true;
  request.ipv4_dhcp = ipv4_dhcp;
  request.ipv6_enabled = ipv6_enabled;
  // The form has a single automatic choice for IPv6, so it sets both flags; loading does the
  // reverse and treats either flag as automatic.
  request.ipv6_dhcp = ipv6_auto;
  request.ipv6_autoconf = ipv6_auto;
  return request;
}

void NetworkPanel::apply_ethernet_config() {
  auto applied = parts_.apply_ip_config(ethernet_request());
  if (!applied.success) {
    error_box(applied.message);
    return;
  }
  message_boxes.show(NetworkMessageKind::Success, kelta_i18n::tr("common.success"), applied.message, true);
  // The MTU is set only once the addresses were accepted. Its failure is just a warning, and the
  // refresh still follows because the address change has taken place.
  auto mtu_result = parts_.set_interface_mtu(selected_ethernet_interface, form_mtu(mtu));
  if (!mtu_result.success)
    message_boxes.show(NetworkMessageKind::Warning, kelta_i18n::tr("common.warning"), mtu_result.message, false);
  refresh_interfaces();
}

void NetworkPanel::scan_wifi_networks() {
  if (selected_wifi_interface.empty()) return;
  wifi_networks = parts_.scan_wifi(std::string(selected_wifi_interface));
}

void NetworkPanel::open_wifi_dialog(const WifiNetwork& network) {
  // The interface is stored with the dialog, so the connection uses the one selected when it was
  // opened. The password starts empty each time.
  wifi_dialog = WifiDialogState{network.ssid, "", network.security, selected_wifi_interface, true};
}

void NetworkPanel::connect_wifi_dialog() {
  // What the field could not hold was replaced: the network would be joined with another key.
  if (auto refused = kelta_i18n::replaced_character_message({{wifi_dialog.password, "network.password"}})) {
    error_box(*refused);
    // Returning here leaves the dialog open so that the password can be retyped; once a connection
    // has been attempted, the dialog closes whether it succeeded or not.
    return;
  }
  WifiConnectRequest request{wifi_dialog.interface, wifi_dialog.ssid, wifi_dialog.password, wifi_dialog.security};
  auto result = parts_.connect_wifi(request);
  if (result.success) {
    message_boxes.show(NetworkMessageKind::Success, kelta_i18n::tr("common.success"), result.message, true);
    refresh_interfaces();
    if (!selected_wifi_interface.empty()) wifi_networks = parts_.scan_wifi(std::string(selected_wifi_interface));
  } else {
    error_box(result.message);
  }
  wifi_dialog.open = false;
}

void NetworkPanel::cancel_wifi_dialog() { wifi_dialog.open = false; }

void NetworkPanel::disconnect_wifi_network() {
  auto result = parts_.disconnect_wifi(std::string(selected_wifi_interface));
  if (!result.success) {
    error_box(result.message);
    return;
  }
  message_boxes.show(NetworkMessageKind::Success, kelta_i18n::tr("common.success"), result.message, true);
  // Both the interface state and the network list are read again, since the row's button and
  // marker depend on `in_use` from the last scan.
  refresh_interfaces();
  scan_wifi_networks();
}

}  // namespace kelta_settings
