#include "kelta/client/footer.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "kelta/gui/headless.hpp"
#include "kelta/client/pictures.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_client;
using namespace kelta_gui;
using namespace std::chrono_literals;

// The text is UTC plus eight hours, cut to the minute: 16:00 on 31 December 2024 reads 00:00 on 1
// January 2025, and 15:59:59 on 28 February reads 23:59, not rounded up. Five minutes past 16:00
// that day lands on the leap day.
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
  // A local zone far from UTC+8 shows that TZ plays no part: New York time would turn the first
  // case into 11:00 on 31 December.
  kelta_testing::ScopedEnv tz("TZ", "America/New_York");
  for (const auto& c : cases) EXPECT_EQ(footer_clock_text(c.t), c.want);
}

// A marker in either root outranks the configured text. Without one, the configured text is used
// with its outer blanks trimmed, and a text that is missing or all blanks falls back to the
// maker's name.
TEST(FooterBranding, CopyrightRules) {
  struct Case {
    bool marker_beside_exe, marker_shared;
    std::optional<std::string> footer;
    std::string want;
  };
  // Both built-in names carry the version suffix, while a configured text such as "ACME Corp" is
  // expected without it.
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
    // A directory here and an empty file beside the executable: it is the name's existence that
    // counts, not its kind or contents.
    if (c.marker_shared) std::filesystem::create_directories(share.path() / "quarvine");
    int status = kelta_testing::run_in_child([&] {
      // An unset footer is handed over as an empty string, so the two cannot differ here.
      EXPECT_EQ(footer_copyright_text({exe.path(), share.path()}, c.footer.value_or("")), c.want);
    });
    EXPECT_EQ(status, 0) << c.footer.value_or("-");
  }
  EXPECT_EQ(version_suffix().substr(0, 2), " v");
}

// With markers in both roots the message must give the path beside the executable, so that root is
// looked at first. With both removed the answer is false and nothing is printed.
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
  // Besides the two widths, 40 is kept back: 1200 - 100 - 90 - 40 = 970. At 230 the result is 0,
  // which counts as no slot, just like the -30 at 200.
  EXPECT_EQ(copyright_slot_width(1200, 100, 90), 970.0f);
  EXPECT_EQ(copyright_slot_width(230, 100, 90), std::nullopt);  // exactly zero left
  EXPECT_EQ(copyright_slot_width(200, 100, 90), std::nullopt);
}

namespace {

// Whether the bar of the last frame showed the copyright line: a text of its own between the
// host and the clock.
bool copyright_drawn(const HeadlessUi& ui, const Footer& footer) {
  return std::ranges::any_of(ui.items().items(), [&](const RecordedItem& i) {
    return i.window == "##kelta_footer" && i.label == footer.copyright;
  });
}

}  // namespace

TEST(FooterShow, NarrowWindowDropsCopyrightAndRefreshEveryThirtySeconds) {
  kelta_testing::TempHome home;
  kelta_testing::TempDir share;
  // Counting the lookups gives each one its own host name, which tells a refreshed bar from one
  // still showing old values.
  int lookups = 0;
  auto host = [&] {
    ++lookups;
    return HostInfo{"terminal-" + std::to_string(lookups), "10.0.0.5"};
  };
  std::chrono::system_clock::time_point wall =
      std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} + std::chrono::hours(16);
  Clock::time_point mono = Clock::time_point{} + 100s;
  // The callbacks capture the locals by reference, so moving wall or mono forward below is seen at
  // the next show().
  auto footer = Footer::create({.roots = {std::nullopt, share.path()},
                                .host_info = host,
                                .wall = [&] { return wall; },
                                .mono = [&] { return mono; }});
  // create() has already done the first lookup and set the clock text, before any frame is drawn.
  EXPECT_EQ(footer.host_name, "terminal-1");
  EXPECT_EQ(footer.clock_text, "2024-01-02 00:00");
  {
    HeadlessUi wide;
    wide.frame([&] { footer.show(); });
    EXPECT_TRUE(copyright_drawn(wide, footer));
  }
  {
    HeadlessUi narrow({ImVec2(180, 600), std::nullopt});
    narrow.frame([&] { footer.show(); });
    EXPECT_FALSE(copyright_drawn(narrow, footer));
    // At 29 seconds on the monotonic clock nothing is refreshed, although the wall clock has moved
    // on a minute: the interval is measured with mono, and the clock text waits for it too.
    mono += 29s;
    wall += std::chrono::minutes(1);
    narrow.frame([&] { footer.show(); });
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(footer.clock_text, "2024-01-02 00:00");
    // Exactly 30 seconds is enough, and one refresh renews both the host name and the clock text.
    mono += 1s;
    narrow.frame([&] { footer.show(); });
    EXPECT_EQ(lookups, 2);
    EXPECT_EQ(footer.host_name, "terminal-2");
    EXPECT_EQ(footer.clock_text, "2024-01-02 00:01");
  }
}

// A configured copyright line and a host name far too long for the bar: each is cut with
// "…" before what follows it, and the clock stays whole at the right end, at every width.
TEST(FooterShow, LongTextsAreCutBeforeTheClock) {
  kelta_testing::TempHome home;
  kelta_testing::TempDir share;
  const std::string long_host = "terminal-" + std::string(120, 'w');
  const std::string long_copyright = "ACME Thin Client Services " + std::string(200, 'W');
  struct Case {
    const char* what;
    std::string host, copyright;
  } cases[] = {
      {"long copyright", "terminal-1", long_copyright},
      {"long host name", long_host, "ACME"},
      {"both long", long_host, long_copyright},
  };
  for (const auto& c : cases) {
    for (float width : {800.0f, 1024.0f, 1366.0f, 1920.0f}) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(static_cast<int>(width)));
      auto host = [&] { return HostInfo{c.host, "10.0.0.5"}; };
      std::chrono::system_clock::time_point wall = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
      auto footer = Footer::create({.roots = {std::nullopt, share.path()},
                                    .host_info = host,
                                    .wall = [&] { return wall; },
                                    .mono = [] { return Clock::time_point{} + 100s; }});
      // Set after create(), so the text under test replaces whatever the branding rules chose.
      footer.copyright = c.copyright;
      HeadlessUi ui({ImVec2(width, 600), std::nullopt});
      ui.frames(2, [&] { footer.show(); });
      // Found by its full text, so a shortened clock would fail here. Its left edge is then the
      // limit for the other items.
      auto clock = ui.items().find(footer.clock_text);
      ASSERT_TRUE(clock);
      EXPECT_LE(clock->x + clock->w, width);
      for (const auto& i : ui.items().items()) {
        if (i.window != "##kelta_footer" || i.label == footer.clock_text) continue;
        EXPECT_GE(i.x, 0) << i.label;
        EXPECT_LE(i.x + i.w, clock->x) << i.label;
        // An item must be one of the two full texts or end with the ellipsis, so a text cut off
        // without a sign fails.
        const bool whole = i.label == c.copyright || i.label == c.host + " | 10.0.0.5";
        EXPECT_TRUE(whole || i.label.ends_with("\u2026")) << i.label;
      }
    }
  }
}

// Each unusable path falls back to the built-in logo and leaves a message, while an empty path
// falls back silently. The expected lines are searched for as parts of the output, so their order
// is not checked.
TEST(Logo, FallbacksAndOemLogo) {
  kelta_testing::TempHome home;
  kelta_testing::TempDir share;
  std::filesystem::create_directories(home.path() / "adir");
  kelta_testing::write_file(home.path() / "text.png", "text");
  struct Case {
    std::string logo_path;
    bool oem;
    std::string want_name;
    std::vector<std::string> want_lines;
  };
  const Case cases[] = {
      {"", false, "logo", {}},
      {"  " + (home.path() / "nothing.png").string() + " ", false, "logo",
       {"Configured logo_path does not exist: " + (home.path() / "nothing.png").string()}},
      {(home.path() / "adir").string(), false, "logo",
       {"Failed to read image file", "Configured logo_path could not be decoded: " + (home.path() / "adir").string()}},
      {(home.path() / "text.png").string(), false, "logo", {"Failed to decode image logo-custom"}},
      {"", true, "logo-oem", {"Quarvine branding enabled by marker file: "}},
      // Opened without blocking and refused unread: a FIFO with no writer, a device that
      // never ends, a file too large to be a logo.
      {(home.path() / "fifo.png").string(), false, "logo",
       {"Failed to read image file " + (home.path() / "fifo.png").string() + ": not a regular file"}},
      {"/dev/zero", false, "logo", {"Failed to read image file /dev/zero: not a regular file"}},
      {(home.path() / "huge.png").string(), false, "logo",
       {"Failed to read image file " + (home.path() / "huge.png").string() + ": larger than"}},
  };
  ASSERT_EQ(::mkfifo((home.path() / "fifo.png").c_str(), 0600), 0);
  {
    // Sparse: its size is what counts, not its blocks.
    int fd = ::open((home.path() / "huge.png").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // One byte over the limit, the smallest size that must be refused.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(max_picture_file_bytes) + 1), 0);
    ::close(fd);
  }
  for (const auto& c : cases) {
    // The child also confines the alarm: SIGALRM's default action ends that process, which then
    // reports a non-zero status instead of hanging the whole run.
    int status = kelta_testing::run_in_child([&] {
      // A read that blocks would never end the child: give it a bound.
      ::alarm(20);
      kelta_config::init();
      if (c.oem) kelta_testing::write_file(share.path() / "quarvine", "");
      HeadlessUi ui;
      std::optional<TextureHandle> tex;
      BrandingRoots roots{std::nullopt, share.path()};
      auto out = kelta_testing::capture_stdout([&] { tex = load_logo_texture(roots, c.logo_path); });
      ASSERT_TRUE(tex);
      EXPECT_EQ((*tex)->name(), c.want_name);
      for (const auto& line : c.want_lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
      // The share directory outlives the child and serves the later cases too; a marker left
      // behind would turn their expected "logo" into "logo-oem".
      std::filesystem::remove(share.path() / "quarvine");
    });
    EXPECT_EQ(status, 0) << c.logo_path;
  }
  // A real picture at logo_path is used as it is.
  auto png = resource_bytes(ResourceId::Linux);
  // A built-in picture written out as a file serves as the user's own. The name "logo-custom" and
  // the width 197 then show that the file was loaded and not the fallback.
  kelta_testing::write_file(home.path() / "mine.png", std::string(png.begin(), png.end()));
  EXPECT_EQ(kelta_testing::run_in_child([&] {
              kelta_config::init();
              HeadlessUi ui;
              auto tex = load_logo_texture(BrandingRoots{std::nullopt, share.path()}, (home.path() / "mine.png").string());
              ASSERT_TRUE(tex);
              EXPECT_EQ((*tex)->name(), "logo-custom");
              EXPECT_EQ((*tex)->width(), 197);
            }),
            0);
}
