/*
 * Turns the display outputs last read from the system into editable rows, applies the edited rows
 * as a layout, and puts the earlier layout back unless the user confirms in time. A refresh fills
 * `monitors` and `rows` side by side, and the two are matched by index from then on. A successful
 * apply leaves a question pending with an undo layout stored; keep drops that layout, while
 * revert, a passed deadline or destruction of the window applies it. check_deadline has to run
 * regularly, since it both starts the countdown and ends it. The system calls, the pause, the
 * clock and the message sink are reached through `parts_`.
 */
#include "kelta/monitor/monitor_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/log/log.hpp"

namespace kelta_monitor {
namespace {

// A key without a translation is shown as it stands, so a missing entry gives visible text and not
// an empty box.
std::string text_of(std::string_view key) {
  auto text = kelta_i18n::translate(key);
  return std::string(text ? *text : key);
}

const char* placement_key(MonitorPlacement placement) {
  switch (placement) {
    case MonitorPlacement::SameAs: return "monitor.position_same_as";
    case MonitorPlacement::RightOf: return "monitor.position_right_of";
    case MonitorPlacement::LeftOf: return "monitor.position_left_of";
    case MonitorPlacement::Above: return "monitor.position_above";
    case MonitorPlacement::Below: return "monitor.position_below";
  }
  // Reached only by a value outside the listed enumerators, for instance one cast from an integer.
  return "monitor.position_same_as";
}

// An output counts as on if it has a current mode, even when its `enabled` flag is false.
bool switched_on(const MonitorInfo& output) { return output.current_mode || output.enabled; }

}  // namespace

MonitorParts MonitorParts::system(std::function<void(const MonitorMessage&)> show_message) {
  MonitorParts s;
  s.query = [] { return kelta_system::query_monitors(); };
  s.apply = [](const MonitorLayout& layout) { return kelta_system::apply_monitor_layout(layout); };
  s.keep = [] { return kelta_system::keep_monitor_layout(); };
  // Blocks the calling thread, so apply and revert hold their caller for the whole settling pause.
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.show_message = std::move(show_message);
  return s;
}

// Gives a rate as whole-number text: 59.94 becomes "60", and the tie 62.5 becomes "62".
std::string whole_hertz(float rate) {
  // nearbyint rounds in the default mode, to nearest with ties to even.
  return fmt::format("{:.0f}", std::nearbyint(static_cast<double>(rate)));
}

std::string placement_label(MonitorPlacement placement) { return text_of(placement_key(placement)); }

// Builds one row per output in the same order, which the index matching in
// monitor_settings_from_rows relies on. The mode shown is the current one, else the preferred one,
// else the first listed; an output with none of these gets 1920x1080 at 60.
std::vector<MonitorRow> monitor_rows_from_outputs(const std::vector<MonitorInfo>& outputs) {
  std::vector<MonitorRow> rows;
  rows.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const MonitorInfo& output = outputs[i];
    std::optional<kelta_system::DisplayMode> source = output.current_mode;
    if (!source) source = output.preferred_mode;
    if (!source && !output.modes.empty()) source = output.modes.front();
    MonitorRow row;
    row.resolution = source ? source->resolution.fmt() : "1920x1080";
    row.rate = source ? whole_hertz(source->refresh_rate) : "60";
    row.enabled = switched_on(output);
    row.primary = output.primary;
    row.rotation = Rotation::Normal;
    // The first output is the anchor; the others start to the right of it.
    row.placement = i == 0 ? MonitorPlacement::SameAs : MonitorPlacement::RightOf;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Describes the outputs as they were last read, for use as the undo layout. Unlike the rows, it
// looks only at the current mode, and an output without one gets 1920x1080 at 60.
std::vector<MonitorConfig> monitor_apply_entries(const std::vector<MonitorInfo>& outputs,
                                                 const std::string& first_name) {
  std::vector<MonitorConfig> entries;
  entries.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const MonitorInfo& output = outputs[i];
    MonitorConfig c;
    c.name = output.name;
    c.mode = output.current_mode ? output.current_mode->resolution.fmt() : "1920x1080";
    c.rate = output.current_mode ? whole_hertz(output.current_mode->refresh_rate) : "60";
    c.rotation = Rotation::Normal;
    c.primary = output.primary;
    c.enabled = switched_on(output);
    // The first entry gets no placement or reference, because the others are placed relative to
    // it.
    if (i > 0) {
      c.placement = MonitorPlacement::RightOf;
      c.relative_to = first_name;
    }
    entries.push_back(std::move(c));
  }
  return entries;
}

std::vector<MonitorConfig> monitor_settings_from_rows(const std::vector<MonitorInfo>& outputs,
                                                      const std::vector<MonitorRow>& rows,
                                                      const std::string& first_name) {
  std::vector<MonitorConfig> entries;
  // Stops at the shorter list, so with three outputs and two rows the third output gets no entry.
  std::size_t n = std::min(outputs.size(), rows.size());
  entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const MonitorRow& row = rows[i];
    // The values are positional and must follow the member order of MonitorConfig; the two empty
    // ones are the placement and its reference, filled in below for all but the first entry. A
    // placement chosen in row 0 is therefore ignored.
    MonitorConfig c{outputs[i].name, row.resolution, row.rate, row.rotation,
                    row.primary,     row.enabled,    {},       {}};
    if (i > 0) {
      c.placement = row.placement;
      c.relative_to = first_name;
    }
    entries.push_back(std::move(c));
  }
  return entries;
}

MonitorWindow::MonitorWindow(MonitorParts parts) : parts_(std::move(parts)) {}

MonitorWindow::~MonitorWindow() { revert_unconfirmed(); }

// The pending state is taken out of `other` with exchange, because a moved-from optional stays
// engaged and a moved-from bool keeps its value. Otherwise the destructor of `other` would still
// see a pending question.
MonitorWindow::MonitorWindow(MonitorWindow&& other) noexcept
    : monitors(std::move(other.monitors)),
      rows(std::move(other.rows)),
      restore_layout(std::exchange(other.restore_layout, std::nullopt)),
      confirm_deadline(std::exchange(other.confirm_deadline, std::nullopt)),
      confirm_pending(std::exchange(other.confirm_pending, false)),
      parts_(std::move(other.parts_)) {}

MonitorWindow& MonitorWindow::operator=(MonitorWindow&& other) noexcept {
  if (this == &other) return *this;
  // Must come before the members are overwritten: it needs this window's own undo layout and its
  // own `parts_`.
  revert_unconfirmed();
  monitors = std::move(other.monitors);
  rows = std::move(other.rows);
  restore_layout = std::exchange(other.restore_layout, std::nullopt);
  confirm_deadline = std::exchange(other.confirm_deadline, std::nullopt);
  confirm_pending = std::exchange(other.confirm_pending, false);
  parts_ = std::move(other.parts_);
  return *this;
}

// The quiet revert for destruction and move assignment: it logs failures, shows no box and does
// not refresh. The pending state is cleared before the call, so a second call does nothing. True
// means a revert was attempted, even if it failed.
bool MonitorWindow::revert_unconfirmed() {
  if (!confirm_pending) return false;
  std::optional<MonitorLayout> layout = std::exchange(restore_layout, std::nullopt);
  confirm_pending = false;
  confirm_deadline.reset();
  if (!layout || !parts_.apply) return false;
  try {
    ApplyOutcome outcome = parts_.apply(*layout);
    if (!outcome.success)
      kelta_log::log_message(kelta_log::LogLevel::Error, "kelta_system",
                             "Reverting the unconfirmed display layout failed: " + outcome.message);
  } catch (const std::exception& e) {
    // Reached from a destructor: nothing may escape.
    kelta_log::log_message(kelta_log::LogLevel::Error, "kelta_system",
                           std::string("Reverting the unconfirmed display layout failed: ") + e.what());
  }
  return true;
}

// `text` must already be translated or be the tool's own words; only the title is looked up here.
void MonitorWindow::message(MonitorMessageKind kind, const std::string& text, bool auto_close) {
  if (!parts_.show_message) return;
  std::string title = text_of(kind == MonitorMessageKind::Error ? "common.error" : "common.success");
  parts_.show_message(MonitorMessage{kind, std::move(title), text, auto_close});
}

// Rebuilds the rows from the system, so edits not yet applied are lost. If no output reports
// itself primary, the first row is marked so.
void MonitorWindow::refresh() {
  monitors = parts_.query();
  rows = monitor_rows_from_outputs(monitors);
  bool any_primary = std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.primary; });
  if (!any_primary && !rows.empty()) rows.front().primary = true;
}

void MonitorWindow::apply() {
  if (monitors.empty()) {
    message(MonitorMessageKind::Error, text_of("monitor.no_display"), false);
    return;
  }
  if (std::none_of(rows.begin(), rows.end(), [](const auto& r) { return r.enabled; })) {
    message(MonitorMessageKind::Error, text_of("monitor.no_display_selected"), false);
    return;
  }
  const std::string& first = monitors.front().name;
  // Taken from `monitors` before the new layout is applied, since the refresh at the end replaces
  // that list with the new state. `first` refers into the same list and must not be used after the
  // refresh.
  restore_layout = MonitorLayout{monitor_apply_entries(monitors, first)};
  MonitorLayout layout{monitor_settings_from_rows(monitors, rows, first)};
  ApplyOutcome outcome = parts_.apply(layout);
  if (!outcome.success) {
    message(MonitorMessageKind::Error, outcome.message, false);
    return;
  }
  // Set only after success, so a failed apply starts no new question.
  confirm_pending = true;
  // The countdown starts in the frame that first shows the question: the pause and the
  // refresh below (and a slow tool under load) would eat into the user's 15 seconds.
  confirm_deadline.reset();
  parts_.sleep(kSettlePause);
  refresh();
}

void MonitorWindow::start_countdown() {
  if (confirm_pending && !confirm_deadline) confirm_deadline = parts_.now() + kConfirmWindow;
}

// Confirms the layout on screen. The undo state is dropped before the tool is asked, so a failure
// to store the layout shows an error but no longer leads to a revert.
void MonitorWindow::keep() {
  confirm_pending = false;
  confirm_deadline.reset();
  restore_layout.reset();
  // The tool brings back at the next start of X only what the user kept here, so a client
  // that dies during the question leaves the layout kept before.
  ApplyOutcome outcome = parts_.keep();
  if (!outcome.success) {
    message(MonitorMessageKind::Error, outcome.message, false);
    return;
  }
  message(MonitorMessageKind::Success, text_of("monitor.settings_applied"), true);
}

void MonitorWindow::revert() {
  std::optional<MonitorLayout> layout = std::move(restore_layout);
  // Moving from an optional leaves it engaged with an emptied layout, so it has to be reset as
  // well.
  restore_layout.reset();
  if (layout) {
    ApplyOutcome outcome = parts_.apply(*layout);
    if (outcome.success) {
      message(MonitorMessageKind::Success, text_of("monitor.reverted"), true);
    } else {
      message(MonitorMessageKind::Error, outcome.message, false);
    }
  }
  // Cleared even when the revert failed; otherwise check_deadline would try again on each call.
  confirm_pending = false;
  confirm_deadline.reset();
  parts_.sleep(kSettlePause);
  refresh();
}

// Rounds down: 14.9 seconds left reads as 14, and 0.9 reads as 0, which is what triggers the
// revert. Without a deadline it is also 0.
std::int64_t MonitorWindow::remaining_seconds() const {
  if (!confirm_deadline) return 0;
  auto left = *confirm_deadline - parts_.now();
  if (left <= MonitorClock::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(left).count();
}

// How long a caller may wait before check_deadline has work to do; nullopt means no question is
// pending. With 3.5 seconds left it gives 2.501 seconds, after which 0.999 is left and
// remaining_seconds reads 0.
std::optional<MonitorClock::duration> MonitorWindow::time_to_revert() const {
  if (!confirm_pending) return std::nullopt;
  // The countdown has not started, so check_deadline is due at once.
  if (!confirm_deadline) return MonitorClock::duration::zero();
  // The revert comes once less than a whole second is left: just past deadline - 1 s.
  auto left = *confirm_deadline - std::chrono::seconds(1) - parts_.now() + std::chrono::milliseconds(1);
  return std::max(left, MonitorClock::duration::zero());
}

bool MonitorWindow::check_deadline() {
  // Must precede the test below: a pending question without a deadline has 0 seconds remaining and
  // would be reverted immediately.
  start_countdown();
  if (!confirm_pending || remaining_seconds() > 0) return false;
  revert();
  return true;
}

}  // namespace kelta_monitor
