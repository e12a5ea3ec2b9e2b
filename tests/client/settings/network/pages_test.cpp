// The Ethernet and Wi-Fi tabs and the connect dialog drawn in a headless GUI context: what is
// drawn for which state, and what a click on each button does.
#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>

#include "kelta/gui/headless.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/settings/network_pages.hpp"

using namespace kelta_settings;
using namespace kelta_gui;

namespace {

// Stands in for the system's network functions: it records what the panel asks for and reports
// success. The callbacks from `parts` point back to this object, so it must outlive the panel and
// stay in place; the tests therefore declare it before the panel.
struct Ops {
  // Read anew by each listing, so a change here reaches the panel at its next refresh.
  std::vector<NetworkInterface> listed;
  int list_calls = 0;
  std::vector<std::pair<std::string, bool>> state_calls;
  std::vector<IpConfigRequest> applied;
  std::vector<std::string> scans;
  std::vector<WifiConnectRequest> connects;
  std::vector<std::string> disconnects;

  NetworkPanelParts parts() {
    NetworkPanelParts s;
    s.list_interfaces = [this] {
      ++list_calls;
      return listed;
    };
    s.set_interface_state = [this](std::string_view n, bool up) {
      state_calls.emplace_back(n, up);
      return NetworkOpResult{"ok", true};
    };
    // Succeeds without a record, so an MTU change does not show up in these tests.
    s.set_interface_mtu = [](std::string_view, std::uint32_t) { return NetworkOpResult{"ok", true}; };
    s.apply_ip_config = [this](IpConfigRequest r) {
      applied.push_back(std::move(r));
      return NetworkOpResult{"IP configuration applied successfully", true};
    };
    s.scan_wifi = [this](std::string_view n) {
      scans.emplace_back(n);
      // Finds nothing, so a test that needs networks puts them into `panel.wifi_networks` itself.
      return std::vector<WifiNetwork>{};
    };
    s.connect_wifi = [this](const WifiConnectRequest& r) {
      connects.push_back(r);
      return NetworkOpResult{"Successfully connected to WiFi: " + r.ssid, true};
    };
    s.disconnect_wifi = [this](std::string_view n) {
      disconnects.emplace_back(n);
      return NetworkOpResult{"WiFi disconnected successfully", true};
    };
    return s;
  }
};

NetworkInterface iface(std::string name, std::string type, std::string state) {
  NetworkInterface i;
  i.name = std::move(name);
  i.interface_type = std::move(type);
  i.state = std::move(state);
  return i;
}

WifiNetwork network(std::string ssid, std::string security, bool in_use) {
  WifiNetwork n;
  n.ssid = std::move(ssid);
  n.security = std::move(security);
  n.in_use = in_use;
  n.signal = 70;
  return n;
}

// Builds the function that draws one frame, to be handed to `frame`, `frames` and `click`. It
// holds the panel by reference, so state that a test changes between frames shows in the next one.
std::function<void()> page(NetworkPanel& panel, bool wifi) {
  return [&panel, wifi] {
    // Position and size must be set before `Begin` to take effect. The fixed 900 by 700 window
    // keeps coordinates predictable, and the group test below computes its right edge from that
    // width.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 700));
    ImGui::Begin("Settings");
    if (wifi)
      show_wifi_page(panel);
    else
      show_ethernet_page(panel);
    ImGui::End();
    // Drawn after `End` because the dialog is a window of its own. It runs with both pages and
    // draws nothing while the dialog is closed.
    show_wifi_connect_dialog(panel);
  };
}

// Looks at what the last frame recorded, so after a change of state a frame has to be drawn before
// asking.
bool drawn(const HeadlessUi& ui, std::string_view label) { return ui.items().find(label).has_value(); }

// The kinds of the items drawn in the last frame, in order.
std::vector<std::string> drawn_kinds(const HeadlessUi& ui) {
  std::vector<std::string> out;
  for (const auto& i : ui.items().items()) out.push_back(i.kind);
  return out;
}

}  // namespace

TEST(EthernetPage, WithoutInterfacesOnlyTheNoticeIsDrawn) {
  HeadlessUi ui;
  Ops ops;
  NetworkPanel panel(ops.parts());
  ui.frame(page(panel, false));
  // Comparing the full list of kinds, instead of looking for the notice, makes an extra widget of
  // whatever sort fail the test.
  EXPECT_EQ(drawn_kinds(ui), std::vector<std::string>{"text"}) << "no combo, status or form";
}

TEST(EthernetPage, FormFieldsFollowTheModes) {
  HeadlessUi ui;
  Ops ops;
  ops.listed = {iface("eth0", "ethernet", "up")};
  NetworkPanel panel(ops.parts());
  panel.refresh_interfaces();
  // Set after the refresh, because a refresh fills the form from the selected interface and would
  // overwrite it.
  panel.ipv4_dhcp = true;
  ui.frame(page(panel, false));
  EXPECT_TRUE(drawn(ui, "ethernet_interface_combo"));
  EXPECT_TRUE(drawn(ui, "mtu"));
  EXPECT_FALSE(drawn(ui, "ipv4_address"));
  EXPECT_FALSE(drawn(ui, "dns_servers")) << "the DNS row belongs to the static IPv4 section";
  EXPECT_FALSE(drawn(ui, "ipv6_address"));

  ASSERT_TRUE(ui.click(kelta_i18n::tr("network.static"), page(panel, false)));
  EXPECT_FALSE(panel.ipv4_dhcp);
  // The click changes the mode, and this further frame records the form as it looks in the new
  // mode.
  ui.frame(page(panel, false));
  EXPECT_TRUE(drawn(ui, "ipv4_address"));
  EXPECT_TRUE(drawn(ui, "dns_servers"));

  // The IPv6 fields depend on two switches: the protocol has to be enabled and automatic
  // configuration has to be off.
  panel.ipv6_enabled = true;
  panel.ipv6_auto = false;
  ui.frame(page(panel, false));
  EXPECT_TRUE(drawn(ui, "ipv6_address"));
  EXPECT_TRUE(drawn(ui, "ipv6_gateway"));
}

TEST(EthernetPage, ApplyAndTheEnableSwitch) {
  HeadlessUi ui;
  Ops ops;
  ops.listed = {iface("eth0", "ethernet", "up")};
  NetworkPanel panel(ops.parts());
  panel.refresh_interfaces();
  ui.frame(page(panel, false));
  ASSERT_TRUE(ui.click(kelta_i18n::tr("network.apply"), page(panel, false)));
  ASSERT_EQ(ops.applied.size(), 1u);
  EXPECT_EQ(ops.applied[0].interface, "eth0");

  // The refresh above has already listed the interfaces, so the check below counts from here and
  // not from zero.
  int lists_before = ops.list_calls;
  ASSERT_TRUE(ui.click(kelta_i18n::tr("network.enabled"), page(panel, false)));
  // The interface is listed as "up", so the click asks for the opposite state: the recorded value
  // is false.
  EXPECT_EQ(ops.state_calls, (std::vector<std::pair<std::string, bool>>{{"eth0", false}}));
  EXPECT_EQ(ops.list_calls, lists_before + 1) << "a successful switch refreshes the list";
}

// The form shows the servers in use; in DHCP mode they go out only once the user typed
// into the DNS field.
TEST(EthernetPage, DhcpSendsOnlyTypedDnsServers) {
  HeadlessUi ui;
  Ops ops;
  ops.listed = {iface("eth0", "ethernet", "up")};
  ops.listed[0].ipv4_dhcp = true;
  ops.listed[0].dns_servers = {"10.9.9.9"};
  NetworkPanel panel(ops.parts());
  panel.refresh_interfaces();
  // The refresh has copied the interface's server into the field. Without this check, the empty
  // list sent below could simply mean that the field was empty.
  ASSERT_EQ(panel.dns_servers, "10.9.9.9");
  ui.frame(page(panel, false));
  ASSERT_TRUE(ui.click(kelta_i18n::tr("network.apply"), page(panel, false)));
  ASSERT_EQ(ops.applied.size(), 1u);
  EXPECT_TRUE(ops.applied[0].dns_servers.empty());

  // Static mode, a server typed at the end of the field, then back to DHCP.
  ASSERT_TRUE(ui.click(kelta_i18n::tr("network.static"), page(panel, false)));
  ui.frame(page(panel, false));
  ASSERT_TRUE(ui.click("dns_servers", page(panel, false)));
  ui.press_named_key(ImGuiKey_End);
  // Lets the field handle the key before the text arrives.
  ui.frame(page(panel, false));
  ui.type_text(", 1.1.1.1");
  ui.frames(2, page(panel, false));
  ASSERT_EQ(panel.dns_servers, "10.9.9.9, 1.1.1.1");
  ASSERT_TRUE(ui.click("DHCP", page(panel, false)));
  ASSERT_TRUE(panel.ipv4_dhcp);
  ui.frame(page(panel, false));
  ASSERT_TRUE(ui.click(kelta_i18n::tr("network.apply"), page(panel, false)));
  ASSERT_EQ(ops.applied.size(), 2u);
  EXPECT_EQ(ops.applied[1].dns_servers, (std::vector<std::string>{"10.9.9.9", "1.1.1.1"}));
}

TEST(EthernetPage, AMissingSelectionLeavesOutTheStatusButKeepsTheForm) {
  HeadlessUi ui;
  Ops ops;
  ops.listed = {iface("eth0", "ethernet", "up")};
  NetworkPanel panel(ops.parts());
  panel.refresh_interfaces();
  // A name that is not in the list, as when the chosen adapter has been unplugged. It is set after
  // the refresh, which had made a valid selection.
  panel.selected_ethernet_interface = "eth9";
  ui.frame(page(panel, false));
  EXPECT_FALSE(drawn(ui, kelta_i18n::tr("network.enabled")));
  EXPECT_TRUE(drawn(ui, kelta_i18n::tr("network.apply")));
}

TEST(WifiPage, WithoutInterfacesOnlyTheNoticeIsDrawn) {
  HeadlessUi ui;
  Ops ops;
  NetworkPanel panel(ops.parts());
  ui.frame(page(panel, true));
  EXPECT_EQ(drawn_kinds(ui), std::vector<std::string>{"text"});
}

TEST(WifiPage, ScanConnectAndDisconnectButtons) {
  HeadlessUi ui;
  Ops ops;
  ops.listed = {iface("wlan0", "wifi", "up")};
  NetworkPanel panel(ops.parts());
  panel.refresh_interfaces();
  ui.frame(page(panel, true));
  EXPECT_TRUE(drawn(ui, "wifi_interface_combo"));
  EXPECT_TRUE(ops.scans.empty()) << "showing the page does not scan";

  ASSERT_TRUE(ui.click(kelta_i18n::tr("network.scan"), page(panel, true)));
  EXPECT_EQ(ops.scans, (std::vector<std::string>{"wlan0"}));

  // Filled by hand after the scan, since the scan above returned no networks.
  panel.wifi_networks = {network("Home", "WPA2", false)};
  ui.frame(page(panel, true));
  ASSERT_TRUE(ui.click(kelta_i18n::tr("network.connect"), page(panel, true)));
  EXPECT_TRUE(panel.wifi_dialog.open);
  EXPECT_EQ(panel.wifi_dialog.ssid, "Home");
  EXPECT_EQ(panel.wifi_dialog.interface, "wlan0");
  // The button just hands the network and the interface to the dialog. No connection is started
  // until the user confirms there.
  EXPECT_TRUE(ops.connects.empty()) << "the dialog connects, not the page";

  // The dialog is closed first so that it does not lie over the page and take part in the next
  // click.
  panel.wifi_dialog.open = false;
  // The same network, now in use: its row offers to disconnect instead of connect. The call names
  // the interface, not the network.
  panel.wifi_networks = {network("Home", "WPA2", true)};
  ui.frame(page(panel, true));
  ASSERT_TRUE(ui.click(kelta_i18n::tr("network.disconnect"), page(panel, true)));
  EXPECT_EQ(ops.disconnects, (std::vector<std::string>{"wlan0"}));
}

// A pick in a page's interface chooser: another interface reloads the Ethernet form or scans
// for Wi-Fi networks on it; the interface already chosen changes nothing.
TEST(NetworkPages, TheChooserActsOnAnotherInterfaceOnly) {
  struct Case {
    const char* what;
    bool wifi;
    const char* chooser;
    const char* chosen;
    const char* other;
  } cases[] = {
      {"ethernet", false, "ethernet_interface_combo", "eth0", "eth1"},
      {"wifi", true, "wifi_interface_combo", "wlan0", "wlan1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeadlessUi ui;
    Ops ops;
    ops.listed = {iface("eth0", "ethernet", "up"), iface("eth1", "ethernet", "up"), iface("wlan0", "wifi", "up"),
                  iface("wlan1", "wifi", "up")};
    NetworkPanel panel(ops.parts());
    panel.refresh_interfaces();
    // A marker that is no valid MTU. Refilling the form from an interface replaces it, so its
    // survival tells whether a reload took place.
    panel.mtu = "typed";
    // Picks as a user would: one click opens the chooser, a frame records the entries of the
    // opened list, and a second click lands on the middle of the wanted entry.
    auto pick = [&](const char* name) {
      ui.frame(page(panel, c.wifi));
      ASSERT_TRUE(ui.click(c.chooser, page(panel, c.wifi)));
      ui.frame(page(panel, c.wifi));
      const auto& items = ui.items().items();
      // The name alone is not enough, since it can also label something outside the list. The
      // prefix test also accepts entry kinds that have more text after "combo_item".
      auto item = std::find_if(items.begin(), items.end(), [&](const RecordedItem& i) {
        return i.label == name && i.kind.starts_with("combo_item");
      });
      // In a lambda this leaves just the lambda, but it does so before the missing entry would be
      // dereferenced.
      ASSERT_NE(item, items.end()) << name << " is not in the chooser";
      ui.click_at(ImVec2(item->x + item->w / 2, item->y + item->h / 2), page(panel, c.wifi));
    };
    // The refresh has selected the first interface of each type, so this picks the current choice
    // again. It runs before the other pick, while the marker and the empty scan list are still
    // untouched.
    pick(c.chosen);
    EXPECT_EQ(panel.mtu, "typed") << "the chosen one again keeps the edits";
    EXPECT_TRUE(ops.scans.empty());
    pick(c.other);
    EXPECT_EQ(c.wifi ? panel.selected_wifi_interface : panel.selected_ethernet_interface, c.other);
    if (c.wifi) {
      EXPECT_EQ(ops.scans, (std::vector<std::string>{c.other}));
      // The MTU belongs to the Ethernet form, so changing the Wi-Fi interface must leave that edit
      // alone.
      EXPECT_EQ(panel.mtu, "typed");
    } else {
      EXPECT_TRUE(ops.scans.empty());
      EXPECT_NE(panel.mtu, "typed") << "the form was not refilled";
    }
  }
}

// Everything of a framed group stays inside its frame, and the frame inside the window:
// the separators stop at the frame, the lock icons and the frame's right edge are not cut
// off at the window's edge.
TEST(NetworkPages, GroupsHoldTheirSeparatorsAndIconsWithinTheWindow) {
  HeadlessUi ui;
  Ops ops;
  ops.listed = {iface("eth0", "ethernet", "up"), iface("wlan0", "wifi", "up")};
  NetworkPanel panel(ops.parts());
  panel.refresh_interfaces();
  panel.wifi_networks = {network("Office", "WPA2", true), network("Cafe", "", false)};
  // The window starts at x 0 and is 900 wide, so its content ends one padding before 900. The
  // padding is read from the style so that a theme change does not break the test.
  const float content_right = 900 - ImGui::GetStyle().WindowPadding.x;
  for (bool wifi : {true, false}) {
    SCOPED_TRACE(wifi ? "Wi-Fi page" : "Ethernet page");
    // The second frame gives sizes that follow the content time to settle before positions are
    // compared.
    ui.frames(2, page(panel, wifi));
    std::vector<RecordedItem> groups, separators, icons;
    for (const auto& i : ui.items().items()) {
      if (i.kind == "group") groups.push_back(i);
      if (i.kind == "separator") separators.push_back(i);
      if (i.kind == "icon") icons.push_back(i);
    }
    ASSERT_EQ(groups.size(), 2u);
    for (const auto& g : groups) EXPECT_LE(g.x + g.w, content_right) << g.label;
    // The vertical position picks the group and the horizontal one is then tested against it; an
    // item between the groups fails. The right side is strict: in a group at x 8 with width 880,
    // an item ending at 887 passes and one ending at 888, on the edge, fails.
    auto inside = [&](const RecordedItem& item) {
      for (const auto& g : groups)
        if (item.y >= g.y && item.y + item.h <= g.y + g.h) return item.x >= g.x && item.x + item.w < g.x + g.w;
      return false;
    };
    // A minimum, so that the loop below cannot pass merely because no separators were recorded.
    EXPECT_GE(separators.size(), wifi ? 3u : 2u);
    for (const auto& sep : separators) EXPECT_TRUE(inside(sep)) << sep.x << "+" << sep.w;
    EXPECT_EQ(icons.size(), wifi ? 2u : 0u);
    for (const auto& icon : icons) EXPECT_TRUE(inside(icon)) << icon.label << " " << icon.x << "+" << icon.w;
  }
}

TEST(WifiDialog, PasswordRowOnlyForWpaOrWep) {
  struct Case {
    const char* security;
    // The match is by substring and respects case: "802.1X WPA2" contains WPA and shows the row,
    // while "wpa2" does not. The empty security of an open network needs no password.
    bool row;
  } cases[] = {{"WPA1 WPA2", true}, {"WEP", true}, {"802.1X WPA2", true}, {"", false}, {"wpa2", false}};
  for (const auto& c : cases) {
    HeadlessUi ui;
    Ops ops;
    NetworkPanel panel(ops.parts());
    // In order: network name, password, security, interface, open. The panel has no interfaces
    // here, which shows that the dialog depends on this state and not on the page behind it.
    panel.wifi_dialog = {"Home", "", c.security, "wlan0", true};
    ui.frame(page(panel, true));
    EXPECT_EQ(drawn(ui, "wifi_password"), c.row) << c.security;
    // Proves that the dialog itself was drawn, so a missing password row is not just a missing
    // dialog.
    EXPECT_TRUE(drawn(ui, kelta_i18n::tr("common.cancel")));
  }
}

TEST(WifiDialog, ClosedDrawsNothing) {
  HeadlessUi ui;
  Ops ops;
  NetworkPanel panel(ops.parts());
  // Calls the dialog without the page around it, because the page would record items of its own.
  ui.frame([&] { show_wifi_connect_dialog(panel); });
  EXPECT_TRUE(ui.items().items().empty());
}

TEST(WifiDialog, CancelAndConnect) {
  HeadlessUi ui;
  Ops ops;
  NetworkPanel panel(ops.parts());
  panel.wifi_dialog = {"Home", "typed", "WPA2", "wlan0", true};
  ui.frames(2, page(panel, true));  // a window sized by its content settles in its second frame
  ASSERT_TRUE(ui.click(kelta_i18n::tr("common.cancel"), page(panel, true)));
  EXPECT_FALSE(panel.wifi_dialog.open);
  EXPECT_TRUE(ops.connects.empty());
  // Cancel closes the dialog but does not clear the password, so the reopened dialog below can
  // connect without new typing.
  EXPECT_EQ(panel.wifi_dialog.password, "typed");

  panel.wifi_dialog.open = true;
  ui.frames(2, page(panel, true));
  ASSERT_TRUE(ui.click(kelta_i18n::tr("network.connect"), page(panel, true)));
  ASSERT_EQ(ops.connects.size(), 1u);
  EXPECT_EQ(ops.connects[0].password, "typed");
  EXPECT_FALSE(panel.wifi_dialog.open);
  // The outcome of the attempt is queued as a box, since the dialog has already closed and cannot
  // show it.
  EXPECT_EQ(panel.message_boxes.queued().size(), 1u);
}

TEST(WifiDialog, APasswordTheToolkitCouldNotHoldIsNotHandedOn) {
  HeadlessUi ui;
  Ops ops;
  NetworkPanel panel(ops.parts());
  panel.wifi_dialog = {"Home", "", "WPA2", "wlan0", true};
  ui.frames(2, page(panel, true));
  ASSERT_TRUE(ui.click("wifi_password", page(panel, true)));
  // U+1F511 lies above U+FFFF, beyond the 16-bit characters ImGui works with by default. The field
  // puts U+FFFD, the bytes EF BF BD, in its place.
  ui.type_text("key\U0001F511");
  ui.frames(2, page(panel, true));
  EXPECT_EQ(panel.wifi_dialog.password, "key\xEF\xBF\xBD");
  ASSERT_TRUE(ui.click(kelta_i18n::tr("network.connect"), page(panel, true)));
  // A password with the replacement character is not what the user typed, so it is refused before
  // the connect function is called.
  EXPECT_TRUE(ops.connects.empty());
  // The dialog stays open with its text, unlike after a connection attempt, so the user can
  // correct the password.
  EXPECT_TRUE(panel.wifi_dialog.open);
  EXPECT_EQ(panel.wifi_dialog.password, "key\xEF\xBF\xBD");
  auto boxes = panel.message_boxes.take();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, NetworkMessageKind::Error);
  EXPECT_EQ(boxes[0].title, kelta_i18n::tr("common.error"));
  EXPECT_EQ(boxes[0].message, kelta_i18n::tr("error.unsupported_character",
                                             {{"field", kelta_i18n::tr("network.password")}}));
}

TEST(NetworkPages, BoxesReachTheMessageBoxQueueInOrder) {
  Ops ops;
  NetworkPanel panel(ops.parts());
  panel.message_boxes.show(NetworkMessageKind::Success, "Success", "applied", true);
  panel.message_boxes.show(NetworkMessageKind::Warning, "Warning", "mtu", false);
  MessageBoxManager boxes;
  // Moves the boxes over and does not copy them: the panel's queue must be empty afterwards, or
  // another call would show the same boxes again.
  forward_message_boxes(panel, boxes);
  EXPECT_EQ(boxes.queued(), 2u);
  EXPECT_TRUE(panel.message_boxes.queued().empty());
}

// From the keyboard: the password field takes the typing, Enter connects with it, Escape
// cancels without running anything.
TEST(WifiDialog, EnterConnectsAndEscapeCancels) {
  for (ImGuiKey key : {ImGuiKey_Enter, ImGuiKey_Escape}) {
    SCOPED_TRACE(key == ImGuiKey_Enter ? "Enter" : "Escape");
    HeadlessUi ui;
    Ops ops;
    NetworkPanel panel(ops.parts());
    panel.wifi_dialog = {"Home", "", "WPA2", "wlan0", true};
    ui.frames(2, page(panel, true));
    // Gives the keyboard focus time to reach the password field. There is no click in this test,
    // so the typing below depends on the dialog taking the focus by itself.
    ui.settle(page(panel, true));
    auto mark = kelta_gui::ui::focus_mark();
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->label, "wifi_password");
    ui.type_text("s3cret-Wifi");
    // The text has to be in the field before the key is pressed, because Enter connects with what
    // the field holds at that moment.
    ui.frame(page(panel, true));
    ui.named_key(key, page(panel, true));
    // Both keys close the dialog, so the recorded connect calls are what tells them apart.
    EXPECT_FALSE(panel.wifi_dialog.open);
    if (key == ImGuiKey_Enter) {
      ASSERT_EQ(ops.connects.size(), 1u);
      EXPECT_EQ(ops.connects[0].password, "s3cret-Wifi");
    } else {
      EXPECT_TRUE(ops.connects.empty());
    }
  }
}
