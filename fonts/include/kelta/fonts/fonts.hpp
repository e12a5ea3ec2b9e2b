// System font discovery: the first existing file of a fixed candidate list per script, loaded
// once (mapped, see FontBytes) and arranged into the toolkit's two font families.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelta_fonts {

inline constexpr std::string_view default_font_root = "/usr/share/fonts";

// Name of the toolkit's own built-in font in the default definitions.
inline constexpr std::string_view builtin_font_name = "default";

// A font file's bytes. Mapped read-only where the file allows it: only the pages a glyph
// lookup touches are read and kept resident, and they are the system file cache's own, shared
// with every other program using the font. Otherwise a copy in memory. The file must not be
// truncated in place while mapped (package upgrades replace font files, they do not rewrite
// them).
class FontBytes {
 public:
  explicit FontBytes(std::vector<std::uint8_t> copy);
  ~FontBytes();
  FontBytes(const FontBytes&) = delete;
  FontBytes& operator=(const FontBytes&) = delete;

  // The file mapped, or read when it cannot be mapped; the errors of read_font_file.
  static std::expected<std::shared_ptr<const FontBytes>, std::string> load(const std::filesystem::path& path);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  bool mapped() const { return mapped_; }

 private:
  FontBytes(const std::uint8_t* mapped, std::size_t size);
  std::vector<std::uint8_t> copy_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

// One font: the bytes of a file (face 0 of a collection) or the toolkit's built-in font.
struct FontData {
  std::shared_ptr<const FontBytes> bytes;  // null for the built-in font
  std::filesystem::path path;                              // empty for the built-in font
  bool builtin() const { return bytes == nullptr; }
};

struct FontDefinitions {
  // In the order the fonts were added; names are unique.
  std::vector<std::pair<std::string, FontData>> font_data;
  // Font names tried in order for every glyph.
  std::vector<std::string> proportional;
  std::vector<std::string> monospace;

  const FontData* find(std::string_view name) const;
};

// The toolkit's defaults: its built-in font alone in both families.
FontDefinitions default_font_definitions();

// Reports of this library (level words "DEBUG", "INFO", "WARN"). No receiver by default, so
// they are dropped; tests attach one to observe them.
enum class ReportLevel { Debug, Info, Warn };
using ReportSink = std::function<void(ReportLevel, std::string_view)>;
void set_report_sink(ReportSink sink);

// Each finder tests its candidates in order (existence only: a readable metadata, links
// followed, directories included) and returns the first, or none with a warning.
// `root` stands for /usr/share/fonts in every candidate.
std::optional<std::filesystem::path> find_latin_font(const std::filesystem::path& root = default_font_root);
std::optional<std::filesystem::path> find_symbol_font(const std::filesystem::path& root = default_font_root);
std::optional<std::filesystem::path> find_cjk_font(const std::filesystem::path& root = default_font_root);
std::optional<std::filesystem::path> find_thai_font(const std::filesystem::path& root = default_font_root);
std::optional<std::filesystem::path> find_emoji_font(const std::filesystem::path& root = default_font_root);

// The candidate paths of one script relative to the root, in order (for the finders and
// the tests that lay out fixture trees).
enum class Script { Latin, Symbols, Cjk, Thai, Emoji };
const std::vector<std::string_view>& font_candidates(Script script);

// The largest system fonts (CJK collections) are a few tens of MiB: a font file larger than
// this is not read.
inline constexpr std::size_t max_font_file_bytes = 128u << 20;

// The whole file, or "Failed to load font {path}: {reason}". A directory or an empty file
// is an error, so no empty font ever reaches the toolkit.
std::expected<std::vector<std::uint8_t>, std::string> read_font_file(const std::filesystem::path& path);

// The defaults plus the first font found for each script: Latin first in the proportional
// list, symbols second there and first in monospace, CJK, Thai and emoji appended.
FontDefinitions load_font_definitions(const std::filesystem::path& root = default_font_root);

}  // namespace kelta_fonts
