// Shared pieces of the login-screen tests: one temporary home per test process with the
// configuration store in it (reset per case), a stub management server the test context's
// API client trusts, and waiting for a login task to finish.
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "kelta/gui/headless.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/login/login_view.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/stub_client.hpp"
#include "kelta/testing/stub_server.hpp"
#include "kelta/testing/support.hpp"
#include "kelta/testing/test_context.hpp"

namespace login_testing {

using kelta_testing::StubReply;
using kelta_testing::StubServer;

// The home of this test process: the configuration path is fixed at the store's first use,
// so every case of the process shares it and starts from an empty map.
inline const std::filesystem::path& process_home() {
  static auto* home = [] {
    auto* dir = new kelta_testing::TempDir;  // kept for the process's lifetime
    ::setenv("HOME", dir->path().c_str(), 1);
    ::unsetenv("USERPROFILE");
    kelta_testing::capture_stdout([] { kelta_config::init(); });
    return dir;
  }();
  return home->path();
}

inline std::filesystem::path config_file() { return process_home() / ".dunmarch" / "keltaconfig.json"; }

// Replaces the whole configuration with `values` and writes it.
inline void reset_config(const nlohmann::json& values = nlohmann::json::object()) {
  process_home();
  kelta_config::ConfigMap map;
  for (const auto& [k, v] : values.items()) map[k] = v;
  kelta_config::replace_config_map(std::move(map));
  ASSERT_TRUE(kelta_config::save());
}

inline nlohmann::json config_on_disk() {
  return nlohmann::json::parse(kelta_testing::read_file(config_file()));
}

// The held API client becomes one for the stub that trusts its certificate.
inline void use_server(const StubServer& server) { kelta_testing::hold_stub_client(server, kelta_testing::test_slot()); }

// Waits until no login runs (the task has written its outcome).
inline bool wait_login_done(const kelta_login::LoginView& app,
                            std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!app.flow().task_record().logging_in()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Counts the writes of the configuration file as the file system sees them: a new file
// renamed onto it (the atomic save) or the file itself closed after writing (in place).
class ConfigFileWrites {
 public:
  ConfigFileWrites() {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, config_file().parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  }
  ~ConfigFileWrites() { ::close(fd_); }
  ConfigFileWrites(const ConfigFileWrites&) = delete;
  ConfigFileWrites& operator=(const ConfigFileWrites&) = delete;

  // The writes since the last take, once there are `expected` (at most 10 s) and a moment
  // more has shown no further one: the login's write comes after the screen sees the outcome.
  int take(int expected) {
    for (int i = 0; i < 1000 && count() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    count();
    return std::exchange(count_, 0);
  }

 private:
  int count() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len > 0 && config_file().filename() == e->name) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return count_;
  }

  int fd_ = -1;
  int count_ = 0;
};

inline bool wait_until(const std::function<bool()>& ready,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Parts that never touch the host: a given MAC address and repaint requests recorded.
struct FakeHost {
  std::string mac = "02:4B:45:4C:54:0B";
  std::vector<kelta_gui::Clock::duration> repaints;

  kelta_login::LoginView::Parts parts() {
    kelta_login::LoginView::Parts p;
    p.context = kelta_testing::test_context();
    p.mac_address = [this] { return mac; };
    p.context.repaint_after = [this](kelta_gui::Clock::duration d) { repaints.push_back(d); };
    p.load_background = [] { return std::optional<kelta_gui::TextureHandle>(); };
    p.load_logo = [] { return std::optional<kelta_gui::TextureHandle>(); };
    p.systemctl = "/nonexistent/systemctl";
    return p;
  }
};

// Runs this very test case again in a fresh copy of the binary (extra arguments in front of
// it, such as "ip netns exec NAME"); true in that copy, where the case's body runs.
inline bool in_fresh_copy(const std::vector<std::string>& prefix = {},
                          const char* marker = "KELTA_FRESH_CASE") {
  if (std::getenv(marker) != nullptr) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  EXPECT_FALSE(ec) << ec.message();
  std::vector<std::string> argv = prefix;
  argv.push_back(self.string());
  argv.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
  kelta_process::RunOptions options;
  options.env.push_back({marker, "1"});
  auto out = kelta_process::run_capture(argv, options);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  if (out) {
    EXPECT_TRUE(out->status.success()) << out->stdout_bytes << out->stderr_bytes;
    EXPECT_NE(out->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << out->stdout_bytes;
  }
  return false;
}

// The error box, titled `title`, of a field the toolkit could not hold, naming the field of
// `label_key`.
inline void expect_unsupported_character_box(const kelta_login::LoginView& app, std::string_view title,
                                             const char* label_key) {
  ASSERT_TRUE(app.flow().message_boxes().current);
  EXPECT_EQ(app.flow().message_boxes().current->kind, kelta_gui::MessageBoxKind::Error);
  EXPECT_EQ(app.flow().message_boxes().current->title, title);
  EXPECT_EQ(app.flow().message_boxes().current->message,
            kelta_i18n::tr("error.unsupported_character", {{"field", kelta_i18n::tr(label_key)}}));
}

}  // namespace login_testing
