#include "kelta/monitor/monitor_page.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"

namespace kelta_monitor {
namespace {

using kelta_i18n::tr;

constexpr float group_gap = 5.0f;
constexpr float combo_width = 220.0f;
constexpr float no_display_gap = 50.0f;
constexpr float no_display_text_size = 14.0f;

kelta_gui::ui::LabelStyle style_of(std::optional<ImVec4> color, bool strong, bool italic, std::optional<float> size) {
  kelta_gui::ui::LabelStyle style;
  style.color = color;
  style.strong = strong;
  style.italic = italic;
  style.size = size;
  return style;
}

// The size labels of a combo: adjacent equal texts merged into one entry.
std::vector<std::string> size_entries(const std::vector<DisplayMode>& modes) {
  std::vector<std::string> labels = mode_labels(modes);
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

bool is_preferred_size(const std::vector<DisplayMode>& modes, std::string_view size) {
  return std::any_of(modes.begin(), modes.end(),
                     [&](const DisplayMode& m) { return m.is_preferred && m.resolution.fmt() == size; });
}

// A label on a line of framed controls, lined up with their text.
void line_label(std::string_view text) {
  ImGui::AlignTextToFramePadding();
  kelta_gui::ui::label(text);
  ImGui::SameLine();
}

void resolution_line(MonitorRow& row, std::size_t index, const MonitorInfo& output) {
  line_label(tr("monitor.resolution"));
  std::string before = row.resolution;
  ImGui::SetNextItemWidth(combo_width);
  std::vector<std::string> sizes = size_entries(output.modes);
  const bool open = kelta_gui::ui::begin_combo(fmt::format("res_{}", index), row.resolution);
  kelta_gui::ui::step_choice(row.resolution, sizes, kelta_gui::ui::last_choice_step());
  if (open) {
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      const std::string& size = sizes[k];
      std::string text = is_preferred_size(output.modes, size)
                             ? fmt::format("{} ({})", size, tr("monitor.recommended"))
                             : size;
      kelta_gui::ui::selectable_value(fmt::format("{}##{}", text, k), row.resolution, size);
    }
    kelta_gui::ui::end_combo();
  }
  // A newly picked size takes the first rate the display server lists for it.
  if (row.resolution != before) {
    std::vector<std::string> rates = rates_for_resolution(output.modes, row.resolution);
    if (!rates.empty()) row.rate = rates.front();
  }
}

void rate_line(MonitorRow& row, std::size_t index, const MonitorInfo& output) {
  line_label(tr("monitor.refresh_rate"));
  ImGui::SetNextItemWidth(combo_width);
  std::vector<std::string> rates = rates_for_resolution(output.modes, row.resolution);
  const bool open = kelta_gui::ui::begin_combo(fmt::format("rate_{}", index), fmt::format("{} Hz", row.rate));
  kelta_gui::ui::step_choice(row.rate, rates, kelta_gui::ui::last_choice_step());
  if (open) {
    // Rates that print alike stay separate entries holding the same value.
    for (std::size_t k = 0; k < rates.size(); ++k)
      kelta_gui::ui::selectable_value(fmt::format("{} Hz##{}", rates[k], k), row.rate, rates[k]);
    kelta_gui::ui::end_combo();
  }
}

void rotation_line(MonitorRow& row) {
  line_label(tr("monitor.rotation"));
  const std::pair<Rotation, const char*> choices[] = {{Rotation::Normal, "monitor.rotation_normal"},
                                                      {Rotation::Left, "monitor.rotation_left"},
                                                      {Rotation::Right, "monitor.rotation_right"},
                                                      {Rotation::Inverted, "monitor.rotation_inverted"}};
  bool first = true;
  for (auto [rotation, key] : choices) {
    if (!first) ImGui::SameLine();
    first = false;
    kelta_gui::ui::radio_value(tr(key), row.rotation, rotation);
  }
}

void position_line(MonitorRow& row, std::size_t index, const std::string& first_name) {
  line_label(tr("monitor.position"));
  ImGui::SetNextItemWidth(combo_width);
  auto placements = kelta_system::all_monitor_placements();
  const bool open =
      kelta_gui::ui::begin_combo(fmt::format("pos_{}", index), fmt::format("{} {}", placement_label(row.placement), first_name));
  kelta_gui::ui::step_choice(row.placement, placements, kelta_gui::ui::last_choice_step());
  if (open) {
    for (std::size_t k = 0; k < placements.size(); ++k)
      kelta_gui::ui::selectable_value(fmt::format("{} {}##{}", placement_label(placements[k]), first_name, k),
                           row.placement, placements[k]);
    kelta_gui::ui::end_combo();
  }
}

}  // namespace

std::vector<std::string> mode_labels(const std::vector<DisplayMode>& modes) {
  std::vector<std::string> labels;
  labels.reserve(modes.size());
  for (const DisplayMode& m : modes) labels.push_back(m.resolution.fmt());
  return labels;
}

std::vector<std::string> rates_for_resolution(const std::vector<DisplayMode>& modes, std::string_view size) {
  std::vector<std::string> rates;
  for (const DisplayMode& m : modes)
    if (m.resolution.fmt() == size) rates.push_back(whole_hertz(m.refresh_rate));
  return rates;
}

void show_output_group(MonitorWindow& window, const std::string& title, std::size_t index,
                       const std::vector<MonitorInfo>& outputs) {
  MonitorRow& row = window.rows[index];
  const MonitorInfo& output = outputs[index];
  // Every group holds the same radio buttons; the index keeps their identities apart.
  ImGui::PushID(static_cast<int>(index));

  ImGui::AlignTextToFramePadding();
  kelta_gui::ui::label(title, style_of({}, true, false, {}));
  std::string check = tr(row.enabled ? "monitor.enabled" : "monitor.disabled") + "##enabled";
  kelta_gui::ui::same_line_right_aligned(kelta_gui::ui::checkbox_width(check));
  kelta_gui::ui::checkbox(check, row.enabled);

  if (!row.enabled) {
    // A switched-off output keeps its other values for when it is switched on again.
    kelta_gui::ui::label(tr("monitor.disabled"), style_of(kelta_gui::ui::grey_color, false, true, {}));
    ImGui::PopID();
    return;
  }

  kelta_gui::ui::separator();
  resolution_line(row, index, output);
  rate_line(row, index, output);
  rotation_line(row);
  if (index != 0 && outputs.size() >= 2) position_line(row, index, outputs.front().name);
  if (kelta_gui::ui::radio_button(tr("monitor.set_primary"), row.primary)) {
    for (std::size_t j = 0; j < window.rows.size(); ++j) window.rows[j].primary = j == index;
  }
  ImGui::PopID();
}

void show_quick_options(MonitorWindow& window) {
  // Refreshing drops every edit, the quick options' included.
  if (kelta_gui::ui::button(tr("common.refresh"))) window.refresh();
  if (window.monitors.size() < 2) return;

  ImGui::SameLine();
  kelta_gui::ui::vertical_separator();
  ImGui::SameLine();
  kelta_gui::ui::label(tr("monitor.quick_options"), style_of(kelta_gui::ui::grey_color, false, false, kelta_gui::ui::small_text_size));
  ImGui::SameLine();
  if (kelta_gui::ui::small_button(tr("monitor.quick_all_on"))) {
    for (MonitorRow& row : window.rows) row.enabled = true;
  }
  ImGui::SameLine();
  if (kelta_gui::ui::small_button(tr("monitor.quick_external_only"))) {
    // The first output is taken for the built-in display by its position alone. Later rows
    // keep their primary flags, so a third output marked primary stays so.
    for (std::size_t i = 0; i < window.rows.size(); ++i) window.rows[i].enabled = i != 0;
    if (!window.rows.empty()) window.rows[0].primary = false;
    if (window.rows.size() >= 2) window.rows[1].primary = true;
  }
}

void show_no_display() {
  kelta_gui::ui::vertical_space(no_display_gap);
  std::string text = tr("monitor.no_display");
  float width = 0.0f;
  {
    kelta_gui::ScopedFont font(no_display_text_size);
    width = kelta_gui::ui::text_width(text);
  }
  float avail = ImGui::GetContentRegionAvail().x;
  if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) / 2.0f);
  kelta_gui::ui::label(text, style_of(kelta_gui::ui::grey_color, false, false, no_display_text_size));
}

void MonitorWindow::show() {
  if (monitors.empty()) {
    // A column as tall as its text: a child filling the rest of the area would make the
    // settings window's page area, which follows its content's height, grow every frame.
    ImGui::BeginGroup();
    show_no_display();
    ImGui::EndGroup();
    return;
  }

  show_quick_options(*this);
  kelta_gui::ui::vertical_space(group_gap);

  if (confirm_pending) {
    start_countdown();
    // Taken once, so the panel never shows a 0 the revert should have caught.
    std::int64_t remaining = remaining_seconds();
    if (remaining == 0) {
      revert();
      // The question went by itself: an Enter meant for it must not apply the layout again.
      kelta_gui::ui::hold_keys_after_close();
    } else {
      kelta_gui::ui::begin_framed_group();
      show_confirmation(remaining);
      kelta_gui::ui::end_framed_group();
      // Frames keep coming so the countdown runs without any input.
      if (parts_.repaint) parts_.repaint();
    }
    kelta_gui::ui::vertical_space(group_gap);
  }

  std::vector<MonitorInfo> outputs = monitors;
  for (std::size_t i = 0; i < outputs.size() && i < rows.size(); ++i) {
    const MonitorInfo& output = outputs[i];
    // The marker shows what the display server reports, not the edited row.
    std::string title = output.primary ? fmt::format("{} ({})", output.name, tr("monitor.primary")) : output.name;
    kelta_gui::ui::begin_framed_group();
    show_output_group(*this, title, i, outputs);
    kelta_gui::ui::end_framed_group();
    kelta_gui::ui::vertical_space(group_gap);
  }
}

void MonitorWindow::show_confirmation(std::int64_t remaining) {
  std::string seconds = std::to_string(remaining);
  // The question takes the keyboard: Enter keeps the layout, Escape reverts it.
  kelta_gui::ui::KeyScope keys("display_confirmation");
  kelta_gui::ui::label(tr("monitor.confirm_message", {{"seconds", seconds}}), style_of(monitor_confirm_color, false, false, {}));
  kelta_gui::ui::next_item_role(kelta_gui::ui::KeyRole::Default);
  if (kelta_gui::ui::button(tr("monitor.confirm_ok"))) {
    keep();
    return;
  }
  ImGui::SameLine();
  kelta_gui::ui::next_item_role(kelta_gui::ui::KeyRole::Cancel);
  if (kelta_gui::ui::button(tr("monitor.confirm_revert"))) revert();
}

std::function<void(const MonitorMessage&)> monitor_message_sink(const kelta_gui::MessageBoxManager& boxes) {
  return [boxes](const MonitorMessage& m) {
    kelta_gui::MessageBoxKind kind = m.kind == MonitorMessageKind::Success ? kelta_gui::MessageBoxKind::Success : kelta_gui::MessageBoxKind::Error;
    boxes.show(kind, m.title, m.message, m.auto_close);
  };
}

}  // namespace kelta_monitor
