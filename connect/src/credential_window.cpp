#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/repaint.hpp"
#include "kelta/gui/theme.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/gui/window_shell.hpp"
#include "credential_module.hpp"
#include "kelta/connect/credential_dialog.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/i18n/typed_text.hpp"
#include "stop_signals.hpp"

namespace kelta_connect {

namespace {

const ImVec4 kErrorColour(239 / 255.0f, 83 / 255.0f, 80 / 255.0f, 1.0f);
const ImVec4 kTextColour(46 / 255.0f, 46 / 255.0f, 46 / 255.0f, 1.0f);

void space(float points) { ImGui::Dummy(ImVec2(0.0f, points)); }

// Centred, in lines broken to the window's width: a server's message or a translated prompt
// may be longer than the 400-point window.
void centred_text(const ImVec4& colour, const std::string& text) {
  kelta_gui::ui::centred_wrapped_text(text, colour, ImGui::GetContentRegionAvail().x);
}

}  // namespace

CredentialDialog::CredentialDialog(std::string name, std::optional<std::string> text)
    : username(std::move(name)), message(std::move(text)) {}

void CredentialDialog::send(CredentialReply reply) {
  if (!sent_) sent_ = std::move(reply);
}

bool CredentialDialog::refuse_replaced_text() {
  // What a field could not hold was replaced: the session would log in with another text.
  auto refused = kelta_i18n::replaced_character_message({{username, "login.username"}, {password, "login.password"}});
  if (!refused || sent_) return false;
  message = std::move(*refused);
  return true;
}

void CredentialDialog::enter_in_password() {
  if (username.empty() || refuse_replaced_text()) return;
  send(Credentials{username, password});
  close_requested_ = true;
}

void CredentialDialog::reconnect() {
  if (!username.empty() && refuse_replaced_text()) return;
  send(username.empty() ? CredentialReply{} : CredentialReply{Credentials{username, password}});
  close_requested_ = true;
}

void CredentialDialog::cancel() {
  send(CredentialReply{});
  close_requested_ = true;
}

void CredentialDialog::draw() {
  using kelta_i18n::tr;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  // The same keyboard as kelta-client's dialogs: the password (the field that needs typing)
  // has the focus, Enter reconnects, Escape cancels.
  kelta_gui::ui::KeyScope keys("credential_window");
  ImGui::Begin("##credential_panel", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);

  space(10);
  if (message) {
    centred_text(kErrorColour, fmt::format("{}: {}", tr("common.error"), *message));
    space(4);
  }
  centred_text(kTextColour, tr("vm.auth_failed_retry"));
  space(10);
  ImGui::Separator();
  space(10);

  // The toolkit's default field width, taken before the table (inside a fitted column it
  // would shrink to nothing), narrowed to what a longer translated label leaves of the line.
  const ImVec2 cell_padding(5.0f, 5.0f);
  const float label_width = std::max(kelta_gui::ui::text_width(tr("login.username")),
                                     kelta_gui::ui::text_width(tr("login.password")));
  const float field_width = std::max(
      40.0f, std::min(ImGui::CalcItemWidth(), ImGui::GetContentRegionAvail().x - label_width - 4 * cell_padding.x));
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, cell_padding);
  if (ImGui::BeginTable("##credential_grid", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    kelta_gui::ui::text_colored(kTextColour, tr("login.username"));
    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(field_width);
    kelta_gui::ui::input_text("##username", username);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    kelta_gui::ui::text_colored(kTextColour, tr("login.password"));
    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(field_width);
    kelta_gui::ui::input_text("##password", password, ImGuiInputTextFlags_Password);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();

  space(15);
  ImGui::Separator();
  space(10);
  kelta_gui::ui::next_item_role(kelta_gui::ui::KeyRole::Default);
  if (kelta_gui::ui::button(tr("vm.reconnect") + "##reconnect")) {
    // Enter in a field with no user name leaves the window open; the button itself does not.
    if (kelta_gui::ui::last_item_entered()) enter_in_password();
    else reconnect();
  }
  ImGui::SameLine(0.0f, 20.0f);
  kelta_gui::ui::next_item_role(kelta_gui::ui::KeyRole::Cancel);
  if (kelta_gui::ui::button(tr("common.cancel") + "##cancel")) cancel();
  space(10);
  ImGui::End();
}

std::expected<CredentialReply, std::string> open_credential_window(
    const std::string& username, const std::optional<std::string>& message) {
  // Only a desktop display can show the window; SDL's other drivers (an off-screen or a
  // console one) would open a window nobody sees and the session would wait for ever.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return std::unexpected(std::string("no display"));
  }
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
  // SDL would turn SIGTERM and SIGINT into a quit event, read below as the user's cancel;
  // the session's own handlers keep them.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    return std::unexpected(fmt::format("cannot initialise the video system: {}", SDL_GetError()));
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);

  const std::string title = kelta_i18n::tr("vm.reenter_credentials");
  SDL_Window* window = SDL_CreateWindow(
      title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 400, 260,
      SDL_WINDOW_OPENGL | SDL_WINDOW_ALWAYS_ON_TOP | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!window) {
    std::string why = SDL_GetError();
    SDL_Quit();
    return std::unexpected(fmt::format("cannot create the window: {}", why));
  }
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  if (!gl) {
    std::string why = SDL_GetError();
    SDL_DestroyWindow(window);
    SDL_Quit();
    return std::unexpected(fmt::format("cannot create an OpenGL context: {}", why));
  }
  SDL_GL_MakeCurrent(window, gl);
  SDL_GL_SetSwapInterval(1);

  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGui_ImplSDL2_InitForOpenGL(window, gl);
  ImGui_ImplOpenGL3_Init("#version 150");
  kelta_gui::install_fonts();
  kelta_gui::install_theme();
  kelta_gui::gui_fonts().on_rebuilt = [] { kelta_gui::upload_font_atlas(); };

  // The same test aid as kelta-client's window: this frame's widgets, for tests that click.
  const char* dump = std::getenv("KELTA_UI_DUMP");
  const std::filesystem::path dump_path = dump && *dump ? dump : "";

  CredentialDialog dialog(username, message);
  kelta_gui::InputInOrder input_in_order;
  bool open = true;
  // The first frame takes no input: it shows the keyboard where the focus starts, and the
  // frames after it, drawn before any input too, give the field its focus (keys typed as
  // the window appears land there). Each key's effect gets its frames the same way.
  bool first = true;
  int settling = 0;
  while (open && !dialog.close_requested() && stop_signal() == 0) {
    SDL_Event e;
    // Redraw at least every 50 ms; input redraws at once. A batch ends after each key
    // transition, so a quick Return or Tab on a slow frame is still seen.
    // A text of the last frame that brought a character the atlas lacks is drawn again at
    // once, after the bake below, rather than after the next input or the 50 ms.
    const int wait_ms = kelta_gui::gui_fonts().needs_rebuild() ? 0 : 50;
    const bool settle = kelta_gui::ui::keyboard_settling() && settling < kelta_gui::FramePacer::max_settling_frames;
    settling = settle ? settling + 1 : 0;
    if (first || settle) {
      first = false;
    } else if (SDL_WaitEventTimeout(&e, wait_ms)) {
      kelta_gui::take_event_batch(e, [&](const SDL_Event& ev) {
        ImGui_ImplSDL2_ProcessEvent(&ev);
        input_in_order.note(ev);
        if (ev.type == SDL_QUIT) open = false;
        if (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE) open = false;
      });
    }
    if (!open) break;
    auto& chars = io.InputQueueCharacters;
    for (int i = 0; i < chars.Size; ++i) kelta_gui::gui_fonts().note_char(chars[i]);
    kelta_gui::gui_fonts().rebuild_if_needed(*io.Fonts);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    input_in_order.apply(io);
    kelta_gui::ui::keyboard_new_frame();
    kelta_gui::item_recorder().begin_frame();
    dialog.draw();
    kelta_gui::ui::keyboard_end_frame();
    ImGui::Render();
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.94f, 0.94f, 0.94f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(window);
    if (!dump_path.empty()) kelta_gui::dump_recorded_items(dump_path);
  }

  CredentialReply reply = dialog.sent().value_or(CredentialReply{});
  kelta_gui::gui_fonts().on_rebuilt = {};
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  SDL_GL_DeleteContext(gl);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return reply;
}

}  // namespace kelta_connect
