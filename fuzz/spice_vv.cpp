// The SPICE description of a session record: its kind, the text logged for it, the masked URI.
#include "harness.hpp"
#include "kelta/sdk/util/util.hpp"
#include "kelta/usbredir/service.hpp"

KELTA_FUZZ_ENTRY {
  auto text = kelta_fuzz::text_of(data, size);
  auto config = kelta_usb::SpiceConfig::parse(text);
  (void)config.kind_name();
  (void)config.log_form();
  const std::string masked = kelta_usb::mask_spice_uri(text);
  (void)masked;
  return 0;
}
