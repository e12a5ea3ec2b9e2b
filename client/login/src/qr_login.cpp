// The QR-code login's threads and state: the generator, the poller, the status checks, the
// picture decoder and the QrLogin methods the screen calls.
#include "kelta/login/qr_login.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <thread>

#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/log.hpp"
#include "kelta/sdk/thread_start.hpp"
#include "kelta/sdk/util.hpp"

namespace kelta_login {
namespace {

// Runs the QR login on detached threads that hand their results to the screen through one
// mutex-guarded QrLoginShared. A generator fetches a code, checks that its picture decodes, stores
// the result and starts a poller, which launches a separate status check at every interval until
// the status is final or polling is stopped. Each thread carries the generation number it was
// started with, and its writes are dropped once reset_for_new_code has raised that number. So a
// new code needs the reset first, then start_qr_generation with the number the reset returned.
constexpr std::string_view tag = "ui_qr_login";
using kelta_log::LogLevel;
using Json = nlohmann::ordered_json;

// A reply is a small QR code: anything bigger is refused before it is decoded.
constexpr std::size_t max_data_url_size = 4 * 1024 * 1024;
// Inclusive limit for each side in pixels: 2048 x 2048 passes, 2049 x 10 is refused.
constexpr int max_picture_side = 2048;

// Only a JSON boolean counts: 1 or the text "true" gives false. The type is tested before
// get<bool>(), which throws on other types.
bool is_true(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A missing key, a value of another type and a parent that is not an object all read as nullopt,
// so callers can pass `data` without checking that it is an object.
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

void default_repaint() { kelta_gui::request_repaint(); }

}  // namespace

// The match is exact and case-sensitive. Any other word, "Scanned" included, becomes Invalid,
// which ends the polling.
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

// Takes no lock itself, so the caller must hold the mutex. Raising the generation cuts off every
// thread started for the former code: with 4 raised to 5, a poller holding 4 leaves at its next
// round and a late check holding 4 stores nothing.
std::uint64_t QrLoginShared::reset_for_new_code() {
  access_token.reset();
  username.reset();
  name.reset();
  result.reset();
  // Clearing the flag cannot revive a stopped poller that is still asleep, because it also
  // compares the generation when it wakes.
  stop = false;
  status = QrStatus::Pending;
  return ++generation;
}

kelta_api::HttpSettings qr_http_settings(std::chrono::milliseconds timeout, bool verify_tls) {
  kelta_api::HttpSettings settings;
  settings.timeout = timeout;
  settings.user_agent.reset();
  settings.verify_tls = verify_tls;
  return settings;
}

// Paths are appended with their own leading slash, so "host//" must become "host" to avoid a
// doubled one. A text of slashes only ends up empty.
std::string qr_base_url(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server);
}

QrGenerateResult read_generate_reply(std::string_view body) {
  // The depth is measured on the raw text, so an over-deep body is refused before a tree is built
  // from it.
  if (!kelta_util::json_depth_within(body))
    return std::unexpected(fmt::format("Parse response failed: nested deeper than {} levels", kelta_util::kMaxJsonDepth));
  Json reply;
  // The throwing form of parse is used here because its message goes into the error the user is
  // shown.
  try {
    reply = Json::parse(body);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Parse response failed: {}", e.what()));
  }
  if (is_success_with_data(reply)) {
    const Json& data = reply["data"];
    QrCode code;
    // A reply without a session id is still a success. The generator then shows the code but
    // starts no poller, having nothing to ask about.
    code.session_id = string_member(data, "sessionId");
    code.data_url = string_member(data, "qrDataUrl").value_or("");
    if (data.is_object()) {
      auto it = data.find("expireAt");
      // The parser stores whole numbers from zero up as unsigned, so this branch takes the usual
      // case. The signed branch tests for >= 0 first, since casting -1 would give a time in the
      // far future. A value such as 1.7e12 is a floating-point number and leaves the field unset.
      if (it != data.end() && it->is_number_unsigned()) code.expire_at_ms = it->get<std::uint64_t>();
      else if (it != data.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
        code.expire_at_ms = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return code;
  }
  // Also reached by a reply that claims success but has no `data`. The server's own message wins
  // over the fixed text.
  if (auto message = string_member(reply, "message")) return std::unexpected(*message);
  return std::unexpected(std::string("Generate QR code failed"));
}

namespace {

QrGenerateResult fetch_generate(const std::string& url, const QrOptions& options) {
  kelta_api::HttpRequest request;
  request.url = url;
  // Blocks the calling thread until the reply or the timeout, which is why this runs on the
  // generator's thread and not in a frame.
  auto reply = kelta_api::send_blocking(qr_http_settings(options.generate_timeout, options.verify_tls), request);
  if (!reply) {
    if (reply.error().stage == kelta_api::HttpError::Stage::ReadBody)
      return std::unexpected(fmt::format("Read response failed: {}", reply.error().description));
    return std::unexpected(fmt::format("Network error: {}", reply.error().description));
  }
  return read_generate_reply(reply->body);
}

}  // namespace

// The network call and the trial decoding both happen before the mutex is taken, so a frame that
// needs the shared state never waits for them.
void generate_qr_code(std::string server, std::shared_ptr<QrLoginShared> shared,
                      std::uint64_t generation, QrOptions options) {
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The millisecond time makes the address differ from one request to the next, so a cached reply
  // to an earlier one does not match it.
  std::string url = fmt::format("{}/api/custom/public/qr/generate?_t={}", server, now_ms);
  kelta_log::log_fmt(LogLevel::Info, tag, "Generating QR code from: {}", url);

  QrGenerateResult result = fetch_generate(url, options);
  // A code without a usable picture cannot be scanned: it is a failed generation, shown with
  // Refresh, and neither polled nor asked for again until the user says so.
  if (result && !decode_qr_picture(result->data_url)) {
    kelta_log::log_message(LogLevel::Error, tag, "QR code reply holds no decodable picture");
    result = std::unexpected(kelta_i18n::tr("qr_login.generate_failed"));
  }
  // Set only if the code is current and has a session id. The poller is started from it after the
  // lock is released.
  std::optional<std::string> poll_session;
  {
    std::lock_guard lock(shared->mutex);
    // An older code's reply: the window has moved on and must not show it.
    if (shared->generation == generation) {
      if (result) {
        shared->status = QrStatus::Pending;
        // This has to be a copy taken before `result` is moved into the shared state, where the
        // screen still finds the id.
        poll_session = result->session_id;
      }
      shared->result = std::move(result);
    }
  }
  if (poll_session) {
    (void)kelta_util::start_detached("QR status polling",
                   [server = std::move(server), session = std::move(*poll_session), shared,
                    generation, options] {
                     poll_qr_status(server, session, shared, generation, options);
                   });
  }
  // Runs for failures as well, since an error needs a new frame just as a picture does.
  if (options.repaint) options.repaint();
}

// The first check goes out at once, then one per interval. Checks may overlap: with a 2-second
// interval and replies taking 5 seconds, those sent at 0, 2 and 4 seconds are all under way
// together. The loop learns of a final status only from what a check has stored, and it notices a
// stop only when it wakes.
void poll_qr_status(std::string server, std::string session_id,
                    std::shared_ptr<QrLoginShared> shared, std::uint64_t generation,
                    QrOptions options) {
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stop || shared->generation != generation) {
        kelta_log::log_message(LogLevel::Info, tag, "QR polling stopped");
        return;
      }
      // Pending and Scanned keep the loop going; the other three are final.
      QrStatus status = shared->status;
      if (status == QrStatus::Confirmed || status == QrStatus::Expired || status == QrStatus::Invalid) {
        kelta_log::log_fmt(LogLevel::Info, tag, "QR polling finished: {}", qr_status_name(status));
        return;
      }
    }
    // The check is not waited for: a slow reply must not stretch the 2-second rhythm.
    if (!kelta_util::start_detached("QR status check", [server, session_id, shared, generation, options] {
          QrCheckOutcome outcome = check_qr_status(server, session_id, shared, generation, options);
          // Called on the check's own thread after check_qr_status has released the mutex, so the
          // callback may lock it.
          if (options.on_check) options.on_check(outcome);
        }))
      return;
    // Sleeps outside the locked block; otherwise the checks and the screen would be shut out for
    // the whole interval.
    std::this_thread::sleep_for(options.poll_interval);
  }
}

// nullopt means the reply told nothing, and the caller then leaves the status as it was. One
// garbled reply therefore does not end the login.
std::optional<QrStatusReply> read_status_reply(std::string_view body) {
  if (!kelta_util::json_depth_within(body)) return std::nullopt;
  // With `false` as the third argument, bad JSON gives a discarded value in place of an exception.
  Json reply = Json::parse(body, nullptr, false);
  if (reply.is_discarded() || !is_success_with_data(reply)) return std::nullopt;
  const Json& data = reply["data"];
  QrStatusReply out;
  // A successful reply whose status is missing or not a string counts as Invalid and so ends the
  // polling, unlike a reply that cannot be read at all.
  out.status = parse_qr_status(string_member(data, "status").value_or("invalid"));
  if (out.status == QrStatus::Confirmed) {
    out.access_token = string_member(data, "accessToken");
    out.username = string_member(data, "username");
    out.name = string_member(data, "name");
  }
  return out;
}

QrCheckOutcome check_qr_status(std::string server, std::string session_id,
                               std::shared_ptr<QrLoginShared> shared, std::uint64_t generation,
                               QrOptions options) {
  kelta_api::HttpRequest request;
  // The session id comes from the server; unencoded, a "/" or "?" in it would change which path is
  // requested.
  request.url = fmt::format("{}/api/custom/public/qr/status/{}", server,
                            kelta_api::percent_encode(session_id));
  auto reply = kelta_api::send_blocking(qr_http_settings(options.status_timeout, options.verify_tls), request);
  if (!reply) {
    // Neither kind of transport failure touches the shared state, so the next round tries again.
    // Only failures before the body are logged.
    if (reply.error().stage == kelta_api::HttpError::Stage::ReadBody) return QrCheckOutcome::Ignored;
    kelta_log::log_fmt(LogLevel::Error, tag, "Failed to check QR status: {}", reply.error().description);
    return QrCheckOutcome::Failed;
  }
  auto read = read_status_reply(reply->body);
  if (!read) return QrCheckOutcome::Ignored;

  std::lock_guard lock(shared->mutex);
  // Compared after the request and under the lock, because a new code may have been started while
  // the reply was on its way.
  if (shared->generation != generation) return QrCheckOutcome::Stale;
  shared->status = read->status;
  // The token and names are stored under the same lock as the status, so whoever reads Confirmed
  // under the mutex finds them already there.
  if (read->status == QrStatus::Confirmed) {
    shared->access_token = std::move(read->access_token);
    shared->username = std::move(read->username);
    shared->name = std::move(read->name);
  }
  return QrCheckOutcome::Applied;
}

// `generation` must be the number reset_for_new_code returned for this code, or the finished
// result is discarded. The error returned concerns only the start of the thread; a failed request
// is reported through shared->result.
std::expected<void, std::string> start_qr_generation(std::string server,
                                                     std::shared_ptr<QrLoginShared> shared,
                                                     std::uint64_t generation, QrOptions options) {
  if (!options.repaint) options.repaint = default_repaint;
  // Without `mutable` the captures would be const and the moves below would turn into copies.
  return kelta_util::start_detached("QR code generation", [server = std::move(server), shared = std::move(shared),
                                                          generation, options = std::move(options)]() mutable {
    generate_qr_code(std::move(server), std::move(shared), generation, std::move(options));
  });
}

std::optional<kelta_gui::Image> decode_qr_picture(std::string_view data_url) {
  if (data_url.size() > max_data_url_size) return std::nullopt;
  // Takes what follows the last comma: "data:image/png;base64,AAAA" gives "AAAA". Text without a
  // comma is taken as bare base64, whose alphabet has no comma.
  auto comma = data_url.rfind(',');
  std::string_view encoded = comma == std::string_view::npos ? data_url : data_url.substr(comma + 1);
  auto bytes = kelta_util::base64_decode(encoded);
  if (!bytes) return std::nullopt;
  // Only a view of `bytes`, which must stay alive until the decoding is done.
  std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  // The header tells the size before any pixel is unpacked.
  auto size = kelta_gui::image_dimensions(raw);
  if (!size || size->first > max_picture_side || size->second > max_picture_side) return std::nullopt;
  auto image = kelta_gui::decode_image(raw);
  // The limits are tested again on the decoded picture, so the result does not rest on the
  // header's word alone.
  if (!image || image->width > max_picture_side || image->height > max_picture_side) return std::nullopt;
  return std::move(*image);
}

std::optional<kelta_gui::TextureHandle> load_qr_texture(std::string_view data_url) {
  auto image = decode_qr_picture(data_url);
  if (!image) return std::nullopt;
  return kelta_gui::load_texture_from_image(*image, "qr_code");
}

// The window's own fields are cleared without the lock; only the state the threads also use is
// reset under it. That reset makes threads from an earlier opening stale.
void QrLogin::open() {
  active = true;
  generating = false;
  texture.reset();
  session_id.reset();
  error.reset();
  status = QrStatus::Pending;
  expires_at.reset();
  generated_at.reset();
  std::lock_guard lock(shared->mutex);
  shared->reset_for_new_code();
}

void QrLogin::stop_polling() {
  active = false;
  std::lock_guard lock(shared->mutex);
  shared->stop = true;
}

// nullopt stands both for unknown times and for a code that has run out. Generated at 0 s and
// expiring at 60 s, it gives 15 s at 45 s and nullopt from 60 s on. A `now` before the generation
// counts as no time elapsed.
std::optional<kelta_gui::Clock::duration> QrLogin::remaining_time(kelta_gui::Clock::time_point now) const {
  if (!expires_at || !generated_at) return std::nullopt;
  auto zero = kelta_gui::Clock::duration::zero();
  auto total = std::max(*expires_at - *generated_at, zero);
  auto elapsed = std::max(now - *generated_at, zero);
  auto left = total - elapsed;
  if (left <= zero) return std::nullopt;
  return left;
}

// Fractions are cut off and minutes do not roll over into hours: 65.9 s gives "1:05" and 3600 s
// gives "60:00".
std::string qr_countdown_text(kelta_gui::Clock::duration remaining) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
  if (secs < 0) secs = 0;
  return fmt::format("{}:{:02}", secs / 60, secs % 60);
}

}  // namespace kelta_login
