#include "kelta/client/app.hpp"
#include "kelta/client/startup.hpp"
#include "kelta/login/login_view.hpp"
#include "kelta/vm/vm_view.hpp"

int main(int argc, char** argv) {
  return kelta_client::client_main(argc, argv, [](const kelta_client::Context& base) {
    // The VM screen's first list is asked for where the login's reply is read; the screen
    // built in the next frame takes that fetch over.
    auto ahead = std::make_shared<kelta_vm::ListAhead>(
        [runtime = base.http_runtime](asio::awaitable<void> task) { runtime().spawn(std::move(task)); },
        *base.api_client);
    kelta_client::Context context = base;
    context.logged_in = [ahead] { ahead->start(); };
    auto screens = kelta_login::login_screens(context);
    screens.vm = [context, ahead](const std::string& user, const std::string& display) {
      return kelta_vm::make_vm_screen(context, user, display, ahead->take());
    };
    return screens;
  });
}
