// The migration of an older configuration file into the current one.
#include <cstdlib>

#include "harness.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/config/schema.hpp"

KELTA_FUZZ_SETUP {
  ::setenv("HOME", kelta_fuzz::scratch_dir().c_str(), 1);
  return 0;
}

KELTA_FUZZ_ENTRY {
  const auto home = kelta_fuzz::scratch_dir();
  const auto target = home / "migrated" / "keltaconfig.json";
  std::error_code ec;
  std::filesystem::remove(target, ec);
  kelta_fuzz::write_file(home / ".keltathinclientconfig.json", kelta_fuzz::text_of(data, size));
  auto migrated = kelta_config::migrate_legacy_config_files(target);
  if (migrated && *migrated) {
    // What was written reads back as a configuration object.
    auto again = kelta_config::read_legacy_config_file(target);
    kelta_fuzz::require(again.has_value());
  }
  return 0;
}
