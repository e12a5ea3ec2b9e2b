// Reading the locale source files (one flat JSON object from key to text per locale) and
// turning them into the C++ data compiled into the catalogue. Used by the build step.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelta_i18n {

struct LocaleSourceEntry {
  std::string key;
  std::string text;
  bool operator==(const LocaleSourceEntry&) const = default;
};

// Parses one locale file. Fails, with a message naming the fault, on malformed JSON or
// UTF-8, anything but one flat object of strings, a duplicate key, keys not in ascending
// byte order, or a key that is neither "_version" nor namespace.name (lower-case letters,
// digits and underscores on both sides of the one dot).
std::expected<std::vector<LocaleSourceEntry>, std::string> parse_locale_source(
    std::string_view json_text);

struct LocaleSourceFile {
  std::string code;  // en-US
  std::filesystem::path path;
};

// Reads and checks every file, then writes the C++ source of the compiled catalogue to
// `output` (through a temporary file, so a failed run leaves no output behind). The
// locales keep the given order.
std::expected<void, std::string> generate_catalogue_source(
    const std::filesystem::path& output, const std::vector<LocaleSourceFile>& inputs);

// A C++ string literal (quotes included) holding exactly the bytes of `bytes`.
std::string cpp_string_literal(std::string_view bytes);

}  // namespace kelta_i18n
