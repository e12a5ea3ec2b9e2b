#include "kelta/client/app.hpp"
#include "kelta/client/startup.hpp"
#include "kelta/login/login_view.hpp"
#include "kelta/vm/vm_view.hpp"

int main(int argc, char** argv) {
  return kelta_client::client_main(argc, argv, [](const kelta_client::Context& context) {
    auto screens = kelta_login::login_screens(context);
    screens.vm = [context](const std::string& user, const std::string& display) {
      return kelta_vm::make_vm_screen(context, user, display);
    };
    return screens;
  });
}
