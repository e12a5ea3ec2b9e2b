// The QR-code login's threads and the flow the screen drives: the generator, the poller,
// the status checks, and the window's state between frames.
#include "kelta/login/qr_flow.hpp"

#include <fmt/format.h>

#include <thread>

#include "kelta/client/context.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/log/log.hpp"

namespace kelta_login {
namespace {

constexpr std::string_view tag = "ui_qr_login";
using kelta_log::LogLevel;

// A starter set in the options wins; otherwise a detached thread runs the body. Nothing joins that
// thread, so a body must own what it uses: the callers here capture strings, options and the
// shared record's pointer by value, never a reference to their own frame.
std::expected<void, std::string> start_thread(const QrOptions& options, std::string_view what,
                                              std::function<void()> body) {
  if (options.start_thread) return options.start_thread(what, std::move(body));
  return kelta_client::detached_thread_starter()(what, std::move(body));
}

}  // namespace

// Takes no lock itself: the caller must hold the record's mutex, as open and refresh do. The
// raised generation retires older threads. If it goes from 4 to 5, a poller that carries 4 quits
// at its next round, and a reply fetched for 4 is dropped. That is why stop can be cleared while
// an old poller still sleeps.
std::uint64_t QrLoginShared::reset_for_new_code() {
  access_token.reset();
  username.reset();
  name.reset();
  result.reset();
  picture.reset();
  stop = false;
  status = QrStatus::Pending;
  return ++generation;
}

namespace {

QrGenerateResult fetch_generate(const std::string& url, const QrOptions& options) {
  kelta_api::HttpRequest request;
  request.url = url;
  request.max_body = max_generate_reply_body;
  auto reply = kelta_api::send_blocking(qr_http_settings(options.generate_timeout, options.verify_tls), request);
  if (!reply) {
    if (reply.error().stage == kelta_api::HttpError::Stage::ReadBody)
      return std::unexpected(fmt::format("Read response failed: {}", reply.error().description));
    return std::unexpected(fmt::format("Network error: {}", reply.error().description));
  }
  auto read = read_generate_reply(reply->body);
  // Noted before the body is emptied, because release_reply_memory needs the size afterwards.
  const std::size_t size = reply->body.size();
  // Swapping with a temporary gives the buffer back at once; clear() would normally keep its
  // capacity.
  std::string().swap(reply->body);
  kelta_api::release_reply_memory(size);
  return read;
}

}  // namespace

// Runs on its own thread and blocks for the whole request. The lock is taken only to publish the
// result, so a frame reading the record never waits for the network.
void generate_qr_code(std::string server, std::shared_ptr<QrLoginShared> shared,
                      std::uint64_t generation, QrOptions options) {
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string url = fmt::format("{}/api/custom/public/qr/generate?_t={}", server, now_ms);
  kelta_log::log_fmt(LogLevel::Info, tag, "Generating QR code from: {}", url);

  QrGenerateResult result = fetch_generate(url, options);
  // A code without a usable picture cannot be scanned: it is a failed generation, shown with
  // Refresh, and neither polled nor asked for again until the user says so.
  std::optional<kelta_gui::Image> picture;
  if (result) picture = decode_qr_picture(result->data_url);
  if (result && !picture) {
    kelta_log::log_message(LogLevel::Error, tag, "QR code reply holds no decodable picture");
    result = std::unexpected(kelta_i18n::tr("qr_login.generate_failed"));
  }
  // Stays empty for a failed generation, an outdated one or a code without a session id; no poller
  // is started then.
  std::optional<std::string> poll_session;
  {
    std::lock_guard lock(shared->mutex);
    // An older code's reply: the window has moved on and must not show it.
    if (shared->generation == generation) {
      if (result) {
        shared->status = QrStatus::Pending;
        // Copied out here because result is moved into the record just below and must not be read
        // after that.
        poll_session = result->session_id;
      }
      shared->result = std::move(result);
      shared->picture = std::move(picture);
    }
  }
  // The poller's first act is to lock the same mutex, so it is started after the block above has
  // released it.
  if (poll_session) {
    (void)start_thread(options, "QR status polling",
                       [session = QrSession{.server = std::move(server),
                                            .session_id = std::move(*poll_session),
                                            .shared = shared,
                                            .generation = generation},
                        options] { poll_qr_status(session, options); });
  }
  if (options.repaint) options.repaint();
}

// Goes on through Pending and Scanned, and ends on a final status, on stop, on a newer generation
// or when a check's thread cannot be started. The session is held by value, which keeps the shared
// record alive even if the window is gone.
void poll_qr_status(QrSession session, QrOptions options) {
  const auto& shared = session.shared;
  const std::uint64_t generation = session.generation;
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      // Looked at once per round, so a stop takes effect only after the current sleep, up to one
      // poll interval later.
      if (shared->stop || shared->generation != generation) {
        kelta_log::log_message(LogLevel::Info, tag, "QR polling stopped");
        return;
      }
      QrStatus status = shared->status;
      if (status == QrStatus::Confirmed || status == QrStatus::Expired || status == QrStatus::Invalid) {
        kelta_log::log_fmt(LogLevel::Info, tag, "QR polling finished: {}", qr_status_name(status));
        return;
      }
    }
    // The check is not waited for: a slow reply must not stretch the 2-second rhythm.
    if (!start_thread(options, "QR status check", [session, options] {
          // Checks may overlap: with a round every 2 seconds and replies that take 5, three are
          // out at once. Each has its own copy of the session and tests the generation again
          // before it writes.
          QrCheckOutcome outcome = check_qr_status(session, options);
          if (options.on_check) options.on_check(outcome);
        }))
      return;
    std::this_thread::sleep_for(options.poll_interval);
  }
}

// Only Applied means the record was written. A failed request or an unreadable reply leaves the
// status as it was, and the poller simply asks again in its next round.
QrCheckOutcome check_qr_status(const QrSession& session, QrOptions options) {
  const auto& [server, session_id, shared, generation] = session;
  kelta_api::HttpRequest request;
  request.url = fmt::format("{}/api/custom/public/qr/status/{}", server,
                            kelta_api::percent_encode(session_id));
  request.max_body = max_status_reply_body;
  auto reply = kelta_api::send_blocking(qr_http_settings(options.status_timeout, options.verify_tls), request);
  if (!reply) {
    if (reply.error().stage == kelta_api::HttpError::Stage::ReadBody) return QrCheckOutcome::Ignored;
    kelta_log::log_fmt(LogLevel::Error, tag, "Failed to check QR status: {}", reply.error().description);
    return QrCheckOutcome::Failed;
  }
  auto read = read_status_reply(reply->body);
  if (!read) return QrCheckOutcome::Ignored;

  bool changed = false;
  {
    std::lock_guard lock(shared->mutex);
    // Tested under the same lock as the writes below, so a refresh cannot slip in between and
    // receive the old code's status.
    if (shared->generation != generation) return QrCheckOutcome::Stale;
    changed = shared->status != read->status;
    shared->status = read->status;
    // Status and login values change in one locked step, so take_reports does not find Confirmed
    // while the values are still being stored.
    if (read->status == QrStatus::Confirmed) {
      shared->access_token = std::move(read->access_token);
      shared->username = std::move(read->username);
      shared->name = std::move(read->name);
    }
  }
  // The window may sleep for a second between frames: a new status (a confirmed login above
  // all, whose next screen's requests leave from that frame) is shown now.
  if (changed && options.repaint) options.repaint();
  return QrCheckOutcome::Applied;
}

std::expected<void, std::string> start_qr_generation(std::string server,
                                                     std::shared_ptr<QrLoginShared> shared,
                                                     std::uint64_t generation, QrOptions options) {
  // The closure below moves options away before start_thread reads its argument. Passing options
  // itself would hand over an emptied starter, hence this small copy.
  QrOptions starter;
  starter.start_thread = options.start_thread;
  return start_thread(starter, "QR code generation", [server = std::move(server), shared = std::move(shared),
                                                      generation, options = std::move(options)]() mutable {
    generate_qr_code(std::move(server), std::move(shared), generation, std::move(options));
  });
}

QrFlow::QrFlow(QrOptions options, std::function<kelta_gui::Clock::time_point()> clock)
    : options_(std::move(options)), clock_(std::move(clock)) {}

// Only resets; no request leaves until refresh is called. Clearing generating_ lets that refresh
// through even if an earlier generation is still running, whose reply no longer matches.
void QrFlow::open() {
  active_ = true;
  generating_ = false;
  session_id_.reset();
  error_.reset();
  status_ = QrStatus::Pending;
  expires_at_.reset();
  generated_at_.reset();
  std::lock_guard lock(shared_->mutex);
  shared_->reset_for_new_code();
}

void QrFlow::stop_polling() {
  active_ = false;
  std::lock_guard lock(shared_->mutex);
  shared_->stop = true;
}

// The result and picture are handed out once, but success is copied: it is reported again on every
// call while the record stays Confirmed.
QrFlow::Reports QrFlow::take_reports() {
  Reports out;
  // Taken under the lock and used after it.
  std::optional<QrGenerateResult> result;
  std::optional<kelta_gui::Image> picture;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->result) {
      result = std::move(shared_->result);
      // A moved-from optional still holds a value; without the reset the next call would take an
      // emptied result as a new one.
      shared_->result.reset();
      picture = std::move(shared_->picture);
      shared_->picture.reset();
    }
    // Read afresh on every call. The local Expired set at the end is never written to the record,
    // so a later Scanned or Confirmed from the server replaces it.
    status_ = shared_->status;
    if (status_ == QrStatus::Confirmed && shared_->access_token && shared_->username) {
      out.success = QrSuccess{*shared_->access_token, *shared_->username, shared_->name.value_or(*shared_->username)};
    }
  }
  if (result) {
    generating_ = false;
    if (*result) {
      const QrCode& code = **result;
      out.picture = std::move(picture);
      session_id_ = code.session_id.value_or("");
      // Zero means no expiry was given: expires_at_ stays empty and the code does not run out
      // locally.
      if (code.expire_at_ms != 0) {
        auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
        // The server's expiry is wall-clock time. It is turned into a time left and added to
        // clock_, so later comparisons use one clock only.
        auto now = clock_();
        generated_at_ = now;
        expires_at_ = now + qr_valid_for(code.expire_at_ms, now_ms);
      }
    } else {
      error_ = result->error();
    }
  }
  // A Pending code runs out here; a Scanned one waits for the server.
  if (expires_at_ && clock_() >= *expires_at_ && status_ == QrStatus::Pending) status_ = QrStatus::Expired;
  return out;
}

void QrFlow::picture_failed() {
  error_ = kelta_i18n::tr("qr_login.generate_failed");
  std::lock_guard lock(shared_->mutex);
  shared_->stop = true;
}

// False means only that a generation is already under way. A thread that fails to start still
// returns true, with the reason in error_.
bool QrFlow::refresh(std::string_view server, bool verify_tls) {
  if (generating_) return false;
  generating_ = true;
  error_.reset();
  session_id_.reset();
  // The previous code's expiry must not count for the new one.
  expires_at_.reset();
  generated_at_.reset();
  status_ = QrStatus::Pending;
  std::uint64_t generation;
  {
    std::lock_guard lock(shared_->mutex);
    generation = shared_->reset_for_new_code();
  }
  options_.verify_tls = verify_tls;
  if (auto started = start_qr_generation(qr_base_url(server), shared_, generation, options_); !started) {
    // No result will arrive to clear this flag, and left set it would refuse every later refresh.
    generating_ = false;
    error_ = started.error();
  }
  return true;
}

QrFlow::RecordState QrFlow::record_state() const {
  std::lock_guard lock(shared_->mutex);
  return RecordState{shared_->status, shared_->stop, shared_->result.has_value(), shared_->access_token};
}

std::optional<kelta_gui::Clock::duration> QrFlow::remaining_time() const {
  return qr_remaining_time(generated_at_, expires_at_, clock_());
}

}  // namespace kelta_login
