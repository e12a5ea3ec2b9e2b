/*
 * Copies the compiled locale entries into one table per locale and answers exact lookups; falling
 * back to another locale is left to the caller. build_translation_catalogue passes entries one by
 * one through add_entries, and the lookups then read tables_. The views they return point into the
 * catalogue, so they must not outlive it.
 */
#include "kelta/i18n/catalogue.hpp"

#include <atomic>

#include "compiled_catalogue.hpp"

namespace kelta_i18n {
namespace {
std::atomic<std::size_t> g_builds{0};
}

void TranslationCatalogue::add_entries(std::string_view locale,
                                       std::span<const TranslationEntry> entries) {
  // Returning before the emplace keeps a locale without entries out of locales().
  if (entries.empty()) return;
  auto it = tables_.find(locale);
  if (it == tables_.end()) it = tables_.emplace(std::string(locale), Table{}).first;
  // A key added again takes the later text, which invalidates views of the old one.
  for (const auto& [key, text] : entries) it->second.insert_or_assign(std::string(key), std::string(text));
}

std::optional<std::string_view> TranslationCatalogue::find(std::string_view locale,
                                                           std::string_view key) const {
  const Table* t = table(locale);
  if (!t) return std::nullopt;
  auto it = t->find(key);
  if (it == t->end()) return std::nullopt;
  return std::string_view(it->second);
}

const TranslationCatalogue::Table* TranslationCatalogue::table(std::string_view locale) const {
  auto it = tables_.find(locale);
  return it == tables_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> TranslationCatalogue::locales() const {
  std::vector<std::string_view> out;
  out.reserve(tables_.size());
  for (const auto& [code, t] : tables_) out.emplace_back(code);
  return out;
}

std::size_t TranslationCatalogue::entry_count() const {
  std::size_t n = 0;
  for (const auto& [code, t] : tables_) n += t.size();
  return n;
}

TranslationCatalogue build_translation_catalogue() {
  // Relaxed order suffices: the counter publishes no other data.
  g_builds.fetch_add(1, std::memory_order_relaxed);
  TranslationCatalogue store;
  for (const auto& locale : compiled::locales()) {
    for (const auto& e : locale.entries) {
      const TranslationEntry one[] = {{e.key, e.text}};
      store.add_entries(locale.code, one);
    }
  }
  return store;
}

std::size_t catalogue_build_count() { return g_builds.load(std::memory_order_relaxed); }

}  // namespace kelta_i18n
