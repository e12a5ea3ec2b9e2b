#include "kelta/login/login_app.hpp"

#include <fmt/format.h>

#include "kelta/client/footer.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/i18n/typed_text.hpp"
#include "kelta/sdk/api_runtime.hpp"
#include "kelta/sdk/host_info.hpp"
#include "kelta/sdk/log.hpp"

namespace kelta_login {
namespace {

constexpr std::string_view tag = "ui_login";
using kelta_log::LogLevel;

LoginApp::Parts with_defaults(LoginApp::Parts parts) {
  parts.context = kelta_client::Context::complete(std::move(parts.context));
  if (!parts.mac_address) parts.mac_address = [] { return kelta_system::get_mac_address(); };
  if (!parts.repaint_after) parts.repaint_after = parts.context.repaint_after;
  if (!parts.load_background)
    parts.load_background = [] { return kelta_gui::load_resource_texture(kelta_gui::ResourceId::Background, "background"); };
  if (!parts.load_logo)
    parts.load_logo = [config = parts.context.config] {
      return kelta_client::load_logo_texture(kelta_client::default_branding_roots(), config->values().logo_path);
    };
  if (!parts.connect_direct)
    parts.connect_direct = [](std::string_view protocol, std::string_view host, std::string_view user,
                              std::string_view password) {
      return kelta_connection::connect_direct(protocol, host, user, password, kelta_connection::read_session_config());
    };
  return parts;
}

}  // namespace

std::string login_user_name(std::string_view username) {
  if (username.find('@') != std::string_view::npos) return std::string(username);
  return fmt::format("{}@kelta", username);
}

std::string form_user_name(std::string_view saved) {
  constexpr std::string_view suffix = "@kelta";
  if (!saved.ends_with(suffix)) return std::string(saved);
  auto typed = saved.substr(0, saved.size() - suffix.size());
  // Only a name that gets the suffix back: "a@b@kelta" would be sent as "a@b".
  if (typed.empty() || typed.find('@') != std::string_view::npos) return std::string(saved);
  return std::string(typed);
}

namespace {
kelta_settings::SettingsServices settings_services_for(const LoginApp::Parts& parts) {
  kelta_settings::SettingsServices services =
      parts.settings_services ? parts.settings_services() : kelta_settings::SettingsServices::system();
  services.config = parts.context.config;  // its Save refreshes the values this screen reads
  return services;
}
}  // namespace

LoginApp::LoginApp(Parts parts)
    : settings(kelta_settings::SettingsWindow::create(settings_services_for(parts))), parts_(std::move(parts)) {
  const kelta_client::ConfigValues config = parts_.context.config->values();
  // The configuration keeps the name as sent (the VM screen's domain account is that name).
  username = form_user_name(config.username);
  save_password = config.save_password;
  if (save_password) password = config.saved_password;
  autologin = config.autologin;
  registration.mac_mode = config.mac_mode;
  qr.options = parts_.qr_options;
}

bool LoginApp::mac_mode() const { return parts_.context.config->values().mac_mode; }

std::unique_ptr<LoginApp> LoginApp::create() { return create(Parts{}); }

std::unique_ptr<LoginApp> LoginApp::create(Parts parts) {
  return std::unique_ptr<LoginApp>(new LoginApp(with_defaults(std::move(parts))));
}

std::unique_ptr<LoginApp> LoginApp::with_textures() { return with_textures(Parts{}); }

std::unique_ptr<LoginApp> LoginApp::with_textures(Parts parts) {
  auto app = create(std::move(parts));
  app->background_texture = app->parts_.load_background();
  app->logo_texture = app->parts_.load_logo();
  return app;
}

std::string LoginApp::mac_address() const { return parts_.mac_address(); }

void LoginApp::update() {
  // The screen's own items; each window over it has a scope of its own.
  kelta_gui::ui::KeyScope keys("login_screen");
  // 1. The automatic login, considered on the first frame only: ticking the box later
  // (or on the screen built after a logout) is a choice for the next start, not a login.
  if (!autologin_considered_) {
    autologin_considered_ = true;
    if (!autologin_tried && autologin) run_autologin();
  }

  // 2. The settings window: the shortcut toggles it, and it is drawn every frame. An
  // unconfirmed display layout is reverted at its deadline even while the window is closed
  // or shows another tab, so an unreadable screen never stays until the page is opened.
  LoginInputState input = login_input_state();
  if (input.settings_shortcut) toggle_settings();
  settings.monitor_window.check_deadline();
  settings.show();

  // 3. Failure notices of the login task.
  std::vector<std::pair<std::string, std::string>> errors;
  {
    std::lock_guard lock(pending_errors->mutex);
    errors.swap(pending_errors->items);
  }
  for (const auto& [title, message] : errors)
    message_boxes.show(kelta_gui::MessageBoxKind::Error, title, message, false);

  // 4-6. The windows over the screen, while open.
  if (registration.open) registration_step();
  if (qr.active) qr_step();
  if (direct_connect.open) direct_connect_step();

  // 7.
  message_boxes.render();

  // 8. A screen built after a logout gets its pictures once the window has the focus.
  if (input.focused) {
    if (!background_texture) background_texture = parts_.load_background();
    if (!logo_texture) logo_texture = parts_.load_logo();
  }

  // 9.
  {
    std::lock_guard lock(shared->mutex);
    login_running = shared->logging_in;
  }

  // 10.
  using std::chrono::seconds;
  if (login_running) {
    parts_.repaint_after(input.focused ? seconds(3) : seconds(10));
  } else {
    parts_.repaint_after(input.focused ? seconds(10) : seconds(60));
  }
  // A frame at the moment an unconfirmed display layout is due to be reverted.
  if (auto due = settings.monitor_window.state.time_to_revert()) parts_.repaint_after(*due);

  // 11.
  login_background(input.focused);
}

void LoginApp::toggle_settings() {
  bool was_open = settings.open;
  settings.open = !settings.open;
  if (!was_open) settings.reload();
}

void LoginApp::run_autologin() {
  autologin_tried = true;
  kelta_log::log_message(LogLevel::Info, tag, "auto login start!");
  const kelta_client::ConfigValues config = parts_.context.config->values();
  if (config.mac_mode) {
    std::string mac = mac_address();
    if (mac == "none") {
      // The wording is what the field's log searches match on.
      kelta_log::log_message(LogLevel::Info, tag, "Cant't get mac address! mac mode auto login failed");
      return;
    }
    start_login(fmt::format("{}@mac", mac), mac, true, true);
    return;
  }
  std::string user = config.username;
  std::string saved = config.saved_password;
  if (user.empty() || saved.empty()) {
    kelta_log::log_message(LogLevel::Info, tag, "auto login failed: no credentials!");
    return;
  }
  start_login(login_user_name(user), std::move(saved), false, true);
}

bool LoginApp::login_succeeded() const {
  std::lock_guard lock(shared->mutex);
  return shared->login_succeeded;
}

std::string LoginApp::logged_in_username() const {
  std::lock_guard lock(shared->mutex);
  return shared->login_username.empty() ? username : shared->login_username;
}

std::string LoginApp::logged_in_display_name() const {
  std::lock_guard lock(shared->mutex);
  return shared->display_name.empty() ? username : shared->display_name;
}

void LoginApp::show_error(std::string_view title_key, std::string_view message_key) {
  message_boxes.show(kelta_gui::MessageBoxKind::Error, kelta_i18n::tr(title_key), kelta_i18n::tr(message_key),
                     false);
}

void LoginApp::submit_login() {
  if (mac_mode()) {
    std::string mac = mac_address();
    if (mac == "none") {
      show_error("error.login_error", "error.cannot_get_mac");
      return;
    }
    start_login(fmt::format("{}@mac", mac), mac, true);
    return;
  }
  // Not trimmed: a name of spaces counts as typed.
  if (username.empty() || password.empty()) {
    show_error("error.login_error", "error.enter_credentials");
    return;
  }
  // What the field could not hold was replaced: sending it would log in with another text.
  if (auto refused = kelta_i18n::replaced_character_message(
          {{username, "login.username"}, {password, "login.password"}})) {
    message_boxes.show(kelta_gui::MessageBoxKind::Error, kelta_i18n::tr("error.login_error"), *refused, false);
    return;
  }
  start_login(login_user_name(username), password, false);
}

void LoginApp::tell_session_expired() {
  message_boxes.show(kelta_gui::MessageBoxKind::Warning, kelta_i18n::tr("common.warning"),
                     kelta_i18n::tr("login.session_expired"), false);
}

void LoginApp::start_login(std::string user, std::string pass, bool mac_mode, bool automatic) {
  {
    std::lock_guard lock(shared->mutex);
    if (shared->logging_in) return;
    shared->logging_in = true;
    shared->login_succeeded = false;
    shared->login_username.clear();
    shared->display_name.clear();
  }
  login_running = true;
  LoginTask task;
  task.username = std::move(user);
  task.password = std::move(pass);
  task.login_kind = mac_mode ? "mac" : "normal";
  task.automatic = automatic;
  if (mac_mode) task.login_type = "mac";
  task.shared = shared;
  task.pending_errors = pending_errors;
  task.config = parts_.context.config;
  task.repaint = parts_.context.repaint;
  parts_.context.http_runtime().spawn(login_request(std::move(task)));
}

void LoginApp::reboot_system() {
  message_boxes.show(kelta_gui::MessageBoxKind::Info, kelta_i18n::tr("common.info"),
                     kelta_i18n::tr("system.reboot_tip"), true);
  run_power_command(parts_.systemctl, "reboot", parts_.power_delay, message_boxes);
}

void LoginApp::shutdown_system() {
  message_boxes.show(kelta_gui::MessageBoxKind::Info, kelta_i18n::tr("common.info"),
                     kelta_i18n::tr("system.shutdown_tip"), true);
  run_power_command(parts_.systemctl, "poweroff", parts_.power_delay, message_boxes);
}

kelta_client::ScreenFactory login_screens(const kelta_client::Context& context) {
  kelta_client::ScreenFactory f = kelta_client::placeholder_screens(context);
  auto parts = [context] {
    LoginApp::Parts p;
    p.context = context;
    return p;
  };
  f.login_with_textures = [parts] {
    return std::unique_ptr<kelta_client::LoginScreen>(LoginApp::with_textures(parts()));
  };
  f.login = [parts] { return std::unique_ptr<kelta_client::LoginScreen>(LoginApp::create(parts())); };
  return f;
}

}  // namespace kelta_login
