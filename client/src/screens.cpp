#include "kelta/client/screens.hpp"

#include "kelta/login/login_view.hpp"
#include "kelta/vm/vm_view.hpp"

namespace kelta_client {

ScreenFactory client_screens(const Context& base) {
  // The VM screen's first list is asked for where the login's reply is read; the screen
  // built in the next frame takes that fetch over.
  auto ahead = std::make_shared<kelta_vm::ListAhead>(base);
  Context context = base;
  context.logged_in = [ahead] { ahead->start(); };
  auto screens = kelta_login::login_screens(context);
  screens.vm = [context, ahead](const std::string& user, const std::string& display) {
    return kelta_vm::make_vm_screen(context, user, display, ahead->take());
  };
  return screens;
}

}  // namespace kelta_client
