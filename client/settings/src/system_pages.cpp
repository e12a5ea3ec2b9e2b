/*
 * Passes the network page's calls on to free functions that work on its panel, and builds the
 * display page from parts given by a factory or the system.
 */
#include "kelta/settings/system_pages.hpp"

#include "kelta/monitor/monitor_page.hpp"
#include "kelta/settings/network_pages.hpp"

namespace kelta_settings {

// The namespace is spelled out because the bare name would find this member, which takes no
// argument.
void SettingsNetworkPage::show_ethernet_page() { kelta_settings::show_ethernet_page(panel); }

void SettingsNetworkPage::show_wifi_page() { kelta_settings::show_wifi_page(panel); }

void SettingsNetworkPage::show_wifi_connect_dialog() { kelta_settings::show_wifi_connect_dialog(panel); }

void SettingsNetworkPage::render_message_boxes() {
  forward_message_boxes(panel, message_boxes);
  message_boxes.render();
}

SettingsDisplayPage SettingsDisplayPage::create(const PartsFactory& parts, const kelta_client::Context& context) {
  kelta_gui::MessageBoxManager boxes;
  auto sink = kelta_monitor::monitor_message_sink(boxes);
  kelta_monitor::MonitorParts s = parts ? parts(sink) : kelta_monitor::MonitorParts::system(sink);
  // A factory may leave parts empty; only the gaps are filled, so whatever it set is kept.
  if (!s.show_message) s.show_message = sink;
  if (!s.now) s.now = context.clock;
  if (!s.repaint) s.repaint = context.repaint;
  return SettingsDisplayPage(std::move(boxes), std::move(s));
}

}  // namespace kelta_settings
