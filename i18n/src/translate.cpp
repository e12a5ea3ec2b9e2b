/*
 * Finds the text for a key and fills in its placeholders. tr and tr_in resolve the key through
 * translate, which tries ever shorter locale codes and then en-US; a key found nowhere is shown
 * itself. The shared catalogue and the locale slot are built on first use and never destroyed, so
 * they can be read until the process ends.
 */
#include "kelta/i18n/translate.hpp"

#include <atomic>
#include <mutex>
#include <set>

namespace kelta_i18n {
namespace {

constexpr std::string_view kFallbackLocale = "en-US";

// The current locale is a pointer into a set of interned codes that is never shrunk, so a
// reader needs one atomic load and no lock, and a code it holds stays valid forever. The set
// only grows by the distinct codes the program ever sets (a handful).
struct LocaleSlot {
  // Guards interned; current is read without it.
  std::mutex mutex;
  std::set<std::string, std::less<>> interned;
  std::atomic<const std::string*> current{nullptr};
};

LocaleSlot& locale_slot() {
  static LocaleSlot* slot = [] {
    auto* s = new LocaleSlot;
    // Stored before the slot is returned to anyone, so readers never meet the null pointer.
    s->current.store(&*s->interned.emplace(kFallbackLocale).first, std::memory_order_release);
    return s;
  }();
  return *slot;
}

bool is_placeholder_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

const TranslationCatalogue& translation_store() {
  static const TranslationCatalogue* store = new TranslationCatalogue(build_translation_catalogue());
  return *store;
}

std::optional<std::string_view> translate(const TranslationCatalogue& store,
                                          std::string_view locale, std::string_view key) {
  if (auto text = store.find(locale, key)) return text;
  std::string_view cut = locale;
  // "de-CH-x-a" is looked up as itself, "de-CH" and "de", then en-US: an "-x" left at the end by a
  // cut is dropped too.
  for (auto dash = cut.rfind('-'); dash != std::string_view::npos; dash = cut.rfind('-')) {
    cut = cut.substr(0, dash);
    while (cut.ends_with("-x")) cut.remove_suffix(2);
    if (auto text = store.find(cut, key)) return text;
  }
  return store.find(kFallbackLocale, key);
}

std::optional<std::string_view> translate(std::string_view locale, std::string_view key) {
  return translate(translation_store(), locale, key);
}

std::optional<std::string_view> translate(std::string_view key) {
  const std::string* locale = locale_slot().current.load(std::memory_order_acquire);
  return translate(translation_store(), *locale, key);
}

void set_current_locale(std::string_view locale) {
  LocaleSlot& slot = locale_slot();
  std::lock_guard lock(slot.mutex);
  auto it = slot.interned.find(locale);
  if (it == slot.interned.end()) it = slot.interned.emplace(locale).first;
  // Release pairs with the readers' acquire, so they see the finished string behind the pointer.
  slot.current.store(&*it, std::memory_order_release);
}

std::string current_locale() {
  return *locale_slot().current.load(std::memory_order_acquire);
}

// In "Hi %{user}" the name is the four bytes from 5 and reading resumes at 10. Inserted values are
// not scanned again, so a "%{...}" inside one stays literal.
std::string fill_placeholders(std::string_view text, std::span<const Placeholder> values) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '{') {
      std::size_t end = i + 2;
      while (end < text.size() && is_placeholder_name_char(text[end])) ++end;
      if (end < text.size() && text[end] == '}' && end > i + 2) {
        std::string_view name = text.substr(i + 2, end - i - 2);
        const Placeholder* match = nullptr;
        // The first of several values with the same name wins.
        for (const auto& v : values) {
          if (v.name == name) {
            match = &v;
            break;
          }
        }
        if (match) {
          out += match->value;
          i = end + 1;
          continue;
        }
      }
    }
    // Unknown names, "%{}" and unclosed placeholders are copied unchanged, byte by byte.
    out += text[i];
    ++i;
  }
  return out;
}

std::string fill_placeholders(std::string_view text, std::initializer_list<Placeholder> values) {
  return fill_placeholders(text, std::span<const Placeholder>(values.begin(), values.size()));
}

std::string tr(std::string_view key, std::initializer_list<Placeholder> values) {
  // The filled text is a new string, so it does not depend on key's storage.
  return fill_placeholders(translate(key).value_or(key), values);
}

std::string tr_in(std::string_view locale, std::string_view key,
                  std::initializer_list<Placeholder> values) {
  return fill_placeholders(translate(locale, key).value_or(key), values);
}

}  // namespace kelta_i18n
