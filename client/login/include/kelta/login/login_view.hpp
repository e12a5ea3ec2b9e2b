// The login screen's view: the background, the centred login panel with its welcome block,
// the form, the links row and the action bar, and the windows over it (QR-code login,
// registration, direct connect, settings). Its rules are in login_model, its state machines
// in the flow it owns; this class draws them and turns clicks and keys into the flow's calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <imgui.h>

#include "kelta/client/app.hpp"
#include "kelta/gui/resources.hpp"
#include "kelta/login/login_flow.hpp"
#include "kelta/login/login_model.hpp"
#include "kelta/settings/settings_window.hpp"

namespace kelta_login {

// The login panel's fill, under every item of the screen.
inline constexpr ImU32 login_panel_fill = IM_COL32(247, 250, 253, 255);

class LoginView final : public kelta_client::LoginScreen {
 public:
  // The flow's parts, and the view's own.
  struct Parts : LoginFlow::Parts {
    std::function<std::optional<kelta_gui::TextureHandle>()> load_background;  // default: embedded picture
    std::function<std::optional<kelta_gui::TextureHandle>()> load_logo;        // default: branding logo
    std::function<kelta_settings::SettingsParts()> settings_parts;        // default: SettingsParts::system
  };

  static std::unique_ptr<LoginView> create(Parts parts);
  // create(), then the background and logo textures.
  static std::unique_ptr<LoginView> with_textures(Parts parts);

  // One frame on the GUI thread.
  void update() override;
  bool login_succeeded() const override { return flow_.login_succeeded(); }
  std::string logged_in_username() const override { return flow_.logged_in_username(); }
  std::string logged_in_display_name() const override { return flow_.logged_in_display_name(); }
  void set_autologin(bool enabled) override { flow_.set_autologin(enabled); }
  void tell_session_expired() override { flow_.tell_session_expired(); }
  std::optional<kelta_gui::TextureHandle> take_background() override {
    return std::exchange(background_texture_, std::nullopt);
  }
  void adopt_background(kelta_gui::TextureHandle texture) override {
    if (!background_texture_) background_texture_ = std::move(texture);
  }

  LoginFlow& flow() { return flow_; }
  const LoginFlow& flow() const { return flow_; }
  kelta_settings::SettingsWindow& settings() { return settings_; }

  // What the links do: the QR window with a fresh code, the registration dialog.
  void open_qr();
  void open_registration() { flow_.open_registration(); }

  const std::optional<kelta_gui::TextureHandle>& background_texture() const { return background_texture_; }
  const std::optional<kelta_gui::TextureHandle>& logo_texture() const { return logo_texture_; }
  // The widths of the last frame.
  const LoginLayout& layout() const { return layout_; }

 private:
  explicit LoginView(Parts parts);

  void toggle_settings();
  void registration_step();
  void qr_step();
  void direct_connect_step();
  void login_background(bool focused);
  void welcome_block();
  void mac_mode_view();
  void checkbox_row(float width);
  void login_form(float width);
  void login_links_row(float width);
  void login_action_bar(const ImVec4& link_color);

  LoginFlow flow_;
  kelta_settings::SettingsWindow settings_;
  std::function<std::optional<kelta_gui::TextureHandle>()> load_background_;
  std::function<std::optional<kelta_gui::TextureHandle>()> load_logo_;
  std::optional<kelta_gui::TextureHandle> background_texture_;
  std::optional<kelta_gui::TextureHandle> logo_texture_;
  std::optional<kelta_gui::TextureHandle> qr_texture_;
  LoginLayout layout_;
  float content_height_ = 0;  // the panel's content height in the last frame, for centring
  // Frames left in which the login button's activation by Enter is that of an Enter the
  // form already answered.
  int enter_answered_ = 0;
  bool drew_a_frame_ = false;
  // The VM screen's card picture was given to a worker to decode (once per screen).
  bool card_picture_asked_ = false;
};

// This login screen's two factories, made with `context`; the VM screen's is left to the
// program (client_screens).
kelta_client::ScreenFactory login_screens(const kelta_client::Context& context);

}  // namespace kelta_login
