// The package `make deb` builds (built once by the CTest fixture deploy_package_build into
// KELTA_DEB_DIR), checked as Debian checks a package: lintian, its control fields, the hardening
// of every ELF file, its md5sums; and its client run from the unpacked tree through a login and
// a session start against the stub management server. make package-test installs it on a
// pristine Debian 12 (scripts/package-test.sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelta/sdk/config/accessors.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/client_session.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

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

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The package and its unpacked tree.
class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    deb_ = fs::path(KELTA_DEB_DIR) / KELTA_DEB_NAME;
    ASSERT_TRUE(fs::exists(deb_)) << deb_ << " was not built (the deploy_package_build case builds it)";
  }

  fs::path unpacked() {
    if (root_.empty()) {
      root_ = tree_.path() / "root";
      run({"dpkg-deb", "-x", deb_.string(), root_.string()});
    }
    return root_;
  }

  std::string field(const std::string& name) { return trimmed(run({"dpkg-deb", "--field", deb_.string(), name})); }

  // Every ELF file of the unpacked tree.
  std::vector<fs::path> elf_files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(unpacked())) {
      if (!e.is_regular_file() || e.is_symlink()) continue;
      if (kelta_testing::read_file(e.path()).rfind("\x7f" "ELF", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  fs::path deb_;
  kelta_testing::TempDir tree_;
  fs::path root_;
};

TEST_F(Package, ControlFieldsNameWhatTheProgramsLoadAndStartAndTheSitesVersionAndMaintainer) {
  const std::string depends = field("Depends");
  // dpkg-shlibdeps' share (libcurl linked, with the version it was built against), then what
  // only runs at run time.
  for (const char* dep : {"libsdl2-2.0-0", "libc6", "libnm0", "libcurl4 (>= ", "x11-xserver-utils", "x11-utils",
                          "network-manager", "freerdp3-x11 | freerdp2-x11"}) {
    EXPECT_THAT(depends, HasSubstr(dep));
  }
  // Fonts for Latin and Cyrillic, CJK and emoji, which the client's font search finds.
  EXPECT_EQ(field("Recommends"),
            "fonts-dejavu-core, fonts-wqy-microhei | fonts-noto-cjk, fonts-noto-color-emoji, virt-viewer");
  EXPECT_EQ(field("Maintainer"), KELTA_DEB_MAINTAINER);
  EXPECT_EQ(field("Version"), KELTA_DEB_VERSION);
  EXPECT_EQ(field("Package"), "kelta-client");

  const std::string contents = run({"dpkg-deb", "--contents", deb_.string()});
  for (const char* path : {"./usr/bin/kelta-client", "./usr/bin/kelta-connect", "./usr/bin/screensetting",
                           "./usr/lib/kelta/libspice-usbredir.so.0", "./usr/lib/kelta/libkelta-network-nm.so",
                           "./usr/lib/kelta/libkelta-connect-window.so",
                           "./usr/share/applications/kelta-client.desktop",
                           "./usr/share/icons/hicolor/512x512/apps/kelta-client.png",
                           "./usr/share/man/man1/kelta-client.1.gz", "./usr/share/man/man1/kelta-connect.1.gz",
                           "./usr/share/man/man1/screensetting.1.gz",
                           "./usr/share/doc/kelta-client/changelog.gz", "./usr/share/doc/kelta-client/copyright"}) {
    // A link's line goes on with its target.
    EXPECT_THAT(contents, ::testing::AnyOf(HasSubstr(std::string(path) + "\n"), HasSubstr(std::string(path) + " -> ")));
  }
}

// lintian --pedantic, errors and warnings; info and pedantic notes are allowed.
TEST_F(Package, LintianFindsNoErrorOrWarning) {
  kelta_process::RunOptions quiet;
  auto lint = kelta_process::run_capture({"lintian", "--pedantic", "--tag-display-limit", "0", deb_.string()}, quiet);
  ASSERT_TRUE(lint) << lint.error();
  for (const auto& line : lines(lint->stdout_bytes)) {
    EXPECT_FALSE(line.starts_with("E: ") || line.starts_with("W: ")) << line;
  }
}

// Every ELF file: full RELRO with BIND_NOW, the stack protector, fortified functions where it
// calls a function that has a checked form, position-independent, and stripped.
TEST_F(Package, EveryElfFileIsHardenedAndStripped) {
  // The calls the fortified headers turn into their __*_chk forms. memcpy, memmove and memset
  // are left out: the standard library's inlined code calls them on sizes it knows, which
  // stay unchecked in a fortified build too (libkelta-network-nm.so has no other).
  const std::set<std::string> fortifiable = {"strcpy", "stpcpy", "strncpy", "strcat",
                                             "strncat", "sprintf", "snprintf", "vsprintf", "vsnprintf", "printf",
                                             "fprintf", "vfprintf", "read", "pread64", "fgets", "fread", "readlink",
                                             "getcwd", "realpath", "recv", "recvfrom", "poll", "ppoll"};
  const auto elves = elf_files();
  ASSERT_GE(elves.size(), 6u);
  for (const auto& elf : elves) {
    SCOPED_TRACE(elf.string());
    const std::string dynamic = run({"readelf", "-W", "-d", elf.string()});
    EXPECT_THAT(dynamic, ::testing::ContainsRegex("\\(FLAGS\\)[^\n]*BIND_NOW|\\(FLAGS_1\\)[^\n]*NOW"));
    EXPECT_THAT(run({"readelf", "-W", "-l", elf.string()}), HasSubstr("GNU_RELRO"));
    const std::string header = run({"readelf", "-W", "-h", elf.string()});
    EXPECT_THAT(header, HasSubstr("DYN ("));  // PIE or shared object

    std::set<std::string> imports;
    for (const auto& line : lines(run({"readelf", "-W", "--dyn-syms", elf.string()}))) {
      // Num: Value Size Type Bind Vis Ndx Name, the name followed by its version's number.
      std::istringstream fields(line);
      std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
      if (field.size() < 8 || field[6] != "UND") continue;
      imports.insert(field[7].substr(0, field[7].find('@')));
    }
    EXPECT_TRUE(imports.contains("__stack_chk_fail"));
    bool plain = false, checked = false;
    for (const auto& name : imports) {
      plain = plain || fortifiable.contains(name);
      checked = checked || (name.starts_with("__") && name.ends_with("_chk") && name != "__stack_chk_fail");
    }
    if (plain) {
      EXPECT_TRUE(checked) << "calls fortifiable functions, none of them fortified";
    }

    const std::string sections = run({"readelf", "-W", "-S", elf.string()});
    EXPECT_THAT(sections, Not(HasSubstr(".debug_info")));
    EXPECT_THAT(sections, Not(HasSubstr(".comment")));
    EXPECT_THAT(sections, Not(HasSubstr(".symtab")));
  }
}

TEST_F(Package, Md5sumsCoverEveryFileAndMatch) {
  kelta_testing::TempDir control;
  run({"dpkg-deb", "-e", deb_.string(), control.path().string()});
  ASSERT_TRUE(fs::exists(control.path() / "md5sums"));
  std::set<std::string> listed;
  for (const auto& line : lines(kelta_testing::read_file(control.path() / "md5sums"))) listed.insert(line.substr(34));
  const fs::path root = unpacked();
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink()) files.insert(fs::relative(e.path(), root).string());
  EXPECT_EQ(listed, files);
  kelta_process::RunOptions in_root;
  in_root.cwd = root;
  auto check = kelta_process::run_capture({"md5sum", "--check", "--quiet", (control.path() / "md5sums").string()}, in_root);
  ASSERT_TRUE(check) << check.error();
  EXPECT_TRUE(check->status.success()) << check->stdout_bytes << check->stderr_bytes;
}

// The build carried the random development keys (none was given): the last line of make deb
// says so.
TEST_F(Package, ABuildWithTheRandomKeysSaysSoLast) {
  const auto err = lines(kelta_testing::read_file(fs::path(KELTA_DEB_DIR) / "make-deb.err"));
  ASSERT_FALSE(err.empty());
  EXPECT_THAT(err.back(), HasSubstr("WARNING: "));
  EXPECT_THAT(err.back(), HasSubstr("random development keys (KELTA_SHARED_AES_KEY KELTA_SHARED_AES_IV"));
}

TEST_F(Package, UnpackedClientLogsInAndStartsASessionFromItsOwnTree) {
  const fs::path bin = unpacked() / "usr/bin";
  // Found their private libraries through a run path inside the package, not the build tree.
  for (const char* program : {"kelta-client", "kelta-connect", "screensetting"}) {
    EXPECT_THAT(run({"readelf", "-d", (bin / program).string()}), Not(HasSubstr(KELTA_BINARY_DIR))) << program;
  }

  // The RDP client kelta-connect finds beside itself: it records its start and ends as a
  // finished session does.
  const fs::path started = unpacked() / "started";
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

// make deb refuses before it builds anything: without a maintainer (a fresh root machine's
// "root <root@vm>" is none), with one that is not "Name <address>", with a version dpkg would
// not take.
TEST(MakeDeb, RefusesWithoutAMaintainerOrWithAVersionDpkgRejects) {
  struct Case {
    std::vector<kelta_process::EnvChange> env;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{{"DEB_MAINTAINER", std::nullopt}, {"DEBFULLNAME", std::nullopt}, {"DEBEMAIL", std::nullopt}}, "no maintainer"},
      {{{"DEB_MAINTAINER", std::nullopt}, {"DEBFULLNAME", "Fleet"}, {"DEBEMAIL", std::nullopt}}, "no maintainer"},
      {{{"DEB_MAINTAINER", "root"}}, "must read \"Name <address>\""},
      {{{"DEB_MAINTAINER", "Fleet <fleet>"}}, "must read \"Name <address>\""},
      {{{"DEB_MAINTAINER", "Fleet <a@b>"}, {"VERSION", "1.0-1"}}, "is no Debian version"},
      {{{"DEB_MAINTAINER", "Fleet <a@b>"}, {"VERSION", "v2"}}, "is no Debian version"},
  };
  for (const auto& c : cases) {
    kelta_testing::TempDir out;
    kelta_process::RunOptions options;
    options.env = c.env;
    auto r = kelta_process::run_capture({"bash", KELTA_MAKE_DEB, out.path().string()}, options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->status.success()) << c.says;
    EXPECT_THAT(r->stderr_bytes, HasSubstr(c.says));
    EXPECT_TRUE(fs::is_empty(out.path())) << c.says << ": something was built";
  }
}

}  // namespace
