/*
 * Passes the command line and the client's screen factory to client_main and returns its exit
 * code.
 */
#include "kelta/client/screens.hpp"
#include "kelta/client/startup.hpp"

int main(int argc, char** argv) { return kelta_client::client_main(argc, argv, kelta_client::client_screens); }
