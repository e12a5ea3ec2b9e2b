/*
 * Pins down how blacklist text turns into rules, which devices those rules block, and how a vague
 * device description gets a better name. Case tables feed the parser directly, or a small
 * sysfs-like tree is written to disk and queried through SysfsUsbTables. The device passed in
 * carries a description and ids, the tree supplies names and interface classes, and the two are
 * joined by vendor and product id. A tree should be complete before its first lookup, because scan
 * results are reused for thirty seconds.
 */
#include "kelta/usbredir/filter.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include "kelta/usbredir/text.hpp"
#include "sysfs_fixture.hpp"
#include "kelta/testing/case_names.hpp"

using namespace kelta_usb;
using kelta_usb_test::SysfsFixture;
using namespace std::chrono_literals;

namespace {

// The default id equals the directory of the composite HID device in build_tree, yet a device made
// here with ids 3333:4444 is not blocked by class:03. Lookups go by vid and pid, so the id can
// stay at its default.
UsbDevice dev(std::string desc, std::uint16_t vid, std::uint16_t pid, std::string id = "1-1") {
  return UsbDevice{std::move(id), std::move(desc), vid, pid, false};
}

// Starts from an empty rule set, so the result holds only what the text added; parse_usb_blacklist
// itself appends to whatever it is given.
UsbFilterRules parsed(std::string_view text) {
  UsbFilterRules rules;
  parse_usb_blacklist(rules, text);
  return rules;
}

struct RuleCase {
  std::string text;
  UsbFilterRules expected;
};

class RuleSyntax : public testing::TestWithParam<RuleCase> {};

TEST_P(RuleSyntax, ParsesIntoRules) {
  EXPECT_EQ(parsed(GetParam().text), GetParam().expected) << "text: " << GetParam().text;
}

// Limits follow from the value, not the digit count: 1FF exceeds one byte and 10000 exceeds
// sixteen bits, so both are dropped, while 0000ff is still 0xFF. A leading plus is accepted before
// digits but is nothing on its own. Only the first colon ends a keyword prefix, so a:b survives as
// a keyword, whereas 1:2:3 has one piece too many for an id pair.
INSTANTIATE_TEST_SUITE_P(
    Table, RuleSyntax,
    testing::Values(
        RuleCase{"class:03,keyword:Card Reader,1a2b:3c4d",
                 {ClassRule{0x03}, KeywordRule{"CARD READER"}, VidPidRule{0x1A2B, 0x3C4D}}},
        // Prefixes are lower case exactly; hex has no 0x; exactly two pieces; ranges hold.
        RuleCase{"CLASS:03", {}}, RuleCase{"Keyword:x", {}}, RuleCase{"0x1a2b:3c4d", {}},
        RuleCase{"1:2:3", {}}, RuleCase{"class:1FF", {}}, RuleCase{"keyword:", {}},
        RuleCase{"keyword:   ", {}}, RuleCase{"10000:1", {}}, RuleCase{"class:-1", {}},
        RuleCase{"class:+", {}}, RuleCase{"class:", {}}, RuleCase{"plain words", {}},
        RuleCase{":", {}}, RuleCase{"1a2b:", {}}, RuleCase{",, ,", {}}, RuleCase{"", {}},
        RuleCase{"class:0x03", {}}, RuleCase{"1a 2b:3c4d", {}},
        RuleCase{"keyword:a:b", {KeywordRule{"A:B"}}},
        RuleCase{"class: +0A ", {ClassRule{0x0A}}},
        RuleCase{"class:0000ff", {ClassRule{0xFF}}},
        RuleCase{" 1A2B : 3c4d ", {VidPidRule{0x1A2B, 0x3C4D}}},
        RuleCase{"+1:0001", {VidPidRule{0x0001, 0x0001}}},
        // Full Unicode upper-casing; Unicode white space is trimmed.
        RuleCase{"keyword:straße", {KeywordRule{"STRASSE"}}},
        RuleCase{"\xC2\xA0keyword:\xE3\x80\x80x y\xE2\x80\x83", {KeywordRule{"X Y"}}},
        // A line break is not a separator: it stays inside the keyword.
        RuleCase{"keyword:a\nb", {KeywordRule{"A\nB"}}},
        // Bad parts are skipped; good ones around them still count.
        RuleCase{"class:zz, keyword:pen ,1:2:3, 05ac:1234",
                 {KeywordRule{"PEN"}, VidPidRule{0x05AC, 0x1234}}}),
    kelta_testing::CaseNamedBy<&RuleCase::text>());

// Duplicates are judged after normalising: mouse becomes MOUSE and class:3 becomes 0x03, both
// already among the four defaults, and the two spellings of 1A2B:3C4D are one rule. Five parts
// therefore add just two rules, giving six.
TEST(RuleList, EqualRulesAreAddedOnce) {
  UsbFilterRules rules = default_usb_blacklist();
  parse_usb_blacklist(rules, "keyword:mouse, class:3, 1A2B:3C4D, 1a2b:3c4d, keyword:Pen");
  EXPECT_EQ(rules, (UsbFilterRules{KeywordRule{"KEYBOARD"}, KeywordRule{"MOUSE"},
                                   KeywordRule{"TOUCHPAD"}, ClassRule{0x03},
                                   VidPidRule{0x1A2B, 0x3C4D}, KeywordRule{"PEN"}}));
}

struct BlockCase {
  std::string name;
  std::string rules;
  UsbDevice device;
  bool blocked;
};

// The fixture: a composite device with a mass-storage and a HID interface, a second device
// with the same ids and no interfaces, a plain storage stick, a named reader that the
// library describes with nothing, and an all-zero entry with a HID interface.
void build_tree(SysfsFixture& fx) {
  // Sharing ids with 1-2 is deliberate input for the twin check: classes are gathered per id pair,
  // so 1111:2222 maps to both 08 and 03 whichever of the two devices is meant.
  fx.device("1-1", 0x1111, 0x2222, "Acme", "Combo");
  fx.interface("1-1", "1.0", "08");
  fx.interface("1-1", "1.1", "03");
  fx.device("1-2", 0x1111, 0x2222, "Acme", "Combo Twin");
  fx.device("1-3", 0x3333, 0x4444, "Stick Co", "Flash");
  fx.interface("1-3", "1.0", "08");
  fx.device("1-4", 0x5555, 0x6666, "Acme", "Card Reader");
  fx.interface("1-4", "1.0", "0b");
  // Both ids are zero, which is also what an unreadable id file yields, so this entry must
  // contribute neither a class nor a name despite having both.
  fx.device("1-5", 0x0000, 0x0000, "Ghost", "Zero");
  fx.interface("1-5", "1.0", "03");
  fx.interface("1-3", "1.1", "not hex");  // skipped
  fx.file("usb1/bInterfaceClass", "09\n");  // no idVendor beside it: skipped
}

class Blocking : public testing::TestWithParam<BlockCase> {};

// A new tree and new tables per case keep a cached scan from one case out of the next.
TEST_P(Blocking, DecidesLikeTheRules) {
  SysfsFixture fx;
  build_tree(fx);
  SysfsUsbTables tables(fx.root());
  UsbFilterRules rules = parsed(GetParam().rules);
  EXPECT_EQ(usb_device_blocked(rules, GetParam().device, tables), GetParam().blocked);
}

// Keywords are looked for in the upper-cased description, and the sysfs name is consulted only
// when that description is empty: 5555:6666 then reads ACME CARD READER and contains ACME CARD.
// With no sysfs name either, the keyword usb does not match, so the "USB Device (7777:8888)" style
// of placeholder plays no part in blocking. The explicit string lengths are needed because a plain
// literal would end at its first NUL byte.
INSTANTIATE_TEST_SUITE_P(
    Table, Blocking,
    testing::Values(
        BlockCase{"keyword_substring", "keyword:receiver", dev("Wireless USB Receiver", 1, 2), true},
        BlockCase{"keyword_longer_than_name_part", "keyword:Receivers", dev("Wireless USB Receiver", 1, 2), false},
        BlockCase{"keyword_ignores_case_of_desc", "keyword:wireless", dev("wireless thing", 1, 2), true},
        BlockCase{"keyword_full_case_mapping", "keyword:STRASSE", dev("Straße Stick", 1, 2), true},
        BlockCase{"empty_desc_uses_sysfs_name", "keyword:card reader", dev("", 0x5555, 0x6666), true},
        BlockCase{"empty_desc_sysfs_name_has_manufacturer", "keyword:acme card", dev("", 0x5555, 0x6666), true},
        BlockCase{"desc_wins_over_sysfs_name", "keyword:reader", dev("Something", 0x5555, 0x6666), false},
        BlockCase{"empty_desc_without_sysfs_name", "keyword:usb", dev("", 0x7777, 0x8888), false},
        BlockCase{"class_on_one_interface_of_composite", "class:03", dev("Combo", 0x1111, 0x2222), true},
        BlockCase{"class_of_other_interface", "class:08", dev("Combo", 0x1111, 0x2222), true},
        BlockCase{"class_absent", "class:03", dev("Flash", 0x3333, 0x4444), false},
        BlockCase{"class_lower_case_hex_in_sysfs", "class:0B", dev("x", 0x5555, 0x6666), true},
        BlockCase{"class_unknown_device", "class:08", dev("x", 0x9999, 0x9999), false},
        BlockCase{"zero_ids_never_in_class_table", "class:03", dev("Ghost", 0, 0), false},
        BlockCase{"class_without_device_dir", "class:09", dev("x", 0, 0), false},
        BlockCase{"vidpid_equal", "3333:4444", dev("Flash", 0x3333, 0x4444), true},
        BlockCase{"vidpid_vendor_only_equal", "3333:4445", dev("Flash", 0x3333, 0x4444), false},
        BlockCase{"no_rules", "", dev("Keyboard", 0x1111, 0x2222), false},
        // A NUL byte once cut the keyword to nothing, and the empty keyword blocked every name.
        BlockCase{"keyword_with_nul_byte", std::string("keyword:\0x", 10), dev("Flash", 0x3333, 0x4444), false},
        BlockCase{"keyword_nul_only", std::string("keyword:\0", 9), dev("Flash", 0x3333, 0x4444), false},
        BlockCase{"keyword_with_nul_matches_same_bytes", std::string("keyword:a\0b", 11),
                  dev(std::string("xA\0By", 5), 1, 2), true}),
    kelta_testing::CaseNamed());

TEST(Blocking, DefaultRulesCatchInputDevicesAndHidInterfaces) {
  SysfsFixture fx;
  build_tree(fx);
  SysfsUsbTables tables(fx.root());
  const auto rules = default_usb_blacklist();
  // Ids 1:1 are not in the tree, so these three can only be caught by their keywords.
  EXPECT_TRUE(usb_device_blocked(rules, dev("USB Keyboard", 1, 1), tables));
  EXPECT_TRUE(usb_device_blocked(rules, dev("Optical Mouse", 1, 1), tables));
  EXPECT_TRUE(usb_device_blocked(rules, dev("Precision Touchpad", 1, 1), tables));
  // The twin entry has no HID interface itself, but shares the ids of one that does.
  EXPECT_TRUE(usb_device_blocked(rules, dev("Combo Twin", 0x1111, 0x2222), tables));
  // Its one readable interface class is 08; the unreadable second one must not count as a match.
  EXPECT_FALSE(usb_device_blocked(rules, dev("Flash", 0x3333, 0x4444), tables));
}

struct NameCase {
  std::string desc;
  std::uint16_t vid, pid;
  std::string expected;
};

class DeviceNames : public testing::TestWithParam<NameCase> {};

// The extra entries cover partial names: one half alone is used without padding, and a blank
// manufacturer counts as absent. Entry 2-4 is found under AAAA:0000, showing that a zero product
// id alone does not exclude a device.
TEST_P(DeviceNames, FillsGenericDescriptions) {
  SysfsFixture fx;
  build_tree(fx);
  fx.device("2-1", 0xAAAA, 0x0001, "Only Maker", std::nullopt);
  fx.device("2-2", 0xAAAA, 0x0002, std::nullopt, "Only Product");
  fx.device("2-3", 0xAAAA, 0x0003, "  \n", std::nullopt);  // blank: no name at all
  fx.file("2-4/idVendor", "aaaa\n");                         // no idProduct: pid 0
  fx.file("2-4/product", "Half\n");
  SysfsUsbTables tables(fx.root());
  std::vector<UsbDevice> devices{dev(GetParam().desc, GetParam().vid, GetParam().pid)};
  fill_usb_device_names(devices, tables);
  EXPECT_EQ(devices[0].desc, GetParam().expected);
}

// A sysfs name replaces an empty or generic description but never a specific one such as My
// Reader. When sysfs has no name, only an empty description gets the placeholder with ids; Unknown
// USB Device stays as it is. For 0000:0000 the placeholder appears although the tree has Ghost
// Zero under those ids.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceNames,
    testing::Values(NameCase{"", 0x5555, 0x6666, "Acme Card Reader"},
                    NameCase{"USB Device", 0x5555, 0x6666, "Acme Card Reader"},
                    NameCase{"USB Device 0x5555", 0x5555, 0x6666, "Acme Card Reader"},
                    NameCase{"Unknown USB Device", 0x5555, 0x6666, "Acme Card Reader"},
                    NameCase{"My Reader", 0x5555, 0x6666, "My Reader"},
                    NameCase{"", 0x1A2B, 0x3C4D, "USB Device (1A2B:3C4D)"},
                    NameCase{"", 0x0001, 0x00ff, "USB Device (0001:00FF)"},
                    NameCase{"Unknown USB Device", 0x1A2B, 0x3C4D, "Unknown USB Device"},
                    NameCase{"USB Device", 0x1A2B, 0x3C4D, "USB Device"},
                    NameCase{"", 0xAAAA, 0x0001, "Only Maker"},
                    NameCase{"", 0xAAAA, 0x0002, "Only Product"},
                    NameCase{"", 0xAAAA, 0x0003, "USB Device (AAAA:0003)"},
                    NameCase{"", 0xAAAA, 0x0000, "Half"},
                    NameCase{"", 0x0000, 0x0000, "USB Device (0000:0000)"}),
    kelta_testing::CaseNamedBy<&NameCase::desc>());

TEST(DeviceNames, FirstEntryInDirectoryOrderWins) {
  SysfsFixture fx;
  fx.device("3-1", 0x1234, 0x5678, "First", "One");
  fx.device("3-2", 0x1234, 0x5678, "Second", "One");
  // Directory order is the file system's; read it the way the scan does.
  std::string first;
  DIR* d = opendir(fx.root().c_str());
  // Stops here on failure, since readdir and closedir need a valid stream.
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "3-1" || n == "3-2") {
      first = n;
      break;
    }
  }
  closedir(d);
  SysfsUsbTables tables(fx.root());
  // Nothing changes the directory between the two reads, so the scan should meet the same entry
  // first.
  EXPECT_EQ(tables.sysfs_usb_device_name(0x1234, 0x5678),
            first == "3-1" ? "First One" : "Second One");
}

// An absent directory is an ordinary empty result, not an error, and a class rule then matches
// nothing.
TEST(SysfsTables, MissingDirectoryGivesEmptyTables) {
  SysfsFixture fx;
  SysfsUsbTables tables(fx.root() / "absent");
  EXPECT_TRUE(tables.enumerate_usb_devices().empty());
  EXPECT_TRUE(tables.usb_interface_classes().empty());
  UsbFilterRules rules = parsed("class:03");
  EXPECT_FALSE(usb_device_blocked(rules, dev("x", 0x1111, 0x2222), tables));
}

TEST(SysfsTables, ScansAgainOnlyAfterThirtySeconds) {
  SysfsFixture fx;
  fx.device("1-1", 0x1111, 0x2222, "Acme", "Old");
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  // The lambda captures now by reference, so advancing the variable moves the clock the tables
  // see.
  SysfsUsbTables tables(fx.root(), [&] { return now; });
  EXPECT_EQ(tables.enumerate_usb_devices().size(), 1u);
  // Queries the class table too before the new device exists, so both kinds of lookup have an old
  // result to hold on to.
  EXPECT_TRUE(tables.usb_interface_classes().empty());

  fx.device("1-2", 0x3333, 0x4444, "Acme", "New");
  fx.interface("1-2", "1.0", "03");
  now += 29s;
  // At 29 seconds the old scan still answers, even though the new files are on disk.
  EXPECT_FALSE(tables.sysfs_usb_device_name(0x3333, 0x4444).has_value());
  EXPECT_TRUE(tables.usb_interface_classes().empty());

  // Exactly 30 seconds after the first scan is already enough for a new one; the boundary is
  // inclusive.
  now += 1s;
  EXPECT_EQ(tables.sysfs_usb_device_name(0x3333, 0x4444), "Acme New");
  EXPECT_EQ(tables.usb_interface_classes().at("3333:4444"), (std::set<std::uint8_t>{0x03}));
}

// Hex reading reports malformed, too large (10000 is 65536) and missing files alike as 0, so
// callers cannot tell these from a real zero. Text reading returns nullopt for invalid UTF-8,
// blank and missing files, and trims only the ends, leaving the double space inside Acme  Corp.
TEST(SysfsFiles, HexAndTextReading) {
  SysfsFixture fx;
  fx.file("a", "  1a2b\n");
  fx.file("b", "zz\n");
  fx.file("c", "10000\n");
  fx.file("d", "\xff\xfe");
  fx.file("e", " \t\n");
  fx.file("f", "  Acme  Corp \n");
  EXPECT_EQ(read_sysfs_hex_u16(fx.root() / "a"), 0x1A2B);
  EXPECT_EQ(read_sysfs_hex_u16(fx.root() / "b"), 0);
  EXPECT_EQ(read_sysfs_hex_u16(fx.root() / "c"), 0);
  EXPECT_EQ(read_sysfs_hex_u16(fx.root() / "missing"), 0);
  EXPECT_EQ(read_sysfs_text(fx.root() / "d"), std::nullopt);
  EXPECT_EQ(read_sysfs_text(fx.root() / "e"), std::nullopt);
  EXPECT_EQ(read_sysfs_text(fx.root() / "missing"), std::nullopt);
  EXPECT_EQ(read_sysfs_text(fx.root() / "f"), "Acme  Corp");
}

TEST(CaseMapping, KeepsEveryCharacterAroundNulBytes) {
  // The sharp s takes two bytes and becomes SS, so both strings are 11 bytes long. The literal is
  // split before the e because a hex escape would otherwise swallow it as another digit.
  EXPECT_EQ(to_upper_full(std::string("ab\0stra\xC3\x9F" "e\0", 11)), std::string("AB\0STRASSE\0", 11));
  EXPECT_EQ(to_lower_full(std::string("\0\0A", 3)), std::string("\0\0a", 3));
  EXPECT_EQ(to_upper_full(""), "");
}

// Short values are padded with zeros, as in 03C4, so keys have a fixed width and compare as plain
// text.
TEST(DeviceKey, UpperCaseFourDigits) {
  EXPECT_EQ(device_key(0x1A2B, 0x03C4), "1A2B:03C4");
  EXPECT_EQ(device_key(0, 0xffff), "0000:FFFF");
}

}  // namespace
