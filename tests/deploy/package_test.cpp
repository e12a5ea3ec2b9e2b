// `make deb` as an administrator uses it: the package of this build, checked by Debian's own
// tools, unpacked into a private root, and its client run there through a login and a
// session start against the stub management server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "kelta/sdk/config_accessors.hpp"
#include "kelta/sdk/process.hpp"
#include "kelta/testing/client_session.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Standard output of a command that must succeed.
std::string run(const std::vector<std::string>& argv, std::vector<kelta_process::EnvChange> env = {}) {
  kelta_process::RunOptions options;
  options.env = std::move(env);
  auto out = kelta_process::run_capture(argv, options);
  EXPECT_TRUE(out) << argv.front() << ": " << (out ? "" : out.error());
  if (!out) return {};
  EXPECT_TRUE(out->status.success()) << argv.front() << ":\n" << out->stdout_bytes << out->stderr_bytes;
  return out->stdout_bytes;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"/usr/bin/dpkg-deb", "/usr/bin/dpkg-shlibdeps", "/usr/bin/lintian"}) {
      if (!fs::exists(tool)) GTEST_FAIL() << tool << " is not installed (scripts/install-deps.sh installs it)";
    }
  }

  void SetUp() override {
    deb_ = trimmed(run({"bash", KELTA_MAKE_DEB, KELTA_BINARY_DIR, out_.path().string()},
                       {{"DEB_MAINTAINER", "Fleet Builder <builder@example.org>"}}));
    ASSERT_TRUE(fs::exists(deb_)) << deb_;
  }

  std::string field(const std::string& name) { return trimmed(run({"dpkg-deb", "--field", deb_, name})); }

  kelta_testing::TempDir out_;
  std::string deb_;
};

TEST_F(Package, NamesWhatTheProgramsLoadAndStartAndPassesLintian) {
  const std::string depends = field("Depends");
  // dpkg-shlibdeps' share, then what only runs or is loaded at run time.
  // libcurl is linked: dpkg-shlibdeps names it, with the version it was built against.
  for (const char* dep : {"libsdl2-2.0-0", "libc6", "libnm0", "libcurl4 (>= ", "x11-xserver-utils",
                          "x11-utils", "network-manager", "freerdp3-x11 | freerdp2-x11"}) {
    EXPECT_NE(depends.find(dep), std::string::npos) << dep << " missing from: " << depends;
  }
  EXPECT_EQ(field("Recommends"), "virt-viewer");
  EXPECT_EQ(field("Maintainer"), "Fleet Builder <builder@example.org>");

  const std::string contents = run({"dpkg-deb", "--contents", deb_});
  for (const char* path : {"./usr/bin/kelta-client", "./usr/bin/kelta-connect", "./usr/bin/screensetting",
                           "./usr/lib/kelta/libspice-usbredir.so.0", "./usr/lib/kelta/libkelta-network-nm.so",
                           "./usr/lib/kelta/libkelta-connect-window.so",
                           "./usr/share/applications/kelta-client.desktop"}) {
    EXPECT_NE(contents.find(std::string(path)), std::string::npos) << path << " missing:\n" << contents;
  }

  // Errors only: a thin client's programs have no manual pages, which lintian warns about.
  kelta_process::RunOptions quiet;
  auto lint = kelta_process::run_capture({"lintian", deb_}, quiet);
  ASSERT_TRUE(lint) << lint.error();
  EXPECT_EQ(lint->stdout_bytes.find("E: "), std::string::npos) << lint->stdout_bytes;
}

TEST_F(Package, UnpackedClientLogsInAndStartsASessionFromItsOwnTree) {
  kelta_testing::TempDir root;
  run({"dpkg-deb", "-x", deb_, root.path().string()});
  const fs::path bin = root.path() / "usr/bin";
  // Stripped, and found their private libraries through a run path inside the package.
  for (const char* program : {"kelta-client", "kelta-connect", "screensetting"}) {
    const std::string sections = run({"readelf", "-S", "-d", (bin / program).string()});
    EXPECT_EQ(sections.find(".debug_info"), std::string::npos) << program;
    EXPECT_EQ(sections.find(KELTA_BINARY_DIR), std::string::npos) << program << " names the build folder";
  }

  // The RDP client kelta-connect finds beside itself: it records its start and ends as a
  // finished session does.
  const fs::path started = root.path() / "started";
  kelta_testing::write_script(bin, "xfreerdp3",
                              "for a in \"$@\"; do [ \"$a\" = /version ] && exit 0; done\n"
                              "printf '%s\\n' \"$@\" > '" + started.string() + "'\n");

  kelta_testing::StubbedClientOptions o;
  o.client_bin = bin / "kelta-client";
  o.stub_bin = KELTA_STUB_SERVER_BIN;
  o.config = {{"autologin", true},
              {"username", "alice"},
              {"save_password", true},
              {"password", kelta_config::scramble_password("Pkg-Login-Pw-9")},
              {"ignore_ssl", true}};
  o.routes = ordered_json::array(
      {{{"method", "POST"},
        {"path", "/api/custom/login"},
        {"json", {{"success", true}, {"data", {{"accessToken", "pkg-token-5"}, {"name", "Pkg User"}}}}}},
       {{"method", "GET"},
        {"path", "/api/custom/getUserVmList"},
        {"json", {{"success", true},
                  {"data", ordered_json::array({{{"vmid", "71"}, {"vmname", "pkg-desk"}, {"status", "running"},
                                                 {"pool", {{"poolname", "P"}, {"connecttype", "freerdp3"}}}}})}}}},
       {{"method", "GET"},
        {"path", "/api/custom/getVmConfig"},
        {"json", {{"success", true},
                  {"data", {{"ip", "10.7.6.9"},
                            {"ostype", "win10"},
                            {"pool", {{"pool", {{"connecttype", "freerdp3"}, {"accountUser", "pkguser"},
                                                {"accountPassword", "Pkg-Acct-Pw-2"}}}}}}}}}}});
  kelta_testing::StubbedClient s(std::move(o));

  ASSERT_TRUE(s.wait_item("pkg-desk", "##vm_list")) << s.log();
  s.xdotool({"windowfocus", "--sync", s.window_id()});
  ASSERT_TRUE(s.click("pkg-desk", "##vm_list"));
  ASSERT_TRUE(kelta_testing::wait_for([&] { return s.log().find("Connection successful: 71") != std::string::npos; },
                                      std::chrono::seconds(40)))
      << s.log();
  const std::string argv = kelta_testing::read_or_empty(started);
  EXPECT_NE(argv.find("/v:10.7.6.9\n"), std::string::npos) << argv;
  EXPECT_NE(s.log().find("Starting kelta-connect wrapper (RDP): " + (bin / "kelta-connect").string()),
            std::string::npos)
      << s.log();
}

}  // namespace
