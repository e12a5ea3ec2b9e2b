// The RDP launcher in one process: the pure pieces (exit-code keys, classification, masking,
// quoting, argument lists) and whole launches against fake client programs that record their
// arguments and exit with scripted codes. The three-second look is replaced by a wait that
// returns once the started program has ended, so nothing here sleeps on a clock.
#include "kelta/connection/freerdp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <thread>

#include "kelta/connection/wrapper_args.hpp"
#include "kelta/sdk/cipher/cipher.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/config/accessors.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/support.hpp"

namespace fs = std::filesystem;
using namespace kelta_connection;
using kelta_testing::TempDir;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;

namespace {

// The space and the single quote make this password change when an argument holding it is quoted
// for the log, so a leak in quoted form would not match the whole text.
constexpr const char* kPassword = "Zq8!pw unique'42";
// It holds no comma, so FreeRDP 3's comma-separated "/gateway:" list accepts it; the refusal of
// commas is tested with other accounts.
constexpr const char* kGatewayPassword = "Gw9?secret-77";

// Blocks until some child of this process has ended, without reaping it, so the launcher's
// own look finds it ended.
void wait_for_child_end(std::chrono::milliseconds) {
  // WNOWAIT leaves the ended child waitable, so the launcher can still collect its exit code. A
  // signal makes waitid fail with EINTR and the wait starts again; any other failure, such as
  // having no child at all, ends the loop at once.
  siginfo_t info{};
  while (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// Builds the parts the launcher takes from its surroundings, with both search directories under
// the test's control and a fixed display density. The lambdas capture by value, so the returned
// parts stay valid after the caller's temporary paths are gone. The default of 96 DPI is the
// highest that still gives "/scale:100".
FreeRdpParts test_system(const fs::path& exe_dir, const fs::path& bin_dir,
                          std::uint32_t dpi = 96) {
  FreeRdpParts system;
  system.exe_dir = [exe_dir] { return std::optional<fs::path>(exe_dir); };
  system.bin_dir = bin_dir;
  system.sleep = wait_for_child_end;
  system.detect_dpi = [dpi] { return dpi; };
  return system;
}

// Switches on the ordinary device and clipboard options, so a switch that goes missing shows up in
// the golden lists. Full screen, several monitors, admin, gateway use and domain account keep
// their defaults, which the direct goldens show to be off. The gateway address is filled in all
// the same, so that a test needs to flip just the conditions.
ConnectionParams base_params(std::string version = "3") {
  ConnectionParams p;
  p.freerdp_version = std::move(version);
  p.gateway_address = "gw.example.net";
  p.bpp = "24";
  p.decode = "420";
  p.scale = "100";
  p.network = "auto";
  p.port = "3389";
  p.clipboard_files = "all";
  p.clipboard_data = "all";
  p.drives = p.home = p.sounds = p.mic = p.printers = p.usb = p.clipboard = true;
  p.menubar = true;
  return p;
}

const VmCredentials kAccount{"alice", kPassword};
const VmCredentials kGateway{"gwuser", kGatewayPassword};

// A launch of the VM `data` describes, with this file's accounts and names.
SessionRequest rdp_request(const Json& data, ConnectionParams params,
                           kelta_config::ConnectionSettings settings,
                           const VmCredentials& gateway = kGateway) {
  SessionRequest request;
  request.data = data;
  // The target comes from the same JSON that goes into the request, so the address used for "/v:"
  // and the data read for the wrapper record cannot disagree.
  request.target = read_vm_target(data, kDefaultVmPassword);
  request.params = std::move(params);
  request.account = kAccount;
  request.gateway = gateway;
  request.vmid = "vm-42";
  // The title has a space and a letter outside ASCII, so whole launches exercise both the quoting
  // in the log and the passing of UTF-8 through to the client. The launcher puts "KELTA " in front
  // of it.
  request.title = "Büro PC";
  request.config.settings = std::move(settings);
  return request;
}

Json vm_at(std::string_view ip, std::string_view ostype) {
  // The doubled braces make the inner value an object with one key instead of a two-element array,
  // giving {"pool": {"pool": {}}}.
  return Json{{"ip", ip}, {"ostype", ostype}, {"pool", {{"pool", Json::object()}}}};
}

// The input of one argument-list build. Left as it is, it describes a direct launch of a "win10"
// guest in a window, without gateway, which is what the direct goldens expect; each test changes
// just the fields it is about.
struct ArgsInput {
  ConnectionParams params = base_params();
  std::string ostype = "win10";
  // Without a value the builder picks the security switch itself from the account kind and the
  // guest type, as on a first attempt. A value stands for the protocol a retry asks for.
  std::optional<std::string> security;
  bool wrapper = false;
  bool external_mode = false;
  bool ignore_ssl = false;
  std::uint32_t dpi = 96;
};

// Builds an argument list without searching for or starting a client. The error side carries a
// message key, as with a comma in a FreeRDP 3 list.
std::expected<Args, std::string> build(const ArgsInput& in) {
  // The configuration store is shared by the whole process, so it is emptied first; otherwise a
  // value left by an earlier test could leak into this one.
  kelta_config::replace_config_map({});
  kelta_config::ConnectionSettings settings;
  settings.kelta_external_mode = in.external_mode;
  settings.ignore_ssl = in.ignore_ssl;
  SessionRequest request = rdp_request(vm_at("10.0.0.5", in.ostype), in.params, settings);
  // These replace the names from rdp_request: the id comes back in "/vmconnect:vm-17" and the
  // title in "/title:KELTA Desk 1".
  request.vmid = "vm-17";
  request.title = "Desk 1";
  // Directories that do not exist keep the result independent of the clients installed on the
  // machine.
  FreeRdpParts system = test_system("/nonexistent", "/nonexistent", in.dpi);
  std::optional<std::string_view> security;
  // The view points into the caller's string, which outlives the call below.
  if (in.security) security = *in.security;
  return build_freerdp_args(request, security, in.wrapper, system);
}

Args build_ok(const ArgsInput& in) {
  auto args = build(in);
  // The message is evaluated just when the check fails, so error() is not called on a result that
  // holds a value, which would be undefined.
  EXPECT_TRUE(args.has_value()) << args.error();
  // After a failure an empty list goes back, so the calling test carries on and reports its own
  // mismatches instead of reading a missing value.
  return args.value_or(Args{});
}

// Compares whole arguments: "/bpp:" is found just when the switch has an empty value, not when
// "/bpp:24" is there.
bool has(const Args& args, std::string_view arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// Returns the matches in list order and an empty list when there are none, so one comparison
// checks the value, the number of occurrences and the absence of a switch.
Args starting_with(const Args& args, std::string_view prefix) {
  Args out;
  for (const auto& a : args)
    if (a.rfind(prefix, 0) == 0) out.push_back(a);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Exit codes and their classification

TEST(FreeRdpExitCodeKey, MapsEveryRowAndItsEdges) {
  // The rows sit on both sides of each gap in the table: 11 has a name, 12 and 15 do not, 16 has
  // one again. Codes outside 0 to 255 get the "undefined_error_" form with their sign; -1 matters
  // in practice, because a client ended by a signal is reported with it. The smallest int is
  // written as a subtraction since its positive half does not fit an int.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "ok"},
      {1, "arvo.freerdp.disconnect"},
      {2, "arvo.freerdp.logoff"},
      {10, "arvo.freerdp.fresh_credentials_required"},
      {11, "arvo.freerdp.disconnect_by_user"},
      {12, "arvo.freerdp.undefined_error_12"},
      {15, "arvo.freerdp.undefined_error_15"},
      {16, "arvo.freerdp.license_internal"},
      {20, "arvo.freerdp.license_hwid_doesnt_match"},
      {26, "arvo.freerdp.license_no_remote_connections"},
      {27, "arvo.freerdp.undefined_error_27"},
      {31, "arvo.freerdp.undefined_error_31"},
      {32, "arvo.freerdp.rdp_protocol_error"},
      {33, "arvo.freerdp.undefined_error_33"},
      {127, "arvo.freerdp.undefined_error_127"},
      {128, "arvo.freerdp.parse_arguments"},
      {131, "arvo.freerdp.conn_failed"},
      {132, "arvo.freerdp.auth_failure"},
      {133, "arvo.freerdp.nego_failure"},
      {139, "arvo.freerdp.dns_error"},
      {145, "arvo.freerdp.connect_cancelled"},
      {146, "arvo.freerdp.undefined_error_146"},
      {147, "arvo.freerdp.connect_transport_failed"},
      {148, "arvo.freerdp.connect_password_expired"},
      {154, "arvo.freerdp.connect_wrong_password"},
      {159, "arvo.freerdp.connect_no_or_missing_credentials"},
      {160, "arvo.freerdp.undefined_error_160"},
      {254, "arvo.freerdp.undefined_error_254"},
      {255, "arvo.freerdp.unknown"},
      {256, "arvo.freerdp.undefined_error_256"},
      {300, "arvo.freerdp.undefined_error_300"},
      {-1, "arvo.freerdp.undefined_error_-1"},
      {-2147483647 - 1, "arvo.freerdp.undefined_error_-2147483648"},
  };
  for (const auto& [code, key] : cases) EXPECT_EQ(freerdp_exit_code_key(code), key) << code;
}

TEST(FreeRdpExitCodeKey, KeysAreDistinctAcrossTheTable) {
  std::set<std::string> seen;
  for (int code = 0; code <= 255; ++code) {
    // insert reports false when the key was already there, so two codes sharing a key fail here
    // with the second code named. Codes without a name of their own stay apart because the number
    // is part of their key.
    EXPECT_TRUE(seen.insert(freerdp_exit_code_key(code)).second) << code;
  }
}

TEST(ClassifyFreeRdpResult, ExitCodesFallIntoTheRightClass) {
  // The codes that mean the account was refused. Code 133, a failed negotiation, is kept out
  // because it leads to another attempt with a different protocol, while a refused account ends
  // the launch.
  const std::set<int> refused = {132, 134, 135, 151, 154, 155, 157, 159};
  for (int code = 1; code <= 300; ++code) {
    // Classification works on the key text and not on the number, so each code goes through the
    // key first. This ties the two functions together: renaming a key in the table without
    // adapting the classifier fails here. Code 0 is left out, since "ok" is no failure to
    // classify.
    const std::string key = freerdp_exit_code_key(code);
    const FreeRdpOutcome outcome = classify_freerdp_result(key);
    if (refused.count(code)) {
      EXPECT_EQ(outcome, FreeRdpOutcome::auth_failure()) << code;
    } else if (code == 133) {
      EXPECT_EQ(outcome, FreeRdpOutcome::nego_failure());
    } else {
      EXPECT_EQ(outcome, FreeRdpOutcome::other(key)) << code;
    }
  }
}

TEST(ClassifyFreeRdpResult, OtherTextsAndCaseSensitivity) {
  // A text that names neither a refused account nor a failed negotiation is passed on whole, so
  // the system's message after "arvo.connecterr:" reaches the caller unchanged.
  EXPECT_EQ(classify_freerdp_result("arvo.connecterr:Permission denied"),
            FreeRdpOutcome::other("arvo.connecterr:Permission denied"));
  EXPECT_EQ(classify_freerdp_result("arvo.freerdp.not_installed"),
            FreeRdpOutcome::other("arvo.freerdp.not_installed"));
  // Keys are matched in lower case as they are written in the table, so an upper-case text counts
  // as an ordinary error.
  EXPECT_EQ(classify_freerdp_result("ARVO.FREERDP.AUTH_FAILURE"),
            FreeRdpOutcome::other("ARVO.FREERDP.AUTH_FAILURE"));
  // A refused account wins over a failed negotiation in the same text.
  EXPECT_EQ(classify_freerdp_result("nego_failure then logon_failure"),
            FreeRdpOutcome::auth_failure());
}

// ---------------------------------------------------------------------------------------------
// Logged forms

TEST(MaskFreeRdpArg, HidesAccountsAndKeepsTheRest) {
  // Each secret is replaced up to its end, spaces included, and an empty password is masked like a
  // full one, so the log does not tell that it is empty. In a "/gateway:" list just the "u:" and
  // "p:" items are replaced, wherever they stand, while hosts, empty items and commas stay:
  // "g:h,,u:" becomes "g:h,,u:***". Switch names are matched by case, so "/U:upper" is left alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/u:alice", "/u:***"},
      {"/p:" + std::string(kPassword), "/p:***"},
      {"/p:", "/p:***"},
      {"/gu:gwuser", "/gu:***"},
      {"/gp:x y", "/gp:***"},
      {"/gateway:g:gw.example,u:bob,p:pw,usage-method:direct",
       "/gateway:g:gw.example,u:***,p:***,usage-method:direct"},
      {"/gateway:p:first,g:host", "/gateway:p:***,g:host"},
      {"/gateway:", "/gateway:"},
      {"/gateway:g:h,,u:", "/gateway:g:h,,u:***"},
      {"/g:gw.example", "/g:gw.example"},
      {"/v:10.0.0.5", "/v:10.0.0.5"},
      {"/title:KELTA Desk", "/title:KELTA Desk"},
      {"/U:upper", "/U:upper"},
      {"", ""},
  };
  for (const auto& [arg, logged] : cases) EXPECT_EQ(mask_freerdp_arg(arg), logged) << arg;
}

TEST(MoveCredentialsToStdin, TakesEachPasswordOffTheCommandLineWhenTheClientCanAskForIt) {
  // One argument list before and after the move, with the exact text the client is to read from
  // its standard input.
  struct Case {
    std::string name;
    Args in, args;
    std::string input;
  };
  // A password moves when its user name is there and not empty and the password holds no line
  // break, because the client reads one line for each answer. The account's line comes before the
  // gateway's, so "/p:x" and "/gp:y" give "x\ny\n". "/from-stdin:force" is added once, at the end,
  // and just when something moved. A password that cannot move stays on the command line, without
  // holding back the other one.
  const std::vector<Case> cases = {
      {"account", {"/v:h", "/u:alice", "/p:pw 1", "/bpp:24"},
       {"/v:h", "/u:alice", "/bpp:24", "/from-stdin:force"}, "pw 1\n"},
      {"empty password is still a line", {"/u:alice", "/p:"}, {"/u:alice", "/from-stdin:force"}, "\n"},
      {"FreeRDP 2 gateway", {"/u:a", "/p:x", "/g:gw", "/gu:g", "/gp:y", "/gateway-usage-method:direct"},
       {"/u:a", "/g:gw", "/gu:g", "/gateway-usage-method:direct", "/from-stdin:force"}, "x\ny\n"},
      {"FreeRDP 3 gateway", {"/u:a", "/p:x", "/gateway:g:gw,u:g,p:y,usage-method:direct"},
       {"/u:a", "/gateway:g:gw,u:g,usage-method:direct", "/from-stdin:force"}, "x\ny\n"},
      // The client would ask for the user name first and read the password as one.
      {"no user name", {"/u:", "/p:x"}, {"/u:", "/p:x"}, ""},
      {"no user switch", {"/p:x"}, {"/p:x"}, ""},
      {"line break in the password", {"/u:a", "/p:x\ny"}, {"/u:a", "/p:x\ny"}, ""},
      {"only the gateway password can move", {"/u:a", "/p:x\r", "/g:gw", "/gu:g", "/gp:y"},
       {"/u:a", "/p:x\r", "/g:gw", "/gu:g", "/from-stdin:force"}, "y\n"},
      {"gateway without its user", {"/u:a", "/p:x", "/gateway:g:gw,u:,p:y"},
       {"/u:a", "/gateway:g:gw,u:,p:y", "/from-stdin:force"}, "x\n"},
      {"nothing secret", {"/v:h", "/bpp:24"}, {"/v:h", "/bpp:24"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list and the input have to agree: a moved password missing from the input would leave
    // the client asking for it, and one left in both places would still be visible on the command
    // line.
    StdinCredentials out = move_credentials_to_stdin(c.in);
    EXPECT_EQ(out.args, c.args);
    EXPECT_EQ(out.input, c.input);
  }
}

TEST(ShellQuoteArg, QuotesOnlyWhatAShellWouldSplit) {
  // White space or a single quote brings on quoting; backslash, double quote or dollar sign alone
  // do not. White space includes the Unicode kinds: no-break space, ideographic space and
  // next-line. A single quote closes the quoted text, is written escaped, and opens it again, so
  // "it's" becomes 'it'\''s'. Bytes that are not valid UTF-8 pass through untouched.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/v:host", "/v:host"},
      {"back\\slash\"dq$x", "back\\slash\"dq$x"},
      {"/title:KELTA Desk 1", "'/title:KELTA Desk 1'"},
      {"tab\there", "'tab\there'"},
      {"line\nbreak", "'line\nbreak'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"nb\u00a0sp", "'nb\u00a0sp'"},
      {"ideo\u3000space", "'ideo\u3000space'"},
      {"nel\u0085x", "'nel\u0085x'"},
      {"zero\u200bwidth", "zero\u200bwidth"},  // not white space
      {"bad\xff\xfe", "bad\xff\xfe"},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(shell_quote_arg(arg), quoted) << arg;
}

TEST(ShellQuoteArg, AShellReadsTheQuotedFormBackUnchanged) {
  for (std::string arg : {"/title:KELTA Desk 1", "it's a 'test'", "a\tb\nc", "plain", "x y\u3000z"}) {
    // The shell parses the quoted form as one word and printf writes it back without adding a line
    // break, so the output must equal the input byte for byte. A word that was split would come
    // back with its parts run together.
    auto out = kelta_process::run_capture({"/bin/sh", "-c", "printf '%s' " + shell_quote_arg(arg)});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->stdout_bytes, arg);
  }
}

TEST(FreeRdpCommandLine, PathUnquotedArgumentsQuoted) {
  // The path goes in as it is, even with a space in it, while each argument passes through the
  // shell quoting; just the title needs quotes here.
  EXPECT_EQ(freerdp_command_line("/opt/my apps/xfreerdp", {"/u:***", "/title:KELTA A B", "/f"}),
            "/opt/my apps/xfreerdp /u:*** '/title:KELTA A B' /f");
}

// ---------------------------------------------------------------------------------------------
// Executable search

struct SearchCase {
  std::string name;
  std::vector<std::string> exe_files;  // beside the own executable
  std::vector<std::string> bin_files;  // in the system directory
  std::string version;
  // Leaves out the two runner names, for a caller that needs the RDP client itself.
  bool direct_only;
  std::string expected;  // "exe/<name>", "bin/<name>" or "" for none
};

TEST(FindFreeRdpExecutable, SearchOrder) {
  // The order is: the runners beside the own executable, then the client for the version beside
  // it, then the system directory. For "3" the folder beside is searched for xfreerdp3 alone,
  // while the system directory also offers xfreerdp as a second choice. Version "2" looks for
  // xfreerdp in both places. The version is compared as text, so "3.0" does not reach xfreerdp3.
  const std::vector<SearchCase> cases = {
      {"runner first", {"kelta-connect", "kelta-freerdp", "xfreerdp3"}, {"xfreerdp3"}, "3", false, "exe/kelta-connect"},
      {"second runner name", {"kelta-freerdp", "xfreerdp3"}, {}, "3", false, "exe/kelta-freerdp"},
      {"direct only skips runners", {"kelta-connect", "kelta-freerdp", "xfreerdp3"}, {}, "3", true, "exe/xfreerdp3"},
      {"direct only, nothing beside", {"kelta-connect"}, {"xfreerdp"}, "3", true, "bin/xfreerdp"},
      {"client beside for 3", {"xfreerdp", "xfreerdp3"}, {}, "3", false, "exe/xfreerdp3"},
      {"client beside for 2", {"xfreerdp", "xfreerdp3"}, {}, "2", false, "exe/xfreerdp"},
      {"version 2 ignores xfreerdp3 beside", {"xfreerdp3"}, {"xfreerdp"}, "2", false, "bin/xfreerdp"},
      {"system 3 before system 2", {}, {"xfreerdp3", "xfreerdp"}, "3", false, "bin/xfreerdp3"},
      {"3 falls back to system 2", {}, {"xfreerdp"}, "3", false, "bin/xfreerdp"},
      {"2 never takes system 3", {}, {"xfreerdp3"}, "2", false, ""},
      {"other version texts are not 3", {"xfreerdp3"}, {"xfreerdp3"}, "3.0", false, ""},
      {"nothing", {}, {}, "3", false, ""},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so a program placed for one case cannot be found by the
    // next.
    TempDir dir;
    fs::create_directories(dir.path() / "exe");
    fs::create_directories(dir.path() / "bin");
    // Empty files are enough, since the search asks whether a path exists and does not run it.
    for (const auto& f : c.exe_files) kelta_testing::write_file(dir.path() / "exe" / f, "");
    for (const auto& f : c.bin_files) kelta_testing::write_file(dir.path() / "bin" / f, "");
    auto found = find_freerdp_executable(c.version, c.direct_only,
                                         test_system(dir.path() / "exe", dir.path() / "bin"));
    if (c.expected.empty()) {
      EXPECT_FALSE(found.has_value()) << c.name << ": " << found.value_or("");
    } else {
      EXPECT_EQ(found.value_or(""), dir.path() / c.expected) << c.name;
      // What the search found decides whether the launch goes through the runner.
      EXPECT_EQ(is_session_runner(found.value_or("")), c.expected.starts_with("exe/kelta-")) << c.name;
    }
  }
}

TEST(IsSessionRunner, TheRunnersOwnNamesOnly) {
  // The last part of the path decides and has to match in full: a folder named kelta-connect makes
  // nothing a runner, ".old" at the end breaks the match, and a path ending in a slash has no file
  // name to compare.
  const std::vector<std::pair<fs::path, bool>> cases = {
      {"/opt/k/kelta-connect", true},   {"/opt/k/kelta-freerdp", true},
      {"kelta-connect", true},          {"/opt/k/xfreerdp3", false},
      {"/usr/bin/xfreerdp", false},     {"/opt/kelta-connect/xfreerdp3", false},
      {"/opt/k/kelta-connect.old", false}, {"/opt/k/", false},
  };
  for (const auto& [program, runner] : cases) EXPECT_EQ(is_session_runner(program), runner) << program;
}

// The syntax a launch builds follows the client that will read it, found as the launcher (or
// the runner beside it) finds it. The runner is a link into another folder in some cases: its
// own search starts there.
TEST(FreeRdpSyntaxVersion, FollowsTheClientTheLaunchRuns) {
  struct Case {
    std::string name;
    std::vector<std::string> exe_files;  // beside the own executable
    std::vector<std::string> bin_files;  // in the system directory
    std::vector<std::string> runner_files;  // beside the runner a link "exe/kelta-connect" names
    std::string version;
    std::string client;  // "exe/<name>", "bin/<name>", "runner/<name>" or "" for none
    // The version whose switches the client understands, which may be lower than the one asked
    // for.
    std::string syntax;
  };
  // A request for "3" drops to "2" when the client found is xfreerdp, since that one needs the
  // older switches. When the runner is there but no client is, the requested version stands. An
  // xfreerdp beside the executable does not count for "3", so a system xfreerdp3 is taken and the
  // syntax stays "3".
  const std::vector<Case> cases = {
      {"3 with FreeRDP 3", {}, {"xfreerdp3", "xfreerdp"}, {}, "3", "bin/xfreerdp3", "3"},
      {"3 with FreeRDP 2 alone", {}, {"xfreerdp"}, {}, "3", "bin/xfreerdp", "2"},
      {"3 with FreeRDP 2 beside, 3 in the system", {"xfreerdp"}, {"xfreerdp3"}, {}, "3", "bin/xfreerdp3", "3"},
      {"2 stays 2", {}, {"xfreerdp"}, {}, "2", "bin/xfreerdp", "2"},
      {"runner, FreeRDP 2 alone", {"kelta-connect"}, {"xfreerdp"}, {}, "3", "bin/xfreerdp", "2"},
      {"runner, FreeRDP 3 in the system", {"kelta-connect"}, {"xfreerdp3", "xfreerdp"}, {}, "3", "bin/xfreerdp3", "3"},
      {"runner, FreeRDP 3 beside it", {"kelta-connect", "xfreerdp3"}, {"xfreerdp"}, {}, "3", "exe/xfreerdp3", "3"},
      {"runner, no client", {"kelta-connect"}, {}, {}, "3", "", "3"},
      {"linked runner, FreeRDP 3 beside its target", {}, {"xfreerdp"}, {"kelta-connect", "xfreerdp3"}, "3",
       "runner/xfreerdp3", "3"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const char* sub : {"exe", "bin", "runner"}) fs::create_directories(dir.path() / sub);
    for (const auto& f : c.exe_files) kelta_testing::write_file(dir.path() / "exe" / f, "");
    for (const auto& f : c.bin_files) kelta_testing::write_file(dir.path() / "bin" / f, "");
    for (const auto& f : c.runner_files) kelta_testing::write_file(dir.path() / "runner" / f, "");
    // The link takes the name kelta-connect in "exe", so a case that fills runner_files must not
    // also list that name in exe_files: creating a link over an existing file throws.
    if (!c.runner_files.empty())
      fs::create_symlink(dir.path() / "runner" / "kelta-connect", dir.path() / "exe" / "kelta-connect");
    const auto system = test_system(dir.path() / "exe", dir.path() / "bin");
    // The launcher's own search, which may stop at the runner. The next call goes on from there to
    // the client the runner will start.
    auto program = find_freerdp_executable(c.version, false, system);
    ASSERT_TRUE(program.has_value()) << c.name;
    auto client = rdp_client_of(c.version, *program, system);
    if (c.client.empty()) {
      EXPECT_FALSE(client.has_value()) << c.name << ": " << client.value_or("");
    } else {
      // Both sides are resolved because the temporary directory or the runner may be reached
      // through a link. The weak form is used on the found path since the strict one throws on the
      // empty path that stands for "none found", where a plain mismatch is wanted.
      EXPECT_EQ(fs::weakly_canonical(client.value_or("")), fs::canonical(dir.path()) / c.client) << c.name;
    }
    EXPECT_EQ(freerdp_syntax_version(c.version, *program, system), c.syntax) << c.name;
  }
}

TEST(FindFreeRdpExecutable, ExistsFollowsLinksAndIgnoresKindAndMode) {
  TempDir dir;
  const fs::path exe = dir.path() / "exe";
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(exe);
  fs::create_directories(bin);
  // The fallback: it turns up in a result just when nothing beside the executable counted.
  kelta_testing::write_file(bin / "xfreerdp", "");
  const auto system = test_system(exe, bin);

  // A dangling link does not count.
  fs::create_symlink(dir.path() / "missing", exe / "kelta-connect");
  // The existence check follows the link to its missing target, so the search goes on past the
  // runner name to the system directory.
  EXPECT_EQ(find_freerdp_executable("3", false, system), bin / "xfreerdp");

  // A directory counts, and so does a file nobody may run.
  fs::create_directory(exe / "kelta-freerdp");
  // The dangling kelta-connect is still there, so this also shows that the search moves on to the
  // second runner name.
  EXPECT_EQ(find_freerdp_executable("3", false, system), exe / "kelta-freerdp");
  kelta_testing::write_file(exe / "xfreerdp3", "");
  fs::permissions(exe / "xfreerdp3", fs::perms::none);
  // Searching for the client alone is needed here, because the directory named kelta-freerdp would
  // otherwise be found first.
  EXPECT_EQ(find_freerdp_executable("3", true, system), exe / "xfreerdp3");

  // A link to an existing file counts, under the link's own name.
  fs::remove(exe / "kelta-connect");
  // The dangling link had to be removed first, since a link cannot be created over an existing
  // name. The result is the path of the link and not of its target, and that keeps the launch
  // recognised as one through the runner.
  fs::create_symlink(bin / "xfreerdp", exe / "kelta-connect");
  EXPECT_EQ(find_freerdp_executable("3", false, system), exe / "kelta-connect");
}

TEST(FindFreeRdpExecutable, UnknownOwnDirectoryGoesStraightToTheSystem) {
  TempDir dir;
  kelta_testing::write_file(dir.path() / "xfreerdp", "");
  FreeRdpParts system = test_system("/unused", dir.path());
  // An empty value stands for a process that cannot tell where its own executable lies. The search
  // then has no folder beside it to look in and must not treat that as "no client".
  system.exe_dir = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(find_freerdp_executable("3", false, system), dir.path() / "xfreerdp");
}

TEST(FindFreeRdpExecutable, RealSystemFindsTheTestProgramsOwnDirectory) {
  // The test binary's own directory holds no client; the real search still reaches /usr/bin.
  const auto& system = default_freerdp_parts();
  // Just the two directories of the real parts are checked and no search is run, so the outcome
  // does not depend on a client being installed.
  auto dir = system.exe_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(system.bin_dir, fs::path("/usr/bin"));
}

// ---------------------------------------------------------------------------------------------
// Argument lists

const Args kV3DirectGolden = {
    "/v:10.0.0.5", "/u:alice", std::string("/p:") + kPassword, "/title:KELTA Desk 1", "/sec:tls",
    "/size:75%", "/bpp:24", "/gfx:AVC420", "/network:auto", "+drives", "+home-drive", "/sound",
    "/microphone", "/printer", "/clipboard:direction-to:all,files-to:all", "/dynamic-resolution",
    "/cache:bitmap:on,codec:rfx,offscreen:on", "+rfx", "/rfx-mode:video", "/scale:100", "/gdi:hw"};

const Args kV2DirectGolden = {
    "/v:10.0.0.5", "/u:alice", std::string("/p:") + kPassword, "/title:KELTA Desk 1", "/sec:tls",
    "/size:75%", "/bpp:24", "/gfx-h264:AVC420", "/network:auto", "+drives", "+home-drive",
    "/sound", "/microphone", "/printer", "+clipboard", "/dynamic-resolution", "/codec-cache:rfx",
    "+gfx-progressive", "+bitmap-cache", "/scale:100", "/gdi:hw"};

TEST(BuildFreeRdpArgs, DirectGoldens) {
  // The whole list is compared in order, so a new, missing or moved switch fails here. A
  // deliberate change to the builder has to be made in both goldens if it concerns both versions.
  EXPECT_THAT(build_ok({}), ElementsAreArray(kV3DirectGolden));
  ArgsInput v2;
  v2.params = base_params("2");
  EXPECT_THAT(build_ok(v2), ElementsAreArray(kV2DirectGolden));
}

TEST(BuildFreeRdpArgs, EverythingOnGoldens) {
  ArgsInput in;
  in.params.fullscreen = in.params.multimon = in.params.admin = in.params.use_gateway = true;
  // A domain account together with an older guest type such as "win7" gives "/sec:rdp"; with an
  // ordinary account the first attempt would carry "/sec:tls".
  in.params.domain_account = true;
  in.params.port = "3390";
  in.params.decode = "444";
  in.ostype = "win7";
  // The gateway switches appear just in external mode, even with a gateway asked for and an
  // address given.
  in.external_mode = true;
  in.ignore_ssl = true;
  const std::string gw3 = std::string("/gateway:g:gw.example.net,u:gwuser,p:") + kGatewayPassword +
                          ",usage-method:direct";
  EXPECT_THAT(build_ok(in),
              ElementsAreArray(Args{
                  "/cert:ignore", "/v:10.0.0.5", "/u:alice", std::string("/p:") + kPassword,
                  "/title:KELTA Desk 1", "/sec:rdp", "/tls:seclevel:0", gw3, "/f", "/bpp:24",
                  "/multimon:force", "/gfx:AVC444", "/network:auto", "+drives", "+home-drive",
                  "/sound", "/microphone", "/printer", "/clipboard:direction-to:all,files-to:all",
                  "/dynamic-resolution", "/cache:bitmap:on,codec:rfx,offscreen:on", "+rfx",
                  "/rfx-mode:video", "/scale:100", "/gdi:hw", "/port:3390", "/admin"}));

  // The same request in the other syntax: the one "/gateway:" list becomes four arguments of its
  // own, and the certificate and TLS level switches change their spelling but keep their places.
  // Full screen replaces "/size:75%" in both.
  in.params.freerdp_version = "2";
  EXPECT_THAT(build_ok(in),
              ElementsAreArray(Args{
                  "/cert-ignore", "/v:10.0.0.5", "/u:alice", std::string("/p:") + kPassword,
                  "/title:KELTA Desk 1", "/sec:rdp", "/tls-seclevel:0", "/g:gw.example.net",
                  "/gu:gwuser", std::string("/gp:") + kGatewayPassword,
                  "/gateway-usage-method:direct", "/f", "/bpp:24", "/multimon:force",
                  "/gfx-h264:AVC444", "/network:auto", "+drives", "+home-drive", "/sound",
                  "/microphone", "/printer", "+clipboard", "/dynamic-resolution",
                  "/codec-cache:rfx", "+gfx-progressive", "+bitmap-cache", "/scale:100",
                  "/gdi:hw", "/port:3390", "/admin"}));
}

TEST(BuildFreeRdpArgs, WrapperGoldensLeaveOutWindowAndSecuritySwitches) {
  ArgsInput in;
  in.wrapper = true;
  // A protocol is asked for on purpose: the wrapper list must still hold no "/sec:" switch.
  in.security = "nla";
  // The runner gets full screen and monitors as fields of its record, so neither "/f" nor
  // "/multimon:force" may appear here. In return its list has the two reconnect switches, which a
  // direct launch does not get.
  in.params.fullscreen = in.params.multimon = true;
  in.ostype = "l26";
  EXPECT_THAT(build_ok(in),
              ElementsAreArray(Args{
                  "/v:10.0.0.5", "/u:alice", std::string("/p:") + kPassword, "/tls:seclevel:0",
                  "/bpp:24", "/gfx:AVC420", "/network:auto", "+drives", "+home-drive", "/sound",
                  "/microphone", "/printer", "/clipboard:direction-to:all,files-to:all",
                  "/dynamic-resolution", "+auto-reconnect", "/auto-reconnect-max-retries:3",
                  "/cache:bitmap:on,codec:rfx,offscreen:on", "+rfx", "/rfx-mode:video",
                  "/scale:100", "/gdi:hw"}));
  in.params.freerdp_version = "2";
  // The guest type alone decides about "/tls:seclevel:0": it was there for "l26" and goes away for
  // "win10".
  in.ostype = "win10";
  EXPECT_THAT(build_ok(in),
              ElementsAreArray(Args{
                  "/v:10.0.0.5", "/u:alice", std::string("/p:") + kPassword, "/bpp:24",
                  "/gfx-h264:AVC420", "/network:auto", "+drives", "+home-drive", "/sound",
                  "/microphone", "/printer", "+clipboard", "/dynamic-resolution",
                  "+auto-reconnect", "/auto-reconnect-max-retries:3", "/codec-cache:rfx",
                  "+gfx-progressive", "+bitmap-cache", "/scale:100", "/gdi:hw"}));
}

TEST(BuildFreeRdpArgs, ConsolePort) {
  ArgsInput in;
  // This port turns the launch into a console connection: "/vmconnect:" with the VM's id takes the
  // place of "/port:" and of the security switches.
  in.params.port = "2179";
  in.ostype = "l26";  // legacy, yet a console connection takes no security settings
  in.security = "tls";
  Args direct = build_ok(in);
  EXPECT_THAT(direct, ElementsAreArray(Args{
                          "/v:10.0.0.5", "/u:alice", std::string("/p:") + kPassword,
                          "/title:KELTA Desk 1", "/vmconnect:vm-17", "/size:75%", "/bpp:24",
                          "/gfx:AVC420", "/network:auto", "+drives", "+home-drive", "/sound",
                          "/microphone", "/printer", "/clipboard:direction-to:all,files-to:all",
                          "/dynamic-resolution", "/cache:bitmap:on,codec:rfx,offscreen:on",
                          "+rfx", "/rfx-mode:video",
                          "/scale:100", "/gdi:hw"}));
  // In wrapper form the console connection leaves out "/vmconnect:" as well, so none of these four
  // switches is in the list.
  in.wrapper = true;
  Args wrapped = build_ok(in);
  EXPECT_TRUE(starting_with(wrapped, "/vmconnect:").empty());
  EXPECT_TRUE(starting_with(wrapped, "/sec:").empty());
  EXPECT_TRUE(starting_with(wrapped, "/tls").empty());
  EXPECT_TRUE(starting_with(wrapped, "/port:").empty());
}

TEST(BuildFreeRdpArgs, PortSwitch) {
  // The port is compared as text, so "03389" is passed on although it is the same number as the
  // default. An empty port means the default, and 2179 is expressed by "/vmconnect:" instead.
  const std::vector<std::pair<std::string, Args>> cases = {
      {"3389", {}}, {"", {}}, {"2179", {}}, {"3390", {"/port:3390"}}, {"03389", {"/port:03389"}}};
  for (const auto& [port, expected] : cases) {
    ArgsInput in;
    in.params.port = port;
    EXPECT_EQ(starting_with(build_ok(in), "/port:"), expected) << port;
  }
}

TEST(BuildFreeRdpArgs, SecuritySwitchMatrix) {
  struct Case {
    std::optional<std::string> security;
    bool domain;
    std::string ostype;
    Args sec;
    Args seclevel;
  };
  // A protocol asked for goes into "/sec:" whatever the account. Without one, an ordinary account
  // gets "tls" and a domain account gets no switch, or "rdp" when the guest counts as older. The
  // TLS level follows the guest type alone: "w2k8", "wxp" and "other" get it, "win10" does not.
  const std::vector<Case> cases = {
      {std::nullopt, false, "win10", {"/sec:tls"}, {}},
      {std::nullopt, false, "w2k8", {"/sec:tls"}, {"/tls:seclevel:0"}},
      {std::nullopt, true, "win10", {}, {}},
      {std::nullopt, true, "other", {"/sec:rdp"}, {"/tls:seclevel:0"}},
      {std::string("nla"), true, "win10", {"/sec:nla"}, {}},
      {std::string("rdp"), false, "wxp", {"/sec:rdp"}, {"/tls:seclevel:0"}},
      {std::nullopt, false, "L26", {"/sec:tls"}, {}},  // guest codes are case-sensitive
  };
  for (const auto& c : cases) {
    ArgsInput in;
    in.security = c.security;
    in.params.domain_account = c.domain;
    in.ostype = c.ostype;
    Args args = build_ok(in);
    EXPECT_EQ(starting_with(args, "/sec:"), c.sec) << c.ostype << " " << c.domain;
    // The prefix is FreeRDP 3's spelling, which fits because the cases keep the default version.
    EXPECT_EQ(starting_with(args, "/tls:"), c.seclevel) << c.ostype;
  }
}

TEST(BuildFreeRdpArgs, GatewayNeedsAllThreeConditions) {
  struct Case {
    bool use_gateway, external;
    std::string address;
    bool expected;
  };
  // The first row meets all the conditions; each other row breaks one of them, so a condition
  // dropped from the builder is caught by its own row.
  for (const auto& c : std::vector<Case>{{true, true, "gw", true},
                                         {false, true, "gw", false},
                                         {true, false, "gw", false},
                                         {true, true, "", false}}) {
    for (std::string version : {"3", "2"}) {
      ArgsInput in;
      in.params = base_params(version);
      in.params.use_gateway = c.use_gateway;
      in.params.gateway_address = c.address;
      in.external_mode = c.external;
      Args args = build_ok(in);
      // FreeRDP 3 writes "/gateway:" and FreeRDP 2 "/g:". Neither prefix matches the other, nor
      // "/gfx:" or "/gdi:", so the two together tell whether a gateway is in use.
      const bool any = !starting_with(args, "/gateway:").empty() || !starting_with(args, "/g:").empty();
      EXPECT_EQ(any, c.expected) << version << c.use_gateway << c.external << c.address;
    }
  }
}

TEST(BuildFreeRdpArgs, CommasInFreeRdp3ListsAreRefused) {
  struct Case {
    std::function<void(ArgsInput&)> change;
    std::string key;
  };
  // FreeRDP 3 splits these values at commas, so "gw,p:evil" would add a password item of its own
  // to "/gateway:g:gw,p:evil,...". The builder refuses with a key that names the list concerned.
  const std::vector<Case> cases = {
      {[](ArgsInput& in) { in.params.gateway_address = "gw,p:evil"; }, "arvo.freerdp.invalid_gateway_credentials"},
      {[](ArgsInput& in) { in.params.clipboard_data = "all,files-to:all"; }, "arvo.freerdp.invalid_clipboard_options"},
      {[](ArgsInput& in) { in.params.clipboard_files = "a,b"; }, "arvo.freerdp.invalid_clipboard_options"},
  };
  for (const auto& c : cases) {
    ArgsInput in;
    // The gateway has to be in use before the change is applied, since an unused address is not
    // looked at.
    in.params.use_gateway = true;
    in.external_mode = true;
    c.change(in);
    auto v3 = build(in);
    ASSERT_FALSE(v3.has_value());
    EXPECT_EQ(v3.error(), c.key);
    // FreeRDP 2 takes each value as an argument of its own, so nothing is injected there.
    in.params.freerdp_version = "2";
    // The same values with the FreeRDP 2 syntax must build, or a valid launch would be turned
    // down.
    EXPECT_TRUE(build(in).has_value());
  }

  // The gateway's user name and password end up in the same list, so each is tried with a comma.
  // The request is put together by hand because ArgsInput has no field for the gateway account.
  for (const VmCredentials& gw : {VmCredentials{"a,b", "pw"}, VmCredentials{"u", "p,w"}}) {
    kelta_config::replace_config_map({});
    kelta_config::ConnectionSettings settings;
    settings.kelta_external_mode = true;
    ConnectionParams params = base_params();
    params.use_gateway = true;
    auto args = build_freerdp_args(rdp_request(vm_at("h", "win10"), params, settings, gw),
                                   std::nullopt, false, test_system("/x", "/x"));
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error(), "arvo.freerdp.invalid_gateway_credentials");
  }

  // Unused values may hold anything: no gateway, no clipboard list.
  ArgsInput off;
  // The gateway is off by default here, so its address does not reach the list and the comma does
  // no harm. Refusing it would block a launch over a setting it does not use.
  off.params.gateway_address = "gw,x";
  off.params.clipboard = false;
  off.params.clipboard_data = "a,b";
  EXPECT_TRUE(build(off).has_value());
  // A comma in the VM's own password is its own argument and stays.
  EXPECT_TRUE(has(build_ok({}), std::string("/p:") + kPassword));
}

TEST(BuildFreeRdpArgs, OptionSwitches) {
  struct Case {
    std::string name;
    std::function<void(ConnectionParams&)> change;
    std::vector<std::string> present;
    // Checked as whole arguments like the present ones, so a switch with another value does not
    // count as a match.
    std::vector<std::string> absent;
  };
  // An empty decode or network setting drops its switch, while an unknown decode value falls back
  // to "/gfx:RFX". Colour depth and scale are passed on as they stand, so an empty depth gives
  // "/bpp:". Most device options vanish when off, but the clipboard needs an explicit
  // "-clipboard".
  const std::vector<Case> cases = {
      {"window", [](ConnectionParams&) {}, {"/size:75%"}, {"/f", "/multimon:force"}},
      {"fullscreen", [](ConnectionParams& p) { p.fullscreen = true; }, {"/f"}, {"/size:75%", "/multimon:force"}},
      {"multimon needs fullscreen", [](ConnectionParams& p) { p.multimon = true; }, {"/size:75%"}, {"/multimon:force"}},
      {"decode other", [](ConnectionParams& p) { p.decode = "0"; }, {"/gfx:RFX"}, {"/gfx:AVC420"}},
      {"decode empty", [](ConnectionParams& p) { p.decode = ""; }, {}, {"/gfx:RFX", "/gfx:AVC420", "/gfx:AVC444"}},
      {"network empty", [](ConnectionParams& p) { p.network = ""; }, {}, {"/network:auto", "/network:"}},
      {"network lan", [](ConnectionParams& p) { p.network = "lan"; }, {"/network:lan"}, {"/network:auto"}},
      {"flags off",
       [](ConnectionParams& p) { p.drives = p.home = p.sounds = p.mic = p.printers = p.clipboard = false; },
       // Both FreeRDP versions read "-microphone" as "/microphone": no switch leaves it off.
       {"-clipboard"},
       {"+drives", "+home-drive", "/sound", "/microphone", "-microphone", "/printer"}},
      {"clipboard values", [](ConnectionParams& p) { p.clipboard_data = "none"; p.clipboard_files = "remote"; },
       {"/clipboard:direction-to:none,files-to:remote"}, {}},
      {"bpp as given", [](ConnectionParams& p) { p.bpp = ""; }, {"/bpp:"}, {"/bpp:24"}},
      {"scale as given", [](ConnectionParams& p) { p.scale = "140"; }, {"/scale:140"}, {"/scale:100"}},
  };
  for (const auto& c : cases) {
    ArgsInput in;
    // The change is applied to the base parameters, in which the devices are on and the picture is
    // in a window; the first case leaves them as they are.
    c.change(in.params);
    Args args = build_ok(in);
    for (const auto& a : c.present) EXPECT_TRUE(has(args, a)) << c.name << ": " << a;
    for (const auto& a : c.absent) EXPECT_FALSE(has(args, a)) << c.name << ": " << a;
  }
  ArgsInput v2;
  v2.params = base_params("2");
  v2.params.decode = "444";
  EXPECT_TRUE(has(build_ok(v2), "/gfx-h264:AVC444"));
  // An unknown value gives the same "/gfx:RFX" as with FreeRDP 3; just the H.264 modes have their
  // own switch here.
  v2.params.decode = "999";
  EXPECT_TRUE(has(build_ok(v2), "/gfx:RFX"));
  v2.params.clipboard = false;
  EXPECT_TRUE(has(build_ok(v2), "-clipboard"));
}

TEST(BuildFreeRdpArgs, AutoScaleFollowsTheDisplay) {
  // The values lie on each side of the limits: up to 96 DPI gives 100, up to 120 gives 140, and
  // anything higher gives 180. So 97 already takes the middle step and 121 the largest.
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {72, "/scale:100"}, {96, "/scale:100"}, {97, "/scale:140"},
      {120, "/scale:140"}, {121, "/scale:180"}, {240, "/scale:180"}};
  // Debug level keeps the message about the chosen scale from being filtered out before it is
  // checked.
  kelta_log::set_log_level(kelta_log::LogLevel::Debug);
  for (const auto& [dpi, scale] : cases) {
    ArgsInput in;
    in.params.scale = "auto";
    in.dpi = dpi;
    Args args;
    std::string log = kelta_testing::capture_stdout([&] { args = build_ok(in); });
    EXPECT_EQ(starting_with(args, "/scale:"), Args{scale}) << dpi;
    // Dropping the first seven characters, "/scale:", leaves the bare number that the message
    // shows, such as 140.
    EXPECT_THAT(log, HasSubstr(fmt::format("Auto scale: DPI={}, FreeRDP scale={}", dpi,
                                           scale.substr(7))));
  }
}

TEST(BuildFreeRdpArgs, CertificateSwitchOnlyWhenAsked) {
  // The store's value as the session's configuration reads it.
  for (auto [value, expected] : std::vector<std::pair<std::optional<nlohmann::json>, bool>>{
           {std::nullopt, false}, {false, false}, {true, true}, {"true", false}}) {
    kelta_config::ConfigMap map;
    // Without a value the key stays out of the store, which tests the default and not a stored
    // false. The text "true" is not a JSON boolean and must not switch the certificate check off.
    if (value) map["ignore_ssl"] = *value;
    kelta_config::replace_config_map(map);
    // The settings are read after the store was replaced, so they hold this case's value.
    auto request = rdp_request(vm_at("h", "win10"), base_params(), read_session_config().settings);
    auto args = build_freerdp_args(request, std::nullopt, false, test_system("/x", "/x"));
    ASSERT_TRUE(args.has_value());
    // When present, the certificate switch comes before all others, so looking at the front tests
    // both its presence and its place.
    EXPECT_EQ(args->front() == "/cert:ignore", expected);
    EXPECT_FALSE(has(*args, "/cert-ignore"));
  }
}

TEST(BuildFreeRdpArgs, CertificateSwitchFollowsTheSettingsWhateverTheStoreSays) {
  struct Case {
    bool store;
    bool settings;
    std::string version;
    std::optional<std::string> expected;
  } cases[] = {
      {false, true, "3", "/cert:ignore"}, {true, false, "3", std::nullopt},
      {false, true, "2", "/cert-ignore"}, {true, false, "2", std::nullopt},
      {true, true, "3", "/cert:ignore"},  {false, false, "2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("store={} settings={} v{}", c.store, c.settings, c.version));
    // The store holds the opposite of the request's settings in the telling cases. A builder that
    // read the store instead of the request would then give the wrong switch, or miss it.
    kelta_config::replace_config_map({{"ignore_ssl", c.store}});
    kelta_config::ConnectionSettings settings;
    settings.ignore_ssl = c.settings;
    auto request = rdp_request(vm_at("h", "win10"), base_params(c.version), settings);
    auto args = build_freerdp_args(request, std::nullopt, false, test_system("/x", "/x"));
    ASSERT_TRUE(args.has_value());
    // Without the switch the list begins with the address of the VM.
    EXPECT_EQ(args->front(), c.expected.value_or("/v:h"));
    // The other version's spelling must not slip in, since that client would not understand it.
    EXPECT_FALSE(has(*args, c.version == "3" ? "/cert-ignore" : "/cert:ignore"));
  }
}

// ---------------------------------------------------------------------------------------------
// Whole launches against fake programs

// A fake program: counts its starts, records each start's arguments and pid, and ends as the
// line of "codes" for that start says: a number is an exit code, "kill" ends it by SIGKILL,
// "sleep N" keeps it running N seconds. Started to read from standard input (the RDP
// client's "/from-stdin:force", the runner's "-"), it records that too.
constexpr const char* kFakeClient = R"(dir=$(dirname "$0")
n=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
echo $n > "$dir/count"
printf '%s\n' "$@" > "$dir/argv.$n"
for a in "$@"; do
  case "$a" in /from-stdin:force|-) cat > "$dir/stdin.$n" ;; esac
done
echo $$ > "$dir/pid.$n"
code=$(sed -n "${n}p" "$dir/codes")
case "$code" in
  kill) kill -KILL $$ ;;
  sleep*) sleep ${code#sleep } ; exit 0 ;;
esac
exit "$code"
)";

// The fixture for whole launches. A test installs a fake program in one of two directories, runs
// launch() and then reads what the fake wrote beside itself: the number of starts, and the
// arguments and standard input of each start, numbered from 1. The directories belong to one test,
// so the records begin empty.
class FreeRdpLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(exe_dir());
    fs::create_directories(bin_dir());
    // The store and the log level belong to the process, so both are set anew for each test; the
    // password checks on the log are worth most with Debug messages included.
    kelta_config::replace_config_map({});
    kelta_log::set_log_level(kelta_log::LogLevel::Debug);
    // The language comes back as a field of the wrapper record, and the server address as the
    // proxy of its SPICE data.
    settings_.language = "de";
    settings_.server_address = "mgmt.example:3002";
  }

  fs::path exe_dir() const { return dir_.path() / "exe"; }
  fs::path bin_dir() const { return dir_.path() / "bin"; }

  // Puts a fake client or runner into a directory with its exit codes, one for each expected
  // start. Tests often add a spare "0", so that an unwanted extra start would succeed and be
  // noticed. The codes and the counter belong to the directory and not to the program, so two
  // fakes in one directory would share them.
  void install(const fs::path& where, const std::string& name, const std::vector<std::string>& codes) {
    kelta_testing::write_script(where, name, kFakeClient);
    std::string text;
    for (const auto& c : codes) text += c + "\n";
    kelta_testing::write_file(where / "codes", text);
  }

  int starts(const fs::path& where) const {
    // The script creates the counter on its first run, so a missing file means that nothing was
    // started.
    if (!fs::exists(where / "count")) return 0;
    return std::stoi(kelta_testing::read_file(where / "count"));
  }

  // Reads back the arguments of start n, one from each line; an argument with a line break in it
  // would come back as several.
  Args argv_of(const fs::path& where, int n) const {
    Args out;
    std::string text = kelta_testing::read_file(where / ("argv." + std::to_string(n)));
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      out.push_back(text.substr(pos, nl - pos));
      // This relies on the line break the script writes after each argument. Without the last one,
      // find would return npos and the position would wrap to 0, starting over without end.
      pos = nl + 1;
    }
    return out;
  }

  // Start n leaves this file just when its arguments told it to read standard input, so an empty
  // result also stands for a program that was not asked to.
  std::string stdin_of(const fs::path& where, int n) const {
    const fs::path file = where / ("stdin." + std::to_string(n));
    return fs::exists(file) ? kelta_testing::read_file(file) : std::string();
  }

  Json data(std::string ostype = "win10") const { return vm_at("10.9.8.7", ostype); }

  // Runs a launch with its log captured; the log must never show a password.
  ConnectResult launch(const ConnectionParams& params, const FreeRdpParts& system,
                       std::string_view ostype = "win10") {
    // A placeholder that the captured launch overwrites.
    ConnectResult result = ConnectResult::success();
    log_ = kelta_testing::capture_stdout([&] {
      result = launch_freerdp(rdp_request(data(std::string(ostype)), params, settings_), system);
    });
    EXPECT_THAT(log_, Not(HasSubstr(kPassword)));
    EXPECT_THAT(log_, Not(HasSubstr(kGatewayPassword)));
    // Quoting for the log rewrites the single quote inside the password, so a leaked quoted form
    // would get past the whole-text check above. The beginning of the password stays the same in
    // either form.
    EXPECT_THAT(log_, Not(HasSubstr("Zq8!")));
    return result;
  }

  TempDir dir_;
  kelta_config::ConnectionSettings settings_;
  std::string log_;
};

TEST_F(FreeRdpLaunch, NegotiationRetriesUntilTheAccountIsRefused) {
  // A failed negotiation, code 133, leads to the next protocol; a refused account, code 132, ends
  // the launch with "rdp" still untried.
  install(exe_dir(), "xfreerdp3", {"133", "133", "132"});
  ConnectResult result = launch(base_params(), test_system(exe_dir(), bin_dir()));
  // The result names the protocol of the attempt that was refused, along with the VM and the user.
  EXPECT_EQ(result, ConnectResult(ConnectResult::AuthFailed{"vm-42", "alice", "tls"}));
  EXPECT_EQ(starts(exe_dir()), 3);
  // The first attempt uses the builder's own choice, which is "tls" for this account. The retries
  // then go through "nla", "tls" and "rdp", so "tls" turns up a second time.
  EXPECT_EQ(starting_with(argv_of(exe_dir(), 1), "/sec:"), Args{"/sec:tls"});
  EXPECT_EQ(starting_with(argv_of(exe_dir(), 2), "/sec:"), Args{"/sec:nla"});
  EXPECT_EQ(starting_with(argv_of(exe_dir(), 3), "/sec:"), Args{"/sec:tls"});
  EXPECT_THAT(log_, HasSubstr("Retrying with nla protocol for VM: vm-42"));
  EXPECT_THAT(log_, HasSubstr("Retrying with tls protocol for VM: vm-42"));
  EXPECT_THAT(log_, Not(HasSubstr("Retrying with rdp")));
  EXPECT_THAT(log_, HasSubstr("FreeRDP exited with code 133: arvo.freerdp.nego_failure"));
  EXPECT_THAT(log_, HasSubstr("FreeRDP exited with code 132: arvo.freerdp.auth_failure"));
}

TEST_F(FreeRdpLaunch, EveryProtocolFailingItsNegotiation) {
  // One first attempt and three retries use up the four failures. The spare "0" would make a fifth
  // start succeed, so both the result and the count show that the list of protocols has an end.
  install(exe_dir(), "xfreerdp3", {"133", "133", "133", "133", "0"});
  ConnectResult result = launch(base_params(), test_system(exe_dir(), bin_dir()));
  EXPECT_EQ(result, ConnectResult::error("arvo.freerdp.all_protocols_failed"));
  EXPECT_EQ(starts(exe_dir()), 4);
  EXPECT_EQ(starting_with(argv_of(exe_dir(), 4), "/sec:"), Args{"/sec:rdp"});
  EXPECT_THAT(log_, HasSubstr("Retrying with rdp protocol for VM: vm-42"));
}

TEST_F(FreeRdpLaunch, FirstAttemptOutcomes) {
  struct Case {
    std::string code;
    ConnectResult expected;
  };
  // None of these outcomes leads to a retry. A wrong password, 154, is reported without a
  // protocol, because the first attempt was not asked for one. An expired password counts as an
  // ordinary error and not as a refused account. A client ended by a signal has no exit code and
  // is reported as -1.
  const std::vector<Case> cases = {
      {"0", ConnectResult::success()},
      {"148", ConnectResult::error("arvo.freerdp.connect_password_expired")},
      {"131", ConnectResult::error("arvo.freerdp.conn_failed")},
      {"154", ConnectResult(ConnectResult::AuthFailed{"vm-42", "alice", std::nullopt})},
      {"kill", ConnectResult::error("arvo.freerdp.undefined_error_-1")},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, so the counter and the codes start afresh.
    TempDir where;
    install(where.path(), "xfreerdp3", {c.code, "0"});
    ConnectResult result = launch(base_params(), test_system(where.path(), bin_dir()));
    EXPECT_EQ(result, c.expected) << c.code << " gave " << result.to_string();
    EXPECT_EQ(starts(where.path()), 1) << c.code;
  }
}

TEST_F(FreeRdpLaunch, NegotiationThenSuccessLogsTheProtocol) {
  install(exe_dir(), "xfreerdp3", {"133", "133", "0"});
  EXPECT_EQ(launch(base_params(), test_system(exe_dir(), bin_dir())), ConnectResult::success());
  // The protocol named is the one of the second retry, after the first attempt and "nla" had
  // failed.
  EXPECT_THAT(log_, HasSubstr("Protocol tls succeeded for VM: vm-42"));
}

TEST_F(FreeRdpLaunch, NoCandidateStartsNothing) {
  install(dir_.path(), "xfreerdp", {"0"});  // neither beside us nor in the system directory
  ConnectionParams params = base_params("2");
  kelta_testing::write_file(bin_dir() / "xfreerdp3", "");  // version 2 never takes it
  EXPECT_EQ(launch(params, test_system(exe_dir(), bin_dir())),
            ConnectResult::error("arvo.freerdp.not_installed"));
  EXPECT_EQ(starts(dir_.path()), 0);
  // A missing client is no failed negotiation, so going through the other protocols would be
  // pointless.
  EXPECT_THAT(log_, Not(HasSubstr("Retrying")));
}

// FreeRDP 2 refuses FreeRDP 3's switches (it prints its usage and ends with 23).
TEST_F(FreeRdpLaunch, VersionThreeTakesTheSystemFreeRdp2WithItsSyntax) {
  // The system directory holds just the older client, so the launch has to change the syntax as
  // well as the program.
  install(bin_dir(), "xfreerdp", {"0"});
  EXPECT_EQ(launch(base_params("3"), test_system(exe_dir(), bin_dir())), ConnectResult::success());
  Args argv = argv_of(bin_dir(), 1);
  // The switches come in the form this client reads, although the parameters ask for version 3.
  EXPECT_TRUE(has(argv, "/gfx-h264:AVC420"));
  EXPECT_TRUE(has(argv, "+clipboard"));
  EXPECT_FALSE(has(argv, "/clipboard:direction-to:all,files-to:all"));
}

TEST_F(FreeRdpLaunch, DirectStartPassesTheArgumentsAndLogsThemMasked) {
  install(exe_dir(), "xfreerdp", {"0"});
  ConnectionParams params = base_params("2");
  params.use_gateway = true;
  // Together with the gateway flag and the address from the base parameters this brings the
  // gateway, and with it the second password, into the launch.
  settings_.kelta_external_mode = true;
  EXPECT_EQ(launch(params, test_system(exe_dir(), bin_dir())), ConnectResult::success());
  Args argv = argv_of(exe_dir(), 1);
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv[0], "/v:10.9.8.7");
  EXPECT_TRUE(has(argv, "/u:alice"));
  EXPECT_TRUE(has(argv, "/title:KELTA Büro PC"));
  // Both passwords reach the client on its standard input, in the order it asks for them.
  for (const auto& arg : argv) {
    EXPECT_THAT(arg, Not(HasSubstr(kPassword)));
    EXPECT_THAT(arg, Not(HasSubstr(kGatewayPassword)));
  }
  EXPECT_EQ(argv.back(), "/from-stdin:force");
  // One line for each password, the account's before the gateway's; swapped, each would go to the
  // wrong server.
  EXPECT_EQ(stdin_of(exe_dir(), 1), std::string(kPassword) + "\n" + kGatewayPassword + "\n");
  // The logged line is built from the arguments after the passwords were taken out, so there is
  // not even a masked "/p:" in it. The user names are masked and the title is quoted for its
  // space.
  EXPECT_THAT(log_, HasSubstr("Starting FreeRDP: " + (exe_dir() / "xfreerdp").string() +
                              " /v:10.9.8.7 /u:*** '/title:KELTA Büro PC' /sec:tls"
                              " /g:gw.example.net /gu:*** /gateway-usage-method:direct"));
}

TEST_F(FreeRdpLaunch, AProgramThatCannotStart) {
  fs::create_directories(exe_dir() / "xfreerdp3");  // exists, but is a directory
  ConnectResult result = launch(base_params(), test_system(exe_dir(), bin_dir()));
  // Later lines read through this pointer, so the test has to stop here if the result is no error.
  ASSERT_NE(result.error(), nullptr) << result.to_string();
  EXPECT_THAT(result.error()->text, ::testing::StartsWith("arvo.connecterr:"));
  // The text after the prefix comes from the system and can differ between machines, so it just
  // has to be there.
  EXPECT_GT(result.error()->text.size(), std::string("arvo.connecterr:").size());
  EXPECT_THAT(log_, HasSubstr("Failed to execute FreeRDP: "));
}

TEST_F(FreeRdpLaunch, CommaInGatewayEndsTheLaunchBeforeAnyStart) {
  install(exe_dir(), "xfreerdp3", {"0"});
  ConnectionParams params = base_params();
  params.use_gateway = true;
  params.gateway_address = "gw.example,p:other";
  settings_.kelta_external_mode = true;
  EXPECT_EQ(launch(params, test_system(exe_dir(), bin_dir())),
            ConnectResult::error("arvo.freerdp.invalid_gateway_credentials"));
  // The count proves that the list is refused while it is being built, before a client could see
  // the injected item.
  EXPECT_EQ(starts(exe_dir()), 0);
}

bool process_gone(pid_t pid) {
  // A zombie still has its /proc entry; only a reaped child loses it.
  return !fs::exists("/proc/" + std::to_string(pid));
}

TEST_F(FreeRdpLaunch, AClientStillRunningIsLeftRunningAndReapedWhenItEnds) {
  // The script records its pid before it starts to sleep, so the test can find the process while
  // it runs.
  install(exe_dir(), "xfreerdp3", {"sleep 1"});
  FreeRdpParts system = test_system(exe_dir(), bin_dir());
  // The look comes once the client has recorded its start, while it still runs.
  system.sleep = [this](std::chrono::milliseconds) {
    // The shell creates the file before it writes the pid into it, so the loop waits for content
    // as well as for the file. Returning on an empty file would make the later conversion to a
    // number throw.
    while (!fs::exists(exe_dir() / "pid.1") ||
           kelta_testing::read_file(exe_dir() / "pid.1").empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  // A client that is still running at the look counts as connected, whatever code it ends with
  // later.
  EXPECT_EQ(launch(base_params(), system), ConnectResult::success());
  EXPECT_THAT(log_, HasSubstr("FreeRDP connection successful, process running"));
  // This is the pid of the shell that runs the script, the launcher's direct child, so its entry
  // under /proc goes away just when it is reaped.
  const pid_t pid = std::stoi(kelta_testing::read_file(exe_dir() / "pid.1"));
  EXPECT_FALSE(process_gone(pid));
  // The limit is 1000 rounds of 20 ms, about 20 seconds for a client that sleeps one second, so a
  // slow machine does not fail the test but a missing reap does not hang it.
  for (int i = 0; i < 1000 && !process_gone(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(process_gone(pid)) << "the ended client was not reaped";
}

// ---------------------------------------------------------------------------------------------
// Wrapper launches

// The record as the runner reads it, without the line break after it.
FreeRdpWrapperArgs decode_record(std::string hex) {
  while (!hex.empty() && hex.back() == '\n') hex.pop_back();
  // Decrypts the hex text and parses the result with the same functions the record format is
  // defined by, so a test looks at fields and not at bytes.
  auto record = parse_wrapper_args(kelta_cipher::decrypt_hex(hex));
  EXPECT_TRUE(record.has_value()) << (record ? "" : record.error());
  // After a failure an empty record goes back, so the caller's own checks fail in the ordinary way
  // instead of reading a missing value.
  if (!record) return {};
  // The payload can be of more than one kind; the pointer is null when the record is not an RDP
  // one.
  auto* rdp = std::get_if<FreeRdpWrapperArgs>(&record->payload);
  EXPECT_NE(rdp, nullptr);
  return rdp ? *rdp : FreeRdpWrapperArgs{};
}

TEST_F(FreeRdpLaunch, WrapperGetsTheEncryptedRecordOnItsStandardInput) {
  install(exe_dir(), "kelta-connect", {"0"});
  kelta_testing::write_file(exe_dir() / "xfreerdp3", "");  // the runner comes first
  ConnectionParams params = base_params();
  params.usb = false;
  // The older guest type brings "/tls:seclevel:0" into the record, the one security switch the
  // wrapper list keeps.
  EXPECT_EQ(launch(params, test_system(exe_dir(), bin_dir()), "w2k3"), ConnectResult::success());

  // The command line, readable by every local user, carries only the marker.
  EXPECT_EQ(argv_of(exe_dir(), 1), Args{"-"});
  std::string hex = stdin_of(exe_dir(), 1);
  ASSERT_FALSE(hex.empty());
  // The record is one line, and the line break marks its end for the reader. It is taken off
  // before the check for lower-case hex digits.
  ASSERT_EQ(hex.back(), '\n');
  hex.pop_back();
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_THAT(log_, HasSubstr("Starting kelta-connect wrapper (RDP): " +
                              (exe_dir() / "kelta-connect").string()));
  EXPECT_THAT(log_, HasSubstr("Starting FreeRDP: " + (exe_dir() / "kelta-connect").string() +
                              " <encrypted-wrapper-args:redacted>"));
  // A leading piece of the record is enough to show that the encrypted text is not logged, even if
  // the log had cut it short.
  EXPECT_THAT(log_, Not(HasSubstr(hex.substr(0, 32))));

  // Each value the launch fills in is listed and the two records are compared as a whole, so a
  // field that is left out or filled by mistake fails the test.
  FreeRdpWrapperArgs expected;
  // The window title carries the "KELTA " prefix, while vmname further down keeps the plain name.
  expected.title = "KELTA Büro PC";
  expected.fullscreen = false;
  expected.multimon = false;
  expected.window_size = "1440x810";
  expected.usb = false;
  // Stays true although USB is off for this session: the two fields are filled independently.
  expected.usb_auto_connect = true;
  // The account password stays in this list, since the whole record is encrypted and goes through
  // standard input. Title, window size and protocol are absent.
  expected.rdp_args = {"/v:10.9.8.7", "/u:alice", std::string("/p:") + kPassword,
                       "/tls:seclevel:0", "/bpp:24", "/gfx:AVC420", "/network:auto", "+drives",
                       "+home-drive", "/sound", "/microphone", "/printer",
                       "/clipboard:direction-to:all,files-to:all", "/dynamic-resolution",
                       "+auto-reconnect", "/auto-reconnect-max-retries:3",
                       "/cache:bitmap:on,codec:rfx,offscreen:on", "+rfx", "/rfx-mode:video",
                       "/scale:100", "/gdi:hw"};
  expected.username = "alice";
  expected.password = kPassword;
  // The gateway account is in the record even though this launch uses no gateway and the argument
  // list has no gateway switch.
  expected.gateway_username = "gwuser";
  expected.gateway_password = kGatewayPassword;
  expected.vmid = "vm-42";
  expected.vmname = "Büro PC";
  expected.host = "10.9.8.7";
  expected.freerdp_version = "3";
  expected.language = "de";
  expected.menubar = true;
  EXPECT_EQ(decode_record(hex), expected);
}

TEST_F(FreeRdpLaunch, WrapperRecordVariants) {
  struct Case {
    std::string name;
    // Gets the VM's JSON as well as the parameters, since the SPICE data is part of the JSON.
    std::function<void(ConnectionParams&, Json&)> change;
    std::function<void(const FreeRdpWrapperArgs&)> check;
  };
  // The window size is filled just for a session in a window, and the SPICE data needs both the
  // USB option and the "spriceInfo" entry. When one of the two is missing the field stays empty
  // and the launch still succeeds.
  const std::vector<Case> cases = {
      {"full screen has no window size",
       [](ConnectionParams& p, Json&) { p.fullscreen = p.multimon = true; },
       [](const FreeRdpWrapperArgs& r) {
         EXPECT_TRUE(r.fullscreen);
         EXPECT_TRUE(r.multimon);
         EXPECT_EQ(r.window_size, std::nullopt);
         EXPECT_FALSE(has(r.rdp_args, "/f"));
         EXPECT_FALSE(has(r.rdp_args, "/multimon:force"));
       }},
      {"usb without SPICE data", [](ConnectionParams& p, Json&) { p.usb = true; },
       [](const FreeRdpWrapperArgs& r) {
         EXPECT_TRUE(r.usb);
         EXPECT_EQ(r.spice_vv, std::nullopt);
       }},
      {"usb with SPICE data",
       [](ConnectionParams& p, Json& data) {
         p.usb = true;
         data["spriceInfo"] = Json{{"host", "10.9.8.7"}, {"port", 5901}, {"password", "sp"}};
       },
       [](const FreeRdpWrapperArgs& r) {
         // Ends just this check when the field is empty; the line after it would otherwise read a
         // value that is not there.
         ASSERT_TRUE(r.spice_vv.has_value());
         EXPECT_THAT(*r.spice_vv, HasSubstr("vm-42"));
       }},
      {"no usb, SPICE data ignored",
       [](ConnectionParams& p, Json& data) {
         p.usb = false;
         data["spriceInfo"] = Json{{"host", "10.9.8.7"}, {"port", 5901}};
       },
       [](const FreeRdpWrapperArgs& r) { EXPECT_EQ(r.spice_vv, std::nullopt); }},
      {"version 2 and no menu bar",
       [](ConnectionParams& p, Json&) {
         p.freerdp_version = "2";
         p.menubar = false;
       },
       [](const FreeRdpWrapperArgs& r) {
         EXPECT_EQ(r.freerdp_version, "2");
         EXPECT_FALSE(r.menubar);
         EXPECT_TRUE(has(r.rdp_args, "+clipboard"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir where;
    // These cases use the second runner name, so it is shown to get its record in the same way as
    // kelta-connect.
    install(where.path(), "kelta-freerdp", {"0"});
    ConnectionParams params = base_params();
    Json vm = data();
    c.change(params, vm);
    std::string log = kelta_testing::capture_stdout([&] {
      // Calls the launcher directly because the fixture's launch() builds its own VM data and
      // could not pass on the changed JSON.
      EXPECT_EQ(launch_freerdp(rdp_request(vm, params, settings_), test_system(where.path(), bin_dir())),
                ConnectResult::success());
    });
    EXPECT_THAT(log, Not(HasSubstr(kPassword)));
    EXPECT_EQ(argv_of(where.path(), 1), Args{"-"});
    c.check(decode_record(stdin_of(where.path(), 1)));
  }
}

TEST_F(FreeRdpLaunch, TheRecordsSpiceProxyFollowsTheRequestsServerVersion) {
  struct Case {
    // The version in the process-wide store, set to disagree with the request's so that reading
    // the wrong one gives the other proxy.
    const char* store;
    const char* request;
    const char* proxy;
  } cases[] = {
      {"1.0.0", "2.0.2", "proxy=http://mgmt.example:3002"},
      {"2.0.2", "1.0.0", "proxy=http://vm-proxy:8080"},
      {"3.0.0", "", "proxy=http://vm-proxy:8080"},
  };
  // With external mode on, a request with version "2.0.2" takes the management server as its
  // proxy. Version "1.0.0" or an empty one keeps the proxy named in the VM's own data.
  settings_.kelta_external_mode = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("store {} request {}", c.store, c.request));
    kelta_config::set_server_version(c.store);
    TempDir where;
    install(where.path(), "kelta-connect", {"0"});
    Json vm = data();
    vm["spriceInfo"] = Json{{"host", "10.9.8.7"}, {"port", 5901}, {"proxy", "http://vm-proxy:8080"}};
    // The base parameters have USB on, without which the record would hold no SPICE data to look
    // at.
    SessionRequest request = rdp_request(vm, base_params(), settings_);
    request.config.server_version = c.request;
    ConnectResult result = ConnectResult::success();
    kelta_testing::capture_stdout([&] { result = launch_freerdp(request, test_system(where.path(), bin_dir())); });
    EXPECT_EQ(result, ConnectResult::success());
    auto record = decode_record(stdin_of(where.path(), 1));
    ASSERT_TRUE(record.spice_vv.has_value());
    // The line breaks on both sides make this match a whole line, so a longer address or another
    // key ending in "proxy" does not pass.
    EXPECT_THAT(*record.spice_vv, HasSubstr(std::string("\n") + c.proxy + "\n"));
  }
  // The version belongs to the process, so it is emptied again for the tests that run after this
  // one.
  kelta_config::set_server_version("");
}

TEST_F(FreeRdpLaunch, AWrapperNegotiationFailureIsNotRetried) {
  // The runner would get the same record again, so one start decides.
  install(exe_dir(), "kelta-connect", {"133", "0"});
  // The failure comes back under its own key and not as "all_protocols_failed", because the list
  // of protocols was not gone through.
  EXPECT_EQ(launch(base_params(), test_system(exe_dir(), bin_dir())),
            ConnectResult::error("arvo.freerdp.nego_failure"));
  // The second code would have made a retry succeed, so the count and the error together show that
  // there was none.
  EXPECT_EQ(starts(exe_dir()), 1);
}

}  // namespace
