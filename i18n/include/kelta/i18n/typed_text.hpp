// Refusing a typed text the GUI toolkit could not hold.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kelta_i18n {

// The toolkit keeps characters in 16 bits: a character above U+FFFF typed or pasted into a
// field (an emoji, a rare CJK ideograph), and any such character already in a field that
// is edited, becomes U+FFFD in the field's text. True when `utf8` holds one, so a caller can
// refuse the text instead of sending what the user did not type.
bool holds_replaced_character(std::string_view utf8);

struct TypedField {
  std::string_view text;
  std::string_view label_key;  // the catalogue key of the field's label
};

// The error text ("error.unsupported_character") naming the first of `fields` whose text
// holds U+FFFD; none when no field does.
std::optional<std::string> replaced_character_message(std::initializer_list<TypedField> fields);

}  // namespace kelta_i18n
