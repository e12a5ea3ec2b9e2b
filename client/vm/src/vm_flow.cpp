/*
 * Keeps the state of the VM screen between frames and starts its background work: list fetches,
 * power requests, connections and password changes. That work does not touch the fields here; it
 * leaves its results in the shared list record and the connect channel, and take_reports empties
 * both and applies them. An attempt to connect is opened by begin_connecting and closed by
 * end_connecting, which change its flag, VM id and start time together. The retry counts and the
 * set of cancelled VMs decide whether a refused login opens the credentials dialog, is ignored or
 * ends in an error.
 */
#include "kelta/vm/vm_flow.hpp"

#include <fmt/format.h>

#include "kelta/i18n/translate.hpp"
#include "kelta/i18n/typed_text.hpp"
#include "kelta/sdk/api/runtime.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/vm/vm_model.hpp"

namespace kelta_vm {

using kelta_i18n::tr;
using kelta_log::LogLevel;

// The spawner keeps a copy of the runtime getter and calls it for each task, so making a spawner
// does not yet ask for the runtime.
TaskSpawner request_runtime_spawner(const kelta_client::Context& context) {
  return [runtime = context.http_runtime](asio::awaitable<void> task) { runtime().spawn(std::move(task)); };
}

// The context is checked while spawn_ is built, which must come before api_client is dereferenced.
// Members are initialised in the order of their declaration, so spawn_ has to be declared before
// api_.
ListAhead::ListAhead(const kelta_client::Context& context)
    : spawn_(request_runtime_spawner(kelta_client::require_complete(context, "the first VM list"))),
      api_(*context.api_client),
      repaint_(context.repaint) {}

void ListAhead::start() {
  fetch_.start_here([this](std::stop_token) {
    auto record = std::make_shared<VmListShared>();
    // Marks the record as loading before the task starts, so a screen that takes it over early
    // sees a running fetch and its own try_begin is refused. The task and the receiver share the
    // record.
    record->try_begin();
    spawn_(fetch_vm_list(record, api_, repaint_));
    return record;
  });
}

// Null when no record is ready; a VmFlow built without one makes its own record and fetches the
// list itself.
std::shared_ptr<VmListShared> ListAhead::take() {
  auto record = fetch_.take_if_ready();
  return record ? std::move(*record) : nullptr;
}

// The channel is made here and passed on as a pair, so that the other constructor can move each
// end into its own member.
VmFlow::VmFlow(std::string user, std::string display, Parts parts)
    : VmFlow(std::move(user), std::move(display), std::move(parts), ConnectChannel::create()) {}

// From context_ on, the initialisers read the checked member, as parts.context has been moved
// from. list_started_ahead_ has to be set before list_state_ takes the pointer away. Both depend
// on the order in which the members are declared.
VmFlow::VmFlow(std::string user, std::string display, Parts parts,
               std::pair<ConnectSender, ConnectChannel::Receiver> channel)
    : user_name_(std::move(user)),
      display_name_(std::move(display)),
      context_(kelta_client::require_complete(std::move(parts.context), "the VM screen")),
      launch_workers_(std::make_unique<LaunchWorkers>(context_.start_thread)),
      spawn_(parts.spawn ? std::move(parts.spawn) : request_runtime_spawner(context_)),
      launcher_(parts.launcher ? std::move(parts.launcher)
                                 : std::make_shared<const ConnectParts>(ConnectParts::real())),
      screen_(parts.screen ? std::move(*parts.screen) : vm_screen_options(context_.config)),
      message_boxes_(context_.clock),
      list_started_ahead_(parts.list_ahead != nullptr),
      list_state_(parts.list_ahead ? std::move(parts.list_ahead) : std::make_shared<VmListShared>()),
      connect_sender_(std::move(channel.first)),
      connect_receiver_(std::move(channel.second)) {
  last_refresh_ = context_.clock();
  // A connection thread's report is taken in the next frame: it asks for that frame, so the
  // overlay ends (and a retry dialog opens) as the report comes, not at the next timer.
  connect_receiver_.wake_with(context_.repaint);
}

void VmFlow::first_fetch() {
  if (!list_started_ahead_) {
    refresh_vm_list();
    return;
  }
  // Running or done already: its outcome is taken over as the screen's own fetch's would be.
  loading_ = list_state_->loading();
}

// Does nothing while a fetch runs or another thread holds the record's lock. last_refresh_ then
// stays as it was, so a refresh that is due is tried again at a later tick.
void VmFlow::refresh_vm_list() {
  if (!list_state_->try_begin()) return;
  loading_ = true;
  error_message_.clear();
  spawn_(fetch_vm_list(list_state_, *context_.api_client, context_.repaint));
  last_refresh_ = context_.clock();
}

// Returns false only when the server no longer accepts the token; the caller then has to leave for
// the login, and the rest of that update is dropped.
bool VmFlow::take_reports() {
  std::vector<ConnectEvent> events;
  {
    // Never waits for the lock: if it is taken, the events stay in the channel until a later call.
    std::unique_lock lock(connect_receiver_mutex_, std::try_to_lock);
    if (lock.owns_lock()) events = connect_receiver_.drain();
  }
  // Handled after the lock is released, and before the list, so that run_auto_connect below sees
  // connecting_ as these events leave it.
  for (auto& event : events) handle_connect_event(std::move(event));

  auto update = list_state_->take_update();
  if (update.unauthorized) {
    kelta_log::log_message(LogLevel::Warn, tag, "Token expired, returning to login");
    return false;
  }
  loading_ = update.loading;
  if (update.error) error_message_ = kelta_gui::bounded_shown_text(*update.error);  // drawn in every frame
  if (update.list) {
    // Built on the task's thread; the cards get their shared picture from the view (one upload).
    // The cards go first: the old ones refer to the records they replace.
    vm_cards_ = std::move(update.list->cards);
    // The new cards refer to the records of this very list, so it has to be moved and not copied:
    // a copy would hold its records at other addresses.
    vm_list_ = std::move(update.list->vms);
    list_glyphs_ = std::move(update.list->glyphs);
    run_auto_connect();
  }
  return true;
}

// Without focus the list is not refreshed, but a running attempt can still time out. The interval
// counts from the start of the last fetch, so a window that was away for longer fetches at its
// first focused tick, unless a fetch is still running.
void VmFlow::tick(bool focused) {
  if (focused) {
    check_connect_timeout();
    if (!loading_ && context_.clock() - last_refresh_ >= refresh_interval_) refresh_vm_list();
  } else if (connecting_) {
    check_connect_timeout();
  }
}

// There is one favourite at most: with A set, toggling B replaces A, and toggling B again leaves
// an empty id. Without a callback the choice is kept only in screen_.
void VmFlow::toggle_favorite(const VmInfo& vm) {
  const bool now = screen_.toggle_favorite ? screen_.toggle_favorite(vm.vmid, vm.vmname)
                                           : screen_.favorite_vm_id != vm.vmid;
  screen_.favorite_vm_id = now ? vm.vmid : std::string();
  kelta_log::log_fmt(LogLevel::Info, tag, "Toggled favorite for {}: {}", vm.vmname, now);
}

void VmFlow::handle_vm_action(const std::string& vm_id, VmAction action) {
  if (is_power_action(action)) {
    power_action(vm_id, action_word(action));
  } else if (is_connect_action(action)) {
    start_vm_connection(vm_id, action_word(action));
  } else {
    kelta_log::log_fmt(LogLevel::Debug, tag, "Manage VM snapshots: {}", vm_id);
  }
}

void VmFlow::power_action(const std::string& vm_id, std::string_view word) {
  spawn_(vm_power_request(*context_.api_client,
                          {.vm_id = vm_id,
                           .word = std::string(word),
                           .display_name = std::string(power_display_name(word))},
                          message_boxes_));
}

// A VM that is no longer in the list is named by its id.
std::string VmFlow::display_name_of(const std::string& vm_id) const {
  for (const auto& vm : vm_list_)
    if (vm.vmid == vm_id) return vm.vmname;
  return vm_id;
}

void VmFlow::end_connecting() {
  connecting_ = false;
  connecting_vm_id_.reset();
  connect_started_.reset();
}

// Only one attempt is followed at a time, and a new one replaces its id and restarts the timeout.
// Both a first attempt and a retry with new credentials come through here.
void VmFlow::begin_connecting(const std::string& vm_id) {
  connecting_ = true;
  connecting_vm_id_ = vm_id;
  connect_started_ = context_.clock();
  if (context_.hold_frames) context_.hold_frames(kelta_client::session_start_frame_hold);
}

// A new start forgets earlier refusals and a cancellation. The retry in handle_credential_choice
// keeps the count instead, or the limit would never be reached.
void VmFlow::start_vm_connection(const std::string& vm_id, std::string_view method) {
  auth_retries_.erase(vm_id);
  cancelled_vms_.erase(vm_id);
  begin_connecting(vm_id);
  std::string name = display_name_of(vm_id);
  kelta_log::log_fmt(LogLevel::Info, tag, "Starting VM connection: {}, connection type: {}, retry count reset",
                     vm_id, method);
  std::string protocol = protocol_word(method, screen_.connection_type);
  // Derived before `protocol` is moved into the request below.
  std::string requested = requested_type(protocol);
  spawn_(fetch_vm_connection(ConnectRequest{.links = links(),
                                            .vm_id = vm_id,
                                            .requested = std::move(requested),
                                            .protocol = std::move(protocol),
                                            .display_name = std::move(name),
                                            .start_thread = launch_workers_->starter(),
                                            .api_client = context_.api_client}));
}

ConnectLinks VmFlow::links() const {
  return ConnectLinks{.sender = connect_sender_, .boxes = message_boxes_, .launcher = launcher_};
}

void VmFlow::check_connect_timeout() {
  if (!connecting_ || !connect_started_) return;
  // The user is typing new credentials: the attempt is waiting on them, not on the client.
  if (reenter_open_) return;
  // Ends only the waiting shown on screen. The attempt itself is not stopped, and its late event
  // still goes through handle_connect_event.
  if (context_.clock() - *connect_started_ < CONNECT_TIMEOUT) return;
  kelta_log::log_fmt(LogLevel::Warn, tag, "Connection timeout, auto-closing loading dialog, VM: {}",
                     connecting_vm_id_ ? fmt::format("Some(\"{}\")", *connecting_vm_id_) : std::string("None"));
  message_boxes_.show(kelta_gui::MessageBoxKind::Error, tr("error.timeout"), tr("vm.connection_timeout_tip"),
                      false);
  end_connecting();
}

void VmFlow::handle_connect_event(ConnectEvent event) {
  if (auto* done = std::get_if<ConnectEvent::Finished>(&event.value)) {
    kelta_log::log_fmt(LogLevel::Info, tag, "VM {} connection finished, success: {}", done->vm_id, done->success);
    if (connecting_ || connecting_vm_id_ == done->vm_id) {
      end_connecting();
      kelta_log::log_fmt(LogLevel::Info, tag, "VM {} connection finished, clear connection state, hide loading dialog",
                         done->vm_id);
    }
    auth_retries_.erase(done->vm_id);
    // Any finish resets the retry count, but a failed one leaves the cancelled mark, so a refusal
    // that arrives after it is still ignored.
    if (done->success) cancelled_vms_.erase(done->vm_id);
    return;
  }
  auto& refused = std::get<ConnectEvent::AuthFailed>(event.value);
  // A refusal already on its way when the user cancelled must not open the dialog again.
  if (cancelled_vms_.contains(refused.vm_id)) {
    kelta_log::log_fmt(LogLevel::Info, tag, "VM {} connection cancelled, ignore authentication failed message",
                       refused.vm_id);
    return;
  }
  // `n` counts the refusals that already opened the dialog. If the limit were 3, refusals one to
  // three would open it, and the fourth would show the error and clear the count.
  auto it = auth_retries_.find(refused.vm_id);
  const std::uint32_t n = it == auth_retries_.end() ? 0 : it->second;
  if (n < MAX_AUTH_RETRIES) {
    auth_retries_[refused.vm_id] = n + 1;
    kelta_log::log_fmt(LogLevel::Info, tag, "VM {} authentication failed, show retry dialog, retries: {}/{}",
                       refused.vm_id, n + 1, MAX_AUTH_RETRIES);
    retry_vm_id_ = refused.vm_id;
    credential_form_.user_name = std::move(refused.username);
    credential_form_.password = std::move(refused.password);
    credential_form_.error.clear();
    // Kept whole, so that the retry changes only the credentials and the shown name.
    retry_request_ = std::move(refused.request);
    reenter_open_ = true;
    return;
  }
  kelta_log::log_fmt(LogLevel::Warn, tag, "VM {} reach max retries ({})", refused.vm_id, MAX_AUTH_RETRIES);
  message_boxes_.show(kelta_gui::MessageBoxKind::Error, tr("error.connection_failed"),
                      tr("error.auth_failed_too_many_times"), false);
  auth_retries_.erase(refused.vm_id);
  if (connecting_vm_id_ == refused.vm_id) end_connecting();
}

void VmFlow::handle_credential_choice(const CredentialRetryChoice& choice) {
  reenter_open_ = false;
  if (std::holds_alternative<CredentialRetryChoice::Cancel>(choice.value)) {
    kelta_log::log_fmt(LogLevel::Info, tag, "User cancelled authentication retry, VM: {}", retry_vm_id_);
    // The mark stays until the VM is started again, retried with new credentials or connected with
    // success.
    cancelled_vms_.insert(retry_vm_id_);
    auth_retries_.erase(retry_vm_id_);
    end_connecting();
    kelta_log::log_fmt(LogLevel::Info, tag,
                       "VM {} marked as cancelled, ignore subsequent authentication failed messages", retry_vm_id_);
    return;
  }
  const auto& answer = std::get<CredentialRetryChoice::Reconnect>(choice.value);
  if (!retry_request_) return;
  auto it = auth_retries_.find(retry_vm_id_);
  kelta_log::log_fmt(LogLevel::Info, tag, "User re-input credentials, retrying connection to VM: {}, current retries: {}",
                     retry_vm_id_, it == auth_retries_.end() ? 0u : it->second);
  cancelled_vms_.erase(retry_vm_id_);
  // Restarts the clock, so the time spent typing does not count towards the timeout.
  begin_connecting(retry_vm_id_);
  // The list may have renamed the VM since the refused attempt: the retry shows its name now.
  kelta_connection::VmConnectRequest previous = *retry_request_;
  previous.display_name = display_name_of(retry_vm_id_);
  kelta_connection::VmCredentials account{answer.user_name, answer.password};
  // The worker owns copies of all it needs, so a new list or another refusal cannot change them
  // under it; `mutable` lets it move them on.
  auto started = launch_workers_->run(
      "the VM connection retry",
      [links = links(), previous = std::move(previous), account = std::move(account)]() mutable {
        vm_connect_retry_worker(std::move(links), std::move(previous), std::move(account));
      });
  // With no thread no event will come, so the waiting state has to be ended here.
  if (!started) {
    message_boxes_.show(kelta_gui::MessageBoxKind::Error, tr("error.connection_failed"), started.error(), false);
    end_connecting();
  }
}

// Runs after each new list until it has acted once. A favourite that is stopped now can thus be
// connected when a later list shows it running, while a session that has ended is not started
// again by the next refresh.
void VmFlow::run_auto_connect() {
  if (auto_connect_done_ || connecting_ || !screen_.autologin) return;
  const std::string& favorite = screen_.favorite_vm_id;
  const AutoConnectPlan plan = plan_auto_connect(vm_list_, favorite);
  using Step = AutoConnectPlan::Step;
  if (plan.step == Step::ConnectFavorite) {
    const VmInfo& vm = vm_list_[plan.index];
    kelta_log::log_fmt(LogLevel::Info, tag, "Auto-connecting to favorite VM: {} ({}), connecttype: {}", vm.vmname,
                       vm.vmid, plan.connecttype);
    start_vm_connection(std::string(vm.vmid), plan.connecttype);
    auto_connect_done_ = true;
    return;
  }
  if (plan.favorite == AutoConnectPlan::FavoriteSeen::NotRunning)
    kelta_log::log_fmt(LogLevel::Debug, tag, "Favorite VM {} is not running, skip auto-connect", favorite);
  else if (plan.favorite == AutoConnectPlan::FavoriteSeen::NotListed)
    kelta_log::log_fmt(LogLevel::Debug, tag, "Favorite VM {} not found in vm_list", favorite);
  // Past this line the list must hold a VM, as front() on an empty one is undefined; this relies
  // on the plan naming a single VM only when there is one.
  if (plan.step == Step::Nothing && !plan.single_skipped) return;
  const VmInfo vm = vm_list_.front();
  if (plan.step == Step::ConnectSingle) {
    kelta_log::log_fmt(LogLevel::Info, tag, "Auto-connecting to single VM: {} ({}), connecttype: {}", vm.vmname,
                       vm.vmid, plan.connecttype);
    start_vm_connection(vm.vmid, plan.connecttype);
    auto_connect_done_ = true;
  } else if (plan.step == Step::PowerOnSingle) {
    kelta_log::log_fmt(LogLevel::Info, tag, "Auto powering on single VM: {} ({})", vm.vmname, vm.vmid);
    // Powering on counts as the one automatic action: when a later list shows the VM running, it
    // is not connected by itself.
    power_action(vm.vmid, "start");
    auto_connect_done_ = true;
  } else {
    kelta_log::log_fmt(LogLevel::Debug, tag, "Single VM {} status {}, skip auto-connect", vm.vmid,
                       kelta_api::readable(vm.status));
  }
}

void VmFlow::open_change_password() {
  change_password_open_ = true;
  // A new form at each opening, so passwords typed earlier do not come back.
  password_form_ = PasswordForm{};
}

void VmFlow::cancel_change_password() {
  change_password_open_ = false;
  change_password_submitting_ = false;
}

void VmFlow::confirm_change_password() {
  // On a refusal the dialog stays open with its text, so the user can correct the field.
  const PasswordForm& f = password_form_;
  // What a field could not hold was replaced: the server would store another password.
  if (auto refused = kelta_i18n::replaced_character_message({{f.old_password, "vm.old_password"},
                                                              {f.new_password, "vm.new_password"},
                                                              {f.confirm_new_password, "vm.confirm_new_password"}})) {
    message_boxes_.show(kelta_gui::MessageBoxKind::Error, tr("vm.change_password_failed"), *refused, false);
    return;
  }
  change_password_submitting_ = true;
  // The task gets its own copies of the passwords, so resetting the form while it runs does not
  // affect it.
  spawn_(change_password_request(*context_.api_client, f.old_password, f.new_password, message_boxes_));
  change_password_open_ = false;
  change_password_submitting_ = false;
}

}  // namespace kelta_vm
