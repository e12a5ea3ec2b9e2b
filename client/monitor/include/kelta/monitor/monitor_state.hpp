// The display-layout page's state: one editable row per detected output, applying the edited
// layout, and the confirm-or-revert step that brings the earlier layout back unless the user
// keeps the new one in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelta/sdk/system/display.hpp"

namespace kelta_monitor {

using kelta_system::ApplyOutcome;
using kelta_system::MonitorConfig;
using kelta_system::MonitorInfo;
using kelta_system::MonitorLayout;
using kelta_system::MonitorPlacement;
using kelta_system::Rotation;

using MonitorClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kConfirmWindow{15};
inline constexpr std::chrono::milliseconds kSettlePause{500};

// One editable output row; row i edits output i.
struct MonitorRow {
  std::string resolution;  // as Resolution::fmt writes it
  std::string rate;        // whole hertz
  bool enabled = false;
  bool primary = false;
  Rotation rotation = Rotation::Normal;
  MonitorPlacement placement = MonitorPlacement::SameAs;

  bool operator==(const MonitorRow&) const = default;
};

// A message box the page asks for. The title and the message are final texts (translated
// where they come from the catalogue, the tool's own words otherwise).
enum class MonitorMessageKind : std::uint8_t { Error, Success };
struct MonitorMessage {
  MonitorMessageKind kind = MonitorMessageKind::Error;
  std::string title;
  std::string message;
  bool auto_close = false;

  bool operator==(const MonitorMessage&) const = default;
};

// What the page reaches outside itself. The defaults are the real ones; tests put fakes in.
struct MonitorParts {
  std::function<std::vector<MonitorInfo>()> query;
  std::function<ApplyOutcome(const MonitorLayout&)> apply;
  // Makes the layout applied last the one brought back at the next start of X; an applied
  // layout is only on screen until then.
  std::function<ApplyOutcome()> keep;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The window's clock and its next frame, which the confirmation's countdown asks for: the
  // screen's, given by whoever builds the page.
  std::function<MonitorClock::time_point()> now;
  std::function<void()> repaint;
  // The page's message boxes (the settings window's message-box queue for this page).
  std::function<void(const MonitorMessage&)> show_message;

  // The display server and the layout tool; no clock or repaint.
  static MonitorParts system(std::function<void(const MonitorMessage&)> show_message);
};

// A rate in whole hertz: the nearest whole number, an exact half to the even neighbour
// (59.94 gives "60", 74.97 gives "75", 0.5 gives "0").
std::string whole_hertz(float rate);

// The translated label of a placement (its key when the catalogue has no text).
std::string placement_label(MonitorPlacement placement);

// Rows for freshly detected outputs: the current mode, else the preferred, else the first;
// "1920x1080" at "60" without any mode.
std::vector<MonitorRow> monitor_rows_from_outputs(const std::vector<MonitorInfo>& outputs);

// The restore layout: each output's detected current mode (or "1920x1080" at "60"), primary
// and on/off state, lined up left to right, all upright.
std::vector<MonitorConfig> monitor_apply_entries(const std::vector<MonitorInfo>& outputs,
                                                 const std::string& first_name);

// The edited layout: output i with row i, as long as both lists have an entry i.
std::vector<MonitorConfig> monitor_settings_from_rows(const std::vector<MonitorInfo>& outputs,
                                                      const std::vector<MonitorRow>& rows,
                                                      const std::string& first_name);

class MonitorWindow {
 public:
  explicit MonitorWindow(MonitorParts parts);
  // A page that goes while a layout awaits confirmation (the login screen that holds it is
  // replaced on login) reverts that layout first: nothing would revert it later.
  ~MonitorWindow();
  // A moved-from page holds no pending confirmation, so only the page moved to reverts.
  MonitorWindow(MonitorWindow&& other) noexcept;
  MonitorWindow& operator=(MonitorWindow&& other) noexcept;
  MonitorWindow(const MonitorWindow&) = delete;
  MonitorWindow& operator=(const MonitorWindow&) = delete;

  // Re-detects the outputs and rebuilds the rows (edits are dropped); leaves the
  // confirmation alone.
  void refresh();
  // Applies the edited rows; a success puts the question up, whose countdown starts in the
  // first frame that shows it (start_countdown).
  void apply();
  // Ends the confirmation and has the tool keep the applied layout for later starts of X.
  void keep();
  // Applies the restore layout again (when one is stored) and ends the confirmation.
  void revert();
  // While a confirmation is pending: applies the restore layout at once and ends the
  // confirmation, with no pause, refresh or message box (the page is going away). True
  // when it applied a layout.
  bool revert_unconfirmed();

  // Whole seconds left until the deadline, any fraction dropped; 0 without a deadline or
  // once it has passed.
  std::int64_t remaining_seconds() const;
  // Called in every frame of the program, whichever screen or tab is shown: starts the
  // countdown of a question not yet counted down (start_countdown), and reverts a pending
  // layout once less than a whole second is left. True when it reverted.
  bool check_deadline();
  // The deadline of a pending question that has none yet: 15 seconds from now. Called by the
  // frame that shows the question (and by check_deadline, which runs in every frame).
  void start_countdown();
  // How long from now until check_deadline reverts (zero once it would, or while the countdown
  // waits for its first frame): none without a pending confirmation. A screen that draws only now and then asks for a frame by then.
  std::optional<MonitorClock::duration> time_to_revert() const;

  // Drawing, in kelta-monitor-page (monitor_page.hpp). The page into the current GUI window,
  // in every frame the page is shown; reverts here too once the deadline has run out.
  void show();
  // The confirmation question with `remaining` whole seconds and its keep and revert buttons.
  void show_confirmation(std::int64_t remaining);

  std::vector<MonitorInfo> monitors;
  std::vector<MonitorRow> rows;
  std::optional<MonitorLayout> restore_layout;
  std::optional<MonitorClock::time_point> confirm_deadline;
  bool confirm_pending = false;

 private:
  void message(MonitorMessageKind kind, const std::string& message, bool auto_close);

  MonitorParts parts_;
};

}  // namespace kelta_monitor
