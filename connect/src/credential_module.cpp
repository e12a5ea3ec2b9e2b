// The credential window module's entry point.
#include "credential_module.hpp"

extern "C" __attribute__((visibility("default"))) const kelta_connect::CredentialWindowCalls*
kelta_connect_credential_window() {
  static const kelta_connect::CredentialWindowCalls calls{kelta_connect::open_credential_window};
  return &calls;
}
