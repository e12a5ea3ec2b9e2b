#include "kelta/i18n/locale_source.hpp"

#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelta_i18n {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_valid_key(std::string_view key) {
  if (key == "_version") return true;
  auto dot = key.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i != dot && !is_name_char(key[i])) return false;
  }
  return true;
}

bool is_locale_code(std::string_view code) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  return code.size() == 5 && lower(code[0]) && lower(code[1]) && code[2] == '-' &&
         upper(code[3]) && upper(code[4]);
}

// nlohmann's DOM parser keeps only one of two equal keys without a word, so the file is
// read through the SAX interface, which sees every key as written.
class FlatObjectReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<LocaleSourceEntry> entries;
  std::string error;

  bool null() override { return reject_value("null"); }
  bool boolean(bool) override { return reject_value("a boolean"); }
  bool number_integer(number_integer_t) override { return reject_value("a number"); }
  bool number_unsigned(number_unsigned_t) override { return reject_value("a number"); }
  bool number_float(number_float_t, const string_t&) override { return reject_value("a number"); }
  bool binary(binary_t&) override { return reject_value("binary data"); }

  bool string(string_t& val) override {
    if (depth_ == 0) return fail("the file is a string, not an object");
    entries.push_back({std::move(pending_key_), val});
    return true;
  }

  bool start_object(std::size_t) override {
    if (depth_ > 0) return reject_value("an object");
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return reject_value("an array"); }
  bool end_array() override { return true; }

  bool key(string_t& val) override {
    if (!seen_.insert(val).second) return fail(fmt::format("duplicate key \"{}\"", val));
    if (!is_valid_key(val)) return fail(fmt::format("malformed key \"{}\"", val));
    if (!entries.empty() && !(entries.back().key < val)) {
      return fail(fmt::format("key \"{}\" is out of order: it follows \"{}\" (keys must be in "
                              "ascending byte order)",
                              val, entries.back().key));
    }
    pending_key_ = val;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = fmt::format("malformed JSON at byte {}: {}", position, ex.what());
    return false;
  }

 private:
  bool reject_value(std::string_view what) {
    if (depth_ == 0) return fail(fmt::format("the file is {}, not an object", what));
    return fail(fmt::format("the value of \"{}\" is {}, not a string", pending_key_, what));
  }
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  int depth_ = 0;
  std::string pending_key_;
  std::set<std::string> seen_;
};

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return std::unexpected(fmt::format("cannot read {}: no such file", path.string()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path.string()));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return buf.str();
}

}  // namespace

std::expected<std::vector<LocaleSourceEntry>, std::string> parse_locale_source(
    std::string_view json_text) {
  FlatObjectReader reader;
  bool ok = nlohmann::json::sax_parse(json_text, &reader);
  if (!ok || !reader.error.empty()) {
    return std::unexpected(reader.error.empty() ? std::string("malformed JSON") : reader.error);
  }
  return std::move(reader.entries);
}

std::string cpp_string_literal(std::string_view bytes) {
  // Everything outside printable ASCII as a three-digit octal escape: such an escape never
  // swallows the character after it, unlike \x.
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\{:03o}", c);
    }
  }
  out += '"';
  return out;
}

std::expected<void, std::string> generate_catalogue_source(
    const std::filesystem::path& output, const std::vector<LocaleSourceFile>& inputs) {
  std::set<std::string> codes;
  std::string body;
  std::string table;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& in = inputs[i];
    if (!is_locale_code(in.code)) {
      return std::unexpected(fmt::format("\"{}\" is not a locale code of the form ll-RR", in.code));
    }
    if (!codes.insert(in.code).second) {
      return std::unexpected(fmt::format("locale {} is given twice", in.code));
    }
    auto text = read_whole_file(in.path);
    if (!text) return std::unexpected(text.error());
    auto entries = parse_locale_source(*text);
    if (!entries) return std::unexpected(fmt::format("{}: {}", in.path.string(), entries.error()));
    if (entries->empty()) return std::unexpected(fmt::format("{}: no entries", in.path.string()));

    body += fmt::format("// {}\nconstexpr Entry locale_{}[] = {{\n", in.code, i);
    for (const auto& e : *entries) {
      body += fmt::format("    {{{{{}, {}}}, {{{}, {}}}}},\n", cpp_string_literal(e.key),
                          e.key.size(), cpp_string_literal(e.text), e.text.size());
    }
    body += "};\n\n";
    table += fmt::format("    {{{{{}, {}}}, locale_{}}},\n", cpp_string_literal(in.code),
                         in.code.size(), i);
  }

  std::string source =
      "// Generated from locales/*.json by kelta-i18n-generate. Do not edit.\n"
      "#include \"compiled_catalogue.hpp\"\n\n"
      "namespace kelta_i18n::compiled {\nnamespace {\n\n" +
      body + "constexpr Locale all_locales[] = {\n" + table +
      "};\n\n}  // namespace\n\n"
      "std::span<const Locale> locales() { return all_locales; }\n\n"
      "}  // namespace kelta_i18n::compiled\n";

  auto tmp = output;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << source;
    out.close();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return std::unexpected(fmt::format("cannot write {}", tmp.string()));
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, output, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected(fmt::format("cannot write {}", output.string()));
  }
  return {};
}

}  // namespace kelta_i18n
