// The VM connection-data reply: the logged (masked) form, the target and the parameters the
// launcher builds from it.
#include "harness.hpp"
#include "kelta/connection/connection.hpp"
#include "kelta/sdk/api/client.hpp"
#include "kelta/vm/connect.hpp"

KELTA_FUZZ_ENTRY {
  auto reply = kelta_api::parse_reply_body(std::string(kelta_fuzz::text_of(data, size)));
  if (!reply) return 0;
  (void)kelta_connection::mask_secrets(*reply).dump(-1, ' ', false, kelta_api::Json::error_handler_t::replace);
  (void)kelta_vm::vm_address(*reply);
  auto inner = kelta_connection::extract_response_data(*reply);
  if (!inner) return 0;
  (void)kelta_connection::read_vm_target(*inner, kelta_connection::kDefaultVmPassword);
  auto context = kelta_connection::build_connection_params(*inner, kelta_connection::read_session_config());
  (void)kelta_connection::resolve_vm_account(*inner, context);
  return 0;
}
