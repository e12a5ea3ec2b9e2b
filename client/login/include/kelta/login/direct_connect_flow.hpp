// The direct-connect window's state and its launch, which runs on a thread of its own and
// whose result is only logged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kelta/connection/connection.hpp"
#include "kelta/login/direct_connect_model.hpp"

namespace kelta_login {

// The session launcher's entry for a typed host (protocol, host, user, password).
using ConnectDirectFn = std::function<kelta_connection::ConnectResult(
    std::string_view, std::string_view, std::string_view, std::string_view)>;

// The thread body: logs the start, launches `request` through `connect`, logs the result.
// `method` names the launch in the log; the password is never logged.
void direct_connect_worker(DirectConnectMethod method, const kelta_connection::DirectConnectRequest& request,
                           const ConnectDirectFn& connect);

// The window between frames; GUI thread only. The login flow starts and ends it.
class DirectConnectFlow {
 public:
  bool is_open() const { return open_; }
  DirectConnectForm& form() { return form_; }
  const DirectConnectForm& form() const { return form_; }
  // The action bar's link: the window with what was typed before.
  void open() { open_ = true; }
  // Cancel: the texts go, the method stays.
  void cancel();
  // The launch was handed over: the window closes with its texts.
  void close() { open_ = false; }

 private:
  DirectConnectForm form_;
  bool open_ = false;
};

}  // namespace kelta_login
