// Helpers of the settings window tests: a fresh process with its own home and
// configuration, and the message boxes a manager holds.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelta/gui/headless.hpp"
#include "kelta/gui/message_box.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/settings/settings_window.hpp"
#include "kelta/testing/support.hpp"
#include "kelta/testing/test_context.hpp"

namespace settings_testing {

// Runs `body` in a child process under a fresh HOME whose configuration file holds
// `config_json` (none: no file), with the log-level variables unset.
inline void in_fresh_home(const std::function<void(const std::filesystem::path& home)>& body,
                          std::optional<std::string> config_json = std::nullopt) {
  kelta_testing::TempHome home;
  kelta_testing::ScopedEnv a("KELTA_LOG_LEVEL", std::nullopt), b("LOG_LEVEL", std::nullopt);
  if (config_json) kelta_testing::write_file(home.path() / ".dunmarch" / "keltaconfig.json", *config_json);
  EXPECT_EQ(kelta_testing::run_in_child([&] {
              kelta_testing::capture_stdout([] { kelta_config::init(); });
              body(home.path());
            }),
            0);
}

// Parts without the host: the given serial ports, a recorded full-screen command, and
// network and display pages whose queries are counted.
struct FakeHost {
  std::string serial_json = "[]";
  std::vector<bool> fullscreen_calls;
  int monitor_queries = 0;
  int monitor_applies = 0;
  int interface_lists = 0;

  kelta_settings::SettingsParts parts() {
    kelta_settings::SettingsParts s;
    s.context = kelta_testing::test_context();
    s.list_serial_ports = [this] { return serial_json; };
    s.set_window_fullscreen = [this](bool on) { fullscreen_calls.push_back(on); };
    s.network.list_interfaces = [this] {
      ++interface_lists;
      return std::vector<kelta_system::NetworkInterface>{};
    };
    s.network.scan_wifi = [](std::string_view) { return std::vector<kelta_system::WifiNetwork>{}; };
    s.monitor = [this](std::function<void(const kelta_monitor::MonitorMessage&)> show) {
      kelta_monitor::MonitorParts m;
      m.query = [this] {
        ++monitor_queries;
        return std::vector<kelta_monitor::MonitorInfo>{};
      };
      m.apply = [this](const kelta_monitor::MonitorLayout&) {
        ++monitor_applies;
        return kelta_monitor::ApplyOutcome{};
      };
      m.keep = [] { return kelta_monitor::ApplyOutcome{true, "Settings kept"}; };
      m.sleep = [](std::chrono::milliseconds) {};
      m.now = [] { return kelta_monitor::MonitorClock::now(); };
      m.show_message = std::move(show);
      return m;
    };
    return s;
  }
};

// Takes every queued box of `boxes` (through a copy sharing its queue) in order.
inline std::vector<kelta_gui::MessageBox> drain(kelta_gui::HeadlessUi& ui,
                                                   const kelta_gui::MessageBoxManager& boxes) {
  kelta_gui::MessageBoxManager copy = boxes;
  copy.current.reset();
  std::vector<kelta_gui::MessageBox> out;
  while (copy.queued() > 0) {
    ui.frame([&] { copy.render(); });
    if (copy.current) out.push_back(*copy.current);
    copy.current.reset();
  }
  return out;
}

// The one box queued for a server address the toolkit could not hold.
inline void expect_unsupported_address_box(kelta_gui::HeadlessUi& ui, const kelta_gui::MessageBoxManager& boxes,
                                           std::string_view title) {
  auto out = drain(ui, boxes);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, kelta_gui::MessageBoxKind::Error);
  EXPECT_EQ(out[0].title, title);
  EXPECT_EQ(out[0].message, kelta_i18n::tr("error.unsupported_character",
                                           {{"field", kelta_i18n::tr("settings.server_address")}}));
}

}  // namespace settings_testing
