// show_credential_dialog: the credential window, loaded from its module when it first opens.
#include <string>

#include "credential_module.hpp"
#include "kelta/connect/app.hpp"
#include "kelta/sdk/util/program_library.hpp"

namespace kelta_connect {

namespace {

using Module = kelta_util::ProgramModule<CredentialWindowCalls>;

// Loaded once per process and kept; a failed load is not tried again.
const Module& module() {
  static const Module loaded =
      kelta_util::load_program_module<CredentialWindowCalls>(kCredentialWindowModule, kCredentialWindowModuleEntry);
  return loaded;
}

}  // namespace

std::expected<CredentialReply, std::string> show_credential_dialog(
    const std::string& username, const std::optional<std::string>& message) {
  const Module& m = module();
  if (!m.calls) return std::unexpected(m.error);
  return m.calls->show(username, message);
}

}  // namespace kelta_connect
