// Typed records read from the management server's replies. The readers are strict: texts
// only from JSON strings, booleans only from true/false, keys matched exactly, unknown keys
// skipped, null meaning absent for optional members. The first problem fails the reader.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelta_api {

using Json = nlohmann::ordered_json;

enum class VmStatus : std::uint8_t { Running = 0, Stopped = 1, Suspended = 2, Paused = 3, Unknown = 4 };

// "Running", "Stopped", "Suspended", "Paused", "Unknown".
std::string_view readable(VmStatus status);
// A status name as a string, or an object with exactly one key (the name) whose value is null.
std::expected<VmStatus, std::string> deserialize_vm_status(const Json& value);

struct ApiResponse {
  bool success = false;
  std::optional<std::string> message;
  std::optional<Json> data;

  static std::expected<ApiResponse, std::string> deserialize(const Json& value);
};

struct UserInfo {
  std::string id;
  std::string username;
  std::optional<std::string> nickname;
  std::optional<std::string> email;
  std::optional<std::string> domain;

  static std::expected<UserInfo, std::string> deserialize(const Json& value);
};

struct LoginData {
  std::string access_token;  // JSON key accessToken; left out of the readable form
  std::optional<std::string> name;
  std::optional<UserInfo> user;
  std::optional<std::string> version;

  static std::expected<LoginData, std::string> deserialize(const Json& value);
};

struct LoginResponse {
  bool success = false;
  std::optional<std::string> message;
  std::optional<LoginData> data;

  static std::expected<LoginResponse, std::string> deserialize(const Json& value);
};

struct Domain {
  std::string domain;

  static std::expected<Domain, std::string> deserialize(const Json& value);
};

struct Pool {
  std::optional<std::string> poolname;
  std::optional<std::string> connecttype;
  std::optional<bool> rollback;

  static std::expected<Pool, std::string> deserialize(const Json& value);
  bool operator==(const Pool&) const = default;
};

struct VmInfo {
  std::string vmid;
  std::string vmname;
  VmStatus status = VmStatus::Unknown;
  std::optional<Pool> pool;
  std::optional<std::string> backend;
  std::optional<std::int32_t> template_;  // JSON key "template"; 1 marks a template machine
  std::optional<std::string> vmtype;

  static std::expected<VmInfo, std::string> deserialize(const Json& value);
  bool operator==(const VmInfo&) const = default;
};

// Readable forms for log lines: `Name {member: value, ...}` with None / Some(value) for
// optional members and texts in double quotes.
std::string readable(const UserInfo& value);
std::string readable(const LoginData& value);
std::string readable(const LoginResponse& value);

}  // namespace kelta_api

template <>
struct fmt::formatter<kelta_api::VmStatus> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(kelta_api::VmStatus status, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(kelta_api::readable(status), ctx);
  }
};
