// The launcher core's rules: reading the VM data, merging it with the configuration, the
// accounts, the direct-connect object and the dispatch's own answers.
#include "kelta/connection/connection.hpp"

#include <gtest/gtest.h>

#include "kelta/sdk/cipher/cipher.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/config/accessors.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_connection;

namespace {

// A fresh configuration for each case, whatever ran before in this process.
void use_config(kelta_config::ConfigMap map = {}) { kelta_config::replace_config_map(std::move(map)); }

Json vm_with_pool(Json pool) { return Json{{"ip", "10.1.2.3"}, {"pool", {{"pool", std::move(pool)}}}}; }

// What a caller that has only the store builds.
ConnectionContext params_from_store(const Json& data) { return build_connection_params(data, read_session_config()); }

}  // namespace

// Data is unwrapped only when the answer is an object holding both keys. Without success, or
// without data, the whole answer comes back unchanged, and so does an answer that is an array.
// Once both keys are present, data must be an object: an array or null there is an error rather
// than a fallback to the whole answer.
TEST(ExtractResponseData, TakesDataOnlyBesideSuccess) {
  struct Case {
    const char* answer;
    const char* expected;  // nullptr: the error
  } cases[] = {
      {R"({"success":true,"data":{"ip":"a"}})", R"({"ip":"a"})"},
      {R"({"success":false,"data":{"ip":"a"}})", R"({"ip":"a"})"},  // success is not examined
      {R"({"data":{"ip":"a"}})", R"({"data":{"ip":"a"}})"},
      {R"({"success":true,"ip":"b"})", R"({"success":true,"ip":"b"})"},
      {R"({"success":true,"data":[1]})", nullptr},
      {R"({"success":true,"data":null})", nullptr},
      {R"([1,2])", R"([1,2])"},
  };
  for (const auto& c : cases) {
    auto got = extract_response_data(Json::parse(c.answer));
    if (c.expected == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.answer;
      // The exact text matters because connect_vm hands it on as its own error, which the Dispatch
      // test below expects word for word.
      EXPECT_EQ(got.error(), "API response data is not an object");
    } else {
      ASSERT_TRUE(got.has_value()) << c.answer;
      EXPECT_EQ(got->dump(), c.expected);
    }
  }
}

// Words are compared as they stand, with no case folding and no trimming: "RDP" and " spice" both
// give no type. Three words share Horizon and four share FreeRdp, so the type alone does not tell
// which word was used.
TEST(ParseConnectionType, ExactWordsOnly) {
  struct Case {
    const char* word;
    std::optional<ConnectionType> kind;
  } cases[] = {
      {"rdp", ConnectionType::FreeRdp},     {"freerdp", ConnectionType::FreeRdp},
      {"freerdp2", ConnectionType::FreeRdp}, {"freerdp3", ConnectionType::FreeRdp},
      {"spice", ConnectionType::Spice},     {"blast", ConnectionType::Horizon},
      {"pcoip", ConnectionType::Horizon},   {"horizon", ConnectionType::Horizon},
      {"moonlight", ConnectionType::Moonlight}, {"kelta", ConnectionType::Kelta},
      {"RDP", std::nullopt},                {"Moonlight", std::nullopt},
      {"freerdp4", std::nullopt},           {"", std::nullopt},
      {" spice", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_connection_type(c.word), c.kind) << c.word;
    // Both functions are held to the same table. A word added to the RDP side of one must be added
    // to the other, or this line fails.
    EXPECT_EQ(is_rdp_family(c.word), c.kind == ConnectionType::FreeRdp) << c.word;
  }
}

TEST(IsLegacyRdpGuest, KnownCodesOnly) {
  for (const char* code : {"l26", "w2k", "wxp", "w2k3", "w2k8", "win7", "wvista", "other"}) {
    EXPECT_TRUE(is_legacy_rdp_guest(code)) << code;
  }
  // These show that the match is neither case-blind nor by prefix: "L26" is not "l26", and "w2k19"
  // is not taken for "w2k".
  for (const char* code : {"win10", "win11", "L26", "", "w2k19"}) {
    EXPECT_FALSE(is_legacy_rdp_guest(code)) << code;
  }
}

// The default stands in for every kind of miss: a missing key on the way, a value that is no
// string, or a step into something that is not an object.
TEST(JsonHelpers, StrAtFollowsObjectsAndTakesStringsOnly) {
  Json v = Json::parse(R"({"a":{"b":{"c":"x","n":5}},"s":"top"})");
  EXPECT_EQ(json_str_at(v, {"a", "b", "c"}, "d"), "x");
  EXPECT_EQ(json_str_at(v, {"a", "b", "n"}, "d"), "d");
  EXPECT_EQ(json_str_at(v, {"a", "x", "c"}, "d"), "d");
  EXPECT_EQ(json_str_at(v, {"s", "t"}, "d"), "d");  // a text has no members
  // With an empty path the value itself is the result, so a string is returned and the object in
  // the next line gives the default.
  EXPECT_EQ(json_str_at(Json("self"), {}, "d"), "self");
  EXPECT_EQ(json_str_at(v, {}, "d"), "d");
}

TEST(JsonHelpers, ValueToStringByKind) {
  struct Case {
    const char* json;
    const char* expected;
  } cases[] = {
      {"true", "true"}, {"false", "false"}, {"16", "16"},      {"-3", "-3"},
      {"1.5", "1.5"},   {"\"txt\"", "txt"}, {"null", "dflt"}, {"[1]", "dflt"},
      {"{}", "dflt"},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.json);
    // The helper takes a pointer so that an absent member can be passed as nullptr. That case and
    // a JSON null give the same default, as do arrays and objects, while numbers and booleans
    // become their JSON text.
    EXPECT_EQ(json_value_to_string(&v, "dflt"), c.expected) << c.json;
  }
  EXPECT_EQ(json_value_to_string(nullptr, "dflt"), "dflt");
}

TEST(JsonHelpers, ParseJsonObjectTakesExactlyOneDocument) {
  EXPECT_EQ(parse_json_object("  {\"a\":1}\n").dump(), R"({"a":1})");
  // Despite the name, a valid array is passed through. Only text that cannot be accepted turns
  // into an empty object, so callers must still check the kind of what they get.
  EXPECT_EQ(parse_json_object("[1]").dump(), "[1]");
  // The last entry is well-formed, with 28,000 opening and as many closing brackets, so only its
  // depth can be the reason it is refused. Trailing text after a complete document is refused too,
  // and no failure is reported other than by the empty object.
  for (const std::string& bad : {std::string(), std::string("{"), std::string("{} {}"), std::string("{} x"), std::string("not json"), std::string("{'a':1}"), std::string(28000, '[') + std::string(28000, ']')}) {
    EXPECT_EQ(parse_json_object(bad), Json::object()) << bad.substr(0, 20);
  }
}

TEST(MaskSecrets, DeepValuesAreMaskedWholeInsteadOfWalked) {
  // Built level by level (no parser involved): 30,000 arrays once overflowed the stack here.
  Json deep = Json::object({{"password", "p1"}});
  // Each round moves the nest into a new outer array. Copying it instead would walk all the levels
  // built so far on each round, with the recursion this test is about.
  for (int i = 0; i < 30000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  Json reply = Json::object({{"user", "keep"}});
  reply["deep"] = std::move(deep);
  std::string masked = mask_secrets(reply).dump();
  EXPECT_EQ(masked.find("p1"), std::string::npos);
  EXPECT_NE(masked.find("\"user\":\"keep\""), std::string::npos);
  // Shows that the nest was replaced and not copied: the brackets of 30,000 arrays alone would
  // take 60,000 characters.
  EXPECT_LT(masked.size(), 200u);

  // The same inside a string holding JSON: never parsed past the limit, and not logged either.
  Json text = Json::object({{"connectparam", std::string(28000, '[') + "\"password\":\"p2\""}});
  // This text is not even valid JSON, as its brackets are never closed. It is still replaced
  // whole, because a text too deep to examine may hold a secret that could not be found.
  EXPECT_EQ(mask_secrets(text).dump(), R"({"connectparam":"***"})");
  // Just inside the limit it is walked as before.
  std::string shallow = std::string(60, '[') + R"({"password":"p3","host":"h"})" + std::string(60, ']');
  // The object lies inside 60 arrays. That host survives while the password is gone proves the
  // string was parsed and masked member by member, not replaced whole like the one above.
  std::string walked = mask_secrets(Json::object({{"connectparam", shallow}})).dump();
  EXPECT_EQ(walked.find("p3"), std::string::npos) << walked;
  EXPECT_NE(walked.find("host"), std::string::npos) << walked;
}

// A name counts when it contains a secret word in any letter case, as in GwPassWord or api_token.
// If the value under such a name is an object, all of it goes, which is why even the inner key "x"
// of mySecret must be absent.
TEST(MaskSecrets, MasksNamesHoldingSecretWordsAtAnyDepth) {
  Json v = Json::parse(R"({"accountPassword":"p1","pool":{"gw":{"GwPassWord":"p2"},
      "moonlight":{"user":"u","pass":"p3"}},"list":[{"api_token":"t"},{"mySecret":{"x":1}}],
      "user":"keep","spriceInfo":{"password":"p4","host":"h"}})");
  std::string masked = mask_secrets(v).dump();
  // The quotes around t are needed: a bare t also occurs in key names that stay, such as
  // accountPassword, and the check would fail on those.
  for (const char* secret : {"p1", "p2", "p3", "\"t\"", "\"x\"", "p4"}) {
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret << " in " << masked;
  }
  EXPECT_NE(masked.find("\"user\":\"keep\""), std::string::npos);
  EXPECT_NE(masked.find("\"host\":\"h\""), std::string::npos);
  // Masking replaces the value and keeps the key, so a log still shows that the field was sent.
  EXPECT_NE(masked.find("\"accountPassword\":"), std::string::npos);
}

TEST(ReadVmTarget, DefaultsAndKinds) {
  // The store is shared by the whole process, so each test that depends on it begins by replacing
  // it. Without this, settings from an earlier case would leak into the defaults checked here.
  use_config();
  VmTarget t = read_vm_target(Json::object(), kDefaultVmPassword);
  EXPECT_EQ(t.ip, "127.0.0.1");
  EXPECT_EQ(t.ostype, "l26");
  EXPECT_EQ(t.accounttype, "all");
  EXPECT_EQ(t.gwtype, "public");
  EXPECT_EQ(t.gwaddr, "127.0.0.1");
  EXPECT_EQ(t.gwuser, "administrator");
  EXPECT_EQ(t.gwpassword, kDefaultVmPassword);
  EXPECT_FALSE(t.usegw);

  // Only some fields are given. Each one present is taken by itself, and the rest keep their
  // defaults; a partly filled gw object does not cancel them.
  Json data = vm_with_pool({{"usegw", "true"}, {"gw", {{"gwaddr", "gw.example"}, {"gwtype", "ad"}}}});
  t = read_vm_target(data, kDefaultVmPassword);
  EXPECT_FALSE(t.usegw);  // a text is not a boolean
  EXPECT_EQ(t.gwaddr, "gw.example");
  EXPECT_EQ(t.gwtype, "ad");
  EXPECT_EQ(t.ip, "10.1.2.3");
  data["pool"]["pool"]["usegw"] = true;
  EXPECT_TRUE(read_vm_target(data, kDefaultVmPassword).usegw);

  // read_vm_target takes the fallback password from its caller. The site's own default therefore
  // counts only when the caller passes the one from the session configuration, as done here.
  use_config({{"vm_default_password", "site-default"}});
  EXPECT_EQ(read_vm_target(Json::object(), read_session_config().vm_default_password).gwpassword, "site-default");
}

// The server may send connectparam as an object or as a string holding one. Anything else, such as
// a number, an array or unreadable text, counts as no settings and leaves all three defaults.
TEST(BuildConnectionParams, ConnectParamForms) {
  use_config();
  struct Case {
    Json connectparam;
    const char* bpp;
    const char* decode;
    const char* network;
  } cases[] = {
      {Json::object(), "24", "420", "auto"},
      {Json{{"bpp", 16}, {"decode", 444}, {"network", "lan"}}, "16", "444", "lan"},
      {Json("{\"bpp\":\"32\",\"decode\":\"+444\",\"network\":\"wan\"}"), "32", "444", "wan"},
      {Json("not json"), "24", "420", "auto"},
      {Json("[1,2]"), "24", "420", "auto"},
      {Json(17), "24", "420", "auto"},
      {Json{{"bpp", true}}, "true", "420", "auto"},
      {Json{{"decode", "0420"}}, "24", "420", "auto"},
      {Json{{"decode", "auto"}}, "24", "420", "auto"},
      {Json{{"decode", "4 44"}}, "24", "420", "auto"},
      {Json{{"decode", "-444"}}, "24", "420", "auto"},
      {Json{{"decode", "+"}}, "24", "420", "auto"},
      {Json{{"decode", ""}}, "24", "420", "auto"},
      {Json{{"decode", "18446744073709551615"}}, "24", "18446744073709551615", "auto"},
      {Json{{"decode", "18446744073709551616"}}, "24", "420", "auto"},
      {Json{{"decode", false}}, "24", "420", "auto"},
      {Json{{"network", 3}}, "24", "420", "3"},
  };
  // The fields differ in strictness. bpp and network accept any scalar as text, so true becomes
  // "true" and 3 becomes "3". decode must be an unsigned 64-bit number: "+444" is normalised to
  // 444, 18446744073709551615 still fits, and one more falls back to 420, as do "4 44" and "-444".
  for (const auto& c : cases) {
    auto ctx = params_from_store(vm_with_pool({{"connectparam", c.connectparam}}));
    EXPECT_EQ(ctx.params.bpp, c.bpp) << c.connectparam.dump();
    EXPECT_EQ(ctx.params.decode, c.decode) << c.connectparam.dump();
    EXPECT_EQ(ctx.params.network, c.network) << c.connectparam.dump();
  }
}

TEST(BuildConnectionParams, PoolFields) {
  use_config();
  struct Case {
    Json pool;
    const char* version;
    bool blast;
    const char* port;
  } cases[] = {
      {Json::object(), "3", false, "3389"},
      {Json{{"connecttype", "freerdp2"}, {"rdpport", 3390}}, "2", false, "3390"},
      {Json{{"connecttype", "FREERDP2"}, {"rdpport", "3390"}}, "3", false, "3389"},
      {Json{{"connecttype", "freerdp"}, {"rdpport", -1}}, "3", false, "3389"},
      {Json{{"connecttype", "blast"}, {"rdpport", 0}}, "3", true, "0"},
      {Json{{"connecttype", "Blast"}, {"rdpport", 3389.5}}, "3", false, "3389"},
  };
  // connecttype is matched exactly, so "FREERDP2" falls back to version 3 and "Blast" does not set
  // blast. The port must be a JSON integer that is not negative: 3390 and 0 are taken, while the
  // text "3390" and -1 give 3389.
  for (const auto& c : cases) {
    auto p = params_from_store(vm_with_pool(c.pool)).params;
    EXPECT_EQ(p.freerdp_version, c.version) << c.pool.dump();
    EXPECT_EQ(p.blast, c.blast) << c.pool.dump();
    EXPECT_EQ(p.port, c.port) << c.pool.dump();
  }
}

TEST(BuildConnectionParams, ResourceFlagsCountOnlyBooleans) {
  use_config();
  auto all_on = params_from_store(vm_with_pool(Json::object())).params;
  // With no resource entry at all, every one of these is on: a server has to switch a resource off
  // explicitly.
  for (bool flag : {all_on.drives, all_on.home, all_on.sounds, all_on.mic, all_on.printers,
                    all_on.usb, all_on.clipboard, all_on.serial}) {
    EXPECT_TRUE(flag);
  }
  EXPECT_EQ(all_on.clipboard_files, "all");
  EXPECT_EQ(all_on.clipboard_data, "all");

  // The server's key is usbs, while the parameter it feeds is usb. The two clipboard directions
  // are strings, so the number 5 is ignored and clipboardData stays at "all".
  Json resource = {{"drives", false}, {"home", false},     {"sounds", false},
                   {"mic", false},    {"printers", false}, {"usbs", "false"},
                   {"clipboard", false}, {"serial", false},
                   {"clipboardFiles", "in"}, {"clipboardData", 5}};
  // The same settings go in once as an object and once as their JSON text, and both forms must
  // lead to the same parameters.
  for (const Json& form : {resource, Json(resource.dump())}) {
    auto p = params_from_store(vm_with_pool({{"resource", form}})).params;
    EXPECT_FALSE(p.drives || p.home || p.sounds || p.mic || p.printers || p.clipboard || p.serial);
    EXPECT_TRUE(p.usb);  // the text "false" is no boolean
    EXPECT_EQ(p.clipboard_files, "in");
    EXPECT_EQ(p.clipboard_data, "all");
  }
}

TEST(BuildConnectionParams, ConfigurationOverrides) {
  Json data = vm_with_pool({{"connectparam", {{"bpp", 16}, {"decode", 444}, {"network", "lan"}}}});
  // "auto" in the configuration means no override: the server's 16, 444 and lan come through.
  // Scale has no server value in this data, so its "auto" is passed on as it is.
  use_config({{"rdp_bpp", "auto"}, {"rdp_decoder", "auto"}, {"rdp_scale", "auto"}, {"rdp_network", "auto"}});
  auto p = params_from_store(data).params;
  EXPECT_EQ(p.bpp, "16");
  EXPECT_EQ(p.decode, "444");
  EXPECT_EQ(p.scale, "auto");
  EXPECT_EQ(p.network, "lan");

  // Any value other than "auto" replaces the server's without being checked. The decoder may thus
  // be a name like AVC420, although the server's own decode field has to be a number.
  use_config({{"rdp_bpp", ""}, {"rdp_decoder", "AVC420"}, {"rdp_scale", "140"}, {"rdp_network", "broadband"}});
  p = params_from_store(data).params;
  EXPECT_EQ(p.bpp, "");
  EXPECT_EQ(p.decode, "AVC420");
  EXPECT_EQ(p.scale, "140");
  EXPECT_EQ(p.network, "broadband");
}

TEST(BuildConnectionParams, SoundAndMicSwitches) {
  struct Case {
    const char* setting;
    bool server;
    bool expected;
  } cases[] = {
      {"on", false, true},    {"true", false, true}, {"auto", true, true},
      {"auto", false, false}, {"off", true, false},  {"", true, false},
      {"ON", true, false},
  };
  // "on" and "true" switch the device on even when the server says no, and "auto" follows the
  // server. Whatever else is set means off, even "ON", because the letter case counts.
  for (const auto& c : cases) {
    use_config({{"rdp_sounds", c.setting}, {"rdp_mic", c.setting}});
    Json data = vm_with_pool({{"resource", {{"sounds", c.server}, {"mic", c.server}}}});
    auto p = params_from_store(data).params;
    EXPECT_EQ(p.sounds, c.expected) << c.setting << " server " << c.server;
    EXPECT_EQ(p.mic, c.expected) << c.setting << " server " << c.server;
  }
}

TEST(BuildConnectionParams, CopiesConfigurationFlagsAndTarget) {
  use_config({{"fullscreen", true}, {"multimon", true}, {"debug", true}, {"menubar", false},
              {"freerdp_usermode", true}, {"ipv6", true}, {"rdp_admin", true}});
  // The gateway password is sent encrypted and is expected in clear text in the context, so
  // decryption happens while the parameters are built. The address keeps its port as part of the
  // text.
  Json data = vm_with_pool({{"accounttype", "ad"}, {"usegw", true},
                            {"gw", {{"gwaddr", "gw:443"}, {"gwpassword", kelta_cipher::encrypt_hex("gwpw")}}}});
  auto ctx = params_from_store(data);
  const auto& p = ctx.params;
  EXPECT_TRUE(p.fullscreen && p.multimon && p.debug && p.usermode && p.ipv6 && p.admin);
  EXPECT_FALSE(p.menubar);
  EXPECT_TRUE(p.domain_account);
  EXPECT_TRUE(p.use_gateway);
  EXPECT_EQ(p.gateway_address, "gw:443");
  EXPECT_EQ(ctx.gateway_password, "gwpw");

  // The reset drops the flags set above, leaving the built-in defaults: menubar on, the others
  // off. "AD" in capitals does not make a domain account.
  use_config();
  auto plain = params_from_store(vm_with_pool({{"accounttype", "AD"}})).params;
  EXPECT_FALSE(plain.domain_account);
  EXPECT_FALSE(plain.fullscreen || plain.admin || plain.use_gateway);
  EXPECT_TRUE(plain.menubar);
}

TEST(BuildConnectionParams, DataLogLineMasksPasswords) {
  use_config();
  // Set before the build runs, because the lines searched for below are written during it.
  kelta_log::set_log_level(kelta_log::LogLevel::Debug);
  Json data = vm_with_pool({{"accountPassword", "acct-secret-1"},
                            {"gw", {{"gwpassword", "gw-secret-2"}}},
                            {"moonlight", {{"user", "mu"}, {"pass", "ml-secret-3"}}},
                            {"connectparam", R"({"turnPassword":"turn-secret-4","bpp":8})"}});
  data["spriceInfo"] = {{"password", "spice-secret-5"}};
  // The result is dropped on purpose: building the parameters is what writes the log, and only the
  // output is of interest.
  std::string out = kelta_testing::capture_stdout([&] { params_from_store(data); });
  EXPECT_NE(out.find("Connection data: "), std::string::npos);
  EXPECT_NE(out.find("Connection connectparam: "), std::string::npos);
  // The unescaped quotes matter. Inside the data line a connectparam kept as text would show them
  // with backslashes, so this finds the parsed form and proves that harmless fields stay readable
  // next to the masked password.
  EXPECT_NE(out.find("\"bpp\":8"), std::string::npos);
  for (const char* secret : {"acct-secret-1", "gw-secret-2", "ml-secret-3", "turn-secret-4", "spice-secret-5"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

TEST(ResolveVmAccount, PoolAccountAndDefaults) {
  struct Case {
    Json pool;
    const char* user;
    const char* password;
  };
  // The bytes after s3cret are one three-byte UTF-8 character, so the round trip must keep bytes
  // above 0x7F intact.
  const std::string encrypted = kelta_cipher::encrypt_hex("s3cret\xE5\xAF\x86");
  Case cases[] = {
      {Json::object(), "administrator", "Kt#m9vQx"},
      {Json{{"accountUser", ""}, {"accountPassword", ""}}, "administrator", "Kt#m9vQx"},
      {Json{{"accountUser", "bob"}, {"accountPassword", "plain pw"}}, "bob", "plain pw"},
      {Json{{"accountUser", "bob"}, {"accountPassword", encrypted}}, "bob", "s3cret\xE5\xAF\x86"},
      {Json{{"accountUser", 7}, {"accountPassword", 7}}, "administrator", "Kt#m9vQx"},
      {Json{{"accountPassword", "abc"}}, "administrator", "abc"},  // odd-length: not ciphertext
  };
  use_config();
  // User and password fall back separately: in the last case the default user is paired with the
  // given password. Text that is not ciphertext is used as it stands, so servers may send plain or
  // encrypted passwords, and a number counts as missing.
  for (const auto& c : cases) {
    Json data = vm_with_pool(c.pool);
    auto account = resolve_vm_account(data, params_from_store(data));
    EXPECT_EQ(account.user, c.user) << c.pool.dump();
    EXPECT_EQ(account.password, c.password) << c.pool.dump();
  }
  use_config({{"vm_default_password", "site-pw"}});
  Json data = vm_with_pool({{"accountPassword", kelta_cipher::encrypt_hex("")}});
  EXPECT_EQ(resolve_vm_account(data, params_from_store(data)).password, "site-pw");
}

TEST(ResolveVmAccount, DomainAccountIsTheSavedLogin) {
  // The login password is kept scrambled in the store and must come out readable. The pool's own
  // account, bob, is given only to show that a domain account ignores it.
  use_config({{"username", "alice"}, {"password", kelta_config::scramble_password("login-pw")}});
  Json data = vm_with_pool({{"accounttype", "ad"}, {"accountUser", "bob"}, {"accountPassword", "x"}});
  auto account = resolve_vm_account(data, params_from_store(data));
  EXPECT_EQ(account, (VmCredentials{"alice", "login-pw"}));
}

TEST(ResolveGatewayCredentials, FollowsTheVmAccountOnlyForDomainGateways) {
  use_config();
  // The gateway has credentials of its own here, yet the type "ad" makes the account passed in win
  // over them.
  Json ad = vm_with_pool({{"gw", {{"gwtype", "ad"}, {"gwuser", "g"}, {"gwpassword", "gp"}}}});
  EXPECT_EQ(resolve_gateway_credentials("typed", "typed-pw", params_from_store(ad)),
            (VmCredentials{"typed", "typed-pw"}));
  // No gwtype is given, so it defaults to public, and the gateway's own user and decrypted
  // password are used instead of the typed ones.
  Json pub = vm_with_pool({{"gw", {{"gwuser", "g"}, {"gwpassword", kelta_cipher::encrypt_hex("gp")}}}});
  EXPECT_EQ(resolve_gateway_credentials("typed", "typed-pw", params_from_store(pub)),
            (VmCredentials{"g", "gp"}));
  // Without a gw object the gateway still does not borrow the VM account: it gets the defaults,
  // not "u" and "p".
  Json none = vm_with_pool(Json::object());
  EXPECT_EQ(resolve_gateway_credentials("u", "p", params_from_store(none)),
            (VmCredentials{"administrator", "Kt#m9vQx"}));
}

TEST(DirectConnect, SyntheticDataAndDefaults) {
  // The quote in the user name checks that the object is built from values and not by pasting text
  // together, which would break the JSON.
  Json data = direct_connect_data("kelta", "host.example:3390", "u\"1", "p w");
  // The comparison is by text, so the order of keys counts as well: connecttype comes before
  // accounttype, which sorted keys would reverse. The port typed with the host stays in ip, while
  // rdpport keeps 3389. connectparam and resource are strings holding empty objects, a form the
  // parameter builder also reads.
  EXPECT_EQ(data.dump(),
            R"({"ip":"host.example:3390","ostype":"l26","pool":{"pool":{"connecttype":"kelta",)"
            R"("accounttype":"all","accountUser":"u\"1","accountPassword":"p w","rdpport":3389,)"
            R"("usegw":false,"connectparam":"{}","resource":"{}"}}})");
  EXPECT_TRUE(is_legacy_rdp_guest(read_vm_target(data, kDefaultVmPassword).ostype));

  // These are not the values an empty configuration and pool give: there bpp is 24 and both
  // menubar and serial are on, here bpp is 32 and both are off. A change to one set of defaults
  // does not carry over to the other.
  ConnectionParams p = direct_connect_defaults();
  EXPECT_EQ(p.freerdp_version, "3");
  EXPECT_EQ(p.gateway_address, "");
  EXPECT_EQ(p.bpp, "32");
  EXPECT_EQ(p.decode, "420");
  EXPECT_EQ(p.scale, "auto");
  EXPECT_EQ(p.network, "auto");
  EXPECT_EQ(p.port, "3389");
  EXPECT_EQ(p.clipboard_files, "all");
  EXPECT_EQ(p.clipboard_data, "all");
  EXPECT_TRUE(p.drives && p.home && p.sounds && p.mic && p.printers && p.usb && p.clipboard);
  EXPECT_FALSE(p.usermode || p.domain_account || p.ipv6 || p.use_gateway || p.debug ||
               p.fullscreen || p.multimon || p.blast || p.menubar || p.serial || p.admin);
}

TEST(Dispatch, AnswersOfItsOwn) {
  use_config();
  SessionRequest request;
  request.params = direct_connect_defaults();
  request.vmid = "vm-1";
  request.title = "VM 1";
  request.config = read_session_config();
  // The answer for an unknown word is an error value that names the word, so the caller can show
  // it as it is.
  EXPECT_EQ(launch_connection(request, "vnc"), ConnectResult::error("Unsupported connection type: vnc"));

  // The RDP words reach the RDP launcher: freerdp_process_test runs connect_vm with each.

  // The Moonlight account is taken for any letter case, the dispatch is exact.
  Json answer = {{"success", true}, {"data", vm_with_pool({{"moonlight", {{"user", "m"}}}})}};
  EXPECT_EQ(connect_vm({.answer = answer, .protocol = "Moonlight", .vmid = "vm-1", .display_name = "VM"},
                       read_session_config()),
            ConnectResult::error("Unsupported connection type: Moonlight"));
  // "spice" is a word the dispatch knows, so this error shows that the answer is checked before
  // any launcher is chosen.
  EXPECT_EQ(connect_vm({.answer = Json{{"success", true}, {"data", "x"}},
                        .protocol = "spice",
                        .vmid = "vm-1",
                        .display_name = "VM"},
                       read_session_config()),
            ConnectResult::error("API response data is not an object"));
}

TEST(SessionConfig, ReadOnceFromTheStore) {
  use_config();
  // The server version is kept apart from the configuration map, so use_config does not clear it
  // and it needs a reset of its own.
  kelta_config::set_server_version("");
  SessionConfig plain = read_session_config();
  EXPECT_EQ(plain.vm_default_password, kDefaultVmPassword);
  EXPECT_EQ(plain.server_version, "");
  EXPECT_FALSE(plain.settings.ignore_ssl);

  use_config({{"vm_default_password", "site-pw"}, {"ignore_ssl", true}, {"fullscreen", true}});
  kelta_config::set_server_version("2.0.2");
  // Read again after the changes: plain above is a copy with the values of its moment, and a
  // session keeps what it was given at its start.
  SessionConfig read = read_session_config();
  EXPECT_EQ(read.vm_default_password, "site-pw");
  EXPECT_EQ(read.server_version, "2.0.2");
  EXPECT_TRUE(read.settings.ignore_ssl);
  EXPECT_TRUE(read.settings.fullscreen);
  // Puts the version back so that later cases in this process do not run with 2.0.2.
  kelta_config::set_server_version("");
}

TEST(SessionConfig, TheHandedValueWinsOverTheStore) {
  // The store says one thing, the handed configuration another: only the latter counts.
  use_config({{"vm_default_password", "store-pw"}, {"fullscreen", true}, {"rdp_bpp", "8"},
              {"username", "store-user"}});
  SessionConfig config;
  config.vm_default_password = "handed-pw";
  config.settings.fullscreen = false;
  config.settings.rdp_bpp = "16";
  config.settings.username = "handed-user";
  Json data = vm_with_pool({{"accountPassword", ""}});
  // Calls the builder directly, since params_from_store would read the store and defeat the
  // purpose of this test.
  ConnectionContext ctx = build_connection_params(data, config);
  EXPECT_FALSE(ctx.params.fullscreen);
  EXPECT_EQ(ctx.params.bpp, "16");
  // The handed default has to reach three places: the target, the VM account and the gateway
  // account. A single leftover read of the store would show up as store-pw.
  EXPECT_EQ(ctx.target.gwpassword, "handed-pw");
  EXPECT_EQ(resolve_vm_account(data, ctx).password, "handed-pw");
  EXPECT_EQ(resolve_gateway_credentials("u", "p", ctx), (VmCredentials{"administrator", "handed-pw"}));

  // A domain account takes its name from the saved login, which must be the handed one as well and
  // not store-user.
  Json domain = vm_with_pool({{"accounttype", "ad"}});
  EXPECT_EQ(resolve_vm_account(domain, build_connection_params(domain, config)).user, "handed-user");
}

TEST(MakeSessionRequest, CarriesTheContextAndATitle) {
  // A title is the display name, or the VM id when that is empty, and a punycode host name is
  // shown decoded. The expected literal is split after \xBC because the following c is a
  // hexadecimal digit and would otherwise become part of the escape.
  struct Case {
    const char* display_name;
    const char* title;
  } cases[] = {{"Desk 1", "Desk 1"}, {"", "vm-7"}, {"xn--bcher-kva.example", "b\xC3\xBC" "cher.example"}};
  use_config();
  SessionConfig config;
  config.server_version = "2.1.0";
  // Version 2 differs from the default of 3, so the check on freerdp_version below fails if the
  // request is filled with defaults instead of the context's parameters.
  Json data = vm_with_pool({{"connecttype", "freerdp2"}});
  ConnectionContext ctx = build_connection_params(data, config);
  for (const auto& c : cases) {
    SessionRequest r = make_session_request(
        data, ctx, {.account = {"u", "p"}, .gateway = {"gu", "gp"}, .vmid = "vm-7", .display_name = c.display_name});
    EXPECT_EQ(r.title, c.title) << c.display_name;
    EXPECT_EQ(r.data, data);
    EXPECT_EQ(r.target.ip, "10.1.2.3");
    EXPECT_EQ(r.params, ctx.params);
    EXPECT_EQ(r.params.freerdp_version, "2");
    EXPECT_EQ(r.account, (VmCredentials{"u", "p"}));
    EXPECT_EQ(r.gateway, (VmCredentials{"gu", "gp"}));
    EXPECT_EQ(r.vmid, "vm-7");
    EXPECT_EQ(r.config.server_version, "2.1.0");
  }
}

TEST(ConnectResult, ReadableForm) {
  EXPECT_EQ(ConnectResult::success().to_string(), "Success");
  EXPECT_EQ(ConnectResult::error("arvo.x.y:z").to_string(), "Error(arvo.x.y:z)");
  // Goes through fmt while the others call to_string, so both ways of printing are covered. The
  // last field is optional, and the case after this one expects the word none when it is not set.
  ConnectResult auth(ConnectResult::AuthFailed{"vm-9", "bob", std::string("nla")});
  EXPECT_EQ(fmt::format("{}", auth), "AuthFailed(vmid=vm-9, username=bob, effective_protocol=nla)");
  ConnectResult first(ConnectResult::AuthFailed{"vm-9", "bob", std::nullopt});
  EXPECT_EQ(first.to_string(), "AuthFailed(vmid=vm-9, username=bob, effective_protocol=none)");
}
