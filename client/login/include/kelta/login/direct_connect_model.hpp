// The direct-connect window's fields and words: a remote-display session to a typed host
// without logging in to the management server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelta_login {

enum class DirectConnectMethod : std::uint8_t { FreeRdp = 0, KeltaStream = 1 };

// "FreeRDP" / "KeltaStream": shown in the window and the log, never translated.
std::string_view direct_connect_method_text(DirectConnectMethod method);
// The session launcher's protocol word: "freerdp3" / "kelta".
std::string_view direct_connect_protocol(DirectConnectMethod method);

// The window's fields, as typed.
struct DirectConnectForm {
  std::string host;
  std::string username;
  std::string password;
  DirectConnectMethod method = DirectConnectMethod::FreeRdp;
  bool connecting = false;
};

}  // namespace kelta_login
