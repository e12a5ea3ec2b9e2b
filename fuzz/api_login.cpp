// The login reply: body text, the envelope and the login record.
#include "harness.hpp"
#include "kelta/sdk/api/client.hpp"
#include "kelta/sdk/api/records.hpp"

KELTA_FUZZ_ENTRY {
  auto reply = kelta_api::parse_reply_body(std::string(kelta_fuzz::text_of(data, size)));
  if (!reply) return 0;
  if (auto envelope = kelta_api::ApiResponse::deserialize(*reply)) (void)envelope->message;
  if (auto login = kelta_api::LoginResponse::deserialize(*reply)) (void)kelta_api::readable(*login);
  (void)kelta_api::compact_json(*reply);
  return 0;
}
