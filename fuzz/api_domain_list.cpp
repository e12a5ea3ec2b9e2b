// The domain-list reply of the registration dialog.
#include "harness.hpp"
#include "kelta/login/registration_model.hpp"
#include "kelta/sdk/api/client.hpp"

// Input that fails to parse ends the run early; a parsed reply, whatever its shape, must yield at
// least one name.
KELTA_FUZZ_ENTRY {
  auto reply = kelta_api::parse_reply_body(std::string(kelta_fuzz::text_of(data, size)));
  if (!reply) return 0;
  auto reading = kelta_login::read_domain_list(*reply);
  kelta_fuzz::require(!reading.names.empty());
  return 0;
}
