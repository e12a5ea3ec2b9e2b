// kelta-client's screens: the login screen and, after a login, the VM screen, each built
// from the start-up context alone (kelta-client-screens).
#pragma once

#include "kelta/client/app.hpp"

namespace kelta_client {

// What kelta-client hands client_main; tests build the program's screens through it too.
ScreenFactory client_screens(const Context& base);

}  // namespace kelta_client
