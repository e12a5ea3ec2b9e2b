// The font texture behind a rebuilt atlas, in a real window on the tests' private X server:
// what each frame draws from, what the frame that swaps a new atlas in costs the GUI thread in
// fresh memory, and the new glyphs' pixels once it is in place.
#include <SDL_opengl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/repaint.hpp"
#include "kelta/gui/window_shell.hpp"
#include "kelta/sdk/util/util.hpp"
#include "kelta/testing/virtual_display.hpp"

using namespace kelta_gui;

namespace {

long gui_thread_minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

GLuint texture_of(const ImFontAtlas& atlas) {
  return static_cast<GLuint>(reinterpret_cast<std::intptr_t>(atlas.TexID));
}

std::pair<int, int> texture_size(GLuint texture) {
  GLint bound = 0, width = 0, height = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  glBindTexture(GL_TEXTURE_2D, texture);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  return {width, height};
}

// What one frame drew from, and the fresh pages the GUI thread touched from the start of the
// frame before it up to this frame's drawing (which holds this frame's atlas swap).
struct FrameSample {
  int frame;
  GLuint texture;
  std::pair<int, int> atlas_size, texture_size;
  long faults;
};

struct ShellRun {
  std::vector<FrameSample> samples;
  int drawing_from = 0;  // the first frame that drew the new characters
  int swapped_in = 0;    // the first frame whose atlas holds them
  GLuint texture_before = 0;
  std::pair<int, int> size_before{0, 0};
  int glyphs_compared = 0, glyphs_differing = 0, glyphs_blank = 0;
  bool timed_out = false;
};

// Draws a line of Latin text, then `new_chars` beside it until the atlas that holds them is in
// place, and two frames more: it reads back the texture drawn from then and ends, and once out
// of the frame compares the new glyphs in it with the atlas's own pixels.
class GlyphApp final : public ShellApp {
 public:
  GlyphApp(std::u32string new_chars, ShellRun& run) : new_chars_(std::move(new_chars)), run_(run) {
    install_fonts();
  }
  ~GlyphApp() override {
    if (!drawn_.empty()) compare_glyphs();
  }

  void update() override {
    ImGuiIO& io = ImGui::GetIO();
    const int frame = ImGui::GetFrameCount();
    if (frame != last_frame_) {
      last_frame_ = frame;
      const long faults = gui_thread_minor_faults();
      const GLuint texture = texture_of(*io.Fonts);
      run_.samples.push_back({frame, texture, {io.Fonts->TexWidth, io.Fonts->TexHeight}, texture_size(texture),
                         faults - last_faults_});
      last_faults_ = faults;
      step(frame);
    }
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 700));
    ImGui::Begin("glyphs");
    ImGui::TextUnformatted("Latin text first");
    if (run_.drawing_from > 0) {
      ImGui::PushTextWrapPos(880);
      ImGui::TextUnformatted(prepare_text(kelta_util::utf8_encode(new_chars_)).c_str());
      ImGui::PopTextWrapPos();
    }
    ImGui::End();
    request_repaint();  // frames keep coming while the worker bakes
  }
  bool finished() const override { return done_; }

 private:
  bool holds_new_chars() const {
    ImFont* font = gui_fonts().font(FontFamily::Proportional, body_font_size);
    for (char32_t c : new_chars_)
      if (!font->FindGlyphNoFallback(static_cast<ImWchar>(c))) return false;
    return true;
  }

  void step(int frame) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    if (std::chrono::steady_clock::now() > deadline_) {
      run_.timed_out = done_ = true;
      return;
    }
    if (run_.drawing_from == 0 && frame >= 3 && gui_fonts().built() && !gui_fonts().building()) {
      run_.drawing_from = frame;
      run_.texture_before = texture_of(atlas);
      run_.size_before = {atlas.TexWidth, atlas.TexHeight};
    } else if (run_.drawing_from > 0 && run_.swapped_in == 0 && holds_new_chars()) {
      run_.swapped_in = frame;
    } else if (run_.swapped_in > 0 && frame >= run_.swapped_in + 2) {
      read_back(atlas);
      done_ = true;
    }
  }

  // The texture drawn from, and where the new glyphs are in it.
  void read_back(const ImFontAtlas& atlas) {
    const GLuint texture = texture_of(atlas);
    size_ = texture_size(texture);
    drawn_.resize(static_cast<std::size_t>(size_.first) * size_.second * 4);
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, drawn_.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    ImFont* font = gui_fonts().font(FontFamily::Proportional, body_font_size);
    const auto [width, height] = size_;
    for (char32_t c : new_chars_) {
      const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
      rects_.push_back({static_cast<int>(g->U0 * width + 0.5f), static_cast<int>(g->V0 * height + 0.5f),
                        static_cast<int>(g->U1 * width + 0.5f), static_cast<int>(g->V1 * height + 0.5f)});
    }
  }

  // The new glyphs' rectangles read back against the same rectangles of the atlas's pixels
  // baked again (the shell lets its pixels go once they are in a texture).
  void compare_glyphs() {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ASSERT_EQ(std::pair(width, height), size_);
    for (const auto& r : rects_) {
      bool differs = false, ink = false;
      for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x) {
          const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4 + 3;
          if (drawn_[at] != pixels[at]) differs = true;
          if (drawn_[at] != 0) ink = true;
        }
      ++run_.glyphs_compared;
      if (differs) ++run_.glyphs_differing;
      if (!ink) ++run_.glyphs_blank;
    }
  }

  struct Rect {
    int x0, y0, x1, y1;
  };
  std::u32string new_chars_;
  ShellRun& run_;
  std::pair<int, int> size_{0, 0};
  std::vector<unsigned char> drawn_;
  std::vector<Rect> rects_;
  int last_frame_ = -1;
  long last_faults_ = gui_thread_minor_faults();
  bool done_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(30);
};

std::u32string cjk_run(char32_t first, int count) {
  std::u32string s;
  for (int i = 0; i < count; ++i) s.push_back(first + static_cast<char32_t>(i) * 2);
  return s;
}

}  // namespace

// New characters drawn on a window that shows text already: every frame draws from a texture
// of its atlas's size; the atlas that holds them comes in place with all their glyphs in one
// frame, in the texture it had when it kept its size and in a new one when it grew; and no
// frame on the way faults in a grown texture's storage on the GUI thread.
TEST(FontTexture, NewGlyphsComeInPlaceWholeWithoutAFrameFillingNewStorage) {
  if (!kelta_fonts::find_cjk_font()) GTEST_SKIP() << "no CJK font installed";
  kelta_testing::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  setenv("DISPLAY", display.name().c_str(), 1);

  struct Case {
    const char* what;
    std::u32string chars;
    bool grows;
  };
  const Case cases[] = {
      {"a few new characters", cjk_run(0x4E00, 6), false},
      {"enough new characters to grow the atlas", cjk_run(0x5000, 700), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShellRun run;
    WindowOptions options;
    options.title = "font texture";
    options.inner_size = std::pair{900, 700};
    auto ran = run_window_shell("kelta-font-texture-test", options,
                                [&] { return std::make_unique<GlyphApp>(c.chars, run); });
    ASSERT_TRUE(ran.has_value()) << ran.error();
    ASSERT_FALSE(run.timed_out) << "the new characters never came in place";
    ASSERT_GT(run.swapped_in, run.drawing_from);

    const FrameSample* swap = nullptr;
    for (const auto& s : run.samples) {
      EXPECT_EQ(s.texture_size, s.atlas_size) << "frame " << s.frame << " drew from texture " << s.texture;
      if (s.frame == run.swapped_in) swap = &s;
    }
    ASSERT_NE(swap, nullptr);
    const bool grew = swap->atlas_size != run.size_before;
    ASSERT_EQ(grew, c.grows) << swap->atlas_size.first << "x" << swap->atlas_size.second;
    if (grew) {
      EXPECT_NE(swap->texture, run.texture_before);
      // A quarter of the grown texture's pages, at most, in any frame from the first one
      // drawing the new characters on: filling it in a frame touches every page.
      const long bound = static_cast<long>(swap->atlas_size.first) * swap->atlas_size.second * 4 / 4096 / 4;
      for (const auto& s : run.samples) {
        if (s.frame <= run.drawing_from) continue;
        EXPECT_LT(s.faults, bound) << "frame " << s.frame << " (the swap: frame " << run.swapped_in << ")";
      }
    } else {
      EXPECT_EQ(swap->texture, run.texture_before) << "the texture in place takes an atlas of its size";
    }
    EXPECT_EQ(run.glyphs_compared, static_cast<int>(c.chars.size()));
    EXPECT_EQ(run.glyphs_differing, 0);
    EXPECT_EQ(run.glyphs_blank, 0);
  }
}
