/*
 * Exercises font discovery and font file loading against throwaway directory trees. The discovery
 * tests put files at relative paths under a temporary root, then check which path a finder
 * returns, or which entries and family orders the loader builds from them. Messages are checked
 * through a report sink that the library holds globally, so a test creates its collector before
 * the calls whose messages it compares. The files hold short marker strings rather than real
 * fonts, so these tests depend on location and raw bytes, not on glyph data. The later tests take
 * single paths and compare error texts, bytes and whether the file was mapped.
 */
#include "kelta/fonts/fonts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelta/testing/support.hpp"

namespace fs = std::filesystem;
using kelta_fonts::ReportLevel;

namespace {

struct Report {
  ReportLevel level;
  std::string text;
};

// Collects the library's reports for one test.
class Reports {
 public:
  // The sink captures this, so a collector must stay where it was constructed: a copy or move
  // would leave the library calling into the old object. The text arrives as a view and is stored
  // as a string, so it stays valid after the call.
  Reports() {
    kelta_fonts::set_report_sink(
        [this](ReportLevel l, std::string_view t) { items.push_back({l, std::string(t)}); });
  }
  // Detaches the sink while items still exists; a report arriving later would otherwise write into
  // a destroyed vector.
  ~Reports() { kelta_fonts::set_report_sink(nullptr); }
  // Keeps arrival order, so comparing the whole result checks the order and number of messages as
  // well as their wording.
  std::vector<std::string> at(ReportLevel l) const {
    std::vector<std::string> out;
    for (auto& r : items)
      if (r.level == l) out.push_back(r.text);
    return out;
  }
  std::vector<Report> items;
};

// rel may name nested directories that do not exist yet, so the parents are made first.
void put_font(const fs::path& root, const std::string& rel, const std::string& content) {
  fs::create_directories((root / rel).parent_path());
  kelta_testing::write_file(root / rel, content);
}

}  // namespace

TEST(FontDiscovery, EmptyTreeGivesDefaultsAndFiveWarnings) {
  kelta_testing::TempDir root;
  Reports reports;
  auto defs = kelta_fonts::load_font_definitions(root.path());
  auto defaults = kelta_fonts::default_font_definitions();
  EXPECT_EQ(defs.proportional, defaults.proportional);
  EXPECT_EQ(defs.monospace, defaults.monospace);
  // Only the number of entries is compared here, not their contents.
  ASSERT_EQ(defs.font_data.size(), defaults.font_data.size());
  EXPECT_EQ(reports.at(ReportLevel::Warn),
            (std::vector<std::string>{
                "No Latin font found",
                "No Symbol font found, special symbols may not display properly",
                "No CJK font found", "No Thai font found, will use fallback",
                "No Emoji font found, emoji display may not work properly"}));
  EXPECT_TRUE(reports.at(ReportLevel::Info).empty());
}

TEST(FontDiscovery, EveryScriptFoundGivesTheFamilyOrders) {
  kelta_testing::TempDir root;
  put_font(root.path(), "truetype/dejavu/DejaVuSans.ttf", "latin-bytes");
  put_font(root.path(), "truetype/symbola/Symbola.ttf", "symbola-bytes");
  put_font(root.path(), "truetype/wqy/wqy-microhei.ttc", "cjk-bytes");
  put_font(root.path(), "truetype/tlwg/Loma.ttf", "thai-bytes");
  // The Symbola file above could also serve as the emoji font. With both present, the expected
  // report names this one, which pins the preference between them.
  put_font(root.path(), "truetype/noto/NotoColorEmoji.ttf", "emoji-bytes");
  Reports reports;
  auto defs = kelta_fonts::load_font_definitions(root.path());
  // Latin leads and symbols come ahead of the built-in default. The monospace order below has
  // neither latin nor thai.
  EXPECT_EQ(defs.proportional,
            (std::vector<std::string>{"latin", "symbols", "default", "cjk", "thai", "emoji"}));
  EXPECT_EQ(defs.monospace, (std::vector<std::string>{"symbols", "default", "cjk", "emoji"}));
  const auto* cjk = defs.find("cjk");
  ASSERT_NE(cjk, nullptr);
  // The bytes are dereferenced only once the entry is known to exist and not to be built in; the
  // assertions end the test before that otherwise.
  ASSERT_FALSE(cjk->builtin());
  EXPECT_EQ(std::string(cjk->bytes->begin(), cjk->bytes->end()), "cjk-bytes");
  EXPECT_EQ(cjk->path, root.path() / "truetype/wqy/wqy-microhei.ttc");
  EXPECT_EQ(reports.at(ReportLevel::Info),
            (std::vector<std::string>{
                "Loaded Latin/Cyrillic font: " + (root.path() / "truetype/dejavu/DejaVuSans.ttf").string(),
                "Loaded Symbol font: " + (root.path() / "truetype/symbola/Symbola.ttf").string(),
                "Loaded CJK font: " + (root.path() / "truetype/wqy/wqy-microhei.ttc").string(),
                "Loaded Thai font: " + (root.path() / "truetype/tlwg/Loma.ttf").string(),
                "Loaded Emoji font: " + (root.path() / "truetype/noto/NotoColorEmoji.ttf").string()}));
  EXPECT_TRUE(reports.at(ReportLevel::Warn).empty());
}

TEST(FontDiscovery, SymbolsWithoutLatinGoAfterTheFirstDefault) {
  kelta_testing::TempDir root;
  put_font(root.path(), "truetype/ancient-scripts/Symbola.ttf", "symbola");
  auto defs = kelta_fonts::load_font_definitions(root.path());
  // Symbola also serves as the emoji font: the same file is stored twice.
  EXPECT_EQ(defs.proportional, (std::vector<std::string>{"default", "symbols", "emoji"}));
  EXPECT_EQ(defs.monospace, (std::vector<std::string>{"symbols", "default", "emoji"}));
  ASSERT_NE(defs.find("emoji"), nullptr);
  EXPECT_EQ(defs.find("emoji")->path, defs.find("symbols")->path);
}

TEST(FontDiscovery, EarlierCandidateWinsAndIsNamed) {
  kelta_testing::TempDir root;
  put_font(root.path(), "truetype/dejavu/DejaVuSans.ttf", "dejavu");
  // Written second yet expected to win, so the answer follows the finder's candidate order and not
  // the order of creation.
  put_font(root.path(), "noto/NotoSans-Regular.ttf", "noto");
  Reports reports;
  auto found = kelta_fonts::find_latin_font(root.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, root.path() / "noto/NotoSans-Regular.ttf");
  // Exactly one message is expected: the candidate that lost is not reported.
  EXPECT_EQ(reports.at(ReportLevel::Debug),
            std::vector<std::string>{"Found Latin font: " + found->string()});
}

TEST(FontDiscovery, FindersReportTheirScriptWord) {
  struct Case {
    std::optional<fs::path> (*finder)(const fs::path&);
    std::string rel;
    std::string word;
  };
  const Case cases[] = {
      {kelta_fonts::find_symbol_font, "noto/NotoSansSymbols-Regular.ttf", "Symbol"},
      {kelta_fonts::find_cjk_font, "OTF/SourceHanSansCN-Regular.otf", "CJK"},
      {kelta_fonts::find_thai_font, "truetype/thai/TlwgTypist.ttf", "Thai"},
      {kelta_fonts::find_emoji_font, "truetype/symbola/Symbola.ttf", "Emoji"},
  };
  for (const auto& c : cases) {
    // A fresh tree and collector for each case, so a file or message left by one finder cannot
    // satisfy the next.
    kelta_testing::TempDir root;
    put_font(root.path(), c.rel, "x");
    Reports reports;
    auto found = c.finder(root.path());
    ASSERT_TRUE(found) << c.rel;
    EXPECT_EQ(*found, root.path() / c.rel);
    EXPECT_EQ(reports.at(ReportLevel::Debug),
              std::vector<std::string>{"Found " + c.word + " font: " + found->string()});
  }
}

TEST(FontDiscovery, DirectoryAtCandidateExistsButIsSkippedWhenRead) {
  kelta_testing::TempDir root;
  fs::create_directories(root.path() / "truetype/dejavu/DejaVuSans.ttf");
  put_font(root.path(), "truetype/liberation/LiberationSans-Regular.ttf", "liberation");
  Reports reports;
  // Existence alone decides the finder: the directory is the answer, not the later file.
  EXPECT_EQ(kelta_fonts::find_latin_font(root.path()),
            root.path() / "truetype/dejavu/DejaVuSans.ttf");
  // The loader does not go back for the Liberation file once the chosen path proves unreadable:
  // there is no latin entry, and the default comes first.
  auto defs = kelta_fonts::load_font_definitions(root.path());
  EXPECT_EQ(defs.find("latin"), nullptr);
  EXPECT_EQ(defs.proportional.front(), "default");
  for (auto& text : reports.at(ReportLevel::Info)) EXPECT_EQ(text.find("Latin"), std::string::npos);
}

TEST(FontDiscovery, SymlinkToFontCountsAndDanglingLinkDoesNot) {
  kelta_testing::TempDir root;
  put_font(root.path(), "real/font.ttf", "real");
  fs::create_directories(root.path() / "noto");
  fs::create_symlink(root.path() / "missing.ttf", root.path() / "noto/NotoSans-Regular.ttf");
  fs::create_directories(root.path() / "TTF");
  fs::create_symlink(root.path() / "real/font.ttf", root.path() / "TTF/NotoSans-Regular.ttf");
  // The expected path is the link itself, not the real/font.ttf it resolves to.
  EXPECT_EQ(kelta_fonts::find_latin_font(root.path()), root.path() / "TTF/NotoSans-Regular.ttf");
}

TEST(ReadFontFile, ErrorsNameThePath) {
  kelta_testing::TempDir dir;
  fs::create_directories(dir.path() / "adir");
  kelta_testing::write_file(dir.path() / "empty.ttf", "");
  struct Case {
    fs::path path;
    std::string reason;
  };
  const Case cases[] = {
      {dir.path() / "nothing.ttf", "No such file or directory"},
      {dir.path() / "adir", "Is a directory"},
      {dir.path() / "empty.ttf", "the file is empty"},
  };
  // Opened without blocking and refused unread: a FIFO nobody writes to, an endless device, a
  // file too large to be a font.
  for (auto kind : {kelta_testing::Unusable::Fifo, kelta_testing::Unusable::LinkToDevZero,
                    kelta_testing::Unusable::TooLarge}) {
    SCOPED_TRACE(kelta_testing::unusable_name(kind));
    const auto path = dir.path() / kelta_testing::unusable_name(kind);
    // Creates the unusable file and returns the reason the error should end with. The library's
    // own limit is passed in, so the oversized case follows that constant if it changes.
    const std::string reason = kelta_testing::put_unusable(kind, path, kelta_fonts::max_font_file_bytes);
    // Runs in a child with a time bound, so an open that blocks on the FIFO or a read that never
    // ends on the device cannot hang the whole test run.
    EXPECT_EQ(kelta_testing::run_in_child([&] {
                kelta_testing::bound_child(10);
                auto mapped = kelta_fonts::FontBytes::load(path);
                ASSERT_FALSE(mapped);
                EXPECT_EQ(mapped.error(), "Failed to load font " + path.string() + ": " + reason);
              }),
              0);
  }
  for (const auto& c : cases) {
    auto r = kelta_fonts::read_font_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), "Failed to load font " + c.path.string() + ": " + c.reason);
    // Mapping a file fails with the same words.
    auto mapped = kelta_fonts::FontBytes::load(c.path);
    ASSERT_FALSE(mapped) << c.path;
    EXPECT_EQ(mapped.error(), r.error());
  }
  // The explicit length is needed because the literal starts with a NUL: built without it, the
  // string would be empty and the load would fail.
  kelta_testing::write_file(dir.path() / "ok.ttf", std::string("\0\1\2", 3));
  auto ok = kelta_fonts::read_font_file(dir.path() / "ok.ttf");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST(FontBytes, ARegularFileIsMappedAndOtherFilesAreRead) {
  kelta_testing::TempDir dir;
  // 70000 bytes fill 17 pages of 4096 and 368 bytes of another, so the mapped range must end at
  // the file's size and not at a page boundary. The distinct first and last bytes show a shifted
  // or cut range, and the leading NUL catches any treatment as a C string.
  std::string text(70000, 'g');
  text[0] = '\0';
  text.back() = '\x7f';
  kelta_testing::write_file(dir.path() / "big.ttf", text);
  auto mapped = kelta_fonts::FontBytes::load(dir.path() / "big.ttf");
  ASSERT_TRUE(mapped) << mapped.error();
  EXPECT_TRUE((*mapped)->mapped());
  EXPECT_EQ(std::string((*mapped)->begin(), (*mapped)->end()), text);

  // A file whose size the system does not tell (as in /proc) is read, not mapped.
  auto unsized = kelta_fonts::FontBytes::load("/proc/self/comm");
  // A reported size of zero must not be taken as empty here, unlike empty.ttf above, whose read
  // really yields nothing.
  ASSERT_TRUE(unsized) << unsized.error();
  EXPECT_FALSE((*unsized)->mapped());
  EXPECT_EQ(std::string((*unsized)->begin(), (*unsized)->end()), kelta_testing::read_file("/proc/self/comm"));
  // Not a regular file: refused unread.
  auto device = kelta_fonts::FontBytes::load("/dev/null");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), "Failed to load font /dev/null: not a regular file");
}
