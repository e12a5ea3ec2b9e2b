// The direct-connect window: a remote-display session to a typed host without logging in to
// the management server. The launch runs on a thread of its own; its result is only logged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kelta/connection/connection.hpp"

namespace kelta_login {

enum class DirectConnectMethod : std::uint8_t { FreeRdp = 0, KeltaStream = 1 };

// "FreeRDP" / "KeltaStream": shown in the window and the log, never translated.
std::string_view direct_connect_method_text(DirectConnectMethod method);
// The session launcher's protocol word: "freerdp3" / "kelta".
std::string_view direct_connect_protocol(DirectConnectMethod method);

struct DirectConnectForm {
  std::string host;
  std::string username;
  std::string password;
  DirectConnectMethod method = DirectConnectMethod::FreeRdp;
  bool open = false;
  bool connecting = false;
};

// The session launcher's entry for a typed host (protocol, host, user, password).
using ConnectDirectFn = std::function<kelta_connection::ConnectResult(
    std::string_view, std::string_view, std::string_view, std::string_view)>;

// The thread body: logs the start, launches through `connect`, logs the result. The password
// is never logged.
void direct_connect_worker(std::string host, std::string username, std::string password,
                           DirectConnectMethod method, const ConnectDirectFn& connect);

// The window's body; the two flags are only ever set here.
void direct_connect_window(DirectConnectForm& form, bool& connect_requested, bool& cancel_requested);

}  // namespace kelta_login
