// The configuration store's start: the file under a private HOME, read by the real loader.
// Whatever the file holds, the store ends up with a usable map that can be written back.
#include <cstdlib>

#include "harness.hpp"
#include "kelta/sdk/config/config.hpp"

KELTA_FUZZ_SETUP {
  ::setenv("HOME", kelta_fuzz::scratch_dir().c_str(), 1);
  kelta_config::init();
  kelta_fuzz::require(!kelta_config::config_path().empty());
  return 0;
}

KELTA_FUZZ_ENTRY {
  kelta_fuzz::write_file(kelta_config::config_path(), kelta_fuzz::text_of(data, size));
  kelta_config::load_config_file();
  auto map = kelta_config::snapshot();
  kelta_fuzz::require(!map.empty());  // a fresh start still holds every default
  (void)kelta_config::to_pretty_json(map);
  return 0;
}
