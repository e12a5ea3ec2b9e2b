/*
 * Turns JSON values into typed records and renders some of those records as readable text. Each
 * record's deserialize builds a local record and a table of members whose readers hold references
 * into it, then read_object drives that table over the JSON object. Failures travel back as plain
 * strings: nested records pass their error up, and every enclosing read_object adds its own member
 * and struct name. The record is returned only when the whole table has been satisfied, so callers
 * never see a half-filled one.
 */
#include "kelta/sdk/api/records.hpp"

#include <array>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace kelta_api {

namespace {

using Error = std::unexpected<std::string>;

// What a JSON value is, for error texts.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    // dump quotes and escapes the text. The replace handler matters because the default one throws
    // on invalid UTF-8, which would turn an error message into an exception.
    case Json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

std::string wrong_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// One record member: its JSON key, and how a present (non-null for optionals) value is taken.
struct Member {
  std::string_view key;
  // A required member must be present and non-null; an optional one may be missing or null, and
  // its target then keeps its initial value.
  bool required;
  // The readers capture their target by reference, so a Member must not outlive the record it
  // fills.
  std::function<std::optional<std::string>(const Json&)> read;  // error text or none
  // Set during one read_object run and not reset there, which is why the member table is built
  // anew for each call.
  bool seen = false;
};

// Walks the object's keys in order, dispatching to the members; the first failure wins.
std::optional<std::string> read_object(const Json& value, std::string_view record,
                                       std::vector<Member>& members) {
  if (!value.is_object()) return wrong_type(value, fmt::format("struct {}", record));
  for (const auto& [key, item] : value.items()) {
    for (auto& m : members) {
      // A key that matches no member falls through the inner loop and is ignored, so extra fields
      // in the input are accepted.
      if (m.key != key) continue;
      // Marked before the null check, so that the key counts as present whatever its value is.
      m.seen = true;
      if (item.is_null()) {
        if (m.required) return fmt::format("{} for member `{}` of struct {}", wrong_type(item, "a value"), m.key, record);
        break;
      }
      // Context accumulates from the inside out: a string "x" for rollback inside a VmInfo gives
      // `invalid type: string "x", expected a boolean for member `rollback` of struct Pool for
      // member `pool` of struct VmInfo`.
      if (auto err = m.read(item)) return fmt::format("{} for member `{}` of struct {}", *err, m.key, record);
      break;
    }
  }
  // Absent fields are looked for only after all present ones were read, so a bad value is reported
  // ahead of a missing field. Among several missing fields, the first in table order is named.
  for (const auto& m : members) {
    if (m.required && !m.seen) return fmt::format("missing field `{}` of struct {}", m.key, record);
  }
  return std::nullopt;
}

// T is deduced, which lets one reader fill both plain and optional strings. There is no coercion:
// a number is rejected rather than turned into text.
template <typename T>
auto text_into(T& target) {
  return [&target](const Json& v) -> std::optional<std::string> {
    if (!v.is_string()) return wrong_type(v, "a string");
    target = v.get<std::string>();
    return std::nullopt;
  };
}

template <typename T>
auto bool_into(T& target) {
  return [&target](const Json& v) -> std::optional<std::string> {
    if (!v.is_boolean()) return wrong_type(v, "a boolean");
    target = v.get<bool>();
    return std::nullopt;
  };
}

// Record has to be named by the caller because T is usually an optional wrapping it. The nested
// error is handed on unchanged, as read_object appends the member name.
template <typename Record, typename T>
auto record_into(T& target) {
  return [&target](const Json& v) -> std::optional<std::string> {
    auto r = Record::deserialize(v);
    if (!r) return r.error();
    target = std::move(*r);
    return std::nullopt;
  };
}

auto i32_into(std::optional<std::int32_t>& target) {
  return [&target](const Json& v) -> std::optional<std::string> {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    // is_number_integer is also true for unsigned values, so these are excluded here and
    // range-checked below without first being squeezed into int64.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      auto n = v.get<std::int64_t>();
      if (n < lo || n > hi) return fmt::format("invalid value: integer `{}`, expected i32", n);
      target = static_cast<std::int32_t>(n);
      return std::nullopt;
    }
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      // Only the upper bound can fail for an unsigned value: 2147483647 is stored, 2147483648 is
      // an error.
      if (n > static_cast<std::uint64_t>(hi)) return fmt::format("invalid value: integer `{}`, expected i32", n);
      target = static_cast<std::int32_t>(n);
      return std::nullopt;
    }
    // Floating point numbers end up here too, even whole ones such as 5.0.
    return wrong_type(v, "i32");
  };
}

constexpr std::array<std::pair<VmStatus, std::string_view>, 5> kStatusNames{{
    {VmStatus::Running, "running"},
    {VmStatus::Stopped, "stopped"},
    {VmStatus::Suspended, "suspended"},
    {VmStatus::Paused, "paused"},
    {VmStatus::Unknown, "unknown"},
}};

// Matching is exact and case-sensitive. An unlisted name is an error and does not become
// VmStatus::Unknown, which needs the literal "unknown". The error text spells the names out by
// hand, so it must change together with kStatusNames.
std::expected<VmStatus, std::string> status_from_name(std::string_view name) {
  for (const auto& [status, n] : kStatusNames) {
    if (n == name) return status;
  }
  return Error(fmt::format(
      "unknown variant `{}`, expected one of `running`, `stopped`, `suspended`, `paused`, `unknown`",
      name));
}

// Debug-style quoting for readable forms.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out += '"';
  return out;
}

// The wrapper keeps an empty string, Some(""), distinct from an absent one, None.
std::string opt_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", debug_quoted(*v)) : std::string("None");
}

}  // namespace

std::string_view readable(VmStatus status) {
  switch (status) {
    case VmStatus::Running: return "Running";
    case VmStatus::Stopped: return "Stopped";
    case VmStatus::Suspended: return "Suspended";
    case VmStatus::Paused: return "Paused";
    case VmStatus::Unknown: return "Unknown";
  }
  // Reached only by a value outside the listed enumerators, for instance one made by a cast.
  return "Unknown";
}

// Accepts two spellings of a variant: the string "running", or an object with that single key and
// a null value, {"running": null}. In the object form the name is checked before the value, so an
// unknown name is reported first.
std::expected<VmStatus, std::string> deserialize_vm_status(const Json& value) {
  if (value.is_string()) return status_from_name(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) {
      return Error(fmt::format("invalid value: object with {} keys, expected enum VmStatus", value.size()));
    }
    auto it = value.begin();
    auto status = status_from_name(it.key());
    if (!status) return status;
    if (!it.value().is_null()) return Error(wrong_type(it.value(), "unit variant"));
    return status;
  }
  return Error(wrong_type(value, "enum VmStatus"));
}

std::expected<ApiResponse, std::string> ApiResponse::deserialize(const Json& value) {
  ApiResponse r;
  // The data member is kept as raw JSON of whatever type, leaving its interpretation to the
  // caller. A null never reaches that reader, since read_object skips it.
  std::vector<Member> members{
      {"success", true, bool_into(r.success)},
      {"message", false, text_into(r.message)},
      {"data", false, [&r](const Json& v) -> std::optional<std::string> { r.data = v; return std::nullopt; }},
  };
  if (auto err = read_object(value, "ApiResponse", members)) return Error(*err);
  return r;
}

std::expected<UserInfo, std::string> UserInfo::deserialize(const Json& value) {
  UserInfo r;
  std::vector<Member> members{
      {"id", true, text_into(r.id)},
      {"username", true, text_into(r.username)},
      {"nickname", false, text_into(r.nickname)},
      {"email", false, text_into(r.email)},
      {"domain", false, text_into(r.domain)},
  };
  if (auto err = read_object(value, "UserInfo", members)) return Error(*err);
  return r;
}

std::expected<LoginData, std::string> LoginData::deserialize(const Json& value) {
  LoginData r;
  std::vector<Member> members{
      {"accessToken", true, text_into(r.access_token)},
      {"name", false, text_into(r.name)},
      {"user", false, record_into<UserInfo>(r.user)},
      {"version", false, text_into(r.version)},
  };
  if (auto err = read_object(value, "LoginData", members)) return Error(*err);
  return r;
}

std::expected<LoginResponse, std::string> LoginResponse::deserialize(const Json& value) {
  LoginResponse r;
  std::vector<Member> members{
      {"success", true, bool_into(r.success)},
      {"message", false, text_into(r.message)},
      {"data", false, record_into<LoginData>(r.data)},
  };
  if (auto err = read_object(value, "LoginResponse", members)) return Error(*err);
  return r;
}

std::expected<Domain, std::string> Domain::deserialize(const Json& value) {
  Domain r;
  std::vector<Member> members{{"domain", true, text_into(r.domain)}};
  if (auto err = read_object(value, "Domain", members)) return Error(*err);
  return r;
}

std::expected<Pool, std::string> Pool::deserialize(const Json& value) {
  Pool r;
  std::vector<Member> members{
      {"poolname", false, text_into(r.poolname)},
      {"connecttype", false, text_into(r.connecttype)},
      {"rollback", false, bool_into(r.rollback)},
  };
  if (auto err = read_object(value, "Pool", members)) return Error(*err);
  return r;
}

std::expected<VmInfo, std::string> VmInfo::deserialize(const Json& value) {
  VmInfo r;
  // status has its own lambda because deserialize_vm_status is a free function, which record_into
  // cannot call. The JSON key is "template", while the field carries a trailing underscore because
  // the bare word is a C++ keyword.
  std::vector<Member> members{
      {"vmid", true, text_into(r.vmid)},
      {"vmname", true, text_into(r.vmname)},
      {"status", true,
       [&r](const Json& v) -> std::optional<std::string> {
         auto s = deserialize_vm_status(v);
         if (!s) return s.error();
         r.status = *s;
         return std::nullopt;
       }},
      {"pool", false, record_into<Pool>(r.pool)},
      {"backend", false, text_into(r.backend)},
      {"template", false, i32_into(r.template_)},
      {"vmtype", false, text_into(r.vmtype)},
  };
  if (auto err = read_object(value, "VmInfo", members)) return Error(*err);
  return r;
}

std::string readable(const UserInfo& v) {
  return fmt::format("UserInfo {{id: {}, username: {}, nickname: {}, email: {}, domain: {}}}",
                     debug_quoted(v.id), debug_quoted(v.username), opt_text(v.nickname), opt_text(v.email),
                     opt_text(v.domain));
}

// access_token is left out of the text, so printing a LoginData or an enclosing LoginResponse does
// not reveal it. Keep it that way when adding fields.
std::string readable(const LoginData& v) {
  std::string user = v.user ? fmt::format("Some({})", readable(*v.user)) : std::string("None");
  return fmt::format("LoginData {{name: {}, user: {}, version: {}}}", opt_text(v.name), user,
                     opt_text(v.version));
}

std::string readable(const LoginResponse& v) {
  std::string data = v.data ? fmt::format("Some({})", readable(*v.data)) : std::string("None");
  return fmt::format("LoginResponse {{success: {}, message: {}, data: {}}}", v.success,
                     opt_text(v.message), data);
}

}  // namespace kelta_api
