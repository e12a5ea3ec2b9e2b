// The Wi-Fi list as nmcli prints it in terse mode.
#include "harness.hpp"
#include "kelta/sdk/system/wifi.hpp"

KELTA_FUZZ_ENTRY {
  for (const auto& network : kelta_system::parse_wifi_list(kelta_fuzz::text_of(data, size)))
    kelta_fuzz::require(!network.ssid.empty());
  return 0;
}
