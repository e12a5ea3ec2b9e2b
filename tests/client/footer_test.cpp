#include "kelta/client/footer.hpp"

#include <gtest/gtest.h>

#include "kelta/gui/headless.hpp"
#include "kelta/sdk/config.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_client;
using namespace kelta_gui;
using namespace std::chrono_literals;

TEST(FooterClock, FixedUtcPlusEight) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    std::string want;
  };
  const Case cases[] = {
      {sys_days{2024y / 12 / 31} + 16h, "2025-01-01 00:00"},
      {sys_days{2024y / 2 / 28} + 15h + 59min + 59s, "2024-02-28 23:59"},
      {sys_days{2024y / 2 / 28} + 16h + 5min, "2024-02-29 00:05"},
      {sys_days{1970y / 1 / 1}, "1970-01-01 08:00"},
  };
  kelta_testing::ScopedEnv tz("TZ", "America/New_York");
  for (const auto& c : cases) EXPECT_EQ(footer_clock_text(c.t), c.want);
}

TEST(FooterBranding, CopyrightRules) {
  struct Case {
    bool marker_beside_exe, marker_shared;
    std::optional<std::string> footer;
    std::string want;
  };
  const std::string maker = std::string(maker_company_name) + version_suffix();
  const std::string oem = std::string(oem_company_name) + version_suffix();
  const Case cases[] = {
      {false, false, std::nullopt, maker},
      {false, false, "   \t ", maker},
      {false, false, "  ACME Corp ", "ACME Corp"},
      {false, true, "ACME Corp", oem},
      {true, false, std::nullopt, oem},
  };
  for (const auto& c : cases) {
    kelta_testing::TempHome home;
    kelta_testing::TempDir exe, share;
    if (c.marker_beside_exe) kelta_testing::write_file(exe.path() / "quarvine", "");
    if (c.marker_shared) std::filesystem::create_directories(share.path() / "quarvine");
    int status = kelta_testing::run_in_child([&] {
      EXPECT_EQ(footer_copyright_text({exe.path(), share.path()}, c.footer.value_or("")), c.want);
    });
    EXPECT_EQ(status, 0) << c.footer.value_or("-");
  }
  EXPECT_EQ(version_suffix().substr(0, 2), " v");
}

TEST(FooterBranding, MarkerBesideExecutableIsNamedFirst) {
  kelta_testing::TempDir exe, share;
  kelta_testing::write_file(exe.path() / "quarvine", "");
  kelta_testing::write_file(share.path() / "quarvine", "");
  auto out = kelta_testing::capture_stdout([&] { EXPECT_TRUE(oem_branding_enabled({exe.path(), share.path()})); });
  EXPECT_NE(out.find("Quarvine branding enabled by marker file: " + (exe.path() / "quarvine").string()),
            std::string::npos);
  std::filesystem::remove(exe.path() / "quarvine");
  std::filesystem::remove(share.path() / "quarvine");
  out = kelta_testing::capture_stdout([&] { EXPECT_FALSE(oem_branding_enabled({exe.path(), share.path()})); });
  EXPECT_EQ(out, "");
}

TEST(FooterLayout, CopyrightSlotWidth) {
  EXPECT_EQ(copyright_slot_width(1200, 100, 90), 970.0f);
  EXPECT_EQ(copyright_slot_width(230, 100, 90), std::nullopt);  // exactly zero left
  EXPECT_EQ(copyright_slot_width(200, 100, 90), std::nullopt);
}

TEST(FooterShow, NarrowWindowDropsCopyrightAndRefreshEveryThirtySeconds) {
  kelta_testing::TempHome home;
  kelta_testing::TempDir share;
  int lookups = 0;
  auto host = [&] {
    ++lookups;
    return HostInfo{"terminal-" + std::to_string(lookups), "10.0.0.5"};
  };
  std::chrono::system_clock::time_point wall =
      std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} + std::chrono::hours(16);
  Clock::time_point mono = Clock::time_point{} + 100s;
  auto footer = Footer::create({std::nullopt, share.path()}, host, [&] { return wall; },
                               [&] { return mono; });
  EXPECT_EQ(footer.host_name, "terminal-1");
  EXPECT_EQ(footer.clock_text, "2024-01-02 00:00");
  {
    HeadlessUi wide;
    wide.frame([&] { footer.show(); });
    EXPECT_TRUE(footer.copyright_drawn);
  }
  {
    HeadlessUi narrow({ImVec2(180, 600), std::nullopt});
    narrow.frame([&] { footer.show(); });
    EXPECT_FALSE(footer.copyright_drawn);
    mono += 29s;
    wall += std::chrono::minutes(1);
    narrow.frame([&] { footer.show(); });
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(footer.clock_text, "2024-01-02 00:00");
    mono += 1s;
    narrow.frame([&] { footer.show(); });
    EXPECT_EQ(lookups, 2);
    EXPECT_EQ(footer.host_name, "terminal-2");
    EXPECT_EQ(footer.clock_text, "2024-01-02 00:01");
  }
}
