#include "kelta/client/app.hpp"

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/theme.hpp"
#include "kelta/sdk/log/log.hpp"

namespace kelta_client {

std::unique_ptr<MainApp> MainApp::create(Parts parts) {
  parts.context = require_complete(std::move(parts.context), "the main window");
  if (!parts.make_footer)
    parts.make_footer = [footer = parts.context.config->values().footer, clock = parts.context.clock] {
      return Footer::create({.mono = clock, .configured_footer = std::string(footer)});
    };
  if (parts.install_fonts) kelta_gui::install_fonts();
  kelta_gui::install_theme();
  return std::unique_ptr<MainApp>(new MainApp(std::move(parts)));
}

MainApp::MainApp(Parts parts)
    : footer_(parts.make_footer()), parts_(std::move(parts)) {
  login_ = parts_.screens.login_with_textures();
  last_focus_check_ = parts_.context.clock();
}

void MainApp::update() {
  auto now = parts_.context.clock();
  if (now - last_focus_check_ > std::chrono::milliseconds(500)) {
    window_focused_ = parts_.context.focused();
    last_focus_check_ = now;
  }
  parts_.context.repaint_after(window_focused_ ? std::chrono::seconds(3) : std::chrono::seconds(10));

  if (logged_in_) {
    if (!vm_) {
      kelta_log::log_message(kelta_log::LogLevel::Warn, "ui", "VM app does not exist!");
    } else if (vm_->logout_requested()) {
      logged_in_ = false;
      auto background = vm_->take_background();
      const bool vm_expired = vm_->session_expired();
      vm_.reset();
      login_ = parts_.screens.login();
      login_->set_autologin(false);
      if (vm_expired) login_->tell_session_expired();
      if (background) login_->adopt_background(std::move(*background));
      parts_.context.repaint();  // the login screen draws in the next frame, not at the next timer
      return;  // the footer waits for the next frame
    } else {
      vm_->update();
    }
  } else if (login_) {
    if (login_->login_succeeded()) {
      auto user = login_->logged_in_username();
      auto display = login_->logged_in_display_name();
      logged_in_ = true;
      auto background = login_->take_background();
      login_.reset();
      vm_ = parts_.screens.vm(user, display);
      if (vm_ && background) vm_->adopt_background(std::move(*background));
      // Drawn in the frame that built it: its first list, asked for as the login's reply was
      // read, may be in already, and a frame of the footer alone would hold the cards back.
      if (vm_) vm_->update();
    } else {
      login_->update();
    }
  }
  footer_.show();
}

}  // namespace kelta_client
