// A GUI context without a window: fixed display size, fonts built, no GL. Runs frames of a
// screen, injects mouse and keyboard input and finds drawn widgets by label.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "kelta/gui/resources.hpp"
#include "kelta/gui/widgets.hpp"

namespace kelta_gui {

// Texture uploads that only count: ids from 1, failures on request.
class RecordingTextureBackend final : public TextureBackend {
 public:
  std::expected<std::uintptr_t, std::string> upload(const Image& image) override;
  void release(std::uintptr_t id) override;
  std::vector<std::uintptr_t> live;
  std::vector<std::pair<int, int>> uploaded_sizes;
  bool fail_uploads = false;

 private:
  std::uintptr_t next_ = 1;
};

class HeadlessUi {
 public:
  struct Options {
    ImVec2 display_size{1200, 800};
    // Discover and bake the fonts under this root; none keeps the toolkit's built-in font.
    std::optional<std::filesystem::path> font_root;
  };
  HeadlessUi();
  explicit HeadlessUi(Options options);
  ~HeadlessUi();
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // One frame: pending input is applied, `draw` runs between NewFrame and Render.
  void frame(const std::function<void()>& draw);
  // A frame, and the frames that follow it at once in the window while the keyboard's
  // focus or a key's effect settles (a dialog that appeared in it gets its first focus).
  void settle(const std::function<void()>& draw);
  // A key pressed (by scan code, or as the toolkit names it), then its frames as the window
  // draws them: the key's effect is drawn when this returns.
  void key(int key_index, const std::function<void()>& draw);
  void named_key(ImGuiKey key, const std::function<void()>& draw);
  void frames(int n, const std::function<void()>& draw);

  // The display size from the next frame on (a window resized, another screen).
  void set_display_size(ImVec2 size);

  // Input for the next frame.
  void move_mouse(ImVec2 pos);
  void set_mouse_down(bool down);
  // A key by its scan code (the index the window shell's backend uses), down for one frame
  // and up in the one after.
  void press_key(int key_index);
  // A key the toolkit names, through the key map.
  void press_named_key(ImGuiKey key);
  void type_text(std::string_view utf8);
  // Modifier keys held from the next frame on, until changed again.
  void set_modifiers(bool ctrl, bool alt, bool shift = false);

  // Moves to `pos`, presses and releases over three frames.
  void click_at(ImVec2 pos, const std::function<void()>& draw);
  // Clicks the centre of the widget with this label as drawn in the last frame; false
  // when no such widget was drawn.
  bool click(std::string_view label, const std::function<void()>& draw);

  const ItemRecorder& items() const { return item_recorder(); }
  // The most vertices one draw list of the last frame holds; the toolkit indexes them in
  // 16 bits, so a list past 65,535 aborts the frame in a real window.
  int largest_draw_list() const;
  RecordingTextureBackend& textures() { return textures_; }
  ImGuiContext* context() const { return context_; }

 private:
  ImGuiContext* context_ = nullptr;
  RecordingTextureBackend textures_;
  std::vector<int> keys_to_release_;
  std::vector<int> keys_to_press_;
};

}  // namespace kelta_gui
