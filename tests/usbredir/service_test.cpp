#include "kelta/usbredir/service.hpp"

#include <gtest/gtest.h>

#include "kelta/sdk/util/util.hpp"
#include "kelta/testing/case_names.hpp"

using namespace kelta_usb;
using Kind = SpiceConfig::Kind;

namespace {

struct ParseCase {
  std::string name;
  std::string input;
  SpiceConfig expected;
};

class SpiceConfigParse : public testing::TestWithParam<ParseCase> {};

TEST_P(SpiceConfigParse, Classifies) {
  EXPECT_EQ(SpiceConfig::parse(GetParam().input), GetParam().expected);
}

const std::string kVv = "[virt-viewer]\ntype=spice\nhost=10.0.0.5\nport=5900\npassword=pw\n";

INSTANTIATE_TEST_SUITE_P(
    Table, SpiceConfigParse,
    testing::Values(
        ParseCase{"vv_content_trimmed", "  \n" + kVv + "\n\n", {Kind::VvContent, kVv.substr(0, kVv.size() - 1)}},
        ParseCase{"vv_content_capitalised", "[Virt-Viewer]\nhost=h", {Kind::VvContent, "[Virt-Viewer]\nhost=h"}},
        ParseCase{"vv_header_all_capitals_is_no_header", "[VIRT-VIEWER]\nhost=h",
                  {Kind::Uri, "spice://[VIRT-VIEWER]\nhost=h"}},
        ParseCase{"absolute_path", "/tmp/spice", {Kind::VvFile, "/tmp/spice"}},
        ParseCase{"relative_path", "./a.vv", {Kind::VvFile, "./a.vv"}},
        ParseCase{"home_path_not_expanded", " ~/a.vv ", {Kind::VvFile, "~/a.vv"}},
        ParseCase{"uri_unchanged", "spice://h:5900?password=x", {Kind::Uri, "spice://h:5900?password=x"}},
        ParseCase{"upper_case_scheme_gets_prefix", "SPICE://h", {Kind::Uri, "spice://SPICE://h"}},
        ParseCase{"base64_of_vv", kelta_util::base64_encode(kVv), {Kind::VvContent, kVv}},
        ParseCase{"base64_of_vv_with_white_space", "\t" + kelta_util::base64_encode(kVv) + "\r\n", {Kind::VvContent, kVv}},
        ParseCase{"base64_of_other_text", kelta_util::base64_encode("hello world"),
                  {Kind::Uri, "spice://" + kelta_util::base64_encode("hello world")}},
        ParseCase{"base64_of_invalid_utf8", kelta_util::base64_encode("[virt-viewer]\xff"),
                  {Kind::Uri, "spice://" + kelta_util::base64_encode("[virt-viewer]\xff")}},
        ParseCase{"host_and_port", "10.0.0.5:5900", {Kind::Uri, "spice://10.0.0.5:5900"}},
        ParseCase{"empty", "", {Kind::Uri, "spice://"}},
        ParseCase{"unicode_blank", " \xE3\x80\x80\n\xC2\xA0", {Kind::Uri, "spice://"}}),
    kelta_testing::CaseNamed());

struct MaskCase {
  std::string uri;
  std::string expected;
};

class SpiceUriMask : public testing::TestWithParam<MaskCase> {};

TEST_P(SpiceUriMask, HidesSecrets) { EXPECT_EQ(mask_spice_uri(GetParam().uri), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, SpiceUriMask,
    testing::Values(MaskCase{"spice://h:5900", "spice://h:5900"},
                    MaskCase{"spice://h?port=5900&tls-port=5901&password=pw", "spice://h?port=5900&tls-port=5901&password=***"},
                    MaskCase{"spice://user:pw@h:5900", "spice://***@h:5900"},
                    MaskCase{"spice://h/path?Password=pw&pw2#frag", "spice://h/path?Password=***&pw2#***"},
                    MaskCase{"spice://h?a=1&&b=", "spice://h?a=***&&b=***"},
                    MaskCase{"spice://", "spice://"}),
    kelta_testing::CaseNamedBy<&MaskCase::uri>());

TEST(SpiceConfigLogForm, NeverShowsTheDescription) {
  EXPECT_EQ(SpiceConfig::parse(kVv).log_form(), "VvContent(" + std::to_string(kVv.size() - 1) + " bytes)");
  EXPECT_EQ(SpiceConfig::parse("/tmp/spice").log_form(), "VvFile(/tmp/spice)");
  EXPECT_EQ(SpiceConfig::parse("spice://u:pw@h?password=pw").log_form(), "Uri(spice://***@h?password=***)");
  EXPECT_EQ(SpiceConfig::parse("/tmp/spice").kind_name(), "VvFile");
  EXPECT_EQ(SpiceConfig::parse(kVv).kind_name(), "VvContent");
  EXPECT_EQ(SpiceConfig::parse("h").kind_name(), "Uri");
}

}  // namespace
