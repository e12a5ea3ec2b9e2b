// The VM screen's state machines without drawing: the list and its refresh, the power
// operations, and the connection with its time-out, its credential retries and its
// cancellation; the password change request. Its clock, thread starter, repaint, API client
// and request run time come from the context it is given, so tests drive it without a window.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelta/gui/message_box.hpp"
#include "kelta/gui/repaint.hpp"
#include "kelta/sdk/util/work_ahead.hpp"
#include "kelta/vm/connect.hpp"
#include "kelta/vm/credentials_dialog.hpp"
#include "kelta/vm/password_change.hpp"
#include "kelta/vm/screen_options.hpp"
#include "kelta/vm/vm_actions.hpp"
#include "kelta/vm/vm_list.hpp"

namespace kelta_vm {

using kelta_gui::Clock;

inline constexpr auto default_refresh_interval = std::chrono::seconds(60);

// Hands a task to the request run time (the context's) or to a test's queue.
using TaskSpawner = std::function<void(asio::awaitable<void>)>;
TaskSpawner request_runtime_spawner(const kelta_client::Context& context);

// The first list of the VM screen a login opens, asked for where the login is known to have
// gone through (the login's reply read on the request worker), not from the frame that builds
// the screen after it. The screen takes the fetch over, running or done, and shows its outcome
// as it would its own first fetch's.
// Work ahead whose work is the request run time's: the fetch is handed to it at once, and a
// fetch not taken is dropped, never waited for (the run time and the API client slot outlive it).
class ListAhead {
 public:
  // Fetches through the context's API client slot on its request run time.
  explicit ListAhead(const kelta_client::Context& context);
  // On any thread: a fetch into a record of its own (one begun earlier and not taken is dropped).
  void start();
  // The record of the fetch started since the last take, or none.
  std::shared_ptr<VmListShared> take();

 private:
  TaskSpawner spawn_;
  kelta_api::ApiClientSlot& api_;
  std::function<void()> repaint_;
  kelta_util::WorkAhead<std::shared_ptr<VmListShared>> fetch_{"the first VM list"};
};

// The fields of the password dialog, as typed.
struct PasswordForm {
  std::string old_password, new_password, confirm_new_password;
};

// The fields of the credential dialog, as typed, and its error line.
struct CredentialForm {
  std::string user_name, password, error;
};

class VmFlow {
 public:
  struct Parts {
    // The clock, the thread starter, the repaint, the request run time and the API client
    // slot (whose client outlives the flow's tasks); complete, or the flow is refused.
    kelta_client::Context context;
    // Where the request tasks go; empty: the context's request run time.
    TaskSpawner spawn;
    // What the connection threads call; the real session launcher when empty.
    std::shared_ptr<const ConnectParts> launcher;
    // Empty: as the context's held configuration values give them.
    std::optional<VmScreenOptions> screen;
    // The first list's fetch, started before the screen (ListAhead); none: the screen starts it.
    std::shared_ptr<VmListShared> list_ahead;
  };

  VmFlow(std::string user_name, std::string display_name, Parts parts);

  const kelta_client::Context& context() const { return context_; }
  const std::string& user_name() const { return user_name_; }
  const std::string& display_name() const { return display_name_; }
  const VmScreenOptions& screen_options() const { return screen_; }

  // ---- the favourite ----
  const std::string& favorite_vm_id() const { return screen_.favorite_vm_id; }
  // A star click: the VM becomes the favourite, or stops being it.
  void toggle_favorite(const VmInfo& vm);

  // ---- the list ----
  // Starts a fetch unless one is running.
  void refresh_vm_list();
  // The screen's first fetch: the one started ahead when there is one, else a new one.
  void first_fetch();
  // The record the fetch task reports through.
  VmListShared& list_record() { return *list_state_; }
  const VmRecords& vm_list() const { return vm_list_; }
  // The cards get their pictures and fitted texts from the view.
  std::vector<VmCard>& vm_cards() { return vm_cards_; }
  const std::vector<VmCard>& vm_cards() const { return vm_cards_; }
  const std::string& error_message() const { return error_message_; }
  // The characters of the list taken last (Taken::glyphs), once.
  std::string take_list_glyphs() { return std::exchange(list_glyphs_, std::string()); }
  bool loading() const { return loading_; }
  Clock::time_point last_refresh() const { return last_refresh_; }

  // Once per frame, first: takes the connection reports and the list task's outcome (and
  // runs the auto-connect on a new list). False when the server rejected the token: the
  // screen asks for the login screen and does nothing else in the frame.
  bool take_reports();
  // Once per frame, after the view's share: the connection's time-out, and in a focused
  // window the refresh after its interval.
  void tick(bool focused);

  // ---- actions ----
  // A power operation or a connection request for the VM.
  void handle_vm_action(const std::string& vm_id, VmAction action);
  // Hands the power request to the request run time; waits for nothing.
  void power_action(const std::string& vm_id, std::string_view word);
  // Marks the connection as under way and starts the fetch of its data.
  void start_vm_connection(const std::string& vm_id, std::string_view method);
  // Ends the connecting state after CONNECT_TIMEOUT without a report.
  void check_connect_timeout();
  // Ends the connecting state (a message box is shown, so the overlay goes).
  void end_connecting();

  bool connecting() const { return connecting_; }
  const std::optional<std::string>& connecting_vm_id() const { return connecting_vm_id_; }
  const std::optional<Clock::time_point>& connect_started() const { return connect_started_; }
  bool auto_connect_done() const { return auto_connect_done_; }
  const std::map<std::string, std::uint32_t>& auth_retries() const { return auth_retries_; }
  const std::set<std::string>& cancelled_vms() const { return cancelled_vms_; }
  // The launcher's thread waits for a start.
  bool launcher_waiting() const { return launch_workers_->waiting(); }
  // Where the connection threads report (a copy of the sending end).
  ConnectSender connect_sender() const { return connect_sender_; }
  kelta_gui::MessageBoxManager& message_boxes() { return message_boxes_; }

  // ---- the credential dialog after a refused login ----
  bool reenter_open() const { return reenter_open_; }
  const std::string& retry_vm_id() const { return retry_vm_id_; }
  CredentialForm& credential_form() { return credential_form_; }
  // The dialog's choice: a second attempt with the typed credentials, or the end of it.
  void handle_credential_choice(const CredentialRetryChoice& choice);

  // ---- the password change ----
  // Opens the password dialog with three empty fields.
  void open_change_password();
  void cancel_change_password();
  // Confirm: the typed passwords go to the server, unless a field could not hold what was
  // typed (an error box says so and the dialog stays).
  void confirm_change_password();
  bool change_password_open() const { return change_password_open_; }
  bool change_password_submitting() const { return change_password_submitting_; }
  PasswordForm& password_form() { return password_form_; }

 private:
  VmFlow(std::string user_name, std::string display_name, Parts parts,
         std::pair<ConnectSender, ConnectChannel::Receiver> channel);

  // The connecting state of a start for `vm_id` (a first attempt or a retry), from this frame
  // on; the frames after this one are held back while the session starts.
  void begin_connecting(const std::string& vm_id);
  // What the connection threads report through and launch with.
  ConnectLinks links() const;
  void handle_connect_event(ConnectEvent event);
  void run_auto_connect();
  std::string display_name_of(const std::string& vm_id) const;

  std::string user_name_;
  std::string display_name_;
  kelta_client::Context context_;
  // The launcher's thread, made as the screen opens; connections and retries run on it.
  std::unique_ptr<LaunchWorkers> launch_workers_;
  TaskSpawner spawn_;
  std::shared_ptr<const ConnectParts> launcher_;
  VmScreenOptions screen_;
  kelta_gui::MessageBoxManager message_boxes_;

  bool list_started_ahead_;
  std::shared_ptr<VmListShared> list_state_;
  VmRecords vm_list_;
  std::vector<VmCard> vm_cards_;  // each refers to its record in vm_list_
  std::string error_message_;
  std::string list_glyphs_;
  bool loading_ = false;
  Clock::time_point last_refresh_;
  Clock::duration refresh_interval_ = default_refresh_interval;

  bool connecting_ = false;
  std::optional<std::string> connecting_vm_id_;
  std::optional<Clock::time_point> connect_started_;
  bool auto_connect_done_ = false;
  ConnectSender connect_sender_;
  std::mutex connect_receiver_mutex_;
  ConnectChannel::Receiver connect_receiver_;
  std::set<std::string> cancelled_vms_;
  std::map<std::string, std::uint32_t> auth_retries_;

  bool reenter_open_ = false;
  std::string retry_vm_id_;
  // The refused launch a Reconnect replays.
  std::optional<kelta_connection::VmConnectRequest> retry_request_;
  CredentialForm credential_form_;

  bool change_password_open_ = false;
  bool change_password_submitting_ = false;
  PasswordForm password_form_;
};

}  // namespace kelta_vm
