// The translation store: for each locale code a table from text key to text, filled once
// from the catalogue compiled into the program and only read afterwards.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelta_i18n {

using TranslationEntry = std::pair<std::string_view, std::string_view>;  // key, text

class TranslationCatalogue {
 public:
  using Table = std::map<std::string, std::string, std::less<>>;

  // Adds key-to-text entries to one locale's table; the table comes into being with its
  // first entry. A key added again replaces its text.
  void add_entries(std::string_view locale, std::span<const TranslationEntry> entries);

  // Exact lookup, case included: none when the locale has no table or the table lacks the key.
  // The returned text lives as long as the catalogue.
  std::optional<std::string_view> find(std::string_view locale, std::string_view key) const;

  // The table of one locale, or null when the locale has none.
  const Table* table(std::string_view locale) const;

  // The locale codes that have a table, in ascending byte order.
  std::vector<std::string_view> locales() const;

  // Number of entries over all locales.
  std::size_t entry_count() const;

 private:
  std::map<std::string, Table, std::less<>> tables_;
};

// Builds a store holding every entry of the compiled catalogue (en-US, ja-JP, ko-KR, ru-RU,
// zh-CN). Leaves the current locale alone.
TranslationCatalogue build_translation_catalogue();

// How often build_translation_catalogue has run in this process (the shared store must be
// built exactly once).
std::size_t catalogue_build_count();

}  // namespace kelta_i18n
