/*
 * Turns the `spriceInfo` object of a request's JSON data into the text of a virt-viewer connection
 * file. session_spice_vv picks the settings, the server version and the vmid out of the request
 * and hands them to build_spice_vv, which writes one key per line and escapes the values so that
 * none spills into another line. The result is a string for the caller to use, or nullopt when the
 * data holds no such object.
 */
#include "kelta/connection/spice_vv.hpp"

#include "kelta/sdk/util/util.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace kelta_connection {
namespace {

// A value as a key-file reader reads it back: backslash, line feed, carriage return and tab
// escaped, and a leading blank written as "\s" (the reader drops leading white space).
std::string keyfile_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

// Keeps a multi-line value on one line: "A\r\nB" first becomes "A\r" plus a literal "\n" and "B",
// then loses the carriage return. Backslashes are not doubled, so a value already written with
// literal "\n" passes through unchanged.
std::string ca_escape(std::string_view value) {
  return kelta_util::replace_all(kelta_util::replace_all(value, "\n", "\\n"), "\r", "");
}

// A member of another type counts as missing and gives the fallback, but an empty string is kept.
std::string text_member(const Json& info, std::string_view name, std::string_view fallback = "") {
  if (info.is_object()) {
    auto it = info.find(name);
    if (it != info.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace

// True for versions above 2.0.1: "2.0.1" fails on the patch, "2.0.2" and "2.1" pass, and "3"
// passes as 3.0.0. Pieces after the third are ignored.
bool server_proxies_spice(std::string_view server_version) {
  std::array<std::uint32_t, 3> parts{0, 0, 0};
  std::size_t index = 0;
  std::size_t start = 0;
  while (index < parts.size()) {
    std::size_t dot = server_version.find('.', start);
    std::string_view piece = server_version.substr(
        start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    parts[index++] = kelta_util::parse_u32(piece).value_or(0);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  auto [major, minor, patch] = parts;
  return major > 2 || (major == 2 && (minor > 0 || patch > 1));
}

std::optional<std::string> build_spice_vv(const Json& data, std::string_view title,
                                          const SpiceProxyServer& server) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("spriceInfo");
  if (it == data.end() || it->is_null()) return std::nullopt;
  const Json& info = *it;

  std::string proxy = text_member(info, "proxy");
  // The configured address replaces the JSON proxy only when all four conditions hold; it is used
  // as it stands, with no port added.
  if (server.external_mode && !server.address.empty() && !kelta_util::trim_ascii(server.version).empty() &&
      server_proxies_spice(server.version)) {
    proxy = fmt::format("http://{}", server.address);
  }

  std::string tls_port;
  if (info.is_object()) {
    auto port = info.find("tls-port");
    // Dumped, because text_member would drop a number; 5901 becomes "5901". The replace handler
    // keeps dump from throwing on invalid UTF-8.
    if (port != info.end()) tls_port = port->dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  std::string out;
  out += "[virt-viewer]\n";
  out += "ca=" + ca_escape(text_member(info, "ca")) + "\n";
  out += "host=" + keyfile_escape(text_member(info, "host")) + "\n";
  out += "host-subject=" + keyfile_escape(text_member(info, "host-subject")) + "\n";
  out += "password=" + keyfile_escape(text_member(info, "password")) + "\n";
  out += "proxy=" + keyfile_escape(proxy) + "\n";
  out += "release-cursor=" + keyfile_escape(text_member(info, "release-cursor")) + "\n";
  out += "secure-attention=" + keyfile_escape(text_member(info, "secure-attention")) + "\n";
  out += "title=kelta-" + keyfile_escape(title) + "\n";
  out += "tls-port=" + keyfile_escape(tls_port) + "\n";
  out += "toggle-fullscreen=" +
         keyfile_escape(text_member(info, "toggle-fullscreen", "ctrl+alt+f")) + "\n";
  out += "type=spice";
  return out;
}

std::optional<std::string> session_spice_vv(const SessionRequest& request) {
  const kelta_config::ConnectionSettings& settings = request.config.settings;
  return build_spice_vv(request.data, request.vmid,
                        {.address = settings.server_address,
                         .external_mode = settings.kelta_external_mode,
                         .version = request.config.server_version});
}

}  // namespace kelta_connection
