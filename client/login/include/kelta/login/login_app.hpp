// The login screen: the password form, the MAC-address mode, the automatic login on the
// first frame, the login task on the request run time, the centred login panel with its
// background and welcome block, the action bar (direct connect, settings, reboot, shutdown),
// and the windows over it: QR-code login, registration and direct connect.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <imgui.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelta/client/app.hpp"
#include "kelta/client/context.hpp"
#include "kelta/gui/message_box.hpp"
#include "kelta/gui/repaint.hpp"
#include "kelta/gui/resources.hpp"
#include "kelta/login/direct_connect.hpp"
#include "kelta/login/qr_login.hpp"
#include "kelta/login/registration.hpp"
#include "kelta/settings/settings_window.hpp"

namespace kelta_login {

// What the screen and its login task share, behind one mutex.
struct LoginShared {
  std::mutex mutex;
  bool logging_in = false;
  bool login_succeeded = false;
  std::string login_username;
  std::string display_name;
};

// Failure notices from the login task: (title, message), shown as error boxes in order.
struct PendingErrors {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> items;
};

// The widths the login panel keeps between frames.
struct LoginLayout {
  float panel_width = 320;
  float last_width = 0;
  float form_width = 272;
  float field_width = 272;

  // Recomputes for the available width `w` when it moved by more than 1 point.
  void update(float w);
};

// The background drawn when pictures are switched off: 1 x 256, from (50, 85, 150) at the
// top to (240, 245, 250) at the bottom.
kelta_gui::Image login_gradient_image();

// `width` x `height` scaled to fit within `box` keeping its proportions.
ImVec2 fit_within(float width, float height, ImVec2 box);

struct LoginInputState {
  bool focused = false;
  bool settings_shortcut = false;
};
// The focus flag and whether Ctrl+Alt+K was pressed this frame (K by its scan code, other
// modifiers not looked at).
LoginInputState login_input_state();

// What a login task works with.
struct LoginTask {
  std::string username;
  std::string password;
  std::string login_kind;                 // "mac" or "normal"
  bool automatic = false;                 // started by the automatic login, not the form
  std::optional<std::string> login_type;  // "mac" in MAC mode, sent as loginType
  std::shared_ptr<LoginShared> shared;
  std::shared_ptr<PendingErrors> pending_errors;
  // Where the login's user name (and password) are remembered.
  std::shared_ptr<kelta_client::ClientConfig> config;
  std::function<void()> repaint;  // default: the window's
};

// The request body: username, password and, in MAC mode, loginType, in that order.
nlohmann::ordered_json login_request_body(const LoginTask& task);

// The login task: posts the credentials and reports only through `shared` and
// `pending_errors`. Runs on the request run time; the reply's outcome and the configuration
// write that follows it run on the main run time, so the next request need not wait for them.
asio::awaitable<void> login_request(LoginTask task);

// "{}@kelta" for a user name without '@', else the name unchanged.
std::string login_user_name(std::string_view username);
// The saved user name as the form shows it: a name saved with the "@kelta" login_user_name
// adds is shown as the user typed it, without it. login_user_name of the result gives the
// saved name back, so logging in from the form sends the same account.
std::string form_user_name(std::string_view saved);

// Starts `program` with the single argument `action` after `delay`, on the main run time, and
// waits for it there. A failure to start it is logged as an ERROR, a failing status as a
// WARN, and either is shown as an error box through `boxes`.
void run_power_command(std::filesystem::path program, std::string action, kelta_gui::Clock::duration delay,
                       kelta_gui::MessageBoxManager boxes);

class LoginApp final : public kelta_client::LoginScreen {
 public:
  // The screen's ties to the outside world, replaceable in tests.
  struct Parts {
    // Parts left empty are taken from the process-wide ones when the screen is made.
    kelta_client::Context context;
    std::function<std::string()> mac_address;  // default: the host's MAC address
    std::filesystem::path systemctl = "/usr/bin/systemctl";
    kelta_gui::Clock::duration power_delay = std::chrono::seconds(5);
    std::function<void(kelta_gui::Clock::duration)> repaint_after;  // default: the context's
    std::function<std::optional<kelta_gui::TextureHandle>()> load_background;  // default: embedded picture
    std::function<std::optional<kelta_gui::TextureHandle>()> load_logo;        // default: branding logo
    ConnectDirectFn connect_direct;  // default: the session launcher's
    QrOptions qr_options;            // poll interval and time-outs of the QR threads
    std::function<kelta_settings::SettingsServices()> settings_services;            // default: SettingsServices::system
  };

  static std::unique_ptr<LoginApp> create();
  static std::unique_ptr<LoginApp> create(Parts parts);
  // create(), then the background and logo textures.
  static std::unique_ptr<LoginApp> with_textures();
  static std::unique_ptr<LoginApp> with_textures(Parts parts);

  // One frame on the GUI thread.
  void update() override;
  bool login_succeeded() const override;
  std::string logged_in_username() const override;
  std::string logged_in_display_name() const override;
  void set_autologin(bool enabled) override { autologin = enabled; }
  void tell_session_expired() override;
  std::optional<kelta_gui::TextureHandle> take_background() override { return std::exchange(background_texture, std::nullopt); }
  void adopt_background(kelta_gui::TextureHandle texture) override {
    if (!background_texture) background_texture = std::move(texture);
  }

  // Checks the form (or the MAC address) and starts a login, or shows an error box.
  void submit_login();
  // Ignored while a login runs; otherwise starts login_request on the request run time.
  void start_login(std::string username, std::string password, bool mac_mode, bool automatic = false);
  void reboot_system();
  void shutdown_system();
  void open_registration();

  // Drawing steps, public so tests can drive one part at a time.
  void login_background(bool focused);
  void login_form(float width);
  void login_links_row(float width);
  void login_action_bar(const ImVec4& link_color);

  std::optional<kelta_gui::TextureHandle> background_texture;
  std::optional<kelta_gui::TextureHandle> logo_texture;
  QrLogin qr = QrLogin::create();
  std::string username;
  std::string password;
  kelta_settings::SettingsWindow settings;
  RegistrationForm registration;
  DirectConnectForm direct_connect;
  kelta_gui::MessageBoxManager message_boxes;
  std::shared_ptr<LoginShared> shared = std::make_shared<LoginShared>();
  std::shared_ptr<PendingErrors> pending_errors = std::make_shared<PendingErrors>();
  LoginLayout layout;
  bool autologin = false;
  bool save_password = false;
  bool login_running = false;
  bool autologin_tried = false;

 private:
  explicit LoginApp(Parts parts);
  struct QrSuccess {
    std::string access_token;
    std::string username;
    std::string name;
  };
  void run_autologin();
  void registration_step();
  void qr_step();
  void finish_qr_login(const QrSuccess& success);
  void direct_connect_step();
  void toggle_settings();
  void show_error(std::string_view title_key, std::string_view message_key);
  void welcome_block();
  void mac_mode_view();
  void checkbox_row(float width);
  std::string mac_address() const;
  // The configuration's MAC-address mode, as the settings last saved it.
  bool mac_mode() const;

  Parts parts_;
  bool autologin_considered_ = false;  // the first frame has looked at `autologin`
  float panel_height_ = 0;  // the panel's height in the last frame, for centring
};

// This login screen, made with `context`, with the shell's stand-in VM screen; kelta-client
// puts the real VM screen in its place.
kelta_client::ScreenFactory login_screens(const kelta_client::Context& context);

}  // namespace kelta_login
