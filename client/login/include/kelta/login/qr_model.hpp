// The QR-code login's rules as plain functions: the status words, the server's replies, the
// request settings, the picture decoder and the countdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelta/gui/repaint.hpp"
#include "kelta/gui/resources.hpp"
#include "kelta/sdk/api/http.hpp"

namespace kelta_login {

enum class QrStatus : std::uint8_t { Pending = 0, Scanned = 1, Confirmed = 2, Expired = 3, Invalid = 4 };

// "pending", "scanned", "confirmed", "expired" (exact, lower case); anything else is Invalid.
QrStatus parse_qr_status(std::string_view word);
// "Pending", "Scanned", "Confirmed", "Expired", "Invalid".
std::string_view qr_status_name(QrStatus status);

// A generated code as the server described it; a missing member stays empty (or 0).
struct QrCode {
  std::optional<std::string> session_id;  // none: the code is shown but not polled
  std::string data_url;
  std::uint64_t expire_at_ms = 0;  // milliseconds since 1970-01-01 UTC; 0: none
  bool operator==(const QrCode&) const = default;
};
// A code, or the failure text shown in the window.
using QrGenerateResult = std::expected<QrCode, std::string>;

// A code's picture is a small data URL: anything bigger is refused before it is decoded.
inline constexpr std::size_t max_data_url_size = 4 * 1024 * 1024;
// Body limits of the two replies: the generate reply carries the picture, the status reply is
// a few fields.
inline constexpr std::size_t max_generate_reply_body = max_data_url_size + 64 * 1024;
inline constexpr std::size_t max_status_reply_body = kelta_api::kMaxSmallReplyBody;

// The blocking client's settings: the given whole-request time-out, the certificate check
// as asked, no user agent or other header of our own.
kelta_api::HttpSettings qr_http_settings(std::chrono::milliseconds timeout, bool verify_tls);

// The server address without trailing '/', so paths never start with "//".
std::string qr_base_url(std::string_view server);

// Reads a generate reply body (the HTTP status is not looked at).
QrGenerateResult read_generate_reply(std::string_view body);

// What a status reply body says: the status, and for a confirmed code the login's fields;
// none when the body is not a successful reply with data (the check is then ignored).
struct QrStatusReply {
  QrStatus status = QrStatus::Invalid;
  std::optional<std::string> access_token;
  std::optional<std::string> username;
  std::optional<std::string> name;
};
std::optional<QrStatusReply> read_status_reply(std::string_view body);

// Decodes a data URL's picture (Base64 after the last comma; PNG or WebP) into RGBA; none for
// anything undecodable, over the size limits included.
std::optional<kelta_gui::Image> decode_qr_picture(std::string_view data_url);

// How long a code stays valid: until `expire_at_ms` (wall clock, milliseconds since 1970),
// seen at `now_ms`; none left when it is already past. Capped at ten years so that an absurd
// expiry cannot overflow the clock.
std::chrono::milliseconds qr_valid_for(std::uint64_t expire_at_ms, std::uint64_t now_ms);

// Time left until a code generated at `generated_at` expires at `expires_at`, when both are
// known and some is still left at `now`.
std::optional<kelta_gui::Clock::duration> qr_remaining_time(
    std::optional<kelta_gui::Clock::time_point> generated_at, std::optional<kelta_gui::Clock::time_point> expires_at,
    kelta_gui::Clock::time_point now);

// "m:ss" of a remaining time (whole seconds, cut).
std::string qr_countdown_text(kelta_gui::Clock::duration remaining);

}  // namespace kelta_login
