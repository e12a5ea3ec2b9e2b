#include "kelta/client/app.hpp"

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/theme.hpp"
#include "kelta/sdk/log/log.hpp"

namespace kelta_client {

std::unique_ptr<MainApp> MainApp::create(Parts parts) {
  parts.context = Context::complete(std::move(parts.context));
  if (!parts.make_footer)
    parts.make_footer = [footer = parts.context.config->values().footer, clock = parts.context.clock] {
      return Footer::create({.mono = clock, .configured_footer = std::string(footer)});
    };
  if (parts.install_fonts) kelta_gui::install_fonts();
  kelta_gui::install_theme();
  return std::unique_ptr<MainApp>(new MainApp(std::move(parts)));
}

MainApp::MainApp(Parts parts)
    : footer(parts.make_footer()), parts_(std::move(parts)) {
  login = parts_.screens.login_with_textures();
  last_focus_check = parts_.context.clock();
}

void MainApp::update() {
  footer_drawn = false;
  auto now = parts_.context.clock();
  if (now - last_focus_check > std::chrono::milliseconds(500)) {
    window_focused = parts_.context.focused();
    last_focus_check = now;
  }
  parts_.context.repaint_after(window_focused ? std::chrono::seconds(3) : std::chrono::seconds(10));

  if (logged_in) {
    if (!vm) {
      kelta_log::log_message(kelta_log::LogLevel::Warn, "ui", "VM app does not exist!");
    } else if (vm->logout_requested()) {
      logged_in = false;
      auto background = vm->take_background();
      const bool vm_expired = vm->session_expired();
      vm.reset();
      login = parts_.screens.login();
      login->set_autologin(false);
      if (vm_expired) login->tell_session_expired();
      if (background) login->adopt_background(std::move(*background));
      parts_.context.repaint();  // the login screen draws in the next frame, not at the next timer
      return;  // the footer waits for the next frame
    } else {
      vm->update();
    }
  } else if (login) {
    if (login->login_succeeded()) {
      auto user = login->logged_in_username();
      auto display = login->logged_in_display_name();
      logged_in = true;
      auto background = login->take_background();
      login.reset();
      vm = parts_.screens.vm(user, display);
      if (vm && background) vm->adopt_background(std::move(*background));
    } else {
      login->update();
    }
  }
  footer.show();
  footer_drawn = true;
}

}  // namespace kelta_client
