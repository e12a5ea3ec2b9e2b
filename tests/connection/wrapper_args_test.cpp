// The session record: the writer's exact bytes, the envelope, and the strict readers.
#include "kelta/connection/wrapper_args.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <span>

#include "kelta/sdk/cipher/cipher.hpp"
#include "kelta/sdk/cipher/keys.hpp"
#include "kelta/sdk/process/process.hpp"

using namespace kelta_connection;

namespace {

// The values cover what the writer must handle: a quote, a backslash, a line break, non-ASCII
// text, empty strings, and optional members both set and unset. The golden text and the
// replacements in RefusalsNameTheProblem repeat some of them literally, so a change here must be
// made there too.
FreeRdpWrapperArgs sample_rdp() {
  FreeRdpWrapperArgs a;
  a.title = "VM \"one\"";
  a.fullscreen = true;
  a.multimon = false;
  a.window_size = std::nullopt;
  a.usb = true;
  a.usb_auto_connect = false;
  a.spice_vv = "[virt-viewer]\nhost=h";
  a.blackusb = std::nullopt;
  a.rdp_args = {"/v:10.0.0.1", "/u:bob"};
  a.username = "bob";
  a.password = "p\\w";
  a.gateway_username = "";
  a.gateway_password = "";
  a.vmid = "vm-1";
  a.vmname = "\xE4\xB8\xAD";
  a.host = "10.0.0.1";
  a.freerdp_version = "3";
  a.language = "zh";
  a.menubar = true;
  return a;
}

// Sets the optional members the other way round from the RDP sample, with blackusb given and
// spice_vv unset, and has an empty argument list, which must be written as [].
MoonlightWrapperArgs sample_moonlight() {
  MoonlightWrapperArgs m;
  m.title = "KELTA Moonlight";
  m.fullscreen = false;
  m.usb = false;
  m.usb_auto_connect = true;
  m.spice_vv = std::nullopt;
  m.blackusb = "0x1234:*";
  m.moonlight_args = {};
  m.language = "";
  return m;
}

// A whole RDP record as JSON text with one member replaced or removed.
std::string rdp_json_without(std::string_view member) {
  // The ordered type keeps the writer's member order, so the result differs from a real record
  // only by the missing member.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(*WrapperArgs{sample_rdp()}.serialize());
  j.erase(std::string(member));
  return j.dump();
}

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // The high four bits come first, so the byte 0x1f gives "1f".
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  // Writing the bound as i + 1 avoids an underflow on empty text and drops an odd last digit, so
  // "1fa" gives the single byte 0x1f. stoi throws when a pair does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

}  // namespace

TEST(WrapperArgsWriter, GoldenBytes) {
  // The comparison fixes the member order, the absence of blanks, null for unset optional members,
  // and non-ASCII text written as raw UTF-8. The protocol tag comes from the payload's type, as
  // the sample has no such member.
  EXPECT_EQ(*WrapperArgs{sample_rdp()}.serialize(),
            R"({"protocol":"rdp","title":"VM \"one\"","fullscreen":true,"multimon":false,)"
            R"("window_size":null,"usb":true,"usb_auto_connect":false,)"
            R"("spice_vv":"[virt-viewer]\nhost=h","blackusb":null,"rdp_args":["/v:10.0.0.1","/u:bob"],)"
            R"("username":"bob","password":"p\\w","gateway_username":"","gateway_password":"",)"
            R"("vmid":"vm-1","vmname":"中","host":"10.0.0.1","freerdp_version":"3",)"
            R"("language":"zh","menubar":true})");
  EXPECT_EQ(*WrapperArgs{sample_moonlight()}.serialize(),
            R"({"protocol":"moonlight","title":"KELTA Moonlight","fullscreen":false,"usb":false,)"
            R"("usb_auto_connect":true,"spice_vv":null,"blackusb":"0x1234:*","moonlight_args":[],)"
            R"("language":""})");
}

TEST(WrapperArgsWriter, EscapesControlCharacters) {
  MoonlightWrapperArgs m = sample_moonlight();
  // The literal has 12 characters, so a length of 13 takes in its terminating zero and the title
  // ends with a real zero byte.
  m.title = std::string("a\x01\b\t\n\f\r\x1f\x7f/\"\\", 13);
  std::string json = *WrapperArgs{m}.serialize();
  EXPECT_NE(json.find(R"("title":"a\u0001\b\t\n\f\r\u001f)" "\x7f" R"(/\"\\\u0000")"), std::string::npos)
      << json;
}

TEST(WrapperArgsWriter, RefusesTextThatIsNotUtf8) {
  FreeRdpWrapperArgs a = sample_rdp();
  // The byte 0xff cannot occur in UTF-8. The error must name the member without repeating its
  // bytes, as this one is a password.
  a.password = "\xff\xfe";
  auto json = WrapperArgs{a}.serialize();
  ASSERT_FALSE(json.has_value());
  EXPECT_NE(json.error().find("`password`"), std::string::npos);
  EXPECT_EQ(json.error().find('\xff'), std::string::npos);
  a = sample_rdp();
  // A lead byte without its continuation byte. The record is reset first, so this list element is
  // the only possible reason for the refusal.
  a.rdp_args.push_back("\xc3");
  EXPECT_FALSE(WrapperArgs{a}.serialize().has_value());
}

TEST(WrapperArgsRoundTrip, ThroughTheCipherWithEveryMemberKept) {
  // Mixes JSON escapes, a control character, and UTF-8 sequences of three and four bytes.
  const std::string tricky = "q\"b\\s\nl\r\x01 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x94\x91";
  FreeRdpWrapperArgs rdp = sample_rdp();
  rdp.title = tricky;
  // Both flags are the opposite of the sample's, so a reader that swapped them or fell back to a
  // default of false for multimon would be caught.
  rdp.fullscreen = false;
  rdp.multimon = true;
  rdp.window_size = "1280x720";
  rdp.blackusb = tricky;
  // The empty argument must survive as an element of its own, or later arguments would move up.
  rdp.rdp_args = {tricky, "", "/p:" + tricky};
  rdp.password = tricky;
  rdp.gateway_password = tricky;
  rdp.language = tricky;
  MoonlightWrapperArgs ml = sample_moonlight();
  ml.moonlight_args = {"stream", tricky};
  ml.spice_vv = tricky;
  ml.language = "ja";
  // Both payload types take the full path: serialize, encrypt, decrypt, parse, compare.
  for (const WrapperArgs& record : {WrapperArgs{rdp}, WrapperArgs{ml}}) {
    std::string hex = kelta_cipher::encrypt_hex(*record.serialize());
    auto back = parse_wrapper_args(kelta_cipher::decrypt_hex(hex));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, record);
  }
}

TEST(WrapperArgsRoundTrip, OpensslDecryptsTheEnvelopeToTheJson) {
  std::string json = *WrapperArgs{sample_rdp()}.serialize();
  std::string hex = kelta_cipher::encrypt_hex(json);
  // AES works in blocks of 16 bytes, which is 32 hex digits, and CBC with padding yields whole
  // blocks.
  ASSERT_EQ(hex.size() % 32, 0u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  namespace keys = kelta_cipher::keys;
  kelta_process::RunOptions options;
  // openssl expects the raw ciphertext here, while the envelope is its hex form.
  options.input = from_hex(hex);
  // With -K and -iv openssl derives nothing from a passphrase and expects no salt header. It
  // strips the standard padding by default, so equal output confirms the padding as well as the
  // cipher.
  auto out = kelta_process::run_capture({"openssl", "enc", "-d", "-aes-256-cbc", "-K",
                                         to_hex(keys::SHARED_AES_KEY), "-iv",
                                         to_hex(keys::SHARED_AES_IV)},
                                        options);
  // Separates a program that could not be run from one that ran and reported failure, which the
  // next line checks.
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_TRUE(out->status.success());
  EXPECT_EQ(out->stdout_bytes, json);
}

TEST(WrapperArgsReader, OrderAndExtraMembersDoNotMatter) {
  std::string base = *WrapperArgs{sample_rdp()}.serialize();
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(base);
  // Assigning to an existing member would keep its place, so it is erased first and then added at
  // the end.
  j.erase("protocol");
  j["protocol"] = "rdp";  // the tag last
  // The nested "title" has the wrong type on purpose: a reader that looked inside unknown members
  // would take it for the record's own title and refuse the text.
  j["unknown"] = {{"nested", {1, 2, {{"title", 5}}}}};
  j["also_unknown"] = nullptr;
  nlohmann::ordered_json reversed = nlohmann::ordered_json::object();
  // Reversing puts the two unknown members ahead of the tag, so the reader must skip values before
  // it knows the payload type.
  for (auto it = j.rbegin(); it != j.rend(); ++it) reversed[it.key()] = it.value();
  // The last form adds indentation and trailing white space, which is accepted. Other trailing
  // text is refused, as RefusalsNameTheProblem shows.
  for (const auto& text : {j.dump(), reversed.dump(), j.dump(2) + " \t\r\n"}) {
    auto got = parse_wrapper_args(text);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, WrapperArgs{sample_rdp()});
  }
}

TEST(WrapperArgsReader, AbsentOptionalMembersTakeTheirDefaults) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(*WrapperArgs{sample_rdp()}.serialize());
  // The sample has menubar, language and spice_vv set, so their checks below show that the default
  // really took effect. multimon, window_size and blackusb already equal their defaults and only
  // show that absence is accepted.
  for (const char* m : {"multimon", "menubar", "language", "window_size", "spice_vv", "blackusb"}) j.erase(m);
  auto got = parse_wrapper_args(j.dump());
  ASSERT_TRUE(got.has_value()) << got.error();
  const auto& rdp = std::get<FreeRdpWrapperArgs>(got->payload);
  EXPECT_FALSE(rdp.multimon);
  EXPECT_FALSE(rdp.menubar);
  EXPECT_EQ(rdp.language, "");
  EXPECT_FALSE(rdp.window_size || rdp.spice_vv || rdp.blackusb);
  EXPECT_EQ(rdp.freerdp_version, "3");
}

TEST(WrapperArgsReader, RefusalsNameTheProblem) {
  std::string full = *WrapperArgs{sample_rdp()}.serialize();
  // Edits the text and not a parsed object, because an object cannot hold the duplicate members
  // some cases need. Only the first match is replaced. If the sample no longer contains the
  // pattern, the expectation names it and replace then throws.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = full;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  struct Case {
    std::string text;
    const char* error_part;
  } cases[] = {
      {rdp_json_without("freerdp_version"), "missing field `freerdp_version`"},
      {rdp_json_without("title"), "missing field `title`"},
      {with(R"("username":"bob")", R"("username":null)"), "`username`"},
      {with(R"("fullscreen":true)", R"("fullscreen":1)"), "`fullscreen`"},
      {with(R"("fullscreen":true)", R"("fullscreen":"true")"), "`fullscreen`"},
      {with(R"("window_size":null)", R"("window_size":5)"), "`window_size`"},
      {with(R"(["/v:10.0.0.1","/u:bob"])", R"(["/v:10.0.0.1",2])"), "`rdp_args`"},
      {with(R"(["/v:10.0.0.1","/u:bob"])", R"("/v:10.0.0.1")"), "`rdp_args`"},
      {with(R"("vmid":"vm-1")", R"("vmid":"vm-1","vmid":"vm-2")"), "duplicate field `vmid`"},
      {with(R"("menubar":true)", R"("menubar":true,"menubar":true)"), "duplicate field `menubar`"},
      {with(R"({"protocol":"rdp")", R"({"protocol":"rdp","protocol":"rdp")"), "duplicate field `protocol`"},
      {with(R"("protocol":"rdp")", R"("protocol":5)"), "`protocol`"},
      {full + " x", "syntax error"},
      {full + "{}", "syntax error"},
      {"[1]", "expected an object"},
  };
  for (const auto& c : cases) {
    auto got = parse_wrapper_args(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
    // The position is required for each kind of refusal, including a missing field, where no
    // single token is at fault.
    EXPECT_NE(got.error().find("line"), std::string::npos) << got.error();
  }
}

TEST(WrapperArgsReader, UntaggedFormAndTagValues) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(*WrapperArgs{sample_rdp()}.serialize());
  // The null entry stands for no tag at all. "RDP" shows that the tag is case-sensitive, and
  // "spice" that an unknown protocol is refused.
  for (const nlohmann::ordered_json& tag : {nlohmann::ordered_json(), nlohmann::ordered_json("RDP"),
                                            nlohmann::ordered_json("spice")}) {
    nlohmann::ordered_json k = j;
    if (tag.is_null()) k.erase("protocol"); else k["protocol"] = tag;
    auto tagged = parse_wrapper_args(k.dump());
    ASSERT_FALSE(tagged.has_value()) << k.dump();
    if (tag.is_null()) {
      EXPECT_NE(tagged.error().find("missing field `protocol`"), std::string::npos);
    }
    // The legacy reader does not use the tag: it takes the same text as an RDP record whether the
    // tag is absent or has a value the tagged reader refuses.
    auto legacy = parse_legacy_wrapper_args(k.dump());
    ASSERT_TRUE(legacy.has_value()) << legacy.error();
    EXPECT_EQ(*legacy, sample_rdp());
  }
  EXPECT_NE(parse_legacy_wrapper_args("\"text\"").error().find("struct FreeRdpWrapperArgs"),
            std::string::npos);
}

// The tag selects the Moonlight members, so the first reader misses moonlight_args. The legacy
// reader expects an RDP record whatever the tag says, and rdp_args is the first required member it
// does not find.
TEST(WrapperArgsReader, MoonlightWithoutArgumentsFailsBothReadings) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(*WrapperArgs{sample_moonlight()}.serialize());
  j.erase("moonlight_args");
  auto tagged = parse_wrapper_args(j.dump());
  ASSERT_FALSE(tagged.has_value());
  EXPECT_NE(tagged.error().find("missing field `moonlight_args`"), std::string::npos) << tagged.error();
  auto legacy = parse_legacy_wrapper_args(j.dump());
  ASSERT_FALSE(legacy.has_value());
  EXPECT_NE(legacy.error().find("missing field `rdp_args`"), std::string::npos) << legacy.error();
}

TEST(WrapperArgsReader, PlainJsonPassesTheEnvelopeUnchanged) {
  std::string json = *WrapperArgs{sample_moonlight()}.serialize();
  // The JSON starts with a brace, which is not a hex digit, and decrypt_hex must hand such text
  // back unchanged for this to parse.
  auto got = parse_wrapper_args(kelta_cipher::decrypt_hex(json));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, WrapperArgs{sample_moonlight()});
}

TEST(WrapperArgsReader, SyntaxErrorsDoNotEchoTheRecord) {
  // The three texts fail in different places: after a complete string, at an unquoted value, and
  // at a raw control character inside a string. JSON parsers often quote the token they stopped
  // at, which here would reveal the password, so the error may give only the position.
  for (const char* text : {R"({"password":"hunter2" x})", R"({"password":hunter2})",
                           "{\"password\":\"hunter2\x01\"}"}) {
    auto got = parse_legacy_wrapper_args(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().find("hunter2"), std::string::npos) << got.error();
    EXPECT_NE(got.error().find("line"), std::string::npos) << got.error();
  }
}
