#include "kelta/client/app.hpp"
#include "kelta/client/startup.hpp"
#include "kelta/login/login_app.hpp"
#include "kelta/vm/vm_view.hpp"

int main(int argc, char** argv) {
  return kelta_client::client_main(argc, argv, [](const kelta_client::Context& context) {
    auto screens = kelta_login::login_screens(context);
    screens.vm = [config = context.config](const std::string& user, const std::string& display) {
      return kelta_vm::make_vm_screen(user, display, kelta_vm::vm_screen_options(config));
    };
    return screens;
  });
}
