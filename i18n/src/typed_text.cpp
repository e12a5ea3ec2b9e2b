/*
 * Searches field texts for U+FFFD and words an error for the first that holds it.
 */
#include "kelta/i18n/typed_text.hpp"

#include "kelta/i18n/translate.hpp"

namespace kelta_i18n {

bool holds_replaced_character(std::string_view utf8) {
  // These are its UTF-8 bytes; one the user pasted deliberately matches too.
  return utf8.find("\xEF\xBF\xBD") != std::string_view::npos;
}

std::optional<std::string> replaced_character_message(std::initializer_list<TypedField> fields) {
  for (const auto& f : fields) {
    if (!holds_replaced_character(f.text)) continue;
    const std::string label = tr(f.label_key);
    return tr("error.unsupported_character", {{"field", label}});
  }
  return std::nullopt;
}

}  // namespace kelta_i18n
