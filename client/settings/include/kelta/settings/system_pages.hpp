// The settings window's three system pages (Ethernet, Wi-Fi and the display layout) as the
// window relies on them. The network pages and the display page's drawing are not part of
// this library yet: until they are, these stand-ins keep the interface and draw a page that
// says so. The display page already holds the real layout state.
#pragma once

#include <cstdint>
#include <functional>

#include "kelta/client/message_box.hpp"
#include "kelta/client/repaint.hpp"
#include "kelta/monitor/monitor_state.hpp"

namespace kelta_client {

// Stand-in for the Ethernet and Wi-Fi pages.
class NetworkPanelStandIn {
 public:
  // Makes no system call.
  static NetworkPanelStandIn create();

  // Stamps the refresh time (the real page re-reads the interface list here).
  void refresh_interfaces();
  void show_ethernet_page();
  void show_wifi_page();
  // The real page draws its Wi-Fi connect dialog here while one is open.
  void show_wifi_connect_dialog();

  MessageBoxManager message_boxes;
  Clock::time_point last_refresh;
  std::uint64_t refreshes = 0;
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

// The types the window holds; the real pages replace the stand-ins here.
using SettingsNetworkPage = NetworkPanelStandIn;
using SettingsDisplayPage = MonitorPageStandIn;

}  // namespace kelta_client
