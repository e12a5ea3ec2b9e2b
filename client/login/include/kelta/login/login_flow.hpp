// The login screen's state machines without drawing: the form and its login task, the
// automatic login on the first frame, the power commands, and the windows over the screen
// (QR-code login, registration, direct connect) as its parts. Its clock, thread starter,
// run times and API client come from the context it is given, so tests drive it without a
// window.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kelta/client/context.hpp"
#include "kelta/gui/message_box.hpp"
#include "kelta/gui/repaint.hpp"
#include "kelta/login/direct_connect_flow.hpp"
#include "kelta/login/login_model.hpp"
#include "kelta/login/login_task.hpp"
#include "kelta/login/qr_flow.hpp"
#include "kelta/login/registration_flow.hpp"

namespace kelta_login {

class LoginFlow {
 public:
  // The flow's ties to the outside world, replaceable in tests.
  struct Parts {
    // Complete (the program's is Context::system()); one lacking a part is refused.
    kelta_client::Context context;
    std::function<std::string()> mac_address;  // default: the host's MAC address
    std::filesystem::path systemctl = "/usr/bin/systemctl";
    kelta_gui::Clock::duration power_delay = std::chrono::seconds(5);
    ConnectDirectFn connect_direct;  // default: the session launcher's
    QrOptions qr_options;            // poll interval and time-outs of the QR threads
  };

  explicit LoginFlow(Parts parts);

  const kelta_client::Context& context() const { return parts_.context; }
  kelta_gui::MessageBoxManager& message_boxes() { return message_boxes_; }
  const kelta_gui::MessageBoxManager& message_boxes() const { return message_boxes_; }

  // ---- the form ----
  LoginForm& form() { return form_; }
  const LoginForm& form() const { return form_; }
  // The configuration's MAC-address mode, as the settings last saved it.
  bool mac_mode() const;
  std::string mac_address() const;
  // The shell's choice: a screen built after a logout never logs in by itself.
  void set_autologin(bool enabled) { form_.autologin = enabled; }
  // The form's boxes were ticked: the choice is stored at once (unticking Save password
  // forgets the saved one and empties the field).
  void store_autologin();
  void store_save_password();

  // ---- the login ----
  // Once per frame, first: the automatic login, considered on the first frame only. Without
  // one, the TLS layer is readied for the user's login then.
  void consider_autologin();
  bool autologin_tried() const { return autologin_tried_; }
  // Once per frame: the task's failure notices become error boxes, in order.
  void take_reports();
  // Once per frame, after the windows: whether a login runs now.
  void look_at_login();
  // Checks the form (or the MAC address) and starts a login, or shows an error box.
  void submit_login();
  // Ignored while a login runs; otherwise starts the login task on the request run time.
  void start_login(LoginCredentials credentials);
  // Whether a login ran at the last look (set at once by a start).
  bool login_running() const { return login_running_; }
  // The record the login task reports through.
  LoginTaskRecord& task_record() { return *record_; }
  const LoginTaskRecord& task_record() const { return *record_; }
  bool login_succeeded() const;
  std::string logged_in_username() const;
  std::string logged_in_display_name() const;
  void tell_session_expired();

  // ---- the power links ----
  void reboot_system();
  void shutdown_system();

  // ---- the QR-code login ----
  QrFlow& qr() { return qr_; }
  const QrFlow& qr() const { return qr_; }
  // Refresh in the QR window: a new code from the configured server.
  bool refresh_qr_code();
  // A confirmed code: the login goes through with its token and names.
  void finish_qr_login(const QrSuccess& success);

  // ---- registration ----
  RegistrationFlow& registration() { return registration_; }
  const RegistrationFlow& registration() const { return registration_; }
  // The register link: a fresh dialog for the configured mode (and its domain list).
  void open_registration();
  void cancel_registration() { registration_.close(); }
  // Register: the application goes to the server, unless a field could not hold what was
  // typed or the MAC address is unknown (a box says so and the dialog stays).
  void submit_registration();

  // ---- direct connect ----
  DirectConnectFlow& direct_connect() { return direct_connect_; }
  const DirectConnectFlow& direct_connect() const { return direct_connect_; }
  // Connect: the launch starts on a thread of its own and the window closes, unless a field
  // could not hold what was typed (false then: a box says so and the window stays).
  bool connect_direct();

 private:
  void show_error(std::string_view title_key, std::string_view message_key);
  // Asks the request worker to ready the TLS layer for the first login (KELTA_NO_TLS_READY: not).
  void ready_tls();

  Parts parts_;
  kelta_gui::MessageBoxManager message_boxes_;
  LoginForm form_;
  std::shared_ptr<LoginTaskRecord> record_ = std::make_shared<LoginTaskRecord>();
  bool login_running_ = false;
  bool autologin_considered_ = false;  // the first frame has looked at the form's box
  bool autologin_tried_ = false;
  QrFlow qr_;
  RegistrationFlow registration_;
  DirectConnectFlow direct_connect_;
};

}  // namespace kelta_login
