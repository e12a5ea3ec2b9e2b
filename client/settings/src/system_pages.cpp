#include "kelta/settings/system_pages.hpp"

#include <fmt/format.h>

#include "kelta/client/widgets.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/settings/network_pages.hpp"

namespace kelta_client {
namespace {

void stand_in_note(std::string_view page) {
  ui::text(page);
  ui::text_wrapped("This page is not available in this build yet.");
}

}  // namespace

void SettingsNetworkPage::show_ethernet_page() { kelta_client::show_ethernet_page(panel); }

void SettingsNetworkPage::show_wifi_page() { kelta_client::show_wifi_page(panel); }

void SettingsNetworkPage::show_wifi_connect_dialog() { kelta_client::show_wifi_connect_dialog(panel); }

void SettingsNetworkPage::render_message_boxes() {
  forward_message_boxes(panel, message_boxes);
  message_boxes.render();
}

MonitorPageStandIn MonitorPageStandIn::create(const ServicesFactory& services) {
  MessageBoxManager boxes;
  auto show = [boxes](const MonitorMessage& m) {
    boxes.show(m.kind == MonitorMessageKind::Success ? MessageBoxKind::Success : MessageBoxKind::Error,
               m.title, m.message, m.auto_close);
  };
  MonitorServices s = services ? services(show) : MonitorServices{};
  if (!s.show_message) s.show_message = show;
  return MonitorPageStandIn(std::move(boxes), std::move(s));
}

void MonitorPageStandIn::show() {
  stand_in_note("Display layout page (stand-in)");
  for (std::size_t i = 0; i < state.monitors.size() && i < state.rows.size(); ++i) {
    const auto& row = state.rows[i];
    ui::text(fmt::format("{}: {} @ {} Hz{}", state.monitors[i].name, row.resolution, row.rate,
                         row.enabled ? "" : " (off)"));
  }
}

}  // namespace kelta_client
