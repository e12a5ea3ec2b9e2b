// The drawing of the settings window's Ethernet and Wi-Fi tabs and of the Wi-Fi connect
// dialog, over the state and decisions of network_panel.hpp. Each runs on the GUI thread
// inside a frame; the operations a click starts run to their end inside that frame.
#pragma once

#include "kelta/gui/message_box.hpp"
#include "kelta/settings/network_panel.hpp"

namespace kelta_settings {

// The Ethernet tab's content, drawn into the current window.
void show_ethernet_page(NetworkPanel& panel);
// The Wi-Fi tab's content, drawn into the current window.
void show_wifi_page(NetworkPanel& panel);
// The connect dialog, a window of its own; draws nothing while the dialog is closed.
void show_wifi_connect_dialog(NetworkPanel& panel);

// Hands the boxes the pages queued to the settings window's message boxes, in order.
void forward_message_boxes(NetworkPanel& panel, const kelta_gui::MessageBoxManager& boxes);

}  // namespace kelta_settings
