#include "kelta/sdk/system/punycode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelta/sdk/util/util.hpp"

using kelta_system::host_to_unicode;
using kelta_system::punycode_decode;

namespace {
std::string utf8(std::u32string_view cps) { return kelta_util::utf8_encode(cps); }
}  // namespace

// The sample strings of RFC 3492 section 7.1: the ASCII form decodes to the Unicode text.
TEST(Punycode, DecodesTheRfcSamples) {
  struct Case {
    const char* id;
    std::u32string unicode;
    std::string ascii;
  } cases[] = {
      {"A Arabic",
       U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
       U"\u0628\u064A\u061F",
       "egbpdaj6bu4bxfgehfvwxn"},
      {"B Chinese simplified", U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587",
       "ihqwcrb4cv8a8dqg056pqjye"},
      {"C Chinese traditional", U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587",
       "ihqwctvzc91f659drss3x8bo0yb"},
      {"D Czech", U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
      {"E Hebrew",
       U"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1"
       U"\u05E8\u05D9\u05DD\u05E2\u05D1\u05E8\u05D9\u05EA",
       "4dbcagdahymbxekheh6e0a7fei0b"},
      {"F Hindi",
       U"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F"
       U"\u094B\u0902\u0928\u0939\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939"
       U"\u0948\u0902",
       "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
      {"G Japanese",
       U"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C"
       U"\u306A\u3044\u306E\u304B",
       "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
      {"I Russian (mixed-case digits)",
       U"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433"
       U"\u043E\u0432\u043E\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
       "b1abfaaepdrnnbgefbaDotcwatmq2g4l"},
      {"J Spanish", U"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol",
       "PorqunopuedensimplementehablarenEspaol-fmd56a"},
      {"L", U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
      {"O", U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2-u9tlzr9756bt3uc0v"},
      {"P", U"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
      {"Q", U"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
      {"R", U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
      {"S basic code points only", U"-> $1.00 <-", "-> $1.00 <--"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(punycode_decode(c.ascii), utf8(c.unicode)) << c.id;
    // With the prefix, in either case, the result is the same.
    EXPECT_EQ(punycode_decode("xn--" + c.ascii), utf8(c.unicode)) << c.id;
    EXPECT_EQ(punycode_decode("XN--" + c.ascii), utf8(c.unicode)) << c.id;
  }
}

TEST(Punycode, LabelDecoding) {
  struct Case {
    std::string label, want;
  } cases[] = {
      {"", ""},
      {"xn--", ""},                                  // prefix alone: the empty label
      {"xn--abc-", "abc"},                           // basic part, nothing encoded
      {"xn--mnchen-3ya", "m\xC3\xBC" "nchen"},
      {"XN--MNCHEN-3YA", "M\xC3\xBC" "NCHEN"},       // basic letters keep their case
      {"Xn--mNcHeN-3yA", "m\xC3\xBC" "NcHeN"},
      {"xn--ihqwcrb4cv8a8dqg056pqjye",
       "\xE4\xBB\x96\xE4\xBB\xAC\xE4\xB8\xBA\xE4\xBB\x80\xE4\xB9\x88\xE4\xB8\x8D\xE8\xAF\xB4"
       "\xE4\xB8\xAD\xE6\x96\x87"},
      {"xn--0y0c", "\xEE\x80\x80"},                  // U+E000, just past the surrogates
      {"xn--dn32g", "\xF4\x8F\xBF\xBF"},             // U+10FFFF, the last scalar value
  };
  for (const auto& c : cases) EXPECT_EQ(punycode_decode(c.label), c.want) << c.label;
}

// Every failure gives the label back exactly, prefix and case included.
TEST(Punycode, UndecodableLabelsComeBackUnchanged) {
  const std::string labels[] = {
      "xn--a*b",              // not a letter or digit after the basic part
      "xn--abc-d_e",
      "xn--abc-\xC3\xA9",     // a non-ASCII character in the encoded part
      "xn--m\xC3\xBCnchen-3ya",  // a non-ASCII basic code point
      "xn--mnchen-3y",        // ends inside a number
      "XN--MNCHEN-3Y",
      "xn--ib9b",             // decodes to U+D800, a surrogate
      "xn--en32g",            // decodes to U+110000, past the last code point
      "xn--4y902716a",        // n + i / (length + 1) overflows (would wrap to 'M')
      "xn--b6902716a",        // i + digit * weight overflows (would wrap to U+0148)
      "xn--bb000000e",        // digit * weight overflows
      "xn--999999999999",
  };
  for (const auto& label : labels) EXPECT_EQ(punycode_decode(label), label) << label;
}

TEST(Punycode, HostNames) {
  struct Case {
    std::string host, want;
  } cases[] = {
      {"", ""},
      {"192.168.1.20", "192.168.1.20"},
      {"VM-Host.Example.COM", "VM-Host.Example.COM"},  // nothing to decode: case kept too
      {"a.xn--mnchen-3ya.b", "a.m\xC3\xBC" "nchen.b"},
      {"A.XN--MNCHEN-3YA.B", "A.M\xC3\xBC" "NCHEN.B"},
      {"Server.xn--mnchen-3ya.DE", "Server.m\xC3\xBC" "nchen.DE"},
      {"xn--mnchen-3ya.", "m\xC3\xBC" "nchen."},     // trailing dot: a last empty label
      {"a..xn--mnchen-3ya", "a..m\xC3\xBC" "nchen"},  // empty labels are kept
      {".xn--abc-.", ".abc."},
      {"xn--", ""},
      {"xn--.xn--", "."},
      {"foo-xn--bar.example", "foo-xn--bar.example"},  // "xn--" inside a label is no prefix
      {"xn--a*b.xn--mnchen-3ya", "xn--a*b.m\xC3\xBC" "nchen"},  // only the bad label stays
      {"h\xC3\xA9.xn--mnchen-3ya", "h\xC3\xA9.m\xC3\xBC" "nchen"},  // Unicode labels left alone
  };
  for (const auto& c : cases) EXPECT_EQ(host_to_unicode(c.host), c.want) << c.host;
}
