#include "kelta/client/app.hpp"
#include "kelta/client/startup.hpp"
#include "kelta/login/login_app.hpp"
#include "kelta/vm/vm_app.hpp"

int main(int argc, char** argv) {
  auto screens = kelta_client::login_screens();
  screens.vm = kelta_vm::make_vm_screen;
  return kelta_client::client_main(argc, argv, std::move(screens));
}
