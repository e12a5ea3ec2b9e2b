// Login by QR code without drawing: the terminal asks the management server for a
// short-lived login session, and polls until a phone confirmed its code. The generator, the
// poller and each status check run on detached threads (started through the injected
// starter) with a blocking HTTPS client of their own and report only into a QrLoginShared
// record; QrFlow reads it once per frame on the GUI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kelta/client/context.hpp"
#include "kelta/gui/repaint.hpp"
#include "kelta/login/qr_model.hpp"

namespace kelta_login {

// What the QR threads fill and the flow reads, behind `mutex`.
struct QrLoginShared {
  std::mutex mutex;
  std::optional<std::string> access_token;
  std::optional<std::string> username;
  std::optional<std::string> name;
  std::optional<QrGenerateResult> result;  // until the flow takes it
  // The code's picture, decoded by the generator (which had to decode it to know the code is
  // usable): the frame that shows it only uploads it.
  std::optional<kelta_gui::Image> picture;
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
  // Asked for after a generation finished and when a check changed the status; the flow gives
  // the context's.
  std::function<void()> repaint;
  // Told what each status check did, as it ends (tests wait on it).
  std::function<void(QrCheckOutcome)> on_check;
  // How the generator, the poller and the checks start; the flow gives the context's, and
  // left empty it is the guarded detached start.
  kelta_client::ThreadStarter start_thread;
};

// Thread bodies, callable directly. `generation` is the number of the code they work for.
void generate_qr_code(std::string server, std::shared_ptr<QrLoginShared> shared,
                      std::uint64_t generation, QrOptions options);
// The code a poll or a check asks the server about, and the record it reports to.
struct QrSession {
  std::string server;
  std::string session_id;
  std::shared_ptr<QrLoginShared> shared;
  std::uint64_t generation = 0;
};
void poll_qr_status(QrSession session, QrOptions options);

QrCheckOutcome check_qr_status(const QrSession& session, QrOptions options);

// Starts generate_qr_code on a detached thread; the error text when no thread could be
// started (logged).
std::expected<void, std::string> start_qr_generation(std::string server,
                                                     std::shared_ptr<QrLoginShared> shared,
                                                     std::uint64_t generation, QrOptions options);

// A code confirmed on the phone: the login it stands for.
struct QrSuccess {
  std::string access_token;
  std::string username;
  std::string name;
};

// The QR window's state; GUI thread only.
class QrFlow {
 public:
  QrFlow(QrOptions options, std::function<kelta_gui::Clock::time_point()> clock);

  // The QR link: a fresh window (and a fresh record).
  void open();
  // The window closes: polling of the code shown ends.
  void stop_polling();

  // What the threads reported since the last frame.
  struct Reports {
    // A new code's picture, decoded, for the view to upload.
    std::optional<kelta_gui::Image> picture;
    // A confirmed code.
    std::optional<QrSuccess> success;
  };
  // Once per frame, first: takes the threads' results, and lets a Pending code run out.
  Reports take_reports();
  // The view could not show the new code's picture: that ends the attempt, for asking again
  // by itself would flood the server with requests.
  void picture_failed();
  // Asks for a new code of `server`, unless one is being generated; false then.
  bool refresh(std::string_view server, bool verify_tls);

  bool active() const { return active_; }
  bool generating() const { return generating_; }
  QrStatus status() const { return status_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  // Time left until the code expires, when known and still positive.
  std::optional<kelta_gui::Clock::duration> remaining_time() const;
  // What the threads last left in their record, copied under its lock.
  struct RecordState {
    QrStatus status = QrStatus::Pending;
    bool stop = false;
    bool has_result = false;  // a generation's result not yet taken
    std::optional<std::string> access_token;
  };
  RecordState record_state() const;

 private:
  QrOptions options_;
  std::function<kelta_gui::Clock::time_point()> clock_;
  std::shared_ptr<QrLoginShared> shared_ = std::make_shared<QrLoginShared>();
  std::optional<std::string> session_id_;
  std::optional<std::string> error_;
  std::optional<kelta_gui::Clock::time_point> expires_at_;
  std::optional<kelta_gui::Clock::time_point> generated_at_;
  bool active_ = false;
  bool generating_ = false;
  QrStatus status_ = QrStatus::Pending;
};

}  // namespace kelta_login
