// The QR generate and status replies, and the picture of a generated code.
#include "harness.hpp"
#include "kelta/login/qr_model.hpp"

KELTA_FUZZ_ENTRY {
  auto body = kelta_fuzz::text_of(data, size);
  if (auto code = kelta_login::read_generate_reply(body)) (void)kelta_login::decode_qr_picture(code->data_url);
  if (auto status = kelta_login::read_status_reply(body))
    kelta_fuzz::require(status->status == kelta_login::QrStatus::Confirmed || !status->access_token);
  return 0;
}
