/*
 * Gives each connect method its display text and its protocol string; a value other than
 * KeltaStream takes the FreeRDP answers.
 */
#include "kelta/login/direct_connect_model.hpp"

namespace kelta_login {

std::string_view direct_connect_method_text(DirectConnectMethod method) {
  return method == DirectConnectMethod::KeltaStream ? "KeltaStream" : "FreeRDP";
}

std::string_view direct_connect_protocol(DirectConnectMethod method) {
  return method == DirectConnectMethod::KeltaStream ? "kelta" : "freerdp3";
}

}  // namespace kelta_login
