// The settings window's three system pages (Ethernet, Wi-Fi and the display layout) as the
// window relies on them. The display page's drawing is not part of this library yet: until
// it is, a stand-in over the real layout state keeps the interface and draws a page that
// says so.
#pragma once

#include <cstdint>
#include <functional>

#include "kelta/client/message_box.hpp"
#include "kelta/client/repaint.hpp"
#include "kelta/monitor/monitor_state.hpp"
#include "kelta/settings/network_panel.hpp"

namespace kelta_client {

// The Ethernet and Wi-Fi pages: the network panel with its drawing, and the window's
// queue its boxes are shown from.
class SettingsNetworkPage {
 public:
  explicit SettingsNetworkPage(NetworkPanelServices services) : panel(std::move(services)) {}

  void refresh_interfaces() { panel.refresh_interfaces(); }
  void show_ethernet_page();
  void show_wifi_page();
  void show_wifi_connect_dialog();
  // Moves the boxes the pages queued into `message_boxes`, then draws them.
  void render_message_boxes();

  NetworkPanel panel;
  MessageBoxManager message_boxes;
};

// The display-layout page: the real layout state with a stand-in drawing.
class MonitorPageStandIn {
 public:
  using ServicesFactory =
      std::function<MonitorServices(std::function<void(const MonitorMessage&)> show_message)>;

  // Empty: no outputs or rows read yet, nothing pending. Its messages go to its own queue.
  static MonitorPageStandIn create(const ServicesFactory& services);

  void show();
  void refresh() { state.refresh(); }
  void apply() { state.apply(); }

  MessageBoxManager message_boxes;
  MonitorWindow state;

 private:
  MonitorPageStandIn(MessageBoxManager boxes, MonitorServices services)
      : message_boxes(std::move(boxes)), state(std::move(services)) {}
};

// The type the window holds; the real page replaces the stand-in here.
using SettingsDisplayPage = MonitorPageStandIn;

}  // namespace kelta_client
