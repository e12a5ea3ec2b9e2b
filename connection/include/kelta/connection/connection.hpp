// The session launcher's core: reading the management server's connection data for one VM
// (or the direct-connect form), merging it with the terminal's configuration, and handing one
// launch to the launcher of the chosen protocol. Every call runs synchronously on the caller's
// thread and keeps no state between calls.
#pragma once

#include "kelta/sdk/config/connection_settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelta_connection {

// Key order matters: the stream client gets the server's object with its members as sent.
using Json = nlohmann::ordered_json;

inline constexpr std::string_view kLogTag = "kelta_connection";
// Used when the configuration has no `vm_default_password`.
inline constexpr std::string_view kDefaultVmPassword = "Kt#m9vQx";

enum class ConnectionType { FreeRdp, Spice, Horizon, Moonlight, Kelta };

struct VmTarget {
  std::string ip;
  std::string ostype;
  std::string accounttype;
  std::string gwtype;
  std::string gwaddr;
  std::string gwuser;
  std::string gwpassword;  // as sent, not yet decrypted
  bool usegw = false;
};

struct VmCredentials {
  std::string user;
  std::string password;
  bool operator==(const VmCredentials&) const = default;
};

struct ConnectionParams {
  std::string freerdp_version;
  std::string gateway_address;
  std::string bpp;
  std::string decode;
  std::string scale;
  std::string network;
  std::string port;
  std::string clipboard_files;
  std::string clipboard_data;
  bool usermode = false;
  bool domain_account = false;
  bool ipv6 = false;
  bool use_gateway = false;
  bool debug = false;
  bool fullscreen = false;
  bool multimon = false;
  bool drives = false;
  bool home = false;
  bool sounds = false;
  bool mic = false;
  bool printers = false;
  bool usb = false;
  bool clipboard = false;
  bool blast = false;
  bool menubar = false;
  bool serial = false;
  bool admin = false;
  bool operator==(const ConnectionParams&) const = default;
};

// What a launch takes from the terminal's configuration and the login. It is read once, by
// whoever asks for the launch (read_session_config), and handed down: no launcher reads the
// process-wide store.
struct SessionConfig {
  kelta_config::ConnectionSettings settings;  // `ignore_ssl` included
  std::string server_version;                 // as the management server reported it
  std::string vm_default_password = std::string(kDefaultVmPassword);
};

// The configuration store and the server version as they are now, for a caller that has only
// those; used where a launch is asked for, never inside a launcher.
SessionConfig read_session_config();

struct ConnectionContext {
  ConnectionParams params;
  VmTarget target;
  SessionConfig config;
  std::string gateway_password;  // decrypted
};

// Everything one launch reads: every launcher takes this one value.
struct SessionRequest {
  Json data;  // the VM's connection data
  VmTarget target;
  ConnectionParams params;
  VmCredentials account;  // the VM account
  VmCredentials gateway;  // the gateway account
  std::string vmid;
  std::string title;  // the VM's name as shown: the display name decoded, else the vmid
  SessionConfig config;
};

// The outcome of one launch.
class ConnectResult {
 public:
  struct Success {
    bool operator==(const Success&) const = default;
  };
  struct AuthFailed {
    std::string vmid;
    std::string username;
    std::optional<std::string> effective_protocol;  // none for the first attempt
    bool operator==(const AuthFailed&) const = default;
  };
  struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
  };
  using Value = std::variant<Success, AuthFailed, Error>;

  ConnectResult(Value value) : value_(std::move(value)) {}
  static ConnectResult success() { return ConnectResult(Success{}); }
  static ConnectResult error(std::string text) { return ConnectResult(Error{std::move(text)}); }

  const Value& value() const { return value_; }
  bool is_success() const { return std::holds_alternative<Success>(value_); }
  const AuthFailed* auth_failed() const { return std::get_if<AuthFailed>(&value_); }
  const Error* error() const { return std::get_if<Error>(&value_); }

  // "Success", "AuthFailed(vmid=..., username=..., effective_protocol=...)" or "Error(...)".
  // Holds no password.
  std::string to_string() const;

  bool operator==(const ConnectResult&) const = default;

 private:
  Value value_;
};

// --- JSON helpers -----------------------------------------------------------------------

// The value at the end of the member path, or nullptr when a step is missing or not an
// object. An empty path gives the value itself.
const Json* json_at(const Json& value, std::initializer_list<std::string_view> path);

// The text at the end of the path when it is a JSON string, else the default.
std::string json_str_at(const Json& value, std::initializer_list<std::string_view> path,
                        std::string_view default_value);

// Booleans as "true"/"false", numbers as their JSON text, strings as they are; nullptr,
// null, arrays and objects give the default.
std::string json_value_to_string(const Json* value, std::string_view default_value);

// The parsed value when the text is exactly one JSON document (white space around it
// allowed), else an empty object.
Json parse_json_object(std::string_view text);

// A copy of the value with every member whose name holds "pass", "token" or "secret" (any
// case, any depth) replaced by a mask, for log lines.
Json mask_secrets(const Json& value);

// --- Core ----------------------------------------------------------------------------------

// The words that name the RDP family: "rdp", "freerdp", "freerdp2", "freerdp3".
bool is_rdp_family(std::string_view word);
std::optional<ConnectionType> parse_connection_type(std::string_view word);
bool is_legacy_rdp_guest(std::string_view ostype);

std::expected<Json, std::string> extract_response_data(const Json& answer);
// `default_password` stands in for a gateway password the data lacks.
VmTarget read_vm_target(const Json& data, std::string_view default_password);
ConnectionContext build_connection_params(const Json& data, const SessionConfig& config);
VmCredentials resolve_vm_account(const Json& data, const ConnectionContext& context);
VmCredentials resolve_gateway_credentials(std::string_view user, std::string_view password,
                                          const ConnectionContext& context);
ConnectionParams direct_connect_defaults();

// The VM data object connect_direct describes a typed host with.
Json direct_connect_data(std::string_view protocol, std::string_view host,
                         std::string_view user, std::string_view password);

// Who a launch logs in as, and the VM it names.
struct SessionIdentity {
  VmCredentials account;  // the VM account
  VmCredentials gateway;  // the gateway account
  std::string vmid;
  std::string display_name;  // the VM's name as shown
};

// The request for a launch of the VM `data` describes, `context` having been built from it.
SessionRequest make_session_request(const Json& data, const ConnectionContext& context,
                                    SessionIdentity identity);

ConnectResult launch_connection(const SessionRequest& request, std::string_view protocol);

// A launch of a VM the management server described: its whole reply to the connection-data
// request, the protocol word and the VM as the request named it. connect_vm launches it with
// the account the data gives; retry_vm launches the same request again with another account.
struct VmConnectRequest {
  Json answer{};
  std::string protocol{};
  std::string vmid{};
  std::string display_name{};
};

ConnectResult connect_vm(const VmConnectRequest& request, const SessionConfig& config);

// `previous` launched again with `account` as the VM account (and as the gateway account
// where the gateway takes the VM's). The error text when its answer holds no usable
// connection data: nothing is started then.
std::expected<ConnectResult, std::string> retry_vm(const VmConnectRequest& previous,
                                                   const VmCredentials& account,
                                                   const SessionConfig& config);

// The host and account typed into the direct-connect window.
struct DirectConnectRequest {
  std::string protocol;
  std::string host;
  std::string user;
  std::string password;
};

ConnectResult connect_direct(const DirectConnectRequest& request, const SessionConfig& config);

}  // namespace kelta_connection

template <>
struct fmt::formatter<kelta_connection::ConnectResult> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const kelta_connection::ConnectResult& result, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(result.to_string(), ctx);
  }
};
