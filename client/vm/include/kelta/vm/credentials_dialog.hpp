// The prompt for new credentials after the remote side refused the old ones.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace kelta_vm {

struct CredentialRetryChoice {
  struct Reconnect {
    std::string user_name;
    std::string password;
  };
  struct Cancel {};
  std::variant<Reconnect, Cancel> value;
};

// Draws the dialog for this frame; a click clears `open` and hands back the choice. A
// Reconnect with a field the toolkit could not hold hands back nothing: the dialog stays open
// and shows `error` (kept until the next Reconnect).
std::optional<CredentialRetryChoice> reenter_credentials_dialog(std::string& user_name,
                                                                std::string& password, std::string& error,
                                                                bool& open);

}  // namespace kelta_vm
