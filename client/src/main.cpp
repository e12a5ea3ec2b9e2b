#include "kelta/client/startup.hpp"
#include "kelta/login/login_app.hpp"

int main(int argc, char** argv) {
  return kelta_client::client_main(argc, argv, kelta_client::login_screens());
}
