// Reading nmcli's terse Wi-Fi list: field cutting with its "\:" escapes, the number fields,
// the lines that give no record, and the order of what is left.
#include <gtest/gtest.h>

#include "kelta/sdk/system/wifi.hpp"

using namespace kelta_system;

TEST(WifiList, ReadsEveryFieldOfALine) {
  auto list = parse_wifi_list("*:Home Net:70:2437 MHz:WPA2:AA\\:BB\\:CC\\:DD\\:EE\\:FF\n");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (WifiNetwork{true, "Home Net", 70, 2437, "WPA2", "AA:BB:CC:DD:EE:FF"}));
}

TEST(WifiList, EscapedColonsStayInsideTheirField) {
  // Without the escapes honoured the SSID would come apart and every later field shift.
  auto list = parse_wifi_list(" :Cafe\\: Guest:30:5180 MHz::00\\:11\\:22\\:33\\:44\\:66\n"
                              " :back\\\\slash:40:2412 MHz:WPA1 WPA2:00\\:11\\:22\\:33\\:44\\:77\n");
  // Asserted because the lines below index the list; an expectation would carry on and read past
  // its end.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (WifiNetwork{false, "Cafe: Guest", 30, 5180, "", "00:11:22:33:44:66"}));
  // The C++ literal's four backslashes are two in nmcli's output, and that escaped pair stands for
  // one in the SSID.
  EXPECT_EQ(list[1].ssid, "back\\slash");
  EXPECT_EQ(list[1].security, "WPA1 WPA2");
  EXPECT_EQ(list[1].signal, 40);
}

// The field is trimmed and must then be exactly one asterisk, so " * " counts and "**" does not.
TEST(WifiList, InUseMarker) {
  struct Case {
    const char* field;
    bool in_use;
  } cases[] = {{"*", true}, {" * ", true}, {" ", false}, {"", false}, {"**", false}, {"x", false}};
  for (const auto& c : cases) {
    // The other fields are the least that still makes a record: a non-empty SSID and five
    // separators.
    auto list = parse_wifi_list(std::string(c.field) + ":net:1:2412 MHz::b");
    ASSERT_EQ(list.size(), 1u) << c.field;
    EXPECT_EQ(list[0].in_use, c.in_use) << "[" << c.field << "]";
  }
}

// The whole trimmed field must be a number with at most one sign; "7a" and "1 0" are not read up
// to the first bad character. Values outside 32 bits give 0 and are not clamped. The lowest value
// is written as a subtraction because 2147483648 on its own does not fit a 32-bit int.
TEST(WifiList, SignalField) {
  struct Case {
    const char* field;
    std::int32_t signal;
  } cases[] = {{"70", 70},        {" 70 ", 70},       {"-5", -5},         {"+70", 70}, {"", 0},
               {"x", 0},          {"7a", 0},          {"-", 0},           {"+", 0},    {"2147483647", 2147483647},
               {"2147483648", 0}, {"-2147483648", -2147483647 - 1},       {"-2147483649", 0},
               {"1 0", 0}};
  for (const auto& c : cases) {
    auto list = parse_wifi_list(std::string(" :net:") + c.field + ":2412 MHz::b");
    // An unreadable number costs only its field; the record itself stays.
    ASSERT_EQ(list.size(), 1u) << c.field;
    EXPECT_EQ(list[0].signal, c.signal) << "[" << c.field << "]";
  }
}

// The unit is optional but needs a blank before it, so "2437" is read and "2412MHz" gives 0. The
// value is unsigned: a minus sign gives 0, 4294967295 is the largest accepted, and one more gives
// 0.
TEST(WifiList, FrequencyField) {
  struct Case {
    const char* field;
    std::uint32_t frequency;
  } cases[] = {{"2437 MHz", 2437}, {"2437", 2437},    {" 5180 MHz ", 5180}, {"+2412 MHz", 2412},
               {"2.4 GHz", 0},     {"-2412 MHz", 0},  {"", 0},              {"MHz", 0},
               {"4294967295", 4294967295u},           {"4294967296 MHz", 0}, {"2412MHz", 0}};
  for (const auto& c : cases) {
    auto list = parse_wifi_list(std::string(" :net:50:") + c.field + "::b");
    ASSERT_EQ(list.size(), 1u) << c.field;
    EXPECT_EQ(list[0].frequency, c.frequency) << "[" << c.field << "]";
  }
}

// A record needs a non-blank SSID and five unescaped separators. The line with net\:70\: has only
// three, since the two escaped colons belong to the SSID.
TEST(WifiList, LinesThatGiveNoRecord) {
  const char* lines[] = {
      " ::70:2437 MHz:WPA2:AA\\:BB",   // hidden network: empty SSID
      " :   :70:2437 MHz:WPA2:AA",     // SSID of blanks only
      " :net:70:2437 MHz:WPA2",        // only four separators
      " :net\\:70\\:2437 MHz:WPA2:AA", // escaped separators do not count as fields
      "",
      "garbage",
  };
  for (const char* line : lines) EXPECT_TRUE(parse_wifi_list(line).empty()) << line;
}

// Five lines go in and three records come out: the blank line and the one with an empty SSID drop
// out. The two entries named Same both stay, with signal 10 before 90, so nothing is merged or
// sorted.
TEST(WifiList, KeepsOrderDuplicatesAndLineEndings) {
  auto list = parse_wifi_list(" :Same:10:2412 MHz:WPA2:AA\r\n"
                              "\n"
                              "*:Same:90:5180 MHz:WPA2:BB\n"
                              " ::1:2412 MHz::CC\n"
                              " :Last:20:2412 MHz::DD");  // no final line feed
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ssid, "Same");
  EXPECT_EQ(list[0].bssid, "AA") << "the carriage return before the line feed is not part of the line";
  EXPECT_EQ(list[1].ssid, "Same");
  EXPECT_EQ(list[1].signal, 90);
  EXPECT_EQ(list[2].ssid, "Last");
  EXPECT_EQ(list[2].bssid, "DD");
}

// Trimming comes before the numbers are read, so " 55 " still gives 55. U+00A0 and U+3000 are the
// no-break and the ideographic space, which an ASCII-only trim would leave in the SSID.
TEST(WifiList, TrimsFieldsButNotTheBssid) {
  auto list = parse_wifi_list("\t*\t:\u00a0Net\u3000: 55 : 2412 MHz : WPA2 :  AA\\:BB  \n");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].in_use);
  EXPECT_EQ(list[0].ssid, "Net") << "Unicode white space is trimmed too";
  EXPECT_EQ(list[0].signal, 55);
  EXPECT_EQ(list[0].frequency, 2412u);
  EXPECT_EQ(list[0].security, "WPA2");
  EXPECT_EQ(list[0].bssid, "  AA:BB  ");
}

// Cutting stops after the fifth separator and the BSSID takes the rest of the line, so unescaped
// colons in it do no harm.
TEST(WifiList, ExtraFieldsStayInTheBssid) {
  auto list = parse_wifi_list(" :net:1:2412 MHz::AA:BB:CC");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].bssid, "AA:BB:CC");
}

// The last backslash has no character after it to escape, so it is kept and nothing is read beyond
// the end of the line.
TEST(WifiList, ALoneBackslashStaysAsWritten) {
  auto list = parse_wifi_list(" :a\\b\\:1:70:2412 MHz:sec:x\\");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ssid, "a\\b:1") << "\\b is no escape, \\: is";
  // Shows that the escaped colon did not shift the fields after it.
  EXPECT_EQ(list[0].signal, 70);
  EXPECT_EQ(list[0].bssid, "x\\");
}
