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

inline kelta_system::DisplayMode mode(std::uint32_t w, std::uint32_t h, float rate, bool current = false,
                                      bool preferred = false) {
  return kelta_system::DisplayMode{kelta_system::Resolution{w, h}, rate, current, preferred};
}

// An output offering 1920x1080@60 (preferred), 1280x1024@60 and 1024x768@75, using `current`.
inline kelta_monitor::MonitorInfo output(std::string name, std::optional<std::string> current,
                                         bool primary = false) {
  kelta_monitor::MonitorInfo m;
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
  std::vector<kelta_monitor::MonitorInfo> outputs;
  std::vector<kelta_monitor::MonitorLayout> applied;
  std::deque<kelta_monitor::ApplyOutcome> outcomes;  // empty: success
  // As the layout tool keeps them: the last applied layout waits until it is kept.
  std::optional<kelta_monitor::MonitorLayout> pending;
  std::optional<kelta_monitor::MonitorLayout> kept;
  std::deque<kelta_monitor::ApplyOutcome> keep_outcomes;  // empty: success when a layout waits
  kelta_monitor::MonitorClock::time_point now{std::chrono::seconds(1000)};
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<kelta_monitor::MonitorMessage> messages;
  int queries = 0;

  kelta_monitor::ApplyOutcome apply(const kelta_monitor::MonitorLayout& layout) {
    applied.push_back(layout);
    kelta_monitor::ApplyOutcome outcome{true, "Settings applied and saved"};
    if (!outcomes.empty()) {
      outcome = outcomes.front();
      outcomes.pop_front();
    }
    if (!outcome.success) return outcome;
    pending = layout;
    for (const kelta_monitor::MonitorConfig& c : layout.monitors) {
      for (kelta_monitor::MonitorInfo& m : outputs) {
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

  kelta_monitor::ApplyOutcome keep() {
    if (!keep_outcomes.empty()) {
      kelta_monitor::ApplyOutcome outcome = keep_outcomes.front();
      keep_outcomes.pop_front();
      if (!outcome.success) return outcome;
    }
    if (!pending) return {false, "Keep failed: screensetting: no applied layout awaits keeping"};
    kept = std::exchange(pending, std::nullopt);
    return {true, "Settings kept"};
  }

  kelta_monitor::MonitorParts parts() {
    kelta_monitor::MonitorParts s;
    s.keep = [this] { return keep(); };
    s.query = [this] {
      ++queries;
      return outputs;
    };
    s.apply = [this](const kelta_monitor::MonitorLayout& l) { return apply(l); };
    s.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    s.now = [this] { return now; };
    s.show_message = [this](const kelta_monitor::MonitorMessage& m) { messages.push_back(m); };
    return s;
  }
};

// The size the fake server shows on output i, or "off".
inline std::string current_of(const FakeSystem& sys, std::size_t i) {
  const auto& m = sys.outputs.at(i);
  return m.current_mode ? m.current_mode->resolution.fmt() : "off";
}

}  // namespace kelta_testing
