#include "kelta/settings/system_pages.hpp"

#include <fmt/format.h>

#include "kelta/client/widgets.hpp"
#include "kelta/i18n/translate.hpp"

namespace kelta_client {
namespace {

void stand_in_note(std::string_view page) {
  ui::text(page);
  ui::text_wrapped("This page is not available in this build yet.");
}

}  // namespace

NetworkPanelStandIn NetworkPanelStandIn::create() {
  NetworkPanelStandIn p;
  p.last_refresh = Clock::now();
  return p;
}

void NetworkPanelStandIn::refresh_interfaces() {
  last_refresh = Clock::now();
  ++refreshes;
}

void NetworkPanelStandIn::show_ethernet_page() { stand_in_note("Ethernet page (stand-in)"); }

void NetworkPanelStandIn::show_wifi_page() { stand_in_note("Wi-Fi page (stand-in)"); }

void NetworkPanelStandIn::show_wifi_connect_dialog() {}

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
