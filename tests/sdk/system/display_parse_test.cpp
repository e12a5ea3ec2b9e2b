// Parsing xrandr's listing into outputs and modes.
#include <gtest/gtest.h>

#include <string>

#include "kelta/sdk/system/display.hpp"

using kelta_system::DisplayMode;
using kelta_system::MonitorInfo;
using kelta_system::parse_xrandr_output;
using kelta_system::Resolution;

namespace {

// Checks parse_xrandr_output on literal listings, without running xrandr. A header line with the
// word "connected" opens a MonitorInfo, the indented lines below it add modes, and another header
// closes it even when that header yields no output. The marks after a rate fill the mode's flags,
// from which current_mode and preferred_mode follow. This helper builds the expected modes, and
// comparing them covers the flags as well as size and rate.
DisplayMode mode(std::uint32_t w, std::uint32_t h, float rate, bool current = false,
                 bool preferred = false) {
  return DisplayMode{Resolution{w, h}, rate, current, preferred};
}

// The sample mixes the cases that matter together: marks attached to a rate and set apart from it,
// an output that is not connected but has a mode line, and a second screen placed to the right at
// x 1920.
const char* kLaptopAndMonitor =
    "Screen 0: minimum 320 x 200, current 3200 x 1080, maximum 16384 x 16384\n"
    "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
    "   1920x1080     60.00*+  59.94    50.00  \n"
    "   1280x720      60.00    50.00  \n"
    "DP-1 disconnected (normal left inverted right x axis y axis)\n"
    "   1024x768      60.00  \n"
    "eDP-1 connected 1280x1024+1920+0 (normal left inverted right x axis y axis) 340mm x 190mm\n"
    "   1280x1024     75.02 +  60.02*\n";

}  // namespace

TEST(ParseXrandr, ListsConnectedOutputsWithModesInOrder) {
  auto outputs = parse_xrandr_output(kLaptopAndMonitor);
  // Three headers name outputs, but DP-1 is disconnected and gets no entry, so eDP-1 is at index
  // 1.
  ASSERT_EQ(outputs.size(), 2u);

  const MonitorInfo& hdmi = outputs[0];
  EXPECT_EQ(hdmi.name, "HDMI-1");
  EXPECT_TRUE(hdmi.connected);
  EXPECT_TRUE(hdmi.primary);
  EXPECT_TRUE(hdmi.enabled);
  EXPECT_EQ(hdmi.x, 0);
  EXPECT_EQ(hdmi.y, 0);
  EXPECT_EQ(hdmi.width_mm, 527u);
  EXPECT_EQ(hdmi.height_mm, 296u);
  std::vector<DisplayMode> expected{mode(1920, 1080, 60.00f, true, true), mode(1920, 1080, 59.94f),
                                    mode(1920, 1080, 50.00f), mode(1280, 720, 60.00f),
                                    mode(1280, 720, 50.00f)};
  EXPECT_EQ(hdmi.modes, expected);
  // The first rate carries both marks, "*+", so the current and the preferred mode are the same
  // one.
  EXPECT_EQ(hdmi.current_mode, expected[0]);
  EXPECT_EQ(hdmi.preferred_mode, expected[0]);

  // The disconnected output's mode line went nowhere; the lone "+" word is no rate but the
  // preferred mark of the rate before it.
  const MonitorInfo& edp = outputs[1];
  EXPECT_EQ(edp.name, "eDP-1");
  EXPECT_FALSE(edp.primary);
  EXPECT_EQ(edp.x, 1920);
  EXPECT_EQ(edp.y, 0);
  EXPECT_EQ(edp.modes,
            (std::vector<DisplayMode>{mode(1280, 1024, 75.02f, false, true), mode(1280, 1024, 60.02f, true)}));
  // Here the marks sit on different rates, so the two answers must differ: 60.02 is running while
  // 75.02 is preferred.
  EXPECT_EQ(edp.current_mode, mode(1280, 1024, 60.02f, true));
  EXPECT_EQ(edp.preferred_mode, mode(1280, 1024, 75.02f, false, true));
}

TEST(ParseXrandr, OutputsThatAreNotConnectedCloseTheRecordBeforeThem) {
  struct Case {
    const char* header;
  };
  // The last two headers are near misses: "connectedish" merely begins with the right word, and "
  // connected" has no name before it. Neither opens an output.
  for (const Case& c : {Case{"VGA-1 disconnected (normal left inverted right x axis y axis)"},
                        Case{"VIRTUAL1 unknown connection (normal left inverted right x axis y axis)"},
                        Case{"DP-2 connectedish 800x600+0+0"},
                        Case{" connected"}}) {
    SCOPED_TRACE(c.header);
    // The two mode lines after the header are the real check. If the header were just skipped,
    // 800x600 and 640x480 would be added to HDMI-1, which must keep its single mode.
    std::string text = std::string("HDMI-1 connected 1920x1080+0+0 0mm x 0mm\n"
                                   "   1920x1080     60.00*\n") +
                       c.header + "\n   800x600       60.32  \n   640x480       59.94  \n";
    auto outputs = parse_xrandr_output(text);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].name, "HDMI-1");
    EXPECT_EQ(outputs[0].modes, (std::vector<DisplayMode>{mode(1920, 1080, 60.0f, true)}));
  }
}

TEST(ParseXrandr, TextsWithoutOutputsGiveNothing) {
  // The fourth text is a well-formed mode line with no output before it, which is dropped without
  // an error.
  for (const char* text : {"", "\n\n", "Screen 0: minimum 8 x 8, current 1024 x 768, maximum 32767 x 32767\n",
                           "   1920x1080     60.00*+\n", "Can't open display\n"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_xrandr_output(text).empty());
  }
}

TEST(ParseXrandr, HeaderGeometryAndSize) {
  struct Case {
    const char* header;
    std::int32_t x, y;
    bool enabled;
    std::uint32_t width_mm, height_mm;
    bool primary;
  };
  // Numbers that do not fit count as unreadable: 99999999999 is too large for a signed 32-bit x,
  // and 4294967296 is one more than an unsigned 32-bit width can hold, so both become 0 while
  // their neighbours keep their values. In "+-10+5" the minus belongs to the number and gives x
  // -10. A geometry word sets enabled even when its position is not usable. A final "primary" has
  // no space after it and so does not count.
  const Case cases[] = {
      {"A connected 1280x1024+1920+0 340mm x 190mm", 1920, 0, true, 340, 190, false},
      {"A connected 1024x768+-10+5", -10, 5, true, 0, 0, false},
      {"A connected primary 800x600+12+34 0mm x 0mm", 12, 34, true, 0, 0, true},
      // Connected but switched off: no geometry word.
      {"A connected (normal left inverted right x axis y axis)", 0, 0, false, 0, 0, false},
      // A position number that does not read is 0; the other one stands.
      {"A connected 800x600+abc+7", 0, 7, true, 0, 0, false},
      // Three numbers after the first '+': the position is not taken from that word.
      {"A connected 800x600+1+2+3", 0, 0, true, 0, 0, false},
      // The last geometry word with two numbers decides.
      {"A connected 800x600+1+2 640x480+30+40", 30, 40, true, 0, 0, false},
      {"A connected 800x600+1+2 640x480+3+4+5", 1, 2, true, 0, 0, false},
      {"A connected 800x600+99999999999+1", 0, 1, true, 0, 0, false},
      // Sizes that do not read are 0, independently.
      {"A connected 800x600+0+0 wide mm x 190mm", 0, 0, true, 0, 190, false},
      {"A connected 800x600+0+0 340mm x 19a0mm", 0, 0, true, 340, 0, false},
      {"A connected 800x600+0+0 340mm x  77 ", 0, 0, true, 340, 77, false},
      {"A connected 800x600+0+0 4294967296mm x 1mm", 0, 0, true, 0, 1, false},
      // "primary" counts only as a word between spaces.
      {"A connected primary", 0, 0, false, 0, 0, false},
      {"A connected notprimary 800x600+0+0", 0, 0, true, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // The header is passed without a line feed, so the record must also be closed at the end of
    // the text.
    auto outputs = parse_xrandr_output(c.header);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].name, "A");
    EXPECT_EQ(outputs[0].x, c.x);
    EXPECT_EQ(outputs[0].y, c.y);
    EXPECT_EQ(outputs[0].enabled, c.enabled);
    EXPECT_EQ(outputs[0].width_mm, c.width_mm);
    EXPECT_EQ(outputs[0].height_mm, c.height_mm);
    EXPECT_EQ(outputs[0].primary, c.primary);
    EXPECT_TRUE(outputs[0].modes.empty());
  }
}

TEST(ParseXrandr, ModeLines) {
  struct Case {
    const char* line;
    std::vector<DisplayMode> modes;
  };
  // A size that is not exactly two numbers around an "x" drops the whole line, rates included, as
  // with 1920x1080i or 1024x768_60.00. Within a good line an unreadable word is skipped alone:
  // "abc 75.00 inf nan 70.1" still gives 75.0 and 70.1. A mark standing before the first rate has
  // nothing to attach to and is ignored. The order of the marks does not matter, so "60+*" sets
  // both flags.
  const Case cases[] = {
      {"   1920x1080     60.00*+  59.94    50.00  ",
       {mode(1920, 1080, 60.0f, true, true), mode(1920, 1080, 59.94f), mode(1920, 1080, 50.0f)}},
      {"   1920x1080i    60.00    50.00  ", {}},
      {"   1920x1080", {}},
      {"   1024x768_60.00  60.00", {}},
      {"   widex768      60.00", {}},
      {"   1024768       60.00", {}},
      // xrandr's preferred flag after a blank current flag: the '+' marks the rate before it.
      {"   1024x768      60.00 + 59.9*", {mode(1024, 768, 60.0f, false, true), mode(1024, 768, 59.9f, true)}},
      {"   1920x1080     60.00    59.94 +  50.00*",
       {mode(1920, 1080, 60.0f), mode(1920, 1080, 59.94f, false, true), mode(1920, 1080, 50.0f, true)}},
      {"   1920x1080     60.00*   59.94 +", {mode(1920, 1080, 60.0f, true), mode(1920, 1080, 59.94f, false, true)}},
      {"   1024x768      + 60.00", {mode(1024, 768, 60.0f)}},
      {"   1024x768      60.00 * +", {mode(1024, 768, 60.0f, true, true)}},
      {"   1024x768      abc + 60.00", {mode(1024, 768, 60.0f)}},
      {"   1024x768      abc 75.00 inf nan 70.1", {mode(1024, 768, 75.0f), mode(1024, 768, 70.1f)}},
      {"   1024x768      60+*", {mode(1024, 768, 60.0f, true, true)}},
      // Xvfb prints a single 0 Hz rate.
      {"   1280x1024      0.00*", {mode(1280, 1024, 0.0f, true)}},
      // Two spaces are no mode line.
      {"  1024x768      60.00", {}},
      {"\t1024x768      60.00", {}},
      {"      1024x768      60.00", {mode(1024, 768, 60.0f)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The header has no geometry word, so this also shows that modes are collected for an output
    // that is switched off.
    auto outputs = parse_xrandr_output(std::string("A connected\n") + c.line + "\n");
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].modes, c.modes);
  }
}

TEST(ParseXrandr, CurrentIsTheLastStarredAndPreferredTheFirstPlussed) {
  // Stars stand on 60.00 and 60.32, and the later one wins. Pluses stand on 70.00, 60.32 and
  // 56.25, and the first one wins. The choice runs across the mode lines of the output, not within
  // one line.
  auto outputs = parse_xrandr_output(
      "A connected 800x600+0+0\n"
      "   1024x768      60.00*   70.00+\n"
      "   800x600       60.32*+  56.25+\n");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].current_mode, mode(800, 600, 60.32f, true, true));
  EXPECT_EQ(outputs[0].preferred_mode, mode(1024, 768, 70.0f, false, true));
  EXPECT_EQ(outputs[0].modes.size(), 4u);
}

TEST(ParseXrandr, CrLfLinesParseLikeLfLines) {
  // The text is the same sample with a carriage return put before each line feed. If it stayed on
  // the line, it would cling to the last word, such as "296mm" or "60.02*".
  std::string lf = kLaptopAndMonitor;
  std::string crlf;
  for (char ch : lf) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  // Comparing with the parsed LF text covers whole records, names and sizes included; the values
  // themselves are pinned by the first test.
  auto expected = parse_xrandr_output(lf);
  EXPECT_EQ(parse_xrandr_output(crlf), expected);
  // A last line without a line feed still counts.
  EXPECT_EQ(parse_xrandr_output("A connected 1x1+0+0\n   640x480 59.94*").at(0).modes,
            (std::vector<DisplayMode>{mode(640, 480, 59.94f, true)}));
}

TEST(ParseXrandr, WordsSplitAtUnicodeWhiteSpace) {
  // A no-break space and an ideographic space separate words like ASCII blanks do.
  auto outputs = parse_xrandr_output(
      "A connected\u00a0800x600+5+6\u3000 10mm x 20mm\n"
      "   800x600\u00a060.00*\u2003 56.25\n");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].name, "A");
  EXPECT_EQ(outputs[0].x, 5);
  EXPECT_EQ(outputs[0].y, 6);
  EXPECT_EQ(outputs[0].modes, (std::vector<DisplayMode>{mode(800, 600, 60.0f, true), mode(800, 600, 56.25f)}));
}

TEST(ResolutionFmt, WritesWidthXHeight) {
  EXPECT_EQ((Resolution{3840, 2160}.fmt()), "3840x2160");
  EXPECT_EQ((Resolution{0, 0}.fmt()), "0x0");
  // The largest 32-bit value shows that the width is printed as unsigned; as a signed number it
  // would come out as -1.
  EXPECT_EQ((Resolution{4294967295u, 7}.fmt()), "4294967295x7");
}
