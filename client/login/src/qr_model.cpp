// The QR-code login's rules: status words, replies, the picture decoder and the clock.
#include "kelta/login/qr_model.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <span>

#include "kelta/sdk/util/util.hpp"

namespace kelta_login {
namespace {

using Json = nlohmann::ordered_json;

// Turns server replies, picture data and clock readings into plain values, without threads, locks
// or requests of its own. The reply readers share the small JSON helpers and report bad input
// through their return values. The generate reader keeps an error text to show, while the status
// reader returns nothing for a reply it cannot use. The time functions are given the current time
// by the caller, so their results depend on their arguments alone.
constexpr int max_picture_side = 2048;

bool is_true(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// get<std::string>() throws on another type, so the type is tested first and a number or null
// reads as absent.
std::optional<std::string> string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// `success` is true and `data` is there, null included.
bool is_success_with_data(const Json& reply) {
  return reply.is_object() && is_true(reply, "success") && reply.contains("data");
}

}  // namespace

// Unknown words fall through to Invalid, so a status word the server adds later is treated as a
// dead code.
QrStatus parse_qr_status(std::string_view word) {
  if (word == "pending") return QrStatus::Pending;
  if (word == "scanned") return QrStatus::Scanned;
  if (word == "confirmed") return QrStatus::Confirmed;
  if (word == "expired") return QrStatus::Expired;
  return QrStatus::Invalid;
}

std::string_view qr_status_name(QrStatus status) {
  switch (status) {
    case QrStatus::Pending: return "Pending";
    case QrStatus::Scanned: return "Scanned";
    case QrStatus::Confirmed: return "Confirmed";
    case QrStatus::Expired: return "Expired";
    case QrStatus::Invalid: return "Invalid";
  }
  return "Invalid";
}

kelta_api::HttpSettings qr_http_settings(std::chrono::milliseconds timeout, bool verify_tls) {
  kelta_api::HttpSettings settings;
  settings.timeout = timeout;
  // Empties the optional, so whatever agent text a fresh HttpSettings might carry is not used.
  settings.user_agent.reset();
  settings.verify_tls = verify_tls;
  return settings;
}

std::string qr_base_url(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server);
}

QrGenerateResult read_generate_reply(std::string_view body) {
  if (!kelta_util::json_depth_within(body))
    return std::unexpected(fmt::format("Parse response failed: nested deeper than {} levels", kelta_util::kMaxJsonDepth));
  Json reply;
  try {
    reply = Json::parse(body);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Parse response failed: {}", e.what()));
  }
  if (is_success_with_data(reply)) {
    // The subscript on a non-const value would insert a missing key; the test above has shown that
    // `data` exists. It may still be null, hence the is_object test before the expiry is looked
    // up.
    const Json& data = reply["data"];
    QrCode code;
    code.session_id = string_member(data, "sessionId");
    code.data_url = string_member(data, "qrDataUrl").value_or("");
    if (data.is_object()) {
      auto it = data.find("expireAt");
      // Negative and fractional values match neither branch, and the expiry then keeps its initial
      // value.
      if (it != data.end() && it->is_number_unsigned()) code.expire_at_ms = it->get<std::uint64_t>();
      else if (it != data.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
        code.expire_at_ms = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return code;
  }
  if (auto message = string_member(reply, "message")) return std::unexpected(*message);
  return std::unexpected(std::string("Generate QR code failed"));
}

std::optional<QrStatusReply> read_status_reply(std::string_view body) {
  if (!kelta_util::json_depth_within(body)) return std::nullopt;
  Json reply = Json::parse(body, nullptr, false);
  if (reply.is_discarded() || !is_success_with_data(reply)) return std::nullopt;
  const Json& data = reply["data"];
  QrStatusReply out;
  out.status = parse_qr_status(string_member(data, "status").value_or("invalid"));
  // The token and names are read for a confirmed login only; under another status they are ignored
  // even if sent. Each may be absent on its own.
  if (out.status == QrStatus::Confirmed) {
    out.access_token = string_member(data, "accessToken");
    out.username = string_member(data, "username");
    out.name = string_member(data, "name");
  }
  return out;
}

std::optional<kelta_gui::Image> decode_qr_picture(std::string_view data_url) {
  // Measures the encoded text, prefix included, before any memory is spent on decoding it.
  if (data_url.size() > max_data_url_size) return std::nullopt;
  auto comma = data_url.rfind(',');
  std::string_view encoded = comma == std::string_view::npos ? data_url : data_url.substr(comma + 1);
  auto bytes = kelta_util::base64_decode(encoded);
  if (!bytes) return std::nullopt;
  std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  // The header tells the size before any pixel is unpacked.
  auto size = kelta_gui::image_dimensions(raw);
  if (!size || size->first > max_picture_side || size->second > max_picture_side) return std::nullopt;
  auto image = kelta_gui::decode_image(raw);
  // Repeats the header's test on the real result, in case the two disagree.
  if (!image || image->width > max_picture_side || image->height > max_picture_side) return std::nullopt;
  return std::move(*image);
}

// An expiry at or before now gives zero. The comparison comes before the subtraction because the
// numbers are unsigned: 5000 - 7000 would wrap to a huge value.
std::chrono::milliseconds qr_valid_for(std::uint64_t expire_at_ms, std::uint64_t now_ms) {
  // Ten years of 365 days, 315,360,000,000 ms. It keeps an absurd expiry from overflowing the
  // signed cast below or a finer clock's range when the span is added to a time point.
  constexpr std::uint64_t cap = 10ull * 365 * 24 * 3600 * 1000;
  std::uint64_t left = expire_at_ms > now_ms ? std::min(expire_at_ms - now_ms, cap) : 0;
  return std::chrono::milliseconds(static_cast<std::int64_t>(left));
}

// Measures the time left from the generation: a life of 120 s with 30 s elapsed leaves 90 s. A
// clock reading before `generated_at` counts as zero elapsed, so the result never exceeds the full
// life.
std::optional<kelta_gui::Clock::duration> qr_remaining_time(
    std::optional<kelta_gui::Clock::time_point> generated_at, std::optional<kelta_gui::Clock::time_point> expires_at,
    kelta_gui::Clock::time_point now) {
  if (!expires_at || !generated_at) return std::nullopt;
  auto zero = kelta_gui::Clock::duration::zero();
  auto total = std::max(*expires_at - *generated_at, zero);
  auto elapsed = std::max(now - *generated_at, zero);
  auto left = total - elapsed;
  // Exactly zero counts as run out, so a returned duration is always positive.
  if (left <= zero) return std::nullopt;
  return left;
}

// Seconds are padded to two digits and minutes are not: 9.8 s gives "0:09". A negative duration
// shows "0:00".
std::string qr_countdown_text(kelta_gui::Clock::duration remaining) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
  if (secs < 0) secs = 0;
  return fmt::format("{}:{:02}", secs / 60, secs % 60);
}

}  // namespace kelta_login
