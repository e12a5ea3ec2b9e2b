/*
 * Converts wrapper arguments to and from one flat JSON object whose `protocol` member says which
 * payload it carries. Writing goes through Writer, which appends members to a single string and
 * refuses text that is not UTF-8. Reading takes two stages: read_document lets Collector turn the
 * parser's events into a Document of top-level members, then read_payload matches those members
 * against a table of fields and fills the struct. Errors travel as strings in std::expected, and
 * the reader's own checks add a line and column but name only the kind of a value, not its
 * content.
 */
#include "kelta/connection/wrapper_args.hpp"

#include "kelta/sdk/util/util.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <iterator>
#include <memory>

namespace kelta_connection {
namespace {

// --- Writer ------------------------------------------------------------------------------

class Writer {
 public:
  // Checked before anything is appended; the message names the field and leaves the value out,
  // since fields such as `password` pass through here.
  std::expected<void, std::string> text(std::string_view name, std::string_view value) {
    if (!kelta_util::is_valid_utf8(value)) {
      return std::unexpected(fmt::format("invalid UTF-8 in field `{}`", name));
    }
    key(name);
    quoted(value);
    return {};
  }
  // An absent value is still written, as null, so the member is present in every output.
  std::expected<void, std::string> opt_text(std::string_view name,
                                            const std::optional<std::string>& value) {
    if (value) return text(name, *value);
    key(name);
    out_ += "null";
    return {};
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  std::expected<void, std::string> list(std::string_view name,
                                        const std::vector<std::string>& values) {
    // All elements are checked before the key is written, so a failure leaves no half-written
    // array behind.
    for (const auto& v : values) {
      if (!kelta_util::is_valid_utf8(v)) {
        return std::unexpected(fmt::format("invalid UTF-8 in field `{}`", name));
      }
    }
    key(name);
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_ += ',';
      quoted(values[i]);
    }
    out_ += ']';
    return {};
  }
  // Must be the first call: it opens the object, and key() puts a comma before every later member
  // without checking whether one came before.
  void tag(std::string_view protocol) {
    out_ += "{\"protocol\":";
    quoted(protocol);
  }
  // Must be the last call, as it closes the object and moves the buffer out of the writer.
  std::string finish() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void key(std::string_view name) {
    out_ += ',';
    quoted(name);
    out_ += ':';
  }
  void quoted(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (char ch : value) {
      // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the `< 0x20`
      // test below; as unsigned it is copied through unchanged.
      auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xF];
          } else {
            out_ += ch;
          }
      }
    }
    out_ += '"';
  }

  std::string out_;
};

// Returns from the enclosing function on the first error and drops the text built so far. The
// expression is evaluated once, and the do/while makes the macro a single statement.
#define KELTA_TRY(expr)                                    \
  do {                                                     \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

// The names here must match those in rdp_fields(), or the reader skips the member as unknown and
// reports a required one as missing. The order is free for the reader, except that tag() comes
// first.
std::expected<std::string, std::string> write_rdp(const FreeRdpWrapperArgs& a) {
  Writer w;
  w.tag("rdp");
  KELTA_TRY(w.text("title", a.title));
  w.boolean("fullscreen", a.fullscreen);
  w.boolean("multimon", a.multimon);
  KELTA_TRY(w.opt_text("window_size", a.window_size));
  w.boolean("usb", a.usb);
  w.boolean("usb_auto_connect", a.usb_auto_connect);
  KELTA_TRY(w.opt_text("spice_vv", a.spice_vv));
  KELTA_TRY(w.opt_text("blackusb", a.blackusb));
  KELTA_TRY(w.list("rdp_args", a.rdp_args));
  KELTA_TRY(w.text("username", a.username));
  KELTA_TRY(w.text("password", a.password));
  KELTA_TRY(w.text("gateway_username", a.gateway_username));
  KELTA_TRY(w.text("gateway_password", a.gateway_password));
  KELTA_TRY(w.text("vmid", a.vmid));
  KELTA_TRY(w.text("vmname", a.vmname));
  KELTA_TRY(w.text("host", a.host));
  KELTA_TRY(w.text("freerdp_version", a.freerdp_version));
  KELTA_TRY(w.text("language", a.language));
  w.boolean("menubar", a.menubar);
  return w.finish();
}

// Pairs with moonlight_fields() in the same way: a member added here needs an entry there to be
// read back.
std::expected<std::string, std::string> write_moonlight(const MoonlightWrapperArgs& a) {
  Writer w;
  w.tag("moonlight");
  KELTA_TRY(w.text("title", a.title));
  w.boolean("fullscreen", a.fullscreen);
  w.boolean("usb", a.usb);
  w.boolean("usb_auto_connect", a.usb_auto_connect);
  KELTA_TRY(w.opt_text("spice_vv", a.spice_vv));
  KELTA_TRY(w.opt_text("blackusb", a.blackusb));
  KELTA_TRY(w.list("moonlight_args", a.moonlight_args));
  KELTA_TRY(w.text("language", a.language));
  return w.finish();
}

#undef KELTA_TRY

// --- Reader ------------------------------------------------------------------------------
//
// The text goes through nlohmann's SAX parser, which reports every member of the top-level
// object, repeated ones included (a DOM would keep only one). The values of the top-level
// members are kept in the small form the record needs; nested values are only walked.

enum class Kind { Null, Boolean, Number, String, Array, Object };

// The words are made to fit into "invalid type: {}, expected ..." and carry their own article.
std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "a boolean";
    case Kind::Number: return "a number";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

// `kind` says which of the other members counts: `boolean` for Boolean, `text` for String, and the
// last two for Array. Numbers and objects keep only their kind.
struct TopValue {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;
  std::vector<std::string> strings;      // the elements of an array that holds strings
  std::optional<Kind> non_string_element;  // the first element that is not a string
};

struct Member {
  std::string key;
  TopValue value;
  std::size_t offset = 0;  // where the member's key was read
};

struct Document {
  Kind root = Kind::Null;
  std::vector<Member> members;  // when the root is an object, in document order
  // How far the parser had read when the root value ended; messages about the whole document, such
  // as a missing field, point here.
  std::size_t end_offset = 0;
};

// An iterator over the text that publishes how far the parser has read, so the reader's
// descriptions can say where a problem is.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // The parser works on its own copies of the iterator, so progress goes through the shared
  // counter `read` and not through a member. A null `read` turns publishing off.
  CountingIterator(const char* p, const char* begin, std::size_t* read)
      : p_(p), begin_(begin), read_(read) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (read_ != nullptr) *read_ = static_cast<std::size_t>(p_ - begin_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Compares positions only, so the end iterator matches although it has no counter.
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char* begin_ = nullptr;
  std::size_t* read_ = nullptr;
};

class Collector {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // Holds references: `read` is the counter the iterator keeps updating, so each event sees the
  // current position. Both objects must outlive the collector.
  Collector(Document& doc, const std::size_t& read) : doc_(doc), read_(read) {}

  bool null() { return scalar(Kind::Null); }
  bool boolean(bool v) {
    if (in_member()) doc_.members.back().value.boolean = v;
    return scalar(Kind::Boolean);
  }
  bool number_integer(number_integer_t) { return scalar(Kind::Number); }
  bool number_unsigned(number_unsigned_t) { return scalar(Kind::Number); }
  bool number_float(number_float_t, const string_t&) { return scalar(Kind::Number); }
  // Three cases: a member's own value is stored as its text, an element of a member's array joins
  // `strings`, and a string nested deeper is dropped. The second returns early because scalar()
  // would record the element as one that is not a string.
  bool string(string_t& v) {
    if (in_member()) {
      doc_.members.back().value.text = std::move(v);
    } else if (depth_ == 2 && in_top_array_) {
      doc_.members.back().value.strings.push_back(std::move(v));
      return true;
    }
    return scalar(Kind::String);
  }
  // Part of the interface the parser demands; JSON text has no binary values.
  bool binary(binary_t&) { return scalar(Kind::Array); }

  bool start_object(std::size_t) { return open(Kind::Object); }
  bool key(string_t& k) {
    // The member is added before its value is parsed, so members.back() is the current member in
    // every value event that follows. Keys of nested objects come at a greater depth and are
    // ignored.
    if (depth_ == 1 && doc_.root == Kind::Object) {
      Member m;
      m.key = std::move(k);
      // The key has just been read, so this offset lies behind its closing quote.
      m.offset = read_;
      doc_.members.push_back(std::move(m));
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }

  // Returning false stops the parse; the description stays here for read_document to fetch.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = describe_syntax_error(ex.what());
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // nlohmann's message names the position; the "last read" part would echo record bytes
  // (passwords among them) and is left out.
  static std::string describe_syntax_error(std::string what) {
    if (what.starts_with("[json.exception.")) {
      auto close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    auto last_read = what.find("; last read: '");
    if (last_read != std::string::npos) {
      std::string expected;
      // Searched from the end, because the echoed bytes may themselves contain this sequence. Only
      // what follows the last one is kept, so "...; last read: '{x'; expected string literal"
      // shrinks to "...; expected string literal".
      auto exp = what.rfind("'; expected ");
      if (exp != std::string::npos && exp >= last_read) expected = what.substr(exp + 1);
      what.erase(last_read);
      what += expected;
    }
    return what;
  }

  // A value directly inside the top-level object (only an object has members there).
  bool in_member() const {
    return depth_ == 1 && doc_.root == Kind::Object && !doc_.members.empty();
  }

  // Files the kind under what the current depth stands for: 0 is the root, 1 a member's value, 2
  // an element of a member's array. Anything deeper is dropped. Must run before open() raises the
  // depth.
  void set_value(Kind k) {
    if (depth_ == 0) {
      doc_.root = k;
    } else if (in_member()) {
      doc_.members.back().value.kind = k;
    } else if (depth_ == 2 && in_top_array_) {
      auto& v = doc_.members.back().value;
      // Only the first offender is kept: ["a", 1, null] records a number.
      if (!v.non_string_element) v.non_string_element = k;
    }
  }
  bool scalar(Kind k) {
    set_value(k);
    if (depth_ == 0) doc_.end_offset = read_;
    return true;
  }
  bool open(Kind k) {
    set_value(k);
    // Still at depth 1 here, so this marks only an array that is directly a member's value. An
    // array inside that array does not set the flag again.
    if (in_member() && k == Kind::Array) in_top_array_ = true;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    // Back at depth 1 the member's value is complete; without the reset, scalars inside a
    // following object member would be taken for array elements.
    if (depth_ == 1) in_top_array_ = false;
    if (depth_ == 0) doc_.end_offset = read_;
    return true;
  }

  Document& doc_;
  const std::size_t& read_;
  int depth_ = 0;
  bool in_top_array_ = false;
  std::optional<std::string> error_;
};

// Line and column (both from 1) of a byte offset.
std::string position(std::string_view text, std::size_t offset) {
  // Clamped, so an offset past the end gives the position behind the last byte.
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

// Succeeds for any well-formed JSON, whatever its root, so callers must check `root`. Strict mode
// makes text after the root value an error.
std::expected<Document, std::string> read_document(std::string_view text) {
  Document doc;
  std::size_t read = 0;
  Collector collector(doc, read);
  CountingIterator first(text.data(), text.data(), &read);
  // Has no counter, since it only marks the end and must not overwrite the progress.
  CountingIterator last(text.data() + text.size(), text.data(), nullptr);
  bool ok = nlohmann::json::sax_parse(first, last, &collector, nlohmann::json::input_format_t::json,
                                      /*strict=*/true);
  if (!ok) return std::unexpected(collector.error().value_or("parse error"));
  return doc;
}

enum class FieldType { Text, Boolean, OptText, TextList };

// Ties a JSON member name to the struct member it fills. The alternative held by `target` also
// fixes which JSON kinds are accepted, so no separate type tag is needed.
template <typename T>
struct Field {
  std::string_view name;
  // When false, an absent member leaves the value that T{} gives.
  bool required;
  std::variant<std::string T::*, bool T::*, std::optional<std::string> T::*,
               std::vector<std::string> T::*>
      target;
};

// The cases follow the order of the alternatives in Field::target, as does the switch in
// read_payload; all three must change together.
std::string_view expected_name(std::size_t type_index) {
  switch (type_index) {
    case 0: return "a string";
    case 1: return "a boolean";
    case 2: return "a string or null";
    default: return "an array of strings";
  }
}

// Walks the members in document order, then looks for required fields that never came. A type
// error or duplicate is thus reported before a missing field, and of several missing ones the
// first in the table is named.
template <typename T>
std::expected<T, std::string> read_payload(std::string_view text, const Document& doc,
                                           const std::vector<Field<T>>& fields,
                                           std::string_view struct_name) {
  if (doc.root != Kind::Object) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct {} at {}",
                                       kind_name(doc.root), struct_name,
                                       position(text, doc.end_offset)));
  }
  T out{};
  std::vector<bool> seen(fields.size(), false);
  for (const Member& m : doc.members) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != m.key) ++i;
    // Lets `protocol` and members unknown to this table pass, whatever their type and even when
    // repeated.
    if (i == fields.size()) continue;  // not a member of this payload
    const Field<T>& f = fields[i];
    if (seen[i]) {
      return std::unexpected(
          fmt::format("duplicate field `{}` at {}", f.name, position(text, m.offset)));
    }
    seen[i] = true;
    const TopValue& v = m.value;
    // Shared by all cases; it takes the kind to blame, which for a list can be that of an element.
    auto wrong = [&](Kind found) {
      return std::unexpected(fmt::format("invalid type: {}, expected {} for field `{}` at {}",
                                         kind_name(found), expected_name(f.target.index()), f.name,
                                         position(text, m.offset)));
    };
    switch (f.target.index()) {
      case 0:
        if (v.kind != Kind::String) return wrong(v.kind);
        out.*std::get<0>(f.target) = v.text;
        break;
      case 1:
        if (v.kind != Kind::Boolean) return wrong(v.kind);
        out.*std::get<1>(f.target) = v.boolean;
        break;
      case 2:
        // Only optional text accepts null; a null for a required or plain field is a type error.
        if (v.kind == Kind::Null) {
          out.*std::get<2>(f.target) = std::nullopt;
        } else if (v.kind == Kind::String) {
          out.*std::get<2>(f.target) = v.text;
        } else {
          return wrong(v.kind);
        }
        break;
      case 3:
        if (v.kind != Kind::Array) return wrong(v.kind);
        // An array with a wrong element fails as a whole: ["a", 1] gives "a number, expected an
        // array of strings". An empty array is accepted.
        if (v.non_string_element) return wrong(*v.non_string_element);
        out.*std::get<3>(f.target) = v.strings;
        break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(fmt::format("missing field `{}` at {}", fields[i].name,
                                         position(text, doc.end_offset)));
    }
  }
  return out;
}

// The members marked false may be absent from the text, although write_rdp writes them all.
// Marking a new member true makes texts without it unreadable.
const std::vector<Field<FreeRdpWrapperArgs>>& rdp_fields() {
  using A = FreeRdpWrapperArgs;
  // Allocated once and never freed, so the reference stays valid even during program exit.
  static const auto* fields = new std::vector<Field<A>>{
      {"title", true, &A::title},
      {"fullscreen", true, &A::fullscreen},
      {"multimon", false, &A::multimon},
      {"window_size", false, &A::window_size},
      {"usb", true, &A::usb},
      {"usb_auto_connect", true, &A::usb_auto_connect},
      {"spice_vv", false, &A::spice_vv},
      {"blackusb", false, &A::blackusb},
      {"rdp_args", true, &A::rdp_args},
      {"username", true, &A::username},
      {"password", true, &A::password},
      {"gateway_username", true, &A::gateway_username},
      {"gateway_password", true, &A::gateway_password},
      {"vmid", true, &A::vmid},
      {"vmname", true, &A::vmname},
      {"host", true, &A::host},
      {"freerdp_version", true, &A::freerdp_version},
      {"language", false, &A::language},
      {"menubar", false, &A::menubar},
  };
  return *fields;
}

const std::vector<Field<MoonlightWrapperArgs>>& moonlight_fields() {
  using A = MoonlightWrapperArgs;
  static const auto* fields = new std::vector<Field<A>>{
      {"title", true, &A::title},
      {"fullscreen", true, &A::fullscreen},
      {"usb", true, &A::usb},
      {"usb_auto_connect", true, &A::usb_auto_connect},
      {"spice_vv", false, &A::spice_vv},
      {"blackusb", false, &A::blackusb},
      {"moonlight_args", true, &A::moonlight_args},
      {"language", false, &A::language},
  };
  return *fields;
}

}  // namespace

// Fails only when a text field is not valid UTF-8; the error names that field.
std::expected<std::string, std::string> WrapperArgs::serialize() const {
  if (const auto* rdp = std::get_if<FreeRdpWrapperArgs>(&payload)) return write_rdp(*rdp);
  return write_moonlight(std::get<MoonlightWrapperArgs>(payload));
}

// Finds the tag first and picks the field table by it, so `protocol` may stand anywhere in the
// object.
std::expected<WrapperArgs, std::string> WrapperArgs::deserialize(std::string_view text) {
  auto doc = read_document(text);
  if (!doc) return std::unexpected(doc.error());
  if (doc->root != Kind::Object) {
    return std::unexpected(fmt::format("invalid type: {}, expected an object tagged by `protocol` at {}",
                                       kind_name(doc->root), position(text, doc->end_offset)));
  }
  const Member* tag = nullptr;
  // Runs through all members and does not stop at the first match, so that a second `protocol` is
  // noticed.
  for (const Member& m : doc->members) {
    if (m.key != "protocol") continue;
    if (tag != nullptr) {
      return std::unexpected(
          fmt::format("duplicate field `protocol` at {}", position(text, m.offset)));
    }
    tag = &m;
  }
  if (tag == nullptr) {
    return std::unexpected(
        fmt::format("missing field `protocol` at {}", position(text, doc->end_offset)));
  }
  if (tag->value.kind != Kind::String) {
    return std::unexpected(fmt::format("invalid type: {}, expected a string for field `protocol` at {}",
                                       kind_name(tag->value.kind), position(text, tag->offset)));
  }
  if (tag->value.text == "rdp") {
    auto p = read_payload(text, *doc, rdp_fields(), "FreeRdpWrapperArgs");
    if (!p) return std::unexpected(p.error());
    return WrapperArgs{std::move(*p)};
  }
  if (tag->value.text == "moonlight") {
    auto p = read_payload(text, *doc, moonlight_fields(), "MoonlightWrapperArgs");
    if (!p) return std::unexpected(p.error());
    return WrapperArgs{std::move(*p)};
  }
  // The unknown name is left out of the message; only its position is given.
  return std::unexpected(fmt::format("unknown variant of `protocol`, expected `rdp` or `moonlight` at {}",
                                     position(text, tag->offset)));
}

std::expected<WrapperArgs, std::string> parse_wrapper_args(std::string_view text) {
  return WrapperArgs::deserialize(text);
}

// Reads the untagged form, which always means the rdp payload. A `protocol` member is not needed,
// and if there is one it is skipped like any unknown member. The root check is left to
// read_payload.
std::expected<FreeRdpWrapperArgs, std::string> parse_legacy_wrapper_args(std::string_view text) {
  auto doc = read_document(text);
  if (!doc) return std::unexpected(doc.error());
  return read_payload(text, *doc, rdp_fields(), "FreeRdpWrapperArgs");
}

}  // namespace kelta_connection
