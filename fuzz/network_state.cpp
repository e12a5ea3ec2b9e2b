// The desired network-state document.
#include "harness.hpp"
#include "kelta/sdk/system/network_state.hpp"

KELTA_FUZZ_ENTRY {
  auto state = kelta_system::parse_network_state(kelta_fuzz::text_of(data, size));
  if (!state) return 0;
  // Every text that passed holds no NUL byte: they go to C interfaces and argv.
  auto clean = [](const std::string& s) { kelta_fuzz::require(s.find('\0') == std::string::npos); };
  for (const auto& i : state->interfaces) {
    clean(i.name);
    if (i.mac_address) clean(*i.mac_address);
    for (const auto* family : {&i.ipv4, &i.ipv6})
      if (*family && (*family)->address)
        for (const auto& a : *(*family)->address) clean(a.ip);
  }
  if (state->dns_servers)
    for (const auto& s : *state->dns_servers) clean(s);
  return 0;
}
