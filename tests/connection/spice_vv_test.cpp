// The SPICE connection description: its twelve lines, the proxy rule, and values that a
// key-file reader gets back exactly.
#include "kelta/connection/spice_vv.hpp"

#include <glib.h>
#include <gtest/gtest.h>

using namespace kelta_connection;

namespace {

Json with_info(Json info) { return Json{{"spriceInfo", std::move(info)}}; }

// The value of `key` in group "virt-viewer" as GLib reads it back, or nothing.
std::optional<std::string> keyfile_value(const std::string& text, const char* key) {
  // Reads the text with a parser independent of the builder, which undoes the key-file escapes. A
  // load failure, a missing key or a bad escape all give nothing, so a comparison with an expected
  // string fails.
  GKeyFile* kf = g_key_file_new();
  GError* error = nullptr;
  std::optional<std::string> out;
  if (g_key_file_load_from_data(kf, text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
    // The same error pointer can be passed again because this line is reached only after a
    // successful load, which leaves it null as GLib requires.
    gchar* v = g_key_file_get_string(kf, "virt-viewer", key, &error);
    if (v != nullptr) {
      // Copies the text before it is freed, since the caller owns what GLib returns.
      out = v;
      g_free(v);
    }
  }
  if (error != nullptr) g_error_free(error);
  g_key_file_free(kf);
  return out;
}

}  // namespace

TEST(SpiceVv, TwelveLinesWithoutFinalNewline) {
  Json data = with_info({{"host", "10.0.0.9"}, {"tls-port", 5901}, {"password", "pw"}});
  // Members missing from the info still get a line with an empty value, and the keys follow in
  // alphabetical order. Twelve lines without a final newline hold eleven line breaks. The version
  // has no effect here because external_mode is false.
  EXPECT_EQ(build_spice_vv(data, "vm-17", {.address = "srv:3002", .external_mode = false, .version = "9.9.9"}),
            "[virt-viewer]\nca=\nhost=10.0.0.9\nhost-subject=\npassword=pw\nproxy=\n"
            "release-cursor=\nsecure-attention=\ntitle=kelta-vm-17\ntls-port=5901\n"
            "toggle-fullscreen=ctrl+alt+f\ntype=spice");
}

TEST(SpiceVv, AbsentOrNullInfoGivesNothing) {
  EXPECT_EQ(build_spice_vv(Json::object(), "t", {.address = "s", .external_mode = true, .version = "3"}), std::nullopt);
  EXPECT_EQ(build_spice_vv(with_info(nullptr), "t", {.address = "s", .external_mode = true, .version = "3"}),
            std::nullopt);
  EXPECT_EQ(build_spice_vv(Json::array(), "t", {.address = "s", .external_mode = true, .version = "3"}), std::nullopt);
  // Info that is present but not an object is not the same as no info: a description is still
  // built, with each member treated as absent.
  auto text_info = build_spice_vv(with_info("not an object"), "t", {});
  ASSERT_TRUE(text_info);
  EXPECT_EQ(*text_info,
            "[virt-viewer]\nca=\nhost=\nhost-subject=\npassword=\nproxy=\nrelease-cursor=\n"
            "secure-attention=\ntitle=kelta-t\ntls-port=\ntoggle-fullscreen=ctrl+alt+f\ntype=spice");
}

TEST(SpiceVv, MemberKinds) {
  // Text members take only JSON strings, so the number for host and the boolean for
  // secure-attention give empty values. tls-port is copied as JSON text instead, so a string keeps
  // its quotes.
  Json data = with_info({{"tls-port", "5901"}, {"host", 5}, {"toggle-fullscreen", "shift+f11"},
                         {"release-cursor", "ctrl+alt"}, {"secure-attention", true}});
  std::string vv = *build_spice_vv(data, "t", {});
  EXPECT_NE(vv.find("\ntls-port=\"5901\"\n"), std::string::npos) << vv;
  // The line breaks on both sides make the search match a whole line, so "host=5" would not pass.
  EXPECT_NE(vv.find("\nhost=\n"), std::string::npos);
  EXPECT_NE(vv.find("\ntoggle-fullscreen=shift+f11\n"), std::string::npos);
  EXPECT_NE(vv.find("\nrelease-cursor=ctrl+alt\n"), std::string::npos);
  EXPECT_NE(vv.find("\nsecure-attention=\n"), std::string::npos);
  // A null port that is present is written as the word null, whereas an absent one leaves the
  // value empty.
  for (const char* port : {"true", "null"}) {
    std::string v = *build_spice_vv(with_info({{"tls-port", Json::parse(port)}}), "t", {});
    EXPECT_NE(v.find(std::string("\ntls-port=") + port + "\n"), std::string::npos) << v;
  }
}

TEST(SpiceVv, CertificateLinesBecomeOneLine) {
  // Each CR LF pair must become the two characters backslash and n, as a raw line break would end
  // the value after the first PEM line.
  std::string pem = "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----\r\n";
  std::string vv = *build_spice_vv(with_info({{"ca", pem}}), "t", {});
  EXPECT_NE(vv.find("\nca=-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n\nhost="),
            std::string::npos) << vv;
  EXPECT_EQ(vv.find('\r'), std::string::npos);
  // The certificate reads back with plain line feeds. Only here does the value differ from the
  // input: the host in the last case keeps its carriage return.
  EXPECT_EQ(keyfile_value(vv, "ca"),
            "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
}

TEST(SpiceVv, ProxyFollowsTheServerVersionInExternalMode) {
  // The server's address replaces the VM's proxy from 2.0.2 on. The results fit a reading where
  // missing or unreadable parts count as zero: "2.1.x" acts as 2.1.0 and passes, "v2.1.0" acts as
  // 0.1.0 and does not, and the oversized last part of "2.0.99999999999" leaves 2.0.0. The last
  // two rows have a high enough version but lack external mode or a server address.
  struct Case {
    const char* version;
    bool external;
    const char* server;
    bool server_proxy;
  } cases[] = {
      {"2.0.1", true, "srv:3002", false}, {"2.0.2", true, "srv:3002", true},
      {"2.1", true, "srv:3002", true},    {"3", true, "srv:3002", true},
      {"1.9.9", true, "srv:3002", false}, {"v2.1.0", true, "srv:3002", false},
      {"+2.1", true, "srv:3002", true},   {"", true, "srv:3002", false},
      {"  \t", true, "srv:3002", false},  {" 2.1", true, "srv:3002", false},
      {"2.0.99999999999", true, "srv:3002", false}, {"2.1.x", true, "srv:3002", true},
      {"3.0.0", false, "srv:3002", false}, {"3.0.0", true, "", false},
  };
  for (const auto& c : cases) {
    std::string vv = *build_spice_vv(with_info({{"proxy", "http://vm-proxy:8080"}}), "t",
                                     {.address = c.server, .external_mode = c.external, .version = c.version});
    std::string expected = c.server_proxy ? std::string("\nproxy=http://") + c.server + "\n"
                                          : std::string("\nproxy=http://vm-proxy:8080\n");
    EXPECT_NE(vv.find(expected), std::string::npos) << c.version << " " << c.external << "\n" << vv;
  }
}

TEST(SpiceVv, NoValueAddsALineAndEveryValueReadsBack) {
  // Written unescaped, this value would add a second host line and a second group header.
  const std::string hostile = "evil\nhost=attacker\r\n[virt-viewer]";
  struct Case {
    const char* key;
    std::string value;
  } cases[] = {
      {"host", hostile},
      {"password", " leading blank and \\ backslash\tand tab "},
      {"host-subject", "C=US, O=\xE4\xB8\xAD, CN=h"},
      {"proxy", "\\n literally"},
      {"release-cursor", "\ttab first"},
  };
  for (const auto& c : cases) {
    // The same text is also the title in each round, so two escaped values are checked together.
    std::string vv = *build_spice_vv(with_info({{c.key, c.value}}), hostile, {});
    // Counts raw line breaks, which stay at eleven whatever the values contain. The reads below
    // then show that escaping lost nothing, such as the leading blank a key-file reader would
    // otherwise strip.
    EXPECT_EQ(std::count(vv.begin(), vv.end(), '\n'), 11) << vv;
    EXPECT_EQ(keyfile_value(vv, c.key), c.value) << vv;
    EXPECT_EQ(keyfile_value(vv, "title"), "kelta-" + hostile);
    EXPECT_EQ(keyfile_value(vv, "type"), "spice");
  }
  // Two layers of escaping apply. The value 59\01 becomes "59\\01" as JSON text, and the key file
  // doubles each backslash again. GLib undoes only the second layer, so the JSON quotes and the
  // doubled backslash remain.
  std::string port = *build_spice_vv(with_info({{"tls-port", "59\\01"}}), "t", {});
  EXPECT_EQ(keyfile_value(port, "tls-port"), "\"59\\\\01\"");
}
