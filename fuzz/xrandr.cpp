// The output of "xrandr --query" as the display settings read it.
#include "harness.hpp"
#include "kelta/sdk/system/display.hpp"

KELTA_FUZZ_ENTRY {
  for (const auto& monitor : kelta_system::parse_xrandr_output(kelta_fuzz::text_of(data, size)))
    (void)monitor.name;
  return 0;
}
