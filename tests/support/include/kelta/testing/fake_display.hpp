// A display server in memory for the display page's tests: applying a layout changes what
// the next query reports; the clock, the pauses and the messages are recorded. Header only:
// a test that includes it links kelta-monitor-state.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelta/monitor/monitor_state.hpp"

namespace kelta_testing {

using namespace kelta_monitor;
using kelta_system::DisplayMode;
using kelta_system::Resolution;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline DisplayMode mode(std::uint32_t w, std::uint32_t h, float rate, bool current = false, bool preferred = false) {
  return DisplayMode{Resolution{w, h}, rate, current, preferred};
}

// An output offering 1920x1080@60 (preferred), 1280x1024@60 and 1024x768@75, using `current`.
inline MonitorInfo output(std::string name, std::optional<std::string> current, bool primary = false) {
  MonitorInfo m;
  m.name = std::move(name);
  m.modes = {mode(1920, 1080, 60.0f, false, true), mode(1280, 1024, 60.02f), mode(1024, 768, 74.97f)};
  m.preferred_mode = m.modes[0];
  for (auto& md : m.modes) {
    if (current && md.resolution.fmt() == *current) {
      md.is_current = true;
      m.current_mode = md;
    }
  }
  m.enabled = current.has_value();
  m.primary = primary;
  return m;
}

// A display server in memory: applying a layout changes what the next query reports.
struct FakeSystem {
  std::vector<MonitorInfo> outputs;
  std::vector<MonitorLayout> applied;
  std::deque<ApplyOutcome> outcomes;  // empty: success
  // As the layout tool keeps them: the last applied layout waits until it is kept.
  std::optional<MonitorLayout> pending;
  std::optional<MonitorLayout> kept;
  std::deque<ApplyOutcome> keep_outcomes;  // empty: success when a layout waits
  MonitorClock::time_point now{seconds(1000)};
  std::vector<milliseconds> sleeps;
  std::vector<MonitorMessage> messages;
  int queries = 0;

  ApplyOutcome apply(const MonitorLayout& layout) {
    applied.push_back(layout);
    ApplyOutcome outcome{true, "Settings applied and saved"};
    if (!outcomes.empty()) {
      outcome = outcomes.front();
      outcomes.pop_front();
    }
    if (!outcome.success) return outcome;
    pending = layout;
    for (const MonitorConfig& c : layout.monitors) {
      for (MonitorInfo& m : outputs) {
        if (m.name != c.name) continue;
        m.primary = c.primary;
        m.enabled = c.enabled;
        m.current_mode.reset();
        for (auto& md : m.modes) {
          md.is_current = c.enabled && md.resolution.fmt() == c.mode;
          if (md.is_current) m.current_mode = md;
        }
      }
    }
    return outcome;
  }

  ApplyOutcome keep() {
    if (!keep_outcomes.empty()) {
      ApplyOutcome outcome = keep_outcomes.front();
      keep_outcomes.pop_front();
      if (!outcome.success) return outcome;
    }
    if (!pending) return {false, "Keep failed: screensetting: no applied layout awaits keeping"};
    kept = std::exchange(pending, std::nullopt);
    return {true, "Settings kept"};
  }

  MonitorServices services() {
    MonitorServices s;
    s.keep = [this] { return keep(); };
    s.query = [this] {
      ++queries;
      return outputs;
    };
    s.apply = [this](const MonitorLayout& l) { return apply(l); };
    s.sleep = [this](milliseconds d) { sleeps.push_back(d); };
    s.now = [this] { return now; };
    s.show_message = [this](const MonitorMessage& m) { messages.push_back(m); };
    return s;
  }
};

// The size the fake server shows on output i, or "off".
inline std::string current_of(const FakeSystem& sys, std::size_t i) {
  const auto& m = sys.outputs.at(i);
  return m.current_mode ? m.current_mode->resolution.fmt() : "off";
}

}  // namespace kelta_testing
