/*
 * Turns the one encrypted command-line argument into a running session. connect_main sets up
 * logging and stop signals, decrypts the text, reads it as a tagged record or else as the older
 * untagged one, and hands the result to run_moonlight or run_rdp. On the RDP path it first sets
 * the process-wide locale and converts the record to RdpSessionArgs. wipe_argument_area stands
 * apart from this path: it clears the argument strings in the process's own memory, so its caller
 * must have copied them before.
 */
#include "kelta/connect/session_start.hpp"

#include <cstdlib>
#include <cstring>

#include "kelta/connect/app.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/cipher/cipher.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/safe_file.hpp"
#include "kelta/sdk/util/util.hpp"
#include "stop_signals.hpp"

namespace kelta_connect {

using kelta_log::log_fmt;
using kelta_log::LogLevel;

namespace {

constexpr std::string_view kTag = "connect";

// An unsigned decimal with an optional single leading "+", without overflow.
std::optional<std::uintptr_t> parse_address(std::string_view text) {
  auto value = kelta_util::parse_u64(text);
  // Matters where addresses are narrower than 64 bits: there 4294967296 is refused instead of
  // being cut down to 0.
  if (!value || *value > UINTPTR_MAX) return std::nullopt;
  return static_cast<std::uintptr_t>(*value);
}

}  // namespace

// The whole word has to match, in any case: "ZH_CN" is accepted, "zh_CN.UTF-8" is not.
// detect_ui_language tests only the start for that reason.
std::expected<Language, std::string> Language::parse(std::string_view text) {
  const std::string lower = kelta_util::ascii_lower(text);
  for (std::string_view zh : {"zh", "cn", "zh-cn", "zh_cn", "chinese"}) {
    if (lower == zh) return Language{Zh};
  }
  for (std::string_view en : {"en", "en-us", "en_us", "english"}) {
    if (lower == en) return Language{En};
  }
  return std::unexpected(fmt::format("unsupported language: {}", text));
}

std::string_view Language::display() const { return value == Zh ? "Zh" : "En"; }
std::string_view Language::locale() const { return value == Zh ? "zh-CN" : "en-US"; }

// The first usable variable decides alone: with LC_ALL set to "C" the answer is English even if
// LANG is "zh_CN.UTF-8". An empty or non-UTF-8 value counts as unset.
Language detect_ui_language() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || !kelta_util::is_valid_utf8(value)) continue;
    return kelta_util::ascii_lower(value).starts_with("zh") ? Language{Language::Zh}
                                                            : Language{Language::En};
  }
  return Language{Language::En};
}

// Takes the record by value so that its strings can be moved out. A record without client
// arguments is refused before anything is moved.
std::expected<RdpSessionArgs, std::string> rdp_session_from_args(
    kelta_connection::FreeRdpWrapperArgs args) {
  if (args.rdp_args.empty()) {
    return std::unexpected(std::string("wrapper args do not contain any xfreerdp arguments"));
  }
  RdpSessionArgs s;
  s.title = std::move(args.title);
  s.rdp_args = std::move(args.rdp_args);
  s.username = std::move(args.username);
  s.password = std::move(args.password);
  s.gateway_username = std::move(args.gateway_username);
  s.gateway_password = std::move(args.gateway_password);
  s.vmid = std::move(args.vmid);
  s.vmname = std::move(args.vmname);
  s.host = std::move(args.host);
  s.freerdp_version = std::move(args.freerdp_version);
  s.spice_vv = std::move(args.spice_vv);
  s.blackusb = std::move(args.blackusb);
  // The record's window size is not carried over: no explicit size reaches the client.
  s.width = 0;
  s.height = 0;
  s.usb = args.usb;
  s.usb_auto_connect = args.usb_auto_connect;
  s.fullscreen = args.fullscreen;
  s.multimon = args.multimon;
  s.menubar = args.menubar;
  return s;
}

// Finds the bounds of the argument strings in a /proc stat line, the end being one past the last
// byte. Gives no value for a short or malformed line.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> argument_area_from_stat(
    std::string_view stat) {
  if (!kelta_util::is_valid_utf8(stat)) return std::nullopt;
  // The process name stands in parentheses and may itself hold spaces or ")", so only the last ")"
  // marks its end. In "7 (a) b) S 1" the pieces start at "S".
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return std::nullopt;
  std::string_view rest = stat.substr(close + 2);
  std::vector<std::string_view> pieces;
  constexpr std::string_view ws = kelta_util::kAsciiSpace;
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(ws);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(ws);
    pieces.push_back(rest.substr(0, end));
    // The last piece has no white space after it; remove_prefix must not be given npos.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (pieces.size() < 47) return std::nullopt;
  // The pieces begin with field 3 of the line, so index 45 is field 48, the start of the
  // arguments, and index 46 is field 49, their end.
  auto start = parse_address(pieces[45]);
  auto end = parse_address(pieces[46]);
  if (!start || !end || *start == 0 || *end <= *start) return std::nullopt;
  return std::make_pair(*start, *end);
}

// Keeps argv[0] and zeroes the rest, so argv[1] and later read as empty strings afterwards. If the
// area can't be confirmed, each string is cleared separately.
void wipe_argument_area(int argc, char** argv) {
  if (argc < 2 || argv == nullptr || argv[0] == nullptr) return;

  std::optional<std::pair<std::uintptr_t, std::uintptr_t>> area;
  // Read with a plain descriptor: a file stream would build the C++ locale, which nothing
  // else before the client's start needs.
  if (auto stat = kelta_util::read_regular_file("/proc/self/stat", 64 * 1024)) area = argument_area_from_stat(*stat);
  // The area is trusted only when it is exactly the block that holds our argv strings.
  if (area) {
    const auto first = reinterpret_cast<std::uintptr_t>(argv[0]);
    const char* last = argv[argc - 1];
    // One past the last string's terminator; a null last pointer gives 0, which fails the check
    // below.
    const auto last_end = last ? reinterpret_cast<std::uintptr_t>(last) + std::strlen(last) + 1 : 0;
    bool contiguous = first == area->first && last_end != 0 && last_end <= area->second;
    // A pointer that was redirected elsewhere, for example to the heap, rules out the block wipe.
    for (int i = 0; contiguous && i < argc; ++i) {
      const auto p = reinterpret_cast<std::uintptr_t>(argv[i]);
      contiguous = argv[i] != nullptr && p >= area->first && p < area->second;
    }
    if (contiguous) {
      char* begin = reinterpret_cast<char*>(area->first);
      const std::size_t size = area->second - area->first;
      char* name_end = static_cast<char*>(std::memchr(begin, '\0', size));
      if (name_end != nullptr && name_end + 1 < begin + size) {
        // With the area 0x1000 to 0x1010 and "app" as the name, the terminator is at 0x1003 and
        // the 12 bytes from 0x1004 are cleared.
        std::memset(name_end + 1, 0, static_cast<std::size_t>(begin + size - (name_end + 1)));
      }
      return;
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr) std::memset(argv[i], 0, std::strlen(argv[i]));
  }
}

std::expected<int, std::string> connect_main(const std::optional<std::string>& encrypted) {
  return connect_main(encrypted, default_session_parts());
}

// The returned number is the session runner's result. Error text is returned for a missing
// argument, an unreadable record or one without client arguments.
std::expected<int, std::string> connect_main(const std::optional<std::string>& encrypted,
                                             const SessionParts& parts) {
  kelta_log::init_logger(LogLevel::Debug);
  // Done before decrypting and parsing, so a signal that comes this early is recorded for the
  // session's waits instead of ending the process.
  install_stop_signals();
  if (!encrypted) {
    return std::unexpected(std::string("usage: kelta-connect <encrypted_wrapper_args>"));
  }
  const std::string text = kelta_cipher::decrypt_hex(*encrypted);
  // Only the length is logged, because the text can hold passwords.
  log_fmt(LogLevel::Debug, kTag, "Decrypted wrapper args length: {} bytes", text.size());

  std::variant<kelta_connection::FreeRdpWrapperArgs, kelta_connection::MoonlightWrapperArgs>
      payload;
  // An error from the tagged reader is dropped; if both readers fail, the legacy reader's text is
  // the one returned.
  if (auto tagged = kelta_connection::parse_wrapper_args(text)) {
    payload = std::move(tagged->payload);
  } else {
    auto legacy = kelta_connection::parse_legacy_wrapper_args(text);
    if (!legacy) {
      // The reader's descriptions name a kind, a line and a column, never record bytes.
      return std::unexpected(fmt::format("failed to parse wrapper args: {}", legacy.error()));
    }
    log_fmt(LogLevel::Info, kTag,
            "Legacy FreeRdpWrapperArgs detected (no protocol tag), treating as RDP");
    payload = std::move(*legacy);
  }

  // This branch returns before the language step, so the locale is set here for RDP alone.
  if (auto* moonlight = std::get_if<kelta_connection::MoonlightWrapperArgs>(&payload)) {
    log_fmt(LogLevel::Info, kTag, "Protocol: Moonlight");
    return run_moonlight(std::move(*moonlight), parts);
  }
  auto& rdp = std::get<kelta_connection::FreeRdpWrapperArgs>(payload);
  log_fmt(LogLevel::Info, kTag, "Protocol: RDP");
  // An empty field asks the environment, while an unknown word such as "fr" gives English without
  // asking it.
  Language language = rdp.language.empty()
                          ? detect_ui_language()
                          : Language::parse(rdp.language).value_or(Language{Language::En});
  kelta_i18n::set_current_locale(language.locale());
  log_fmt(LogLevel::Debug, kTag, "UI language: {}", language.display());

  // Empties the record that `rdp` refers to, so its language has to be read above.
  auto session = rdp_session_from_args(std::move(rdp));
  if (!session) return std::unexpected(session.error());
  return run_rdp(std::move(*session), parts);
}

}  // namespace kelta_connect
