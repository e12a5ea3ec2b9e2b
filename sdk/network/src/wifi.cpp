/*
 * Lists, joins and leaves WiFi networks by running nmcli. The command builders only make argument
 * lists and the parsers only read captured text, so neither starts a process; the scanning,
 * connecting, disconnecting and profile-removing functions join the two through run_nmcli. A run
 * can fail in two ways that are checked apart: nmcli could not be run, or it ended with a failure
 * status. Connecting first removes saved profiles with the same SSID.
 */
#include "kelta/sdk/system/wifi.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_system {

namespace {

constexpr const char* kTag = "kelta_system";
// Pause between asking for a rescan and reading the list; scan_wifi blocks its thread for it.
constexpr auto kScanSettle = std::chrono::milliseconds(500);

}  // namespace


namespace {

// The lines of nmcli's output, each without its line feed and a carriage return before it.
std::vector<std::string_view> lines_of(std::string_view output) {
  // The views point into output, which must outlive them. "a\r\nb\n" gives "a" and "b": the last
  // line feed starts no further line, but an empty line in the middle is kept.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? output.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

// One list line cut into its fields at the unescaped ":", each field with "\:" and "\\"
// turned back into ":" and "\". A "\" before anything else stays as written.
std::vector<std::string> split_terse_fields(std::string_view line) {
  // Starting with one field keeps fields.back() valid even for an empty line. "a\:b:c" gives "a:b"
  // and "c", and a ":" at the end adds an empty field.
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ':' || line[i + 1] == '\\')) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::int32_t read_signal(std::string_view text) {
  // Text that is no number or does not fit 32 bits counts as signal 0, so a bad value does not
  // drop the network from the list.
  auto v = kelta_util::parse_i64(text);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return 0;
  return static_cast<std::int32_t>(*v);
}

std::string stderr_text(const kelta_process::Output& out) { return kelta_util::utf8_lossy(out.stderr_bytes); }

namespace limits = kelta_process::time_limits;

// words come without the program name, which is put in front here. Getting an Output does not mean
// success: callers must test its status too.
std::expected<kelta_process::Output, std::string> run_nmcli(std::vector<std::string> words,
                                                            std::chrono::milliseconds limit,
                                                            std::optional<std::string> input = std::nullopt) {
  words.insert(words.begin(), "nmcli");
  kelta_process::RunOptions options;
  options.time_limit = limit;
  options.input = std::move(input);
  // Without a UTF-8 locale (a kiosk started by xinit or systemd) nmcli writes every character
  // beyond ASCII of a network's name as "?".
  options.env.push_back({"LC_ALL", "C.UTF-8"});
  return kelta_process::run_capture(words, options);
}

}  // namespace

std::vector<std::string> wifi_rescan_command(std::string_view interface) {
  return {"device", "wifi", "rescan", "ifname", std::string(interface)};
}

std::vector<std::string> wifi_list_command(std::string_view interface) {
  // parse_wifi_list picks fields by position, so this order and its indexes 0 to 5 must change
  // together.
  return {"-t", "-f", "IN-USE,SSID,SIGNAL,FREQ,SECURITY,BSSID", "device", "wifi", "list", "ifname",
          std::string(interface)};
}

std::vector<std::string> wifi_profile_list_command() { return {"-t", "-f", "UUID,TYPE", "connection", "show"}; }

std::vector<std::string> wifi_profile_ssid_command(std::string_view uuid) {
  return {"-t", "-g", "802-11-wireless.ssid", "connection", "show", "uuid", std::string(uuid)};
}

std::vector<std::string> wifi_profile_delete_command(std::string_view uuid) {
  return {"connection", "delete", "uuid", std::string(uuid)};
}

std::vector<std::string> parse_wifi_profile_uuids(std::string_view output) {
  std::vector<std::string> uuids;
  for (std::string_view line : lines_of(output)) {
    auto fields = split_terse_fields(line);
    // A line is used only if it has exactly two fields: "1b2c:802-11-wireless" gives "1b2c", while
    // a profile of another type is passed over.
    if (fields.size() != 2 || kelta_util::trim_unicode_space(fields[1]) != "802-11-wireless") continue;
    std::string uuid(kelta_util::trim_unicode_space(fields[0]));
    if (!uuid.empty()) uuids.push_back(std::move(uuid));
  }
  return uuids;
}

std::string parse_wifi_profile_ssid(std::string_view output) {
  auto lines = lines_of(output);
  if (lines.empty()) return {};
  // One field: whether nmcli escapes a ":" in it or not, the value is the whole line.
  auto fields = split_terse_fields(lines.front());
  std::string ssid = fields.front();
  // Puts back the ":" that the split took out: "cafe:bar" is cut in two and joined again,
  // "cafe\:bar" was one field from the start, and both give "cafe:bar".
  for (std::size_t i = 1; i < fields.size(); ++i) ssid += ":" + fields[i];
  return ssid;
}

std::vector<std::string> wifi_disconnect_command(std::string_view interface) {
  return {"device", "disconnect", std::string(interface)};
}

// connect_wifi and wifi_connect_command both ask here, so the line-break check and the prompt
// answer cover the same requests. A password given with security empty or "none" is not used.
bool wifi_passes_password(const WifiConnectRequest& request) {
  return !request.security.empty() && request.security != "none" && !request.password.empty();
}

WifiConnectCommand wifi_connect_command(const WifiConnectRequest& request) {
  WifiConnectCommand command;
  if (wifi_passes_password(request)) {
    // nmcli asks "Password:" for a secured network and reads the answer line from its input.
    command.words.push_back("--ask");
    // The password goes into the input and not into words, where it would show in the process
    // list. The line feed ends the answer.
    command.input = request.password + "\n";
  }
  for (const char* w : {"device", "wifi", "connect"}) command.words.emplace_back(w);
  command.words.push_back(request.ssid);
  command.words.emplace_back("ifname");
  command.words.push_back(request.interface);
  return command;
}

// The line "*:Cafe:70:2437 MHz:WPA2:AA\:BB\:CC\:DD\:EE\:FF" gives in_use true, signal 70,
// frequency 2437 and the BSSID with plain colons. Networks without a name and lines with fewer
// than six fields are left out; an unreadable frequency becomes 0.
std::vector<WifiNetwork> parse_wifi_list(std::string_view output) {
  std::vector<WifiNetwork> networks;
  for (std::string_view line : lines_of(output)) {
    auto fields = split_terse_fields(line);
    if (fields.size() < 6) continue;
    WifiNetwork net;
    net.ssid = std::string(kelta_util::trim_unicode_space(fields[1]));
    if (net.ssid.empty()) continue;
    net.in_use = kelta_util::trim_unicode_space(fields[0]) == "*";
    net.signal = read_signal(kelta_util::trim_unicode_space(fields[2]));
    net.frequency =
        kelta_util::parse_u32(kelta_util::replace_all(kelta_util::trim_unicode_space(fields[3]), " MHz", "")).value_or(0);
    net.security = std::string(kelta_util::trim_unicode_space(fields[4]));
    // A BSSID holds no unescaped ":", so normally this is the sixth field alone; anything
    // beyond it is kept as the rest of the line.
    net.bssid = fields[5];
    for (std::size_t i = 6; i < fields.size(); ++i) net.bssid += ":" + fields[i];
    networks.push_back(std::move(net));
  }
  return networks;
}

// The rescan's outcome is ignored, so the list is read even if it failed. An empty result can mean
// no networks or a failed listing; only a failure to run nmcli is logged.
std::vector<WifiNetwork> scan_wifi(std::string_view interface) {
  (void)run_nmcli(wifi_rescan_command(interface), limits::kChange);
  std::this_thread::sleep_for(kScanSettle);
  auto out = run_nmcli(wifi_list_command(interface), limits::kQuery);
  if (!out) {
    kelta_log::log_message(kelta_log::LogLevel::Error, kTag, fmt::format("Failed to scan WiFi: {}", out.error()));
    return {};
  }
  if (!out->status.success()) return {};
  return parse_wifi_list(kelta_util::utf8_lossy(out->stdout_bytes));
}

// Best effort: a profile that cannot be read is skipped and a delete's outcome is ignored. The
// list holds no SSIDs, hence one more nmcli run for each WiFi profile. Each exact match is
// deleted, not just the first.
void remove_wifi_profiles_of(std::string_view ssid) {
  auto list = run_nmcli(wifi_profile_list_command(), limits::kQuery);
  if (!list || !list->status.success()) return;
  for (const auto& uuid : parse_wifi_profile_uuids(kelta_util::utf8_lossy(list->stdout_bytes))) {
    auto shown = run_nmcli(wifi_profile_ssid_command(uuid), limits::kQuery);
    if (!shown || !shown->status.success()) continue;
    if (parse_wifi_profile_ssid(kelta_util::utf8_lossy(shown->stdout_bytes)) != ssid) continue;
    (void)run_nmcli(wifi_profile_delete_command(uuid), limits::kChange);
  }
}

NetworkOpResult connect_wifi(const WifiConnectRequest& request) {
  // nmcli reads one line at its prompt; a password with a line break would arrive cut short.
  if (wifi_passes_password(request) && request.password.find_first_of("\r\n") != std::string::npos)
    return {"Failed to connect to WiFi: the password holds a line break", false};

  // Comes after the password check, so a request refused there leaves the saved profiles
  // untouched.
  remove_wifi_profiles_of(request.ssid);

  auto command = wifi_connect_command(request);
  auto out = command.input.empty()
                 ? run_nmcli(std::move(command.words), limits::kNetworkConnect)
                 : run_nmcli(std::move(command.words), limits::kNetworkConnect, std::move(command.input));
  if (!out) return {fmt::format("Failed to execute nmcli: {}", out.error()), false};
  if (!out->status.success()) return {fmt::format("Failed to connect to WiFi: {}", stderr_text(*out)), false};
  return {fmt::format("Successfully connected to WiFi: {}", request.ssid), true};
}

NetworkOpResult disconnect_wifi(std::string_view interface) {
  auto out = run_nmcli(wifi_disconnect_command(interface), limits::kChange);
  if (!out) return {fmt::format("Failed to execute nmcli: {}", out.error()), false};
  if (!out->status.success()) return {fmt::format("Failed to disconnect WiFi: {}", stderr_text(*out)), false};
  return {"WiFi disconnected successfully", true};
}

}  // namespace kelta_system
