/*
 * Runs the GUI with no window: frame() applies queued input, brings the fonts up to date, then has
 * ImGui build and render whatever the draw callback submits. The input calls only set or queue
 * state, so nothing on screen reacts until the next frame() or frames(). click() finds its target
 * through items(), so the item must be known there before the call. Textures go to a backend that
 * only hands out ids and records sizes, which lets uploads and releases be checked in memory.
 */
#include "kelta/client/headless.hpp"

#include <algorithm>

#include "kelta/client/gui_fonts.hpp"
#include "kelta/client/repaint.hpp"

namespace kelta_client {

std::expected<std::uintptr_t, std::string> RecordingTextureBackend::upload(const Image& image) {
  // A refused upload records nothing and uses up no id, so the next accepted one gets the id this
  // one would have had.
  if (fail_uploads) return std::unexpected(std::string("upload refused"));
  uploaded_sizes.emplace_back(image.width, image.height);
  live.push_back(next_);
  return next_++;
}

// Only the live list shrinks; uploaded_sizes keeps its entry, and an unknown id changes nothing.
void RecordingTextureBackend::release(std::uintptr_t id) { std::erase(live, id); }

HeadlessUi::HeadlessUi() : HeadlessUi(Options{}) {}

HeadlessUi::HeadlessUi(Options options) {
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = options.display_size;
  // A fixed step makes ImGui's timers depend on the number of frames and not on real time: 60
  // frames count as one second.
  io.DeltaTime = 1.0f / 60.0f;
  // With this identity map an ImGuiKey value is also its index in KeysDown, so press_key() can be
  // given ImGuiKey values directly.
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
  set_texture_backend(&textures_);
  gui_fonts().on_rebuilt = nullptr;
  if (options.font_root) {
    install_fonts(*options.font_root);
  } else {
    gui_fonts().configure(kelta_fonts::default_font_definitions(), {body_font_size, 11.0f, 14.0f,
                                                                    heading_font_size, 24.0f},
                          {11.0f});
    gui_fonts().rebuild_if_needed(*io.Fonts);
  }
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1)));
  set_window_focused(true);
}

HeadlessUi::~HeadlessUi() {
  // Texture handles may outlive this object, so their ids are released and zeroed while textures_
  // still exists.
  release_all_textures();
  ImGui::DestroyContext(context_);
}

void HeadlessUi::frame(const std::function<void()>& draw) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // Last frame's keys go up before new ones go down, so a single press_key() is held for exactly
  // one frame.
  for (int k : keys_to_release_) io.KeysDown[k] = false;
  keys_to_release_.clear();
  for (int k : keys_to_press_) {
    io.KeysDown[k] = true;
    keys_to_release_.push_back(k);
  }
  keys_to_press_.clear();
  // Typed characters are noted before the rebuild check, and both come before NewFrame(), because
  // ImGui locks the font atlas from there until Render().
  for (int i = 0; i < io.InputQueueCharacters.Size; ++i) gui_fonts().note_char(io.InputQueueCharacters[i]);
  if (gui_fonts().rebuild_if_needed(*io.Fonts)) {
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1)));
  }
  repaint_scheduler().begin_frame();
  ImGui::NewFrame();
  item_recorder().begin_frame();
  draw();
  ImGui::Render();
}

void HeadlessUi::frames(int n, const std::function<void()>& draw) {
  for (int i = 0; i < n; ++i) frame(draw);
}

void HeadlessUi::move_mouse(ImVec2 pos) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().MousePos = pos;
}

void HeadlessUi::set_mouse_down(bool down) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().MouseDown[0] = down;
}

void HeadlessUi::press_key(int key_index) { keys_to_press_.push_back(key_index); }

void HeadlessUi::type_text(std::string_view utf8) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().AddInputCharactersUTF8(std::string(utf8).c_str());
}

// Takes three frames: one to hover, one with the button down and one with it up, since ImGui
// buttons by default fire on release.
void HeadlessUi::click_at(ImVec2 pos, const std::function<void()>& draw) {
  move_mouse(pos);
  frame(draw);
  set_mouse_down(true);
  frame(draw);
  set_mouse_down(false);
  frame(draw);
}

bool HeadlessUi::click(std::string_view label, const std::function<void()>& draw) {
  auto item = items().find(label);
  if (!item) return false;
  // Aims at the middle: an item at x 10 with width 80 is clicked at x 50.
  click_at(ImVec2(item->x + item->w / 2, item->y + item->h / 2), draw);
  return true;
}

}  // namespace kelta_client
