#include "kelta/connect/app.hpp"

namespace kelta_connect {

std::expected<CredentialReply, std::string> show_credential_dialog(
    const std::string& /*username*/, const std::optional<std::string>& /*message*/) {
  // The window itself is not part of this build yet: without it no credentials can be asked
  // for, and the session ends with the client's refusal code.
  return std::unexpected(std::string("the credential window is not available in this build"));
}

}  // namespace kelta_connect
