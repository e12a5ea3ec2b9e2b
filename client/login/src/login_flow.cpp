// The login form, its task and the automatic login; the power links; the QR login's end.
#include "kelta/login/login_flow.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>
#include <variant>

#include "kelta/i18n/translate.hpp"
#include "kelta/i18n/typed_text.hpp"
#include "kelta/sdk/system/host_info.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/log/log.hpp"

namespace kelta_login {
namespace {

constexpr std::string_view tag = "ui_login";
using kelta_i18n::tr;
using kelta_log::LogLevel;

// Off as the start-up tricks are: KELTA_NO_TLS_READY set to anything but "" or "0".
bool tls_ready_wanted() {
  const char* off = std::getenv("KELTA_NO_TLS_READY");
  return off == nullptr || *off == '\0' || std::string_view(off) == "0";
}

LoginFlow::Parts with_defaults(LoginFlow::Parts parts) {
  parts.context = kelta_client::require_complete(std::move(parts.context), "the login flow");
  if (!parts.mac_address) parts.mac_address = [] { return kelta_system::get_mac_address(); };
  if (!parts.connect_direct)
    parts.connect_direct = [](std::string_view protocol, std::string_view host, std::string_view user,
                              std::string_view password) {
      return kelta_connection::connect_direct({.protocol = std::string(protocol),
                                               .host = std::string(host),
                                               .user = std::string(user),
                                               .password = std::string(password)},
                                              kelta_connection::read_session_config());
    };
  if (!parts.qr_options.repaint) parts.qr_options.repaint = parts.context.repaint;
  if (!parts.qr_options.start_thread) parts.qr_options.start_thread = parts.context.start_thread;
  return parts;
}

}  // namespace

LoginFlow::LoginFlow(Parts parts)
    : parts_(with_defaults(std::move(parts))), message_boxes_(parts_.context.clock),
      qr_(parts_.qr_options, parts_.context.clock) {
  const kelta_client::ConfigValues config = parts_.context.config->values();
  // The configuration keeps the name as sent (the VM screen's domain account is that name).
  form_.username = form_user_name(config.username);
  form_.save_password = config.save_password;
  if (form_.save_password) form_.password = config.saved_password;
  form_.autologin = config.autologin;
  registration_.form().mac_mode = config.mac_mode;
}

bool LoginFlow::mac_mode() const { return parts_.context.config->values().mac_mode; }

std::string LoginFlow::mac_address() const { return parts_.mac_address(); }

void LoginFlow::store_autologin() { parts_.context.config->set_autologin(form_.autologin); }

void LoginFlow::store_save_password() {
  // The store empties a saved password together with the flag.
  parts_.context.config->set_save_password(form_.save_password);
  if (!form_.save_password) form_.password.clear();
}

void LoginFlow::consider_autologin() {
  // Ticking the box later (or on the screen built after a logout) is a choice for the next
  // start, not a login.
  if (autologin_considered_) return;
  autologin_considered_ = true;
  if (autologin_tried_ || !form_.autologin) return ready_tls();
  autologin_tried_ = true;
  kelta_log::log_message(LogLevel::Info, tag, "auto login start!");
  const kelta_client::ConfigValues config = parts_.context.config->values();
  // The address is asked for only in MAC mode.
  auto plan = plan_autologin(config.mac_mode, config.mac_mode ? mac_address() : std::string(), config.username,
                             config.saved_password);
  if (auto* skip = std::get_if<AutologinSkip>(&plan)) {
    kelta_log::log_message(LogLevel::Info, tag, skip->log_line);
    return ready_tls();
  }
  start_login(std::get<LoginCredentials>(std::move(plan)));
}

void LoginFlow::ready_tls() {
  // While the screen waits for the user, the request worker readies what the first request
  // would otherwise pay for after the Enter (some 10 ms of TLS set-up); nothing is sent.
  if (!tls_ready_wanted()) return;
  if (auto client = kelta_api::get_api_client(*parts_.context.api_client)) client->ready_tls();
}

void LoginFlow::take_reports() {
  for (auto& [title, message] : record_->take_notices())
    message_boxes_.show(kelta_gui::MessageBoxKind::Error, title, message, false);
}

void LoginFlow::look_at_login() { login_running_ = record_->logging_in(); }

bool LoginFlow::login_succeeded() const { return record_->outcome().succeeded; }

std::string LoginFlow::logged_in_username() const {
  auto outcome = record_->outcome();
  return outcome.username.empty() ? form_.username : outcome.username;
}

std::string LoginFlow::logged_in_display_name() const {
  auto outcome = record_->outcome();
  return outcome.display_name.empty() ? form_.username : outcome.display_name;
}

void LoginFlow::show_error(std::string_view title_key, std::string_view message_key) {
  message_boxes_.show(kelta_gui::MessageBoxKind::Error, tr(title_key), tr(message_key), false);
}

void LoginFlow::submit_login() {
  bool mac = mac_mode();
  auto checked = check_login_form(mac, mac ? mac_address() : std::string(), form_);
  if (auto* refused = std::get_if<FormRefusal>(&checked)) {
    message_boxes_.show(kelta_gui::MessageBoxKind::Error, tr(refused->title_key),
                        refused->text ? *refused->text : tr(refused->message_key), false);
    return;
  }
  start_login(std::get<LoginCredentials>(std::move(checked)));
}

void LoginFlow::tell_session_expired() {
  message_boxes_.show(kelta_gui::MessageBoxKind::Warning, tr("common.warning"), tr("login.session_expired"), false);
}

void LoginFlow::start_login(LoginCredentials credentials) {
  if (!record_->try_begin()) return;
  login_running_ = true;
  LoginTask task;
  task.credentials = std::move(credentials);
  task.record = record_;
  task.api_client = parts_.context.api_client;
  task.config = parts_.context.config;
  task.repaint = parts_.context.repaint;
  task.main_runtime = parts_.context.main_runtime;
  task.logged_in = parts_.context.logged_in;
  parts_.context.http_runtime().spawn(login_request(std::move(task)));
}

void LoginFlow::reboot_system() {
  message_boxes_.show(kelta_gui::MessageBoxKind::Info, tr("common.info"), tr("system.reboot_tip"), true);
  run_power_command(parts_.context.main_runtime(),
                    {.program = parts_.systemctl, .action = "reboot", .delay = parts_.power_delay}, message_boxes_);
}

void LoginFlow::shutdown_system() {
  message_boxes_.show(kelta_gui::MessageBoxKind::Info, tr("common.info"), tr("system.shutdown_tip"), true);
  run_power_command(parts_.context.main_runtime(),
                    {.program = parts_.systemctl, .action = "poweroff", .delay = parts_.power_delay}, message_boxes_);
}

bool LoginFlow::refresh_qr_code() {
  const kelta_client::ConfigValues config = parts_.context.config->values();
  return qr_.refresh(config.server, !config.ignore_ssl);
}

void LoginFlow::finish_qr_login(const QrSuccess& success) {
  kelta_log::log_fmt(LogLevel::Info, tag, "QR login success: {}", success.username);
  kelta_api::set_api_token(*parts_.context.api_client, success.access_token);
  if (parts_.context.logged_in) parts_.context.logged_in();
  if (!mac_mode()) {
    // Kept now, with the outcome below, so the next screen reads this name and a later change
    // is not undone by a late one; only the file's write goes to a worker (this is the GUI
    // thread, whose frames do not wait for a sync).
    {
      kelta_config::SaveBatch batch;
      (void)parts_.context.config->remember_user(success.username);  // inside the batch: no write
      batch.leave_write_to_caller();
    }
    write_config_on(parts_.context.main_runtime());
  }
  form_.username = success.username;
  record_->succeed(success.username, success.name);
  message_boxes_.show(kelta_gui::MessageBoxKind::Success, tr("login.login_success"),
                      tr("login.welcome_user", {{"username", success.name}}), true);
}

void LoginFlow::open_registration() {
  bool mac = mac_mode();
  if (registration_.open(mac, mac ? mac_address() : std::string()))
    parts_.context.http_runtime().spawn(
        fetch_domain_list(*parts_.context.api_client, registration_.domain_record(), parts_.context.repaint));
}

void LoginFlow::submit_registration() {
  RegistrationForm& form = registration_.form();
  form.submitting = true;
  if (auto refused = registration_refusal(form)) {
    form.submitting = false;
    message_boxes_.show(kelta_gui::MessageBoxKind::Error, tr("error.register_error"), *refused, false);
    return;
  }
  std::string mac;
  if (form.mac_mode) {
    mac = mac_address();
    if (mac == "none") {
      // The dialog stays, its Register button held until Cancel or a new opening.
      show_error("error.register_error", "error.cannot_get_mac");
      return;
    }
  }
  parts_.context.http_runtime().spawn(register_request(*parts_.context.api_client, registration_request(form, mac),
                                                       message_boxes_, parts_.context.repaint));
  registration_.close();
  form.submitting = false;
}

bool LoginFlow::connect_direct() {
  DirectConnectForm& form = direct_connect_.form();
  // What a field could not hold was replaced: connecting would use another text.
  if (auto refused = kelta_i18n::replaced_character_message({{form.host, "direct_connect.host"},
                                                             {form.username, "direct_connect.username"},
                                                             {form.password, "direct_connect.password"}})) {
    message_boxes_.show(kelta_gui::MessageBoxKind::Error, tr("common.error"), *refused, false);
    return false;
  }
  form.connecting = true;
  kelta_connection::DirectConnectRequest request{.protocol = std::string(direct_connect_protocol(form.method)),
                                                 .host = form.host,
                                                 .user = form.username,
                                                 .password = form.password};
  DirectConnectMethod method = form.method;
  direct_connect_.close();
  form.connecting = false;
  if (parts_.context.hold_frames) parts_.context.hold_frames(kelta_client::session_start_frame_hold);
  auto started = parts_.context.start_thread(
      "the direct connect", [method, request = std::move(request), launch = parts_.connect_direct] {
        direct_connect_worker(method, request, launch);
      });
  if (!started) message_boxes_.show(kelta_gui::MessageBoxKind::Error, tr("error.connection_failed"), started.error(), false);
  return true;
}

}  // namespace kelta_login
