// The settings window's three system pages (Ethernet, Wi-Fi and the display layout) as the
// window relies on them: each page's state with its drawing, and the queue of its boxes.
#pragma once

#include <cstdint>
#include <functional>

#include "kelta/client/context.hpp"
#include "kelta/gui/message_box.hpp"
#include "kelta/gui/repaint.hpp"
#include "kelta/monitor/monitor_state.hpp"
#include "kelta/settings/network_panel.hpp"

namespace kelta_settings {

// The Ethernet and Wi-Fi pages: the network panel with its drawing, and the window's
// queue its boxes are shown from.
class SettingsNetworkPage {
 public:
  explicit SettingsNetworkPage(NetworkPanelParts parts) : panel(std::move(parts)) {}

  void refresh_interfaces() { panel.refresh_interfaces(); }
  void show_ethernet_page();
  void show_wifi_page();
  void show_wifi_connect_dialog();
  // Moves the boxes the pages queued into `message_boxes`, then draws them.
  void render_message_boxes();

  NetworkPanel panel;
  kelta_gui::MessageBoxManager message_boxes;
};

// The display-layout page: the layout state with its drawing, and the queue its boxes go to.
class SettingsDisplayPage {
 public:
  // Builds the page's parts around the sink of its messages (which feeds
  // `message_boxes`); tests put a simulated display server or fake programs behind it.
  using PartsFactory = std::function<kelta_monitor::MonitorParts(
      std::function<void(const kelta_monitor::MonitorMessage&)> show_message)>;

  // Empty: no outputs or rows read yet, nothing pending. Without a factory the page reaches
  // the real xrandr and layout tool; a clock or repaint the parts leave empty is the
  // context's.
  static SettingsDisplayPage create(const PartsFactory& parts, const kelta_client::Context& context);

  void show() { state.show(); }
  void refresh() { state.refresh(); }
  void apply() { state.apply(); }
  // Reverts an unconfirmed layout at its deadline; the login screen calls it in every
  // frame, whether the window is open or not and whichever tab it shows.
  bool check_deadline() { return state.check_deadline(); }

  kelta_gui::MessageBoxManager message_boxes;
  kelta_monitor::MonitorWindow state;

 private:
  SettingsDisplayPage(kelta_gui::MessageBoxManager boxes, kelta_monitor::MonitorParts parts)
      : message_boxes(std::move(boxes)), state(std::move(parts)) {}
};

}  // namespace kelta_settings
