/*
 * Starts an RDP session for a virtual machine by running FreeRDP, either directly or through a
 * session runner beside the own executable. A launch finds the program, settles which switch
 * syntax its client understands, builds the arguments, hands over secrets on standard input and
 * watches the process until it exits or has held for a settling time. Results travel as text keys,
 * with "ok" for success; exit codes become keys, and the keys are then sorted into refused
 * account, failed negotiation or other. Only a failed negotiation of a directly started client
 * leads to further attempts with explicit security protocols.
 */
#include "kelta/connection/freerdp.hpp"

#include "kelta/connection/launch_common.hpp"
#include "kelta/connection/spice_vv.hpp"
#include "kelta/connection/wrapper_args.hpp"
#include "kelta/sdk/cipher/cipher.hpp"
#include "kelta/sdk/system/dpi.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/sdk/util/util.hpp"

#include <fmt/format.h>

#include <array>
#include <thread>

namespace kelta_connection {

using kelta_log::log_fmt;
using kelta_log::LogLevel;

namespace {

// Position is meaning in these four tables: the entry at index i belongs to exit code base + i,
// the base being given in freerdp_exit_code_key. This one starts at 1, so "disconnect" is 1 and
// "disconnect_by_user" is 11. Inserting or reordering an entry shifts the message of every code
// after it.
constexpr std::array<std::string_view, 11> kSessionKeys = {
    "disconnect",         "logoff",         "idle_timeout",           "logon_timeout",
    "conn_replaced",      "out_of_memory",  "conn_denied",            "conn_denied_fips",
    "user_privileges",    "fresh_credentials_required", "disconnect_by_user"};

// Base 16, so these cover exit codes 16 to 26.
constexpr std::array<std::string_view, 11> kLicenseKeys = {
    "license_internal",          "license_no_license_server",   "license_no_license",
    "license_bad_client_msg",    "license_hwid_doesnt_match",   "license_bad_client",
    "license_cant_finish_protocol", "license_client_ended_protocol",
    "license_bad_client_encryption", "license_cant_upgrade", "license_no_remote_connections"};

// Base 128, covering 128 to 145. classify_freerdp_result searches for some of these names as text,
// so renaming "auth_failure" or "nego_failure" here changes how a launch reacts, not just what is
// shown.
constexpr std::array<std::string_view, 18> kConnectKeys = {
    "parse_arguments",         "memory_error",           "protocol_error",
    "conn_failed",             "auth_failure",           "nego_failure",
    "logon_failure",           "account_locked_out",     "pre_connect_failed",
    "connect_undefined",       "post_connect_failed",    "dns_error",
    "dns_name_not_found",      "connect_failed",         "mcs_connect_initial_error",
    "tls_connect_failed",      "insufficient_privileges", "connect_cancelled"};

// Base 147, covering 147 to 159. It is a separate table because code 146 has no entry and would
// otherwise need a filler.
constexpr std::array<std::string_view, 13> kConnectKeys2 = {
    "connect_transport_failed",         "connect_password_expired",
    "connect_password_must_change",     "connect_kdc_unreachable",
    "connect_account_disabled",         "connect_password_certainly_expired",
    "connect_client_revoked",           "connect_wrong_password",
    "connect_access_denied",            "connect_account_restriction",
    "connect_account_expired",          "connect_logon_type_not_granted",
    "connect_no_or_missing_credentials"};

// Yields nothing when the code lies outside first to first + N - 1, which lets the caller try one
// table after another. The range check also keeps the subtraction below from going negative before
// it is cast to an unsigned index.
template <std::size_t N>
std::optional<std::string> key_in(const std::array<std::string_view, N>& keys, std::int32_t first,
                                  std::int32_t code) {
  if (code < first || code >= first + static_cast<std::int32_t>(N)) return std::nullopt;
  return fmt::format("arvo.freerdp.{}", keys[static_cast<std::size_t>(code - first)]);
}

// Picks one of three fixed scale steps from the display's DPI, using the injected detector when
// there is one and the system's otherwise.
std::string auto_scale(const FreeRdpParts& system) {
  const std::uint32_t dpi = system.detect_dpi ? system.detect_dpi() : kelta_system::detect_dpi();
  // For example 96 DPI gives 100, 97 to 120 give 140, and 144 gives 180.
  const std::uint32_t scale = dpi < 97 ? 100 : dpi <= 120 ? 140 : 180;
  log_fmt(LogLevel::Debug, kLogTag, "Auto scale: DPI={}, FreeRDP scale={}", dpi, scale);
  return std::to_string(scale);
}

// No value becomes an empty string, so callers that must tell the two apart have to test the
// optional first.
std::string to_string(std::optional<std::string_view> text) {
  return text ? std::string(*text) : std::string();
}

// Beside the own executable these take the session record, in this order of preference.
constexpr std::array<std::string_view, 2> kSessionRunnerNames = {"kelta-connect", "kelta-freerdp"};

}  // namespace

// Built once on first use and shared by all callers. The initialisers are positional: executable
// directory lookup, system binary directory, sleep function, DPI source. Reordering the struct's
// fields means reordering them here too.
const FreeRdpParts& default_freerdp_parts() {
  // Leaked on purpose: launches run on threads nobody joins.
  static const FreeRdpParts* system = new FreeRdpParts{
      own_executable_dir,
      "/usr/bin",
      [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); },
      [] { return kelta_system::known_dpi(); },
  };
  return *system;
}

// Maps an exit code to a message key, and 0 to "ok", the same word start_freerdp returns for a
// running session. Example: 133 misses the first two tables, then gives index 5 of the third,
// "arvo.freerdp.nego_failure". Codes in no range, 146 among them, keep their number in the key.
std::string freerdp_exit_code_key(std::int32_t code) {
  if (code == 0) return "ok";
  if (code == 32) return "arvo.freerdp.rdp_protocol_error";
  if (code == 255) return "arvo.freerdp.unknown";
  if (auto key = key_in(kSessionKeys, 1, code)) return *key;
  if (auto key = key_in(kLicenseKeys, 16, code)) return *key;
  if (auto key = key_in(kConnectKeys, 128, code)) return *key;
  if (auto key = key_in(kConnectKeys2, 147, code)) return *key;
  return fmt::format("arvo.freerdp.undefined_error_{}", code);
}

// Works by substring, so it accepts full keys such as "arvo.freerdp.logon_failure". Account
// refusals are looked for before the negotiation failure, and whatever matches neither is carried
// on unchanged as the text of the other kind. "ok" would also land there, so callers test for
// success first.
FreeRdpOutcome classify_freerdp_result(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kAuthMarkers = {
      "auth_failure",          "logon_failure",         "connect_wrong_password",
      "connect_account_disabled", "connect_access_denied", "account_locked_out",
      "connect_account_expired", "connect_no_or_missing_credentials"};
  for (auto marker : kAuthMarkers) {
    if (text.contains(marker)) return FreeRdpOutcome::auth_failure();
  }
  if (text.contains("nego_failure")) return FreeRdpOutcome::nego_failure();
  return FreeRdpOutcome::other(std::string(text));
}

// Hides account names and passwords in one argument before it is logged. The colon is part of each
// prefix, which is why "/port:3390" is not mistaken for "/p:". Arguments without credentials come
// back unchanged.
std::string mask_freerdp_arg(std::string_view arg) {
  for (std::string_view prefix : {"/u:", "/p:", "/gu:", "/gp:"}) {
    if (arg.starts_with(prefix)) return std::string(prefix) + "***";
  }
  // Here the credentials sit inside a comma list, so only those pieces are replaced:
  // "/gateway:g:gw,u:bob,p:x,usage-method:direct" becomes
  // "/gateway:g:gw,u:***,p:***,usage-method:direct".
  constexpr std::string_view kGateway = "/gateway:";
  if (!arg.starts_with(kGateway)) return std::string(arg);
  std::string out(kGateway);
  std::string_view rest = arg.substr(kGateway.size());
  bool first = true;
  while (true) {
    const auto comma = rest.find(',');
    // Without a further comma the count is npos and the view takes the whole remainder, so the
    // last piece goes through the same checks before the loop ends.
    const std::string_view part = rest.substr(0, comma);
    if (!first) out += ',';
    first = false;
    if (part.starts_with("u:")) {
      out += "u:***";
    } else if (part.starts_with("p:")) {
      out += "p:***";
    } else {
      out += part;
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

// Adds single quotes only when the argument holds a single quote or Unicode white space, which
// keeps ordinary switches readable in the log.
std::string shell_quote_arg(std::string_view arg) {
  bool needs_quotes = arg.contains("'");
  if (!needs_quotes) {
    // Invalid bytes become U+FFFD, which is not white space.
    const auto points = kelta_util::utf8_decode(kelta_util::utf8_lossy(arg));
    if (points) {
      for (char32_t c : *points) {
        if (kelta_util::is_unicode_space(c)) {
          needs_quotes = true;
          break;
        }
      }
    }
  }
  if (!needs_quotes) return std::string(arg);
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  return "'" + kelta_util::replace_all(arg, "'", "'\\''") + "'";
}

// Joins program and arguments for display. It masks nothing itself, so the arguments must already
// have gone through mask_freerdp_arg or been replaced by a placeholder. The program path is added
// unquoted.
std::string freerdp_command_line(const std::filesystem::path& program,
                                 const std::vector<std::string>& logged_args) {
  std::string line = program.string();
  for (const auto& arg : logged_args) {
    line += ' ';
    line += shell_quote_arg(arg);
  }
  return line;
}

// Returns the first existing candidate. The executable's own directory comes before the system
// one, and within it the session runners come before the client unless direct_only is set. Runners
// are not looked for in the system directory.
std::optional<std::filesystem::path> find_freerdp_executable(std::string_view version,
                                                             bool direct_only,
                                                             const FreeRdpParts& system) {
  const bool v3 = version == "3";
  if (auto dir = system.exe_dir ? system.exe_dir() : std::nullopt) {
    log_fmt(LogLevel::Debug, kLogTag, "Exe directory: {}", dir->string());
    std::vector<std::string_view> names;
    if (!direct_only) names.assign(kSessionRunnerNames.begin(), kSessionRunnerNames.end());
    // Next to the executable only the client of the requested version counts; the step down from
    // version 3 to "xfreerdp" happens only in the system directory below.
    names.push_back(v3 ? "xfreerdp3" : "xfreerdp");
    for (auto name : names) {
      auto candidate = *dir / name;
      if (path_exists(candidate)) return candidate;
    }
  }
  // A request for version 3 can therefore end at "xfreerdp", which freerdp_syntax_version must
  // notice. A request for another version never ends at "xfreerdp3".
  if (v3) {
    auto candidate = system.bin_dir / "xfreerdp3";
    if (path_exists(candidate)) return candidate;
  }
  auto candidate = system.bin_dir / "xfreerdp";
  if (path_exists(candidate)) return candidate;
  return std::nullopt;
}

// Compares the file name alone, so the directory does not matter but the name must match exactly.
bool is_session_runner(const std::filesystem::path& program) {
  const std::string name = program.filename().string();
  for (std::string_view runner : kSessionRunnerNames) {
    if (name == runner) return true;
  }
  return false;
}

// Tells which RDP client will really run. A program that is no runner is its own answer; for a
// runner, its search is repeated from the runner's directory without the runners themselves. Empty
// when the path cannot be resolved or no client is found.
std::optional<std::filesystem::path> rdp_client_of(std::string_view version,
                                                   const std::filesystem::path& program,
                                                   const FreeRdpParts& system) {
  if (!is_session_runner(program)) return program;
  // The runner's own directory as /proc/self/exe shows it to the runner: links resolved.
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::canonical(program, ec).parent_path();
  if (ec) return std::nullopt;
  FreeRdpParts runner_side = system;
  // The directory is captured by value, so the stored function does not depend on this call's
  // local variable.
  runner_side.exe_dir = [dir] { return std::optional<std::filesystem::path>(dir); };
  return find_freerdp_executable(version, true, runner_side);
}

// Decides whether version 3 switches may be used. If "3" was asked for but the client found is not
// named "xfreerdp3", the answer is "2". Other versions pass through, and so does "3" when no
// client could be determined.
std::string freerdp_syntax_version(std::string_view version, const std::filesystem::path& program,
                                   const FreeRdpParts& system) {
  if (version != "3") return std::string(version);
  auto client = rdp_client_of(version, program, system);
  if (!client || client->filename() == "xfreerdp3") return std::string(version);
  return "2";
}

// Takes passwords out of the argument list and returns them as lines for standard input, the
// account's before the gateway's. A password moves only together with a non-empty user name and
// only if it has no line break; otherwise its switch stays in the list. An empty password still
// moves, as an empty line.
StdinCredentials move_credentials_to_stdin(std::vector<std::string> args) {
  // Each password takes exactly one line, so a carriage return or newline inside it would end it
  // early and turn its rest into the next answer.
  auto line_safe = [](std::string_view secret) {
    return secret.find_first_of("\r\n") == std::string_view::npos;
  };
  // Returns the value of the first argument with this prefix as a view into args. The view is
  // valid only until that string is moved, which is why both passwords are copied into their lines
  // before the loop that moves the arguments out.
  auto value_of = [&](std::string_view prefix) -> std::optional<std::string_view> {
    for (const auto& arg : args) {
      if (arg.starts_with(prefix)) return std::string_view(arg).substr(prefix.size());
    }
    return std::nullopt;
  };
  StdinCredentials out;
  std::string password_line, gateway_line;
  bool password_moved = false, gateway_moved = false;

  const auto user = value_of("/u:");
  const auto password = value_of("/p:");
  if (user && !user->empty() && password && line_safe(*password)) {
    password_line = std::string(*password) + "\n";
    password_moved = true;
  }
  // FreeRDP 2 names the gateway account in switches of their own.
  const auto gateway_user = value_of("/gu:");
  const auto gateway_password = value_of("/gp:");
  if (gateway_user && !gateway_user->empty() && gateway_password && line_safe(*gateway_password)) {
    gateway_line = std::string(*gateway_password) + "\n";
    gateway_moved = true;
  }

  for (auto& arg : args) {
    if (password_moved && arg.starts_with("/p:")) continue;
    if (gateway_moved && arg.starts_with("/gp:")) continue;
    // Skipped when the separate gateway switches have already supplied the gateway password, so
    // that at most one gateway line is written.
    if (!gateway_moved && arg.starts_with("/gateway:")) {
      // FreeRDP 3: one comma list, whose values the launcher keeps free of commas.
      std::vector<std::string_view> parts;
      std::string_view rest = std::string_view(arg).substr(std::string_view("/gateway:").size());
      while (true) {
        const auto comma = rest.find(',');
        parts.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
      std::optional<std::string_view> u, p;
      for (auto part : parts) {
        if (part.starts_with("u:")) u = part.substr(2);
        if (part.starts_with("p:")) p = part.substr(2);
      }
      if (u && !u->empty() && p && line_safe(*p)) {
        // Rebuilds the list without its password and keeps the other pieces in order:
        // "/gateway:g:gw,u:bob,p:x,usage-method:direct" becomes
        // "/gateway:g:gw,u:bob,usage-method:direct".
        std::string kept = "/gateway:";
        bool first = true;
        for (auto part : parts) {
          if (part.starts_with("p:")) continue;
          if (!first) kept += ',';
          first = false;
          kept += part;
        }
        gateway_line = std::string(*p) + "\n";
        gateway_moved = true;
        out.args.push_back(std::move(kept));
        continue;
      }
    }
    out.args.push_back(std::move(arg));
  }
  // The switch and the input go together. When nothing was moved the input stays empty, and
  // start_freerdp then opens no pipe. With both passwords moved the input is the account password,
  // a newline, the gateway password and a newline.
  if (password_moved || gateway_moved) {
    out.args.push_back("/from-stdin:force");
    out.input = password_line + gateway_line;
  }
  return out;
}

// Turns the request into switches in FreeRDP 2 or 3 syntax, or returns an error key. With wrapper
// set, the title, window size, full screen, monitor and security switches are left out:
// start_freerdp puts the window settings into the runner's record, and the security argument has
// no effect.
std::expected<std::vector<std::string>, std::string> build_freerdp_args(
    const SessionRequest& request, std::optional<std::string_view> security, bool wrapper,
    const FreeRdpParts& system) {
  const std::string& host = request.target.ip;
  const VmCredentials& account = request.account;
  const VmCredentials& gateway = request.gateway;
  const ConnectionParams& params = request.params;
  const kelta_config::ConnectionSettings& settings = request.config.settings;
  const bool v3 = params.freerdp_version == "3";
  const std::string port = params.port.empty() ? std::string("3389") : params.port;
  const bool console = port == "2179";
  const bool direct = !wrapper;
  const bool legacy = is_legacy_rdp_guest(request.target.ostype);
  // All three conditions must hold; an address alone does not turn the gateway on, and without
  // external mode its credentials do not enter the arguments.
  const bool gateway_on =
      params.use_gateway && settings.kelta_external_mode && !params.gateway_address.empty();

  // Version 3 packs these values into one comma-separated switch, where a comma in a password
  // would start a new option. Refusing them here is also what lets mask_freerdp_arg and
  // move_credentials_to_stdin split that switch at commas. Version 2 gives each value its own
  // switch and needs no such check.
  if (v3 && gateway_on &&
      (params.gateway_address.contains(",") || gateway.user.contains(",") ||
       gateway.password.contains(","))) {
    return std::unexpected("arvo.freerdp.invalid_gateway_credentials");
  }
  // The clipboard directions share one comma list in version 3 too, so the same restriction
  // applies, but only while the clipboard is on.
  if (v3 && params.clipboard &&
      (params.clipboard_data.contains(",") || params.clipboard_files.contains(","))) {
    return std::unexpected("arvo.freerdp.invalid_clipboard_options");
  }

  std::vector<std::string> args;
  if (settings.ignore_ssl) {
    args.push_back(v3 ? "/cert:ignore" : "/cert-ignore");
  }
  args.push_back(fmt::format("/v:{}", host));
  args.push_back(fmt::format("/u:{}", account.user));
  args.push_back(fmt::format("/p:{}", account.password));
  if (direct) args.push_back(fmt::format("/title:KELTA {}", request.title));
  if (direct && console) {
    args.push_back(fmt::format("/vmconnect:{}", request.vmid));
  } else {
    if (direct) {
      // An explicit protocol, as passed by the retries, wins. Otherwise accounts outside a domain
      // get TLS, domain accounts on legacy guests get RDP security, and domain accounts on other
      // guests get no switch, leaving the choice to the client.
      if (security) {
        args.push_back(fmt::format("/sec:{}", *security));
      } else if (!params.domain_account) {
        args.push_back("/sec:tls");
      } else if (legacy) {
        args.push_back("/sec:rdp");
      }
    }
    // Applies to the runner as well, since this branch is also taken when wrapper is set. That is
    // why the console port has to be excluded again here.
    if (legacy && !console) args.push_back(v3 ? "/tls:seclevel:0" : "/tls-seclevel:0");
  }
  if (gateway_on) {
    if (v3) {
      args.push_back(fmt::format("/gateway:g:{},u:{},p:{},usage-method:direct",
                                 params.gateway_address, gateway.user, gateway.password));
    } else {
      args.push_back(fmt::format("/g:{}", params.gateway_address));
      args.push_back(fmt::format("/gu:{}", gateway.user));
      args.push_back(fmt::format("/gp:{}", gateway.password));
      args.push_back("/gateway-usage-method:direct");
    }
  }
  if (direct) args.push_back(params.fullscreen ? "/f" : "/size:75%");
  args.push_back(fmt::format("/bpp:{}", params.bpp));
  // Several monitors are used only together with full screen; the setting is ignored for a
  // windowed session.
  if (direct && params.fullscreen && params.multimon) args.push_back("/multimon:force");
  if (!params.decode.empty()) {
    if (params.decode == "420") {
      args.push_back(v3 ? "/gfx:AVC420" : "/gfx-h264:AVC420");
    } else if (params.decode == "444") {
      args.push_back(v3 ? "/gfx:AVC444" : "/gfx-h264:AVC444");
    } else {
      // Any non-empty value other than "420" and "444" selects RFX, while an empty one adds no
      // graphics switch.
      args.push_back("/gfx:RFX");
    }
  }
  if (!params.network.empty()) args.push_back(fmt::format("/network:{}", params.network));
  if (params.drives) args.push_back("+drives");
  if (params.home) args.push_back("+home-drive");
  if (params.sounds) args.push_back("/sound");
  // "-microphone" would turn the microphone on in both FreeRDP 2 and 3 (the switch takes
  // options, not a sign): leaving it out is what keeps it off.
  if (params.mic) args.push_back("/microphone");
  if (params.printers) args.push_back("/printer");
  if (!params.clipboard) {
    args.push_back("-clipboard");
  } else if (v3) {
    args.push_back(fmt::format("/clipboard:direction-to:{},files-to:{}", params.clipboard_data,
                               params.clipboard_files));
  } else {
    args.push_back("+clipboard");
  }
  args.push_back("/dynamic-resolution");
  // A client started directly would reconnect by itself to a server that took its session
  // and dropped it (one that refuses the account after activation does so for ever), and
  // the launcher would take the reconnecting client for a session: only kelta-connect,
  // which watches its client to the end, lets it reconnect.
  if (wrapper) {
    args.push_back("+auto-reconnect");
    args.push_back("/auto-reconnect-max-retries:3");
  }
  if (v3) {
    args.push_back("/cache:bitmap:on,codec:rfx,offscreen:on");
    args.push_back("+rfx");
    args.push_back("/rfx-mode:video");
  } else {
    args.push_back("/codec-cache:rfx");
    args.push_back("+gfx-progressive");
    args.push_back("+bitmap-cache");
  }
  // Only the word "auto" asks for the DPI; any other value is passed on as it stands.
  const std::string scale = params.scale == "auto" ? auto_scale(system) : params.scale;
  args.push_back(fmt::format("/scale:{}", scale));
  args.push_back("/gdi:hw");
  // The host switch carries no port, so a differing port must be named here. An empty port setting
  // was turned into 3389 above and so adds nothing.
  if (port != "3389" && port != "2179") args.push_back(fmt::format("/port:{}", port));
  if (params.admin) args.push_back("/admin");
  return args;
}

// Makes one start attempt and blocks until the program exits or has held for the settling time.
// Returns "ok" or an error key, which launch_freerdp classifies. The security protocol matters
// only for a directly started client.
std::string start_freerdp(const SessionRequest& request, std::optional<std::string_view> security,
                          const FreeRdpParts& system) {
  const ConnectionParams& params = request.params;
  const kelta_config::ConnectionSettings& settings = request.config.settings;
  auto program = find_freerdp_executable(params.freerdp_version, false, system);
  if (!program) return "arvo.freerdp.not_installed";

  const bool wrapper = is_session_runner(*program);

  // The syntax follows the client that will run; the record carries it to kelta-connect,
  // whose search then ends at the same client.
  std::optional<SessionRequest> as_freerdp2;
  // Works on a copy because the caller's request is constant and is used again for later attempts.
  // Only the version differs, so the code below may read the other fields from either one.
  if (freerdp_syntax_version(params.freerdp_version, *program, system) != params.freerdp_version) {
    log_fmt(LogLevel::Info, kLogTag, "FreeRDP 3 (xfreerdp3) is not installed: starting FreeRDP 2 with its syntax");
    as_freerdp2 = request;
    as_freerdp2->params.freerdp_version = "2";
  }
  const SessionRequest& session = as_freerdp2 ? *as_freerdp2 : request;

  auto rdp_args = build_freerdp_args(session, security, wrapper, system);
  if (!rdp_args) {
    log_fmt(LogLevel::Error, kLogTag, "Refusing the RDP arguments: {}", rdp_args.error());
    return rdp_args.error();
  }

  std::vector<std::string> argv{program->string()};
  // Kept parallel to argv but with secrets masked or replaced; only this list may reach the log.
  std::vector<std::string> logged;
  std::string input;  // what the program reads from standard input
  if (wrapper) {
    FreeRdpWrapperArgs record;
    record.title = fmt::format("KELTA {}", request.title);
    record.fullscreen = params.fullscreen;
    record.multimon = params.multimon;
    if (!params.fullscreen) record.window_size = "1440x810";
    record.usb = params.usb;
    record.usb_auto_connect = true;
    if (params.usb) {
      record.spice_vv = session_spice_vv(request);
    }
    // The argument list is moved into the record, so rdp_args must not be read after this point in
    // the branch.
    record.rdp_args = std::move(*rdp_args);
    record.username = request.account.user;
    record.password = request.account.password;
    record.gateway_username = request.gateway.user;
    record.gateway_password = request.gateway.password;
    record.vmid = request.vmid;
    record.vmname = request.title;
    record.host = request.target.ip;
    record.freerdp_version = session.params.freerdp_version;
    record.language = settings.language;
    record.menubar = params.menubar;

    auto json = WrapperArgs{std::move(record)}.serialize();
    if (!json) return fmt::format("arvo.wrapper_args_serialize_error:{}", json.error());
    // With the built-in key the cipher cannot fail, so there is no encryption error path.
    // The record travels on standard input: a command line is readable by every local user.
    argv.push_back(std::string(kRecordOnStdin));
    input = kelta_cipher::encrypt_hex(*json) + "\n";
    logged.push_back("<encrypted-wrapper-args:redacted>");
    log_fmt(LogLevel::Info, kLogTag, "Starting kelta-connect wrapper (RDP): {}",
            program->string());
  } else {
    auto moved = move_credentials_to_stdin(std::move(*rdp_args));
    input = std::move(moved.input);
    for (auto& arg : moved.args) {
      // The masked copy has to be made first, because the next line moves the string away.
      logged.push_back(mask_freerdp_arg(arg));
      argv.push_back(std::move(arg));
    }
  }
  log_fmt(LogLevel::Debug, kLogTag, "Starting FreeRDP: {}", freerdp_command_line(*program, logged));

  kelta_process::SpawnOptions options;
  // The client outlives this call; whatever is not reaped here the module's waiter reaps.
  options.on_drop = kelta_process::OnDrop::Detach;
  // The session goes on when kelta-client ends or restarts; the runner, if any, watches it.
  options.parent_death_signal = 0;
  // The pipe exists only if there is something to write, matching the test before take_stdin
  // below.
  if (!input.empty()) options.stdin_mode = kelta_process::Stdio::Pipe;
  auto child = kelta_process::spawn(argv, options);
  if (!child) {
    log_fmt(LogLevel::Error, kLogTag, "Failed to execute FreeRDP: {}", child.error());
    return fmt::format("arvo.connecterr:{}", child.error());
  }
  if (!input.empty()) {
    // Both sides are small (a few lines, far below a pipe's buffer): one write, then the end.
    kelta_process::Fd in = child->take_stdin();
    // A failed write does not end the launch. The program may already have exited, and the checks
    // below then report its exit code, which says more than the write error.
    if (auto written = kelta_process::write_all(in.get(), input); !written) {
      log_fmt(LogLevel::Warn, kLogTag, "Could not hand the credentials to FreeRDP: {}",
              written.error());
    }
  }

  auto sleep = [&](std::chrono::milliseconds delay) {
    if (system.sleep) {
      system.sleep(delay);
    } else {
      std::this_thread::sleep_for(delay);
    }
  };
  sleep(kFreeRdpCheckDelay);
  auto state = child->try_wait();
  // A program running at that look may still be failing: a client whose server is slow to
  // refuse the connection, or that took it and refuses the account seconds later, and
  // kelta-connect ending with its client's failure. Nothing watches it after the launch
  // returns, so it is looked at until it has held.
  for (auto waited = kFreeRdpCheckDelay; state && !*state && waited < kFreeRdpSettleTime;
       waited += kFreeRdpSettleStep) {
    sleep(kFreeRdpSettleStep);
    state = child->try_wait();
  }
  if (!state) {
    log_fmt(LogLevel::Error, kLogTag, "Failed to check FreeRDP process: {}", state.error());
    return fmt::format("arvo.process_check_error:{}", state.error());
  }
  if (!*state) {
    log_fmt(LogLevel::Info, kLogTag, "FreeRDP connection successful, process running");
    // The next session finds the display as this one leaves it.
    child->detach([] { kelta_system::refresh_dpi(); });
    return "ok";
  }
  const auto code = (*state)->code();
  // A status without an exit code becomes -1, which lies in no table and gives
  // "arvo.freerdp.undefined_error_-1".
  const std::int32_t exit_code = code ? *code : -1;
  // The runner's own failure status is tested before the tables, since it speaks of the runner and
  // not of the client. From a directly started client the same number keeps its FreeRDP meaning.
  // An exit with 0 during the watch gives "ok", so it counts as success.
  std::string key = wrapper && exit_code == kSessionRunnerFailureStatus
                        ? std::string(kSessionNotStartedKey)
                        : freerdp_exit_code_key(exit_code);
  if (exit_code != 0) {
    log_fmt(LogLevel::Warn, kLogTag, "FreeRDP exited with code {}: {}", exit_code, key);
  }
  return key;
}

// Runs the first attempt with the default security choice and goes on only after a negotiation
// failure. For example, exit code 133 leads to a retry with "nla"; if that ends with 132, the
// account is reported as refused under "nla" and "tls" is not tried.
ConnectResult launch_freerdp(const SessionRequest& request, const FreeRdpParts& system) {
  const std::string& vmid = request.vmid;
  auto attempt = [&](std::optional<std::string_view> security) {
    return start_freerdp(request, security, system);
  };
  // The protocol is left empty when the default attempt was refused, so the result tells it apart
  // from a refusal under a named protocol.
  auto refused = [&](std::optional<std::string_view> security) {
    return ConnectResult(ConnectResult::AuthFailed{
        vmid, request.account.user,
        security ? std::optional<std::string>(to_string(security)) : std::nullopt});
  };

  std::string result = attempt(std::nullopt);
  if (result == "ok") return ConnectResult::success();
  FreeRdpOutcome outcome = classify_freerdp_result(result);
  if (outcome.kind == FreeRdpOutcome::Kind::AuthFailure) return refused(std::nullopt);
  if (outcome.kind == FreeRdpOutcome::Kind::Other) return ConnectResult::error(outcome.text);

  // Through kelta-connect every start carries the same session record (the security
  // protocol is not part of it), so walking the protocols would only repeat the failed
  // attempt: its negotiation failure is the launch's result.
  if (auto program = find_freerdp_executable(request.params.freerdp_version, false, system);
      program && is_session_runner(*program)) {
    return ConnectResult::error(result);
  }

  // Tried in this order until one succeeds. A refused account or any other error ends the walk at
  // once, since only a failed negotiation suggests that another protocol could help; this also
  // avoids repeating a refused logon.
  for (std::string_view protocol : {"nla", "tls", "rdp"}) {
    log_fmt(LogLevel::Warn, kLogTag, "Retrying with {} protocol for VM: {}", protocol, vmid);
    result = attempt(protocol);
    if (result == "ok") {
      log_fmt(LogLevel::Info, kLogTag, "Protocol {} succeeded for VM: {}", protocol, vmid);
      return ConnectResult::success();
    }
    outcome = classify_freerdp_result(result);
    if (outcome.kind == FreeRdpOutcome::Kind::AuthFailure) return refused(protocol);
    if (outcome.kind == FreeRdpOutcome::Kind::Other) return ConnectResult::error(outcome.text);
  }
  // Reached only when the default attempt and all three protocols ended in a negotiation failure.
  return ConnectResult::error("arvo.freerdp.all_protocols_failed");
}

}  // namespace kelta_connection
