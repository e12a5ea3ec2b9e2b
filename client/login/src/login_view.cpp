// The login screen's frame: its steps in order, the settings window, and the factory.
#include "kelta/login/login_view.hpp"

#include "kelta/client/footer.hpp"
#include "kelta/client/pictures.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/login/login_windows.hpp"

namespace kelta_login {
namespace {

LoginView::Parts with_defaults(LoginView::Parts parts) {
  parts.context = kelta_client::require_complete(std::move(parts.context), "the login screen");
  if (!parts.load_background)
    parts.load_background = [] { return kelta_client::load_resource_texture(kelta_client::ResourceId::Background, "background"); };
  if (!parts.load_logo)
    parts.load_logo = [config = parts.context.config] {
      return kelta_client::load_logo_texture(kelta_client::default_branding_roots(), config->values().logo_path);
    };
  return parts;
}

kelta_settings::SettingsParts settings_parts_for(const LoginView::Parts& parts) {
  kelta_settings::SettingsParts settings =
      parts.settings_parts ? parts.settings_parts() : kelta_settings::SettingsParts::system();
  settings.context = parts.context;  // its Save refreshes the values and the slot this screen uses
  return settings;
}

}  // namespace

LoginView::LoginView(Parts parts)
    : flow_(static_cast<const LoginFlow::Parts&>(parts)),
      settings_(kelta_settings::SettingsWindow::create(settings_parts_for(parts))),
      load_background_(std::move(parts.load_background)),
      load_logo_(std::move(parts.load_logo)) {}

std::unique_ptr<LoginView> LoginView::create(Parts parts) {
  return std::unique_ptr<LoginView>(new LoginView(with_defaults(std::move(parts))));
}

std::unique_ptr<LoginView> LoginView::with_textures(Parts parts) {
  auto view = create(std::move(parts));
  view->background_texture_ = view->load_background_();
  view->logo_texture_ = view->load_logo_();
  return view;
}

void LoginView::update() {
  // The screen's own items; each window over it has a scope of its own.
  kelta_gui::ui::KeyScope keys("login_screen");
  // Its items stand on the login panel, painted without a window of its own.
  keys.surface([](ImVec2) { return login_panel_fill; });
  // 1. The automatic login, considered on the first frame only.
  flow_.consider_autologin();

  // 2. The settings window: the shortcut toggles it, and it is drawn every frame. An
  // unconfirmed display layout is reverted at its deadline even while the window is closed
  // or shows another tab, so an unreadable screen never stays until the page is opened.
  LoginInputState input = login_input_state(flow_.context().focused());
  if (input.settings_shortcut) toggle_settings();
  settings_.monitor_window.check_deadline();
  settings_.show();

  // 3. Failure notices of the login task.
  flow_.take_reports();

  // 4-6. The windows over the screen, while open.
  if (flow_.registration().is_open()) registration_step();
  if (flow_.qr().active()) qr_step();
  if (flow_.direct_connect().is_open()) direct_connect_step();

  // 7.
  flow_.message_boxes().render();

  // 8. A screen built after a logout gets its pictures once the window has the focus.
  if (input.focused) {
    if (!background_texture_) background_texture_ = load_background_();
    if (!logo_texture_) logo_texture_ = load_logo_();
  }

  // 9.
  flow_.look_at_login();
  // While a login is out, the next screen's card picture is decoded on a worker: the frame
  // that brings the cards then only uploads it, and starts no thread. Not in this screen's
  // first frame, whose decodes the shell drops when nothing took them.
  if (flow_.login_running() && drew_a_frame_ && !card_picture_asked_) {
    card_picture_asked_ = true;
    static constexpr kelta_client::ResourceId card_picture[] = {kelta_client::ResourceId::Linux};
    kelta_client::predecode_resources(card_picture);
  }
  drew_a_frame_ = true;

  // 10.
  const auto& repaint_after = flow_.context().repaint_after;
  repaint_after(login_repaint_delay(input.focused, flow_.login_running()));
  // A frame at the moment an unconfirmed display layout is due to be reverted.
  if (auto due = settings_.monitor_window.state.time_to_revert()) repaint_after(*due);

  // 11.
  login_background(input.focused);
}

void LoginView::toggle_settings() {
  bool was_open = settings_.open;
  settings_.open = !settings_.open;
  if (!was_open) settings_.reload();
}

void LoginView::open_qr() {
  flow_.qr().open();
  qr_texture_.reset();
}

kelta_client::ScreenFactory login_screens(const kelta_client::Context& context) {
  kelta_client::ScreenFactory f;
  auto parts = [context] {
    LoginView::Parts p;
    p.context = context;
    return p;
  };
  f.login_with_textures = [parts] {
    return std::unique_ptr<kelta_client::LoginScreen>(LoginView::with_textures(parts()));
  };
  f.login = [parts] { return std::unique_ptr<kelta_client::LoginScreen>(LoginView::create(parts())); };
  return f;
}

}  // namespace kelta_login
