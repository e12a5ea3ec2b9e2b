#include <SDL_hints.h>
#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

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

namespace {

// The window as a program of the toolkit's shell: the dialog, drawn until it sent its reply
// or the session was asked to end.
class CredentialScreen final : public kelta_gui::ShellApp {
 public:
  explicit CredentialScreen(CredentialDialog& dialog) : dialog_(dialog) {}

  void update() override {
    // A stop signal comes without any input to wake the loop: look at least every 50 ms.
    kelta_gui::request_repaint_after(std::chrono::milliseconds(50));
    dialog_.draw();
  }

  bool finished() const override { return dialog_.close_requested() || stop_signal() != 0; }

 private:
  CredentialDialog& dialog_;
};

}  // namespace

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
  // SDL would turn SIGTERM and SIGINT into a quit event, read by the shell as the user's
  // close; the session's own handlers keep them.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // SDL keeps the screen saver off while its window is open; the shell lets it run, which
  // suits a window that stands all day, not a question the session waits on.
  SDL_SetHintWithPriority(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "0", SDL_HINT_OVERRIDE);

  kelta_gui::WindowOptions options;
  options.title = kelta_i18n::tr("vm.reenter_credentials");
  options.inner_size = std::pair{400, 260};
  options.resizable = false;
  options.always_on_top = true;
  options.clear_color = {0.94f, 0.94f, 0.94f, 1.0f};

  CredentialDialog dialog(username, message);
  auto shown = kelta_gui::run_window_shell("kelta-connect", options, [&dialog] {
    kelta_gui::install_fonts();
    kelta_gui::install_theme();
    return std::make_unique<CredentialScreen>(dialog);
  });
  if (!shown) return std::unexpected(shown.error());
  return dialog.sent().value_or(CredentialReply{});
}

}  // namespace kelta_connect
