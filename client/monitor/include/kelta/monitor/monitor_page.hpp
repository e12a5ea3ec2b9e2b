// The display-layout page's drawing: a framed group per output with its editors, the
// quick options above them, and the confirm-or-revert question while a new layout waits to
// be kept. Everything draws into the current GUI window on the GUI thread and edits only the
// page's rows; the layout reaches the display server through MonitorWindow::apply alone.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kelta/gui/message_box.hpp"
#include "kelta/monitor/monitor_state.hpp"

namespace kelta_monitor {

using kelta_system::DisplayMode;

// The orange of the confirmation question, RGB 255, 165, 0.
inline const ImVec4 monitor_confirm_color{1.0f, 165.0f / 255.0f, 0.0f, 1.0f};

// One size text per mode, in order, duplicates included.
std::vector<std::string> mode_labels(const std::vector<DisplayMode>& modes);

// The whole-hertz rate text of every mode whose size text is exactly `size`, in order,
// duplicates included.
std::vector<std::string> rates_for_resolution(const std::vector<DisplayMode>& modes, std::string_view size);

// The body of output `index`'s group: header with the enable checkbox, then for an enabled
// output the resolution, refresh-rate, rotation, position and set-primary lines. `index` must
// be valid in both window.rows and `outputs` (the outputs drawn this frame).
void show_output_group(MonitorWindow& window, const std::string& title, std::size_t index,
                       const std::vector<MonitorInfo>& outputs);

// The refresh button and, with two or more outputs, the quick options.
void show_quick_options(MonitorWindow& window);

// What the page shows when no output is listed.
void show_no_display();

// Forwards the page's messages to a message-box queue (a copy of the manager shares its queue).
std::function<void(const MonitorMessage&)> monitor_message_sink(const kelta_gui::MessageBoxManager& boxes);

}  // namespace kelta_monitor
