/*
 * Checks the logger from the text of a single line to the file it is stored in. A message passes
 * the level filter, has its control characters escaped and its length limited, and is then written
 * to standard output and, where one can be used, to the day's file under the home. Level and open
 * file are state of the process, so most tests log in a child and leave the parent to prepare the
 * home and inspect the result. When the file cannot be used, the line must still reach standard
 * output.
 */
#include "kelta/sdk/log/log.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>

#include "kelta/testing/support.hpp"

using namespace kelta_log;
using kelta_testing::capture_stdout;
using kelta_testing::read_file;
using kelta_testing::run_in_child;
using kelta_testing::ScopedEnv;
using kelta_testing::TempDir;
using kelta_testing::TempHome;

namespace {

// Gives the local date in the form used in the log file's name and at the start of each line. The
// text takes 10 characters plus the terminator, so 16 bytes are enough.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// A line break at the very end adds no empty entry: "a\n" gives one line and "a\n\n" gives two.
// The size can therefore be compared with the number of messages logged.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Used with regex_match, so the whole line has to fit. The final ".*" does not match a carriage
// return, which means a raw one inside a message fails the check as well.
const std::regex kLine(R"(\[(ERROR|WARN|INFO|DEBUG|TRACE)\] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[[a-z_]+\] .*)");

}  // namespace

TEST(Log, LineGoesToStdoutAndTheDaysFileUnderHome) {
  TempHome home;
  EXPECT_EQ(run_in_child([&] {
              std::string out = capture_stdout([] {
                init_logger(LogLevel::Info);
                log_message(LogLevel::Warn, "kelta_config", "Auto-save failed after set_string: disk full");
              });
              auto file = home.path() / ".dunmarch" / "logs" / ("kelta_sdk_" + today() + ".log");
              EXPECT_EQ(log_file_path(), file);
              std::string logged = read_file(file);
              // Both outputs must get the same bytes, time stamp included, so the line has to be
              // built once and written twice.
              EXPECT_EQ(logged, out);
              ASSERT_EQ(lines_of(logged).size(), 1u);
              EXPECT_TRUE(std::regex_match(lines_of(logged)[0], kLine)) << logged;
              EXPECT_TRUE(logged.starts_with("[WARN] [" + today() + " ")) << logged;
              EXPECT_TRUE(logged.ends_with("] [kelta_config] Auto-save failed after set_string: disk full\n"));
            }),
            0);
}

// A message is written when it is at least as severe as the set maximum: Warn lets Warn and Error
// through and stops Info.
TEST(Log, LevelsFilterBeforeAnythingIsWritten) {
  struct Case {
    LogLevel max;
    LogLevel msg;
    bool written;
  } cases[] = {
      {LogLevel::Warn, LogLevel::Info, false}, {LogLevel::Warn, LogLevel::Warn, true},
      {LogLevel::Warn, LogLevel::Error, true}, {LogLevel::Error, LogLevel::Warn, false},
      {LogLevel::Trace, LogLevel::Trace, true}, {LogLevel::Info, LogLevel::Debug, false},
  };
  TempHome home;
  for (const auto& c : cases) {
    EXPECT_EQ(run_in_child([&] {
                std::string out = capture_stdout([&] {
                  init_logger(c.max);
                  log_message(c.msg, "ui", "message");
                });
                std::string file = read_file(log_file_path());
                // Earlier cases appended to the same day's file; only this run's output counts.
                EXPECT_EQ(out.empty(), !c.written);
                if (c.written) {
                  EXPECT_TRUE(file.ends_with(out));
                }
              }),
              0)
        << static_cast<int>(c.max) << " " << static_cast<int>(c.msg);
  }
}

// Runs in a fresh child and leaves out init_logger, so what it sees is the built-in starting
// level.
TEST(Log, LevelBeforeInitIsInfo) {
  EXPECT_EQ(run_in_child([] {
              EXPECT_EQ(log_level(), LogLevel::Info);
              EXPECT_TRUE(enabled(LogLevel::Info));
              EXPECT_FALSE(enabled(LogLevel::Debug));
            }),
            0);
}

// Log lines can name users and hosts, so the folder and file are closed to others, even when they
// already exist with wider rights: 0755 and 0644 become 0700 and 0600. A folder owned by another
// user keeps its rights, but the line is still written there.
TEST(Log, TheFolderAndTheDaysFileAreTheUsersAlone) {
  struct Case {
    const char* what;
    // Empty means that nothing is prepared and the logger creates the folder and the file itself.
    std::optional<mode_t> folder_before, file_before;  // what an older start left
    bool others;                                      // the folder is another user's
    mode_t folder_after, file_after;
  } cases[] = {
      {"a fresh home", std::nullopt, std::nullopt, false, 0700, 0600},
      {"an older start's open folder and file", 0755, 0644, false, 0700, 0600},
      {"another user's folder", 0755, 0644, true, 0755, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    const auto dir = home.path() / ".dunmarch" / "logs";
    const auto file = dir / ("kelta_sdk_" + today() + ".log");
    if (c.folder_before) {
      std::filesystem::create_directories(dir);
      // Sets the rights explicitly, because those given at creation depend on the umask of whoever
      // runs the tests.
      ASSERT_EQ(::chmod(dir.c_str(), *c.folder_before), 0);
      kelta_testing::write_file(file, "");
      ASSERT_EQ(::chmod(file.c_str(), *c.file_before), 0);
      if (c.others) {
        // Skipping ends the test at this point; the two cases that need no root have already run.
        if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
      }
    }
    EXPECT_EQ(run_in_child([&] {
                capture_stdout([] {
                  init_logger(LogLevel::Info);
                  log_message(LogLevel::Info, "ui", "alice on vdi.example.org");
                });
              }),
              0);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask removes the file type from st_mode and keeps the permission bits together with
    // set-id and sticky.
    EXPECT_EQ(st.st_mode & 07777, c.folder_after);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.file_after);
    EXPECT_TRUE(read_file(file).ends_with("[ui] alice on vdi.example.org\n"));
  }
}

TEST(Log, UserProfileWhenHomeIsUnset) {
  TempDir profile;
  // An empty optional removes the variable, which is a different case from setting it to empty
  // text.
  ScopedEnv home("HOME", std::nullopt), up("USERPROFILE", profile.path().string());
  EXPECT_EQ(run_in_child([&] {
              capture_stdout([] {
                init_logger(LogLevel::Info);
                log_message(LogLevel::Info, "ui", "hello");
              });
              EXPECT_EQ(log_file_path().parent_path(), profile.path() / ".dunmarch" / "logs");
              EXPECT_TRUE(read_file(log_file_path()).ends_with("[ui] hello\n"));
            }),
            0);
}

TEST(Log, WithoutHomeOnlyStdoutAndNothingCreated) {
  TempDir cwd;
  ScopedEnv home("HOME", std::nullopt), up("USERPROFILE", std::nullopt);
  EXPECT_EQ(run_in_child([&] {
              // Moves the child into an empty folder. If the missing home were treated as an empty
              // path, the log folder would be created relative to here and the check below would
              // find it.
              ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
              std::string out = capture_stdout([] {
                init_logger(LogLevel::Info);
                log_message(LogLevel::Info, "ui", "only here");
              });
              EXPECT_TRUE(out.ends_with("[ui] only here\n"));
              EXPECT_TRUE(log_file_path().empty());
              EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
            }),
            0);
}

TEST(Log, PlainFileInPlaceOfTheFolderMeansStdoutOnlyAndNoErrorLine) {
  TempHome home;
  kelta_testing::write_file(home.path() / ".dunmarch", "not a folder");
  EXPECT_EQ(run_in_child([&] {
              std::string out = capture_stdout([] {
                // Trace is the most talkative level, so a complaint by the logger about its own
                // file could not be hidden by the filter.
                init_logger(LogLevel::Trace);
                log_message(LogLevel::Info, "ui", "still logged");
              });
              // Exactly the one message: the failure to open a file adds no line of its own.
              EXPECT_EQ(lines_of(out).size(), 1u) << out;
              EXPECT_TRUE(log_file_path().empty());
              EXPECT_EQ(read_file(home.path() / ".dunmarch"), "not a folder");
            }),
            0);
}

// A FIFO as the day's file used to hold the program up at its first line; a device took every
// line. Neither is used: standard output only, as for every failure of the log file.
TEST(Log, ADaysFileThatIsNotARegularFileIsNotUsed) {
  using kelta_testing::Unusable;
  struct Case {
    Unusable kind;
    // Without a reader, a non-blocking open for writing fails by itself on a FIFO. With one it
    // succeeds, so the logger has to look at the file's type and cannot go by the result of the
    // open.
    bool read = false;  // someone reads the FIFO: an open for writing then succeeds at once
  } cases[] = {{Unusable::Fifo}, {Unusable::Fifo, true}, {Unusable::LinkToDevZero}, {Unusable::Folder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kelta_testing::unusable_name(c.kind)) + (c.read ? " with a reader" : ""));
    TempHome home;
    const auto file = home.path() / ".dunmarch" / "logs" / ("kelta_sdk_" + today() + ".log");
    kelta_testing::put_unusable(c.kind, file, 0);
    // O_NONBLOCK lets this open return at once although nobody writes yet. The descriptor stays
    // open until the child has ended, so there is a reader the whole time.
    int reader = c.read ? ::open(file.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    EXPECT_EQ(run_in_child([&] {
                // If the logger blocks on the FIFO, the child is ended and the case fails instead
                // of hanging.
                kelta_testing::bound_child(10);
                std::string out = capture_stdout([] {
                  init_logger(LogLevel::Info);
                  log_message(LogLevel::Info, "ui", "still logged");
                });
                EXPECT_EQ(lines_of(out).size(), 1u) << out;
                EXPECT_TRUE(log_file_path().empty());
              }),
              0);
    if (reader >= 0) ::close(reader);
  }
}

TEST(Log, FileNameKeepsTheDayItWasOpened) {
  // Open the file at a time zone where it is one date, then move the clock's zone forward a
  // whole day: the lines carry the new date but stay in the first day's file.
  TempHome home;
  // In TZ the sign is reversed: UTC+12 lies 12 hours behind UTC and UTC-14 lies 14 hours ahead.
  // The 26 hours between them change the date at any time of day. At 10:00 UTC on the 2nd it is
  // 22:00 on the 1st in the first zone and 00:00 on the 3rd in the other.
  ScopedEnv tz("TZ", "UTC+12");
  EXPECT_EQ(run_in_child([&] {
              // localtime_r need not look at TZ again by itself, so the zone is loaded explicitly
              // here and after the change below.
              tzset();
              capture_stdout([] {
                init_logger(LogLevel::Info);
                log_message(LogLevel::Info, "ui", "before midnight");
              });
              auto first = log_file_path();
              ::setenv("TZ", "UTC-14", 1);
              tzset();
              std::string out = capture_stdout([] { log_message(LogLevel::Info, "ui", "after midnight"); });
              // Counts the files in the log folder; a second one would mean that the logger had
              // moved on to the new date.
              auto names = std::vector<std::filesystem::path>(
                  std::filesystem::directory_iterator(first.parent_path()), {});
              EXPECT_EQ(names.size(), 1u);
              EXPECT_EQ(log_file_path(), first);
              std::string content = read_file(first);
              EXPECT_TRUE(content.ends_with(out));
              // The two lines carry different dates.
              auto l = lines_of(content);
              ASSERT_EQ(l.size(), 2u);
              // "[INFO] [" takes 8 characters, so the 10 that follow are the date.
              EXPECT_NE(l[0].substr(8, 10), l[1].substr(8, 10));
            }),
            0);
}

// A raw line break would let part of a message pass for a log line with its own level and time.
// Breaks become the two characters \n and other control characters become \x with two hex digits.
// The two-byte UTF-8 controls are covered too: C2 85 is written as \x85. The no-break space C2 A0
// lies just past that range and is kept, as are a backslash already in the text and a stray byte
// FF.
TEST(Log, ControlCharactersOfAMessageNeverStartALineOfTheirOwn) {
  struct Case {
    std::string message;
    std::string logged;
  } cases[] = {
      {"desc=\"Flash\n[ERROR] [2026-01-01 00:00:00] [usb] forged\"",
       "desc=\"Flash\\n[ERROR] [2026-01-01 00:00:00] [usb] forged\""},
      {"a\rb\tc\x1b[2Jd", "a\\x0db\\x09c\\x1b[2Jd"},
      {std::string("nul\0byte", 8) + "\x7f", "nul\\x00byte\\x7f"},
      {"c1 \xc2\x85 next \xc2\x9b csi", "c1 \\x85 next \\x9b csi"},
      {"kept: \xc2\xa0 \xe4\xb8\xad \\n \xff", "kept: \xc2\xa0 \xe4\xb8\xad \\n \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control(c.message), c.logged) << c.logged;

  TempHome home;
  EXPECT_EQ(run_in_child([&] {
              std::string out = capture_stdout([&] {
                init_logger(LogLevel::Info);
                log_message(LogLevel::Error, "ui", cases[0].message);
                // The line break sits in an argument, not in the format string, so escaping has to
                // happen after formatting.
                log_fmt(LogLevel::Info, "usb", "auto-connecting {} ({:04X}:{:04X})", "Stick\nX", 1, 2);
                log_fmt(LogLevel::Error, "kelta_system", "xrandr failed: {}", "Can't open display\r\n\n");
              });
              auto l = lines_of(read_file(log_file_path()));
              EXPECT_EQ(read_file(log_file_path()), out);
              ASSERT_EQ(l.size(), 3u) << out;
              for (const auto& line : l) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
              EXPECT_TRUE(l[0].ends_with("[ui] " + cases[0].logged)) << l[0];
              EXPECT_TRUE(l[1].ends_with("[usb] auto-connecting Stick\\nX (0001:0002)")) << l[1];
              // Line breaks that merely end the message are dropped, not written out.
              EXPECT_TRUE(l[2].ends_with("[kelta_system] xrandr failed: Can't open display")) << l[2];
            }),
            0);
}

TEST(Log, TwoProcessesAppendingAtOnceLeaveOnlyWholeLines) {
  TempHome home;
  // Returns a job that fills its messages with one letter, so each stored line shows which process
  // wrote it.
  auto writer = [&](char fill) {
    return [fill] {
      // Sends this process's standard output to /dev/null before logging starts; the test looks at
      // the file alone.
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      init_logger(LogLevel::Info);
      // 3000 bytes stay below kMaxLoggedText, so the lines are stored whole and can be compared in
      // full.
      std::string body(3000, fill);
      for (int i = 0; i < 500; ++i) log_message(LogLevel::Info, "connect", body);
    };
  };
  pid_t a = ::fork();
  if (a == 0) {
    writer('a')();
    ::_exit(0);
  }
  pid_t b = ::fork();
  if (b == 0) {
    writer('b')();
    ::_exit(0);
  }
  // Both writers must have ended before the file is read, or lines could still be on their way.
  int st;
  ::waitpid(a, &st, 0);
  ::waitpid(b, &st, 0);
  auto file = home.path() / ".dunmarch" / "logs" / ("kelta_sdk_" + today() + ".log");
  auto l = lines_of(read_file(file));
  // Two processes with 500 messages each; a smaller number would mean lost or joined lines.
  ASSERT_EQ(l.size(), 1000u);
  for (const auto& line : l) {
    ASSERT_TRUE(std::regex_match(line, kLine));
    // The tag "[connect] " with its blank is 10 characters long, so the rest of the line is the
    // body.
    auto body = line.substr(line.find("[connect] ") + 10);
    ASSERT_EQ(body.size(), 3000u);
    // A body that mixes both letters would show that one process wrote into the middle of the
    // other's line.
    ASSERT_TRUE(body == std::string(3000, 'a') || body == std::string(3000, 'b'));
  }
}

namespace {
// Counts how often a value is really turned into text, which the output alone cannot show for a
// message that was filtered out.
struct Counted {
  static inline int formatted = 0;
};
}  // namespace

// Takes the parsing of format options from the string_view formatter, so only the output step is
// written here.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted&, format_context& ctx) const {
    ++Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

// Arguments of a filtered message must not be formatted, so that debug lines cost little while
// they are off. The level has to be tested before the text is built.
TEST(Log, FormattingFormFormatsOnlyWhenTheLevelPasses) {
  EXPECT_EQ(run_in_child([] {
              set_log_level(LogLevel::Warn);
              std::string out = capture_stdout([] {
                log_fmt(LogLevel::Debug, "ui", "value {}", Counted{});
                // Checked between the two calls, while the filtered message is the only one sent
                // so far.
                EXPECT_EQ(Counted::formatted, 0);
                log_fmt(LogLevel::Warn, "ui", "value {}", Counted{});
              });
              EXPECT_EQ(Counted::formatted, 1);
              EXPECT_TRUE(out.ends_with("[ui] value counted\n"));
            }),
            0);
}

// Width and alignment are accepted but have no effect: "{:>8}" on Info gives INFO without leading
// blanks.
TEST(Log, LevelNamesIgnoreWidth) {
  EXPECT_EQ(fmt::format("{}|{:>8}|{:<6}", LogLevel::Warn, LogLevel::Info, LogLevel::Error), "WARN|INFO|ERROR");
  EXPECT_EQ(fmt::format("{}", LogLevel::Trace), "TRACE");
  EXPECT_EQ(fmt::format("{}", LogLevel::Debug), "DEBUG");
}

// A message of any size or make-up leaves at most kMaxLoggedText bytes of itself in the line,
// cut at a whole character and followed by its full length, the same on standard output and
// in the file.
TEST(Log, LongMessagesAreCutAndSayTheirLength) {
  // 10000 two-byte characters make 20000 bytes, and the leading "y" used below makes 20001. It
  // also shifts the characters to odd offsets: with a limit of 4096, "y" and 2047 characters fill
  // 4095 bytes and the next would end at 4097, so the cut comes one byte early. Each control byte
  // grows to four when escaped, so 1024 of them fill the limit, yet the length reported is the
  // original 20000.
  std::string accented, controls, escaped;
  while (accented.size() < 20000) accented += "\u00e9";
  while (controls.size() < 20000) controls += "\x01";
  while (escaped.size() < kMaxLoggedText) escaped += "\\x01";
  struct Case {
    const char* what;
    std::string message;
    // The ellipsis and the length come on top of the limit, and a message of exactly the limit
    // gets neither.
    std::string kept;  // the message's share of the line
  } cases[] = {
      {"20 MB without a break", std::string(20000000, 'x'),
       std::string(kMaxLoggedText, 'x') + "\u2026 (20000000 bytes)"},
      {"exactly the limit", std::string(kMaxLoggedText, 'x'), std::string(kMaxLoggedText, 'x')},
      {"one byte over", std::string(kMaxLoggedText + 1, 'x'),
       std::string(kMaxLoggedText, 'x') + "\u2026 (4097 bytes)"},
      {"two-byte characters never split",
       "y" + accented, "y" + accented.substr(0, kMaxLoggedText - 2) + "\u2026 (20001 bytes)"},
      {"control bytes count as escaped", controls,
       escaped + "\u2026 (20000 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    EXPECT_EQ(run_in_child([&] {
                std::string out = capture_stdout([&] {
                  init_logger(LogLevel::Info);
                  log_message(LogLevel::Error, "ui_vm", c.message);
                });
                EXPECT_EQ(read_file(log_file_path()), out);
                ASSERT_EQ(lines_of(out).size(), 1u);
                // Prints the size on failure, not the text, which would flood the test report.
                EXPECT_TRUE(out.ends_with("] [ui_vm] " + c.kept + "\n")) << out.size();
              }),
              0);
  }
}

// Lines a peer can repeat at will: a burst of each kind passes per interval, the rest are
// counted, and the next line let through says how many were left out.
TEST(Log, LimitedLinesPassInBurstsAndCountTheRest) {
  using Clock = LineLimiter::Clock;
  LineLimiter limiter(3, std::chrono::seconds(1));
  // Times are handed in rather than read from the clock, so the test needs no waiting and gives
  // the same result on a slow machine.
  const Clock::time_point t0{};
  std::vector<std::optional<std::size_t>> got;
  // Ten lines within 9 ms: three pass with nothing left out before them, and the other seven get
  // an empty result, which means do not log. At 1500 ms a new interval has begun, so the line
  // passes and reports the 7. That clears the count, and the next line reports 0.
  for (int i = 0; i < 10; ++i) got.push_back(limiter.admit(t0 + std::chrono::milliseconds(i)));
  got.push_back(limiter.admit(t0 + std::chrono::milliseconds(1500)));
  got.push_back(limiter.admit(t0 + std::chrono::milliseconds(1501)));
  const std::vector<std::optional<std::size_t>> want = {0, 0, 0, std::nullopt, std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                        7, 0};
  EXPECT_EQ(got, want);

  // With an interval of one hour, no new burst can begin during the loop, however slowly it runs.
  // Of the 1000 calls just the first two print.
  LineLimiter flood(2, std::chrono::hours(1));
  std::string out = capture_stdout([&] {
    for (int i = 0; i < 1000; ++i) log_limited(flood, LogLevel::Warn, "ipc", "IPC unknown command: X");
  });
  EXPECT_EQ(lines_of(out).size(), 2u) << out;
}
