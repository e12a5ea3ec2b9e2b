/*
 * Finds one font file per script under a root folder and builds the toolkit's font families from
 * what it finds. load_font_definitions starts with the built-in font, then for each script lets
 * find_font pick the first existing candidate, loads it through FontBytes::load and places its
 * name in the family lists. A script without a usable font is skipped, so the result holds at
 * least the built-in font. Progress and warnings go to one process-wide sink, guarded by a mutex.
 */
#include "kelta/fonts/fonts.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "kelta/sdk/util/safe_file.hpp"

namespace kelta_fonts {
namespace {

std::mutex& sink_mutex() {
  static auto* m = new std::mutex;  // leaked: reports may come from any thread at exit
  return *m;
}
// Callers must hold sink_mutex() while they use the slot.
ReportSink& sink_slot() {
  static auto* s = new ReportSink;
  return *s;
}

// The sink runs under the lock, so calls to it never overlap. It must not call back into functions
// that report or into set_report_sink, because the mutex is not recursive.
void report(ReportLevel level, std::string_view text) {
  std::lock_guard lock(sink_mutex());
  if (sink_slot()) sink_slot()(level, text);
}

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;  // follows links; files and directories alike
}

struct ScriptInfo {
  std::string_view label;  // in "Found {} font: {}"
  std::string_view missing;
};

ScriptInfo info(Script s) {
  switch (s) {
    case Script::Latin: return {"Latin", "No Latin font found"};
    case Script::Symbols:
      return {"Symbol", "No Symbol font found, special symbols may not display properly"};
    case Script::Cjk: return {"CJK", "No CJK font found"};
    case Script::Thai: return {"Thai", "No Thai font found, will use fallback"};
    case Script::Emoji:
      return {"Emoji", "No Emoji font found, emoji display may not work properly"};
  }
  return {};
}

// Stops at the first path that exists, without checking that it can be read as a font.
std::optional<std::filesystem::path> find_font(Script s, const std::filesystem::path& root) {
  for (auto rel : font_candidates(s)) {
    // Candidates must stay relative: joining an absolute path would discard `root`.
    auto p = root / rel;
    if (path_exists(p)) {
      report(ReportLevel::Debug, fmt::format("Found {} font: {}", info(s).label, p.string()));
      return p;
    }
  }
  report(ReportLevel::Warn, info(s).missing);
  return std::nullopt;
}

}  // namespace

// The pointer leads into font_data and is valid only until that vector changes; nullptr means no
// such name.
const FontData* FontDefinitions::find(std::string_view name) const {
  for (auto& [n, d] : font_data)
    if (n == name) return &d;
  return nullptr;
}

FontDefinitions default_font_definitions() {
  FontDefinitions defs;
  defs.font_data.emplace_back(std::string(builtin_font_name), FontData{});
  defs.proportional.emplace_back(builtin_font_name);
  defs.monospace.emplace_back(builtin_font_name);
  return defs;
}

// Waits for a report in progress, so once this returns the old sink is not called again. An empty
// sink turns reports off.
void set_report_sink(ReportSink sink) {
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(sink);
}

// The order is the preference, as the first existing file wins. The lists are built once and live
// until exit, so the returned reference can be kept.
const std::vector<std::string_view>& font_candidates(Script script) {
  static const std::vector<std::string_view> latin = {
      "truetype/noto/NotoSans-Regular.ttf",
      "noto/NotoSans-Regular.ttf",
      "TTF/NotoSans-Regular.ttf",
      "google-noto/NotoSans-Regular.ttf",
      "truetype/dejavu/DejaVuSans.ttf",
      "TTF/DejaVuSans.ttf",
      "dejavu/DejaVuSans.ttf",
      "truetype/liberation/LiberationSans-Regular.ttf",
      "liberation-sans/LiberationSans-Regular.ttf",
      "truetype/ubuntu/Ubuntu-R.ttf",
  };
  static const std::vector<std::string_view> symbols = {
      "truetype/ancient-scripts/Symbola.ttf",
      "truetype/symbola/Symbola.ttf",
      "opentype/noto/NotoSansSymbols-Regular.ttf",
      "noto/NotoSansSymbols-Regular.ttf",
  };
  static const std::vector<std::string_view> cjk = {
      "opentype/noto/NotoSansCJK-Regular.ttc",
      "noto-cjk/NotoSansCJK-Regular.ttc",
      "TTF/NotoSansCJK-Regular.ttc",
      "google-noto-cjk/NotoSansCJK-Regular.ttc",
      "noto/NotoSansCJK-Regular.ttc",
      "truetype/wqy/wqy-microhei.ttc",
      "truetype/wqy/wqy-zenhei.ttc",
      "wqy-microhei/wqy-microhei.ttc",
      "wqy-zenhei/wqy-zenhei.ttc",
      "adobe-source-han-sans/SourceHanSansCN-Regular.otf",
      "OTF/SourceHanSansCN-Regular.otf",
  };
  static const std::vector<std::string_view> thai = {
      "truetype/noto/NotoSansThai-Regular.ttf",
      "noto/NotoSansThai-Regular.ttf",
      "TTF/NotoSansThai-Regular.ttf",
      "opentype/noto/NotoSansThai-Regular.otf",
      "truetype/tlwg/Loma.ttf",
      "truetype/thai/TlwgTypist.ttf",
  };
  // The last two entries also stand in the symbol list, so one file may be loaded twice, under
  // both names.
  static const std::vector<std::string_view> emoji = {
      "truetype/noto/NotoColorEmoji.ttf",
      "noto/NotoColorEmoji.ttf",
      "TTF/NotoColorEmoji.ttf",
      "google-noto/NotoColorEmoji.ttf",
      "truetype/ancient-scripts/Symbola.ttf",
      "truetype/symbola/Symbola.ttf",
  };
  switch (script) {
    case Script::Latin: return latin;
    case Script::Symbols: return symbols;
    case Script::Cjk: return cjk;
    case Script::Thai: return thai;
    case Script::Emoji: return emoji;
  }
  return latin;
}

std::optional<std::filesystem::path> find_latin_font(const std::filesystem::path& root) {
  return find_font(Script::Latin, root);
}
std::optional<std::filesystem::path> find_symbol_font(const std::filesystem::path& root) {
  return find_font(Script::Symbols, root);
}
std::optional<std::filesystem::path> find_cjk_font(const std::filesystem::path& root) {
  return find_font(Script::Cjk, root);
}
std::optional<std::filesystem::path> find_thai_font(const std::filesystem::path& root) {
  return find_font(Script::Thai, root);
}
std::optional<std::filesystem::path> find_emoji_font(const std::filesystem::path& root) {
  return find_font(Script::Emoji, root);
}

// Every failure gets the same prefix with the path; files above max_font_file_bytes are refused by
// the limit passed on.
std::expected<std::vector<std::uint8_t>, std::string> read_font_file(
    const std::filesystem::path& path) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("Failed to load font {}: {}", path.string(), why));
  };
  auto read = kelta_util::read_regular_file(path, max_font_file_bytes);
  if (!read) return fail(read.error().text);
  std::vector<std::uint8_t> bytes(read->begin(), read->end());
  if (bytes.empty()) return fail("the file is empty");
  return bytes;
}

// Relies on copy_ being declared before data_ and size_: members are initialised in that order, so
// both describe the vector after the move.
FontBytes::FontBytes(std::vector<std::uint8_t> copy)
    : copy_(std::move(copy)), data_(copy_.data()), size_(copy_.size()) {}

FontBytes::FontBytes(const std::uint8_t* mapped, std::size_t size)
    : data_(mapped), size_(size), mapped_(true) {}

// A copied font is freed by its vector; only a mapping has to be undone here.
FontBytes::~FontBytes() {
  if (mapped_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

std::expected<std::shared_ptr<const FontBytes>, std::string> FontBytes::load(
    const std::filesystem::path& path) {
  // Without blocking: a FIFO under the font folder must not hold up the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    struct stat st {};
    // Checks the open descriptor, not the path, so the file examined is the one mapped. Size zero
    // is excluded because mmap rejects an empty length.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<std::uintmax_t>(st.st_size) <= max_font_file_bytes) {
      const auto size = static_cast<std::size_t>(st.st_size);
      void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      ::close(fd);
      // The mapping outlives the closed descriptor. Plain `new` is used because make_shared cannot
      // reach the private constructor. A failed mapping falls through to reading.
      if (at != MAP_FAILED)
        return std::shared_ptr<const FontBytes>(new FontBytes(static_cast<const std::uint8_t*>(at), size));
    } else {
      ::close(fd);
    }
  }
  // Not a mappable file (or none at all): read it, which also words the error.
  auto bytes = read_font_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  return std::make_shared<const FontBytes>(std::move(*bytes));
}

FontDefinitions load_font_definitions(const std::filesystem::path& root) {
  FontDefinitions defs = default_font_definitions();
  struct Step {
    Script script;
    std::string_view name;
    std::string_view loaded;  // report label
  };
  static constexpr Step steps[] = {
      {Script::Latin, "latin", "Latin/Cyrillic"}, {Script::Symbols, "symbols", "Symbol"},
      {Script::Cjk, "cjk", "CJK"},                {Script::Thai, "thai", "Thai"},
      {Script::Emoji, "emoji", "Emoji"},
  };
  // The order of the steps matters: Symbols goes in at index 1 and so lands behind Latin only if
  // Latin is already there. With every font found, proportional ends as latin, symbols, default,
  // cjk, thai, emoji, and monospace as symbols, default, cjk, emoji.
  for (const auto& step : steps) {
    auto path = find_font(step.script, root);
    if (!path) continue;
    auto bytes = FontBytes::load(*path);
    // The script's later candidates are not tried in this case.
    if (!bytes) continue;  // unreadable: skipped without a further report
    defs.font_data.emplace_back(std::string(step.name), FontData{std::move(*bytes), *path});
    std::string name(step.name);
    auto& prop = defs.proportional;
    auto& mono = defs.monospace;
    switch (step.script) {
      case Script::Latin: prop.insert(prop.begin(), name); break;
      case Script::Symbols:
        // Without Latin the built-in font is first and symbols follows it; the minimum keeps the
        // iterator in range should the list be empty.
        prop.insert(prop.begin() + std::min<std::size_t>(1, prop.size()), name);
        mono.insert(mono.begin(), name);
        break;
      case Script::Cjk:
      case Script::Emoji:
        prop.push_back(name);
        mono.push_back(name);
        break;
      case Script::Thai: prop.push_back(name); break;
    }
    report(ReportLevel::Info, fmt::format("Loaded {} font: {}", step.loaded, path->string()));
  }
  return defs;
}

}  // namespace kelta_fonts
