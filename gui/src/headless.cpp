/*
 * Drives ImGui frames without a window or renderer, so that a caller can feed input and inspect
 * what was laid out. The input methods only write to the ImGui IO state or to a queue of key
 * presses, and nothing reacts until frame() runs the supplied draw function. The key, click and
 * settle methods are fixed sequences of such input and frames. Each object has its own ImGui
 * context and makes it current before using it, while the keyboard state and the fonts are reached
 * through free functions outside the object.
 */
#include "kelta/gui/headless.hpp"

#include <SDL_scancode.h>

#include <algorithm>
#include <utility>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/repaint.hpp"

namespace kelta_gui {

// Ids count up from next_. A refused upload uses up no id and leaves both lists unchanged.
std::expected<std::uintptr_t, std::string> RecordingTextureBackend::upload(const Image& image) {
  if (fail_uploads) return std::unexpected(std::string("upload refused"));
  uploaded_sizes.emplace_back(image.width, image.height);
  live.push_back(next_);
  return next_++;
}

// An id that is not live is ignored, and uploaded_sizes keeps the sizes of released textures.
void RecordingTextureBackend::release(std::uintptr_t id) { std::erase(live, id); }

HeadlessUi::HeadlessUi() : HeadlessUi(Options{}) {}

HeadlessUi::HeadlessUi(Options options) {
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // With null names ImGui neither loads nor saves window settings, so no state carries over from
  // an earlier run.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = options.display_size;
  io.DeltaTime = 1.0f / 60.0f;
  // The window shell's backend files keys by scan code; so does this harness.
  const std::pair<ImGuiKey_, SDL_Scancode> keys[] = {
      {ImGuiKey_Tab, SDL_SCANCODE_TAB},         {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
      {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT}, {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
      {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN},   {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
      {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN}, {ImGuiKey_Home, SDL_SCANCODE_HOME},
      {ImGuiKey_End, SDL_SCANCODE_END},          {ImGuiKey_Insert, SDL_SCANCODE_INSERT},
      {ImGuiKey_Delete, SDL_SCANCODE_DELETE},    {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE},
      {ImGuiKey_Space, SDL_SCANCODE_SPACE},      {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
      {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},    {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
      {ImGuiKey_A, SDL_SCANCODE_A},              {ImGuiKey_C, SDL_SCANCODE_C},
      {ImGuiKey_V, SDL_SCANCODE_V},              {ImGuiKey_X, SDL_SCANCODE_X},
      {ImGuiKey_Y, SDL_SCANCODE_Y},              {ImGuiKey_Z, SDL_SCANCODE_Z},
  };
  // KeyMap holds indices into KeysDown. The keyboard model reads KeysDown by scan code directly,
  // so the two agree only with this mapping.
  for (const auto& [key, code] : keys) io.KeyMap[key] = code;
  set_texture_backend(&textures_);
  gui_fonts().set_renderer(nullptr);  // nothing is drawn: an atlas needs no upload
  if (options.font_root) {
    install_fonts(*options.font_root);
  } else {
    gui_fonts().configure(kelta_fonts::default_font_definitions(),
                          {std::begin(proportional_font_sizes), std::end(proportional_font_sizes)},
                          {std::begin(monospace_font_sizes), std::end(monospace_font_sizes)});
    gui_fonts().rebuild_if_needed(*io.Fonts);
  }
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  // Fetching the pixels builds the atlas if that is still to be done, which NewFrame requires; the
  // pixels themselves are not used.
  io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1)));
  set_window_focused(true);
}

HeadlessUi::~HeadlessUi() {
  // Must come first, while the context and the textures_ member behind the registered backend
  // still exist.
  release_all_textures();
  ImGui::DestroyContext(context_);
}

void HeadlessUi::key(int key_index, const std::function<void()>& draw) {
  press_key(key_index);
  frame(draw);
  // As in the window shell: a frame sees the release, and the key's effect is drawn in the
  // frames right after it.
  frame(draw);
  // The limit ends the loop even if the keyboard never settles.
  for (int i = 0; i < FramePacer::max_settling_frames && ui::keyboard_settling(); ++i) frame(draw);
}

void HeadlessUi::named_key(ImGuiKey key, const std::function<void()>& draw) {
  ImGui::SetCurrentContext(context_);
  // The parameter hides the method of the same name, hence the explicit this.
  this->key(ImGui::GetIO().KeyMap[key], draw);
}

void HeadlessUi::settle(const std::function<void()>& draw) {
  frame(draw);
  for (int i = 0; i < FramePacer::max_settling_frames && ui::keyboard_settling(); ++i) frame(draw);
}

void HeadlessUi::frame(const std::function<void()>& draw) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // Releases go before presses, so a key queued for two frames running stays down across both: the
  // keyboard model then sees one long hold, not a second press.
  for (int k : keys_to_release_) io.KeysDown[k] = false;
  keys_to_release_.clear();
  for (int k : keys_to_press_) {
    io.KeysDown[k] = true;
    keys_to_release_.push_back(k);
  }
  keys_to_press_.clear();
  // Typed characters are noted before the rebuild check, because the atlas may not change between
  // NewFrame and Render.
  for (int i = 0; i < io.InputQueueCharacters.Size; ++i) gui_fonts().note_char(io.InputQueueCharacters[i]);
  if (gui_fonts().rebuild_if_needed(*io.Fonts)) {
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1)));
  }
  repaint_scheduler().begin_frame();
  // Laid out as the window shell lays out a presented frame.
  run_laid_out_frame([&](bool again) {
    io.DeltaTime = again ? layout_pass_delta : 1.0f / 60.0f;
    // This calls ImGui::NewFrame itself. Its counterpart must run after draw, when the items of
    // this pass are known, and may ask for another layout pass.
    ui::keyboard_new_frame();
    item_recorder().begin_frame();
    draw();
    ui::keyboard_end_frame();
    ImGui::Render();
  });
  // The last pass may have been a repeated one with its own time step.
  io.DeltaTime = 1.0f / 60.0f;
}

// Counts vertices, not draw commands; the result is 0 before anything was rendered.
int HeadlessUi::largest_draw_list() const {
  ImGui::SetCurrentContext(context_);
  const ImDrawData* data = ImGui::GetDrawData();
  int most = 0;
  if (data)
    for (int i = 0; i < data->CmdListsCount; ++i) most = std::max(most, data->CmdLists[i]->VtxBuffer.Size);
  return most;
}

void HeadlessUi::frames(int n, const std::function<void()>& draw) {
  for (int i = 0; i < n; ++i) frame(draw);
}

void HeadlessUi::set_display_size(ImVec2 size) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().DisplaySize = size;
}

void HeadlessUi::move_mouse(ImVec2 pos) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().MousePos = pos;
}

void HeadlessUi::set_mouse_down(bool down) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().MouseDown[0] = down;
}

void HeadlessUi::set_modifiers(bool ctrl, bool alt, bool shift) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.KeyCtrl = ctrl;
  io.KeyAlt = alt;
  io.KeyShift = shift;
}

// The next frame() presses the key and the one after it releases it, so a full stroke takes two
// frames.
void HeadlessUi::press_key(int key_index) { keys_to_press_.push_back(key_index); }

void HeadlessUi::press_named_key(ImGuiKey key) {
  ImGui::SetCurrentContext(context_);
  press_key(ImGui::GetIO().KeyMap[key]);
}

void HeadlessUi::type_text(std::string_view utf8) {
  ImGui::SetCurrentContext(context_);
  // The copy supplies the terminating null that a string_view need not have. The characters wait
  // in the queue for the next frame, which drops them while keys are held back after a close.
  ImGui::GetIO().AddInputCharactersUTF8(std::string(utf8).c_str());
}

// ImGui finds the hovered window from the layout of the frame before, so the pointer rests there
// for one frame first. Press and release need a frame each, as a normal button fires on release.
void HeadlessUi::click_at(ImVec2 pos, const std::function<void()>& draw) {
  move_mouse(pos);
  frame(draw);
  set_mouse_down(true);
  frame(draw);
  set_mouse_down(false);
  frame(draw);
}

bool HeadlessUi::click(std::string_view label, const std::function<void()>& draw) {
  // Looks among the items already recorded, so the label must have been drawn before. If it is not
  // found, no frame is run. An item at x 10 with width 40 is clicked at x 30.
  auto item = items().find(label);
  if (!item) return false;
  click_at(ImVec2(item->x + item->w / 2, item->y + item->h / 2), draw);
  return true;
}

}  // namespace kelta_gui
