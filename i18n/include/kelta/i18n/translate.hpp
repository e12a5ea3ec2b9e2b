// Translation lookup with locale fallback, the process-wide current locale, and filling of
// %{name} placeholders.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelta/i18n/catalogue.hpp"

namespace kelta_i18n {

// The process-wide store, built from the compiled catalogue by the first caller (whichever
// thread that is; concurrent first callers wait for that one build) and never destroyed.
const TranslationCatalogue& translation_store();

// The text of `key` in `store`: tries `locale`, then the locale cut before its last '-' (with
// any trailing "-x" removed) as long as a '-' is left, then "en-US". None when even en-US
// lacks the key. "zh-Hant-TW" tries zh-Hant-TW, zh-Hant, zh, en-US.
std::optional<std::string_view> translate(const TranslationCatalogue& store,
                                          std::string_view locale, std::string_view key);

// The same over the process-wide store.
std::optional<std::string_view> translate(std::string_view locale, std::string_view key);

// The same for the current locale.
std::optional<std::string_view> translate(std::string_view key);

// Replaces the current locale as a whole; any text is accepted. Safe from any thread; every
// later lookup uses the new code. The locale is "en-US" until the first call.
void set_current_locale(std::string_view locale);
std::string current_locale();

struct Placeholder {
  std::string_view name;   // without the %{ }
  std::string_view value;
};

// Replaces each %{name} whose name has a value, in one pass over `text`: an inserted value
// is never scanned again, and a placeholder without a value stays as it is.
std::string fill_placeholders(std::string_view text, std::span<const Placeholder> values);
std::string fill_placeholders(std::string_view text, std::initializer_list<Placeholder> values);

// What a screen shows for `key`: its text in the current locale (or `locale`), or the key
// itself when no text exists, with the placeholders filled.
std::string tr(std::string_view key, std::initializer_list<Placeholder> values = {});
std::string tr_in(std::string_view locale, std::string_view key,
                  std::initializer_list<Placeholder> values = {});

}  // namespace kelta_i18n
