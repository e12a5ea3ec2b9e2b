// The state of one open credential window: the two fields, the failure message, and the one
// reply the window may send before it closes.
#pragma once

#include <optional>
#include <string>

#include "kelta/connect/app.hpp"

namespace kelta_connect {

class CredentialDialog {
 public:
  CredentialDialog(std::string username, std::optional<std::string> message);

  // One frame of the window's contents, filling the current display.
  void draw();

  // The answers. Only the first reply is kept; later actions send nothing.
  // Enter in the password field: sends the pair when the user name is not empty, else
  // nothing happens.
  void enter_in_password();
  // The reconnect button: the pair, or nothing (a cancel) for an empty user name.
  void reconnect();
  // Either of the two with a field the toolkit could not hold sends nothing: the window stays
  // and its message names the field.
  void cancel();

  bool close_requested() const { return close_requested_; }
  // The reply sent, if any. A window closed without one answers nothing.
  const std::optional<CredentialReply>& sent() const { return sent_; }

  std::string username;
  std::string password;
  std::optional<std::string> message;

 private:
  void send(CredentialReply reply);
  // True (and the message set) when a field holds U+FFFD and no reply went yet.
  bool refuse_replaced_text();

  std::optional<CredentialReply> sent_;
  bool close_requested_ = false;
};

}  // namespace kelta_connect
