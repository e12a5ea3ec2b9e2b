// Login by QR code: the terminal asks the management server for a short-lived login
// session, shows its code and polls until a phone confirmed it. The generator, the poller
// and each status check run on plain detached threads with a blocking HTTPS client of their
// own and report only into a QrLoginShared record; the screen reads it once per frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kelta/gui/repaint.hpp"
#include "kelta/gui/resources.hpp"
#include "kelta/sdk/api_http.hpp"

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

// What the QR threads fill and the screen reads, behind `mutex`.
struct QrLoginShared {
  std::mutex mutex;
  std::optional<std::string> access_token;
  std::optional<std::string> username;
  std::optional<std::string> name;
  std::optional<QrGenerateResult> result;  // until the screen takes it
  bool stop = false;                       // the window closed: polling ends
  QrStatus status = QrStatus::Pending;
  // Every requested code gets its own number; a thread writes only while the record still
  // carries the number of its code, so a late reply of an older code never lands on a newer.
  std::uint64_t generation = 0;

  // Back to the fresh state for a new code (the caller holds `mutex`): texts and result
  // dropped, stop cleared, Pending, and a new generation number, which is returned.
  std::uint64_t reset_for_new_code();
};

// What one status check did: its reply applied, dropped as a reply of an older code,
// ignored (unreadable or not a success), or the request failed.
enum class QrCheckOutcome { Applied, Stale, Ignored, Failed };

// Settings of the QR threads that tests shorten.
struct QrOptions {
  std::chrono::milliseconds poll_interval{std::chrono::seconds(2)};
  std::chrono::milliseconds generate_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds status_timeout{std::chrono::seconds(10)};
  // Off where the configuration says to ignore certificate errors.
  bool verify_tls = true;
  // Asked for after a generation finished; default: the window's repaint.
  std::function<void()> repaint;
  // Told what each status check did, as it ends (tests wait on it).
  std::function<void(QrCheckOutcome)> on_check;
};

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

// Thread bodies, callable directly. `generation` is the number of the code they work for.
void generate_qr_code(std::string server, std::shared_ptr<QrLoginShared> shared,
                      std::uint64_t generation, QrOptions options);
void poll_qr_status(std::string server, std::string session_id,
                    std::shared_ptr<QrLoginShared> shared, std::uint64_t generation,
                    QrOptions options);

QrCheckOutcome check_qr_status(std::string server, std::string session_id,
                               std::shared_ptr<QrLoginShared> shared, std::uint64_t generation,
                               QrOptions options);

// Starts generate_qr_code on a detached thread; the error text when no thread could be
// started (logged).
std::expected<void, std::string> start_qr_generation(std::string server,
                                                     std::shared_ptr<QrLoginShared> shared,
                                                     std::uint64_t generation, QrOptions options);

// Decodes a data URL's picture (Base64 after the last comma; PNG or WebP) into RGBA; none for
// anything undecodable, over the size limits included.
std::optional<kelta_gui::Image> decode_qr_picture(std::string_view data_url);
// The picture as the texture "qr_code"; none when it cannot be decoded or uploaded.
std::optional<kelta_gui::TextureHandle> load_qr_texture(std::string_view data_url);

// The QR part of the login screen; GUI thread only.
struct QrLogin {
  static QrLogin create() { return QrLogin{}; }

  // The QR link: a fresh window (and a fresh record).
  void open();
  // The window closes: polling of the code shown ends.
  void stop_polling();
  // Time left until the code expires, when known and still positive.
  std::optional<kelta_gui::Clock::duration> remaining_time(kelta_gui::Clock::time_point now = kelta_gui::Clock::now()) const;

  std::optional<kelta_gui::TextureHandle> texture;
  std::optional<std::string> session_id;
  std::optional<std::string> error;
  std::optional<kelta_gui::Clock::time_point> expires_at;
  std::optional<kelta_gui::Clock::time_point> generated_at;
  std::shared_ptr<QrLoginShared> shared = std::make_shared<QrLoginShared>();
  bool active = false;
  bool generating = false;
  QrStatus status = QrStatus::Pending;
  QrOptions options;
};

// "m:ss" of a remaining time (whole seconds, cut).
std::string qr_countdown_text(kelta_gui::Clock::duration remaining);

// The translucent light plate under a status text drawn over the code.
inline constexpr unsigned qr_overlay_plate_color = 0xE6FFFFFFu;  // white, alpha 230 (ABGR)

// The body of the QR window. The two flags are only ever set here.
void qr_login_view(QrLogin& qr, bool& refresh_requested, bool& close_requested);

}  // namespace kelta_login
