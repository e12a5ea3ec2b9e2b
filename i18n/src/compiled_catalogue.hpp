// The catalogue data that the build step generates from locales/*.json.
#pragma once

#include <span>
#include <string_view>

namespace kelta_i18n::compiled {

struct Entry {
  std::string_view key;
  std::string_view text;
};

struct Locale {
  std::string_view code;
  std::span<const Entry> entries;  // keys in ascending byte order
};

// The locales in the order the build was given them (en-US first).
std::span<const Locale> locales();

}  // namespace kelta_i18n::compiled
