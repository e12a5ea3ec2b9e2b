// The direct-connect window's body, its worker and the screen's step that runs both.
#include "kelta/login/direct_connect.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <cfloat>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/i18n/typed_text.hpp"
#include "kelta/login/login_app.hpp"
#include "kelta/sdk/log.hpp"
#include "kelta/sdk/thread_start.hpp"

namespace kelta_login {
namespace {

// Draws the direct-connect dialog once per frame and, when the user confirms it, makes the
// connection on a detached thread. The step function frames the window, lets the body edit the
// form and raise two request flags, and acts on those flags only after the window has ended. The
// worker gets its own copies of the form's values and reports the result to the log alone, so
// nothing flows back into the dialog.
constexpr std::string_view tag = "ui_login";
using kelta_i18n::tr;
using kelta_log::LogLevel;

void space(float h) { ImGui::Dummy(ImVec2(0, h)); }

// Lowers the text to the baseline of a framed field and stays on the line, so the widget drawn
// next lands beside its label.
void row_label(std::string_view key) {
  ImGui::AlignTextToFramePadding();
  kelta_gui::ui::text(tr(key) + ":");
  ImGui::SameLine();
}

// Gives both the order of the drop-down's entries and the choices that stepping moves through.
const DirectConnectMethod all_methods[] = {DirectConnectMethod::FreeRdp, DirectConnectMethod::KeltaStream};

}  // namespace

// The text for people, in the drop-down and the log. Any value other than KeltaStream reads as
// FreeRDP, so a new method needs a case here and in direct_connect_protocol.
std::string_view direct_connect_method_text(DirectConnectMethod method) {
  return method == DirectConnectMethod::KeltaStream ? "KeltaStream" : "FreeRDP";
}

// The word handed to the connect function, which differs from the shown text: FreeRdp gives
// "freerdp3" here but "FreeRDP" above.
std::string_view direct_connect_protocol(DirectConnectMethod method) {
  return method == DirectConnectMethod::KeltaStream ? "kelta" : "freerdp3";
}

// Runs the connect call on the calling thread and returns once it has a result. `connect` is only
// referenced, so the caller must keep it alive until then; the thread's lambda does so with its
// own copy.
void direct_connect_worker(std::string host, std::string username, std::string password,
                           DirectConnectMethod method, const ConnectDirectFn& connect) {
  std::string_view name = direct_connect_method_text(method);
  kelta_log::log_fmt(LogLevel::Info, tag, "Starting {} direct connect to: {}", name, host);
  kelta_connection::ConnectResult result = connect(direct_connect_protocol(method), host, username, password);
  kelta_log::log_fmt(LogLevel::Info, tag, "{} direct connect result: {}", name, result);
}

// Edits `form` in place. The flags are only ever raised, never lowered, so the caller has to pass
// them in as false each frame.
void direct_connect_window(DirectConnectForm& form, bool& connect_requested, bool& cancel_requested) {
  space(10);
  row_label("direct_connect.method");
  ImGui::SetNextItemWidth(200);
  const bool combo_open = kelta_gui::ui::begin_combo("direct_connect_method", direct_connect_method_text(form.method));
  // Stands outside the open-list branch, so it also runs while the list is closed. The preview
  // text was already picked above, so a method changed here shows in the box from the next frame.
  kelta_gui::ui::step_choice(form.method, all_methods, kelta_gui::ui::last_choice_step());
  if (combo_open) {
    for (auto m : all_methods) {
      if (kelta_gui::ui::selectable(std::string(direct_connect_method_text(m)), m == form.method)) form.method = m;
    }
    kelta_gui::ui::end_combo();
  }
  space(8);
  row_label("direct_connect.host");
  kelta_gui::ui::input_text_sized("##direct_host", form.host, ImVec2(200, 24), tr("direct_connect.host_hint"));
  kelta_gui::ui::record_item("direct_host", "field");
  space(5);
  row_label("direct_connect.username");
  kelta_gui::ui::input_text_sized("##direct_username", form.username, ImVec2(200, 24));
  kelta_gui::ui::record_item("direct_username", "field");
  space(5);
  row_label("direct_connect.password");
  kelta_gui::ui::input_text_sized("##direct_password", form.password, ImVec2(200, 24), {}, ImGuiInputTextFlags_Password);
  kelta_gui::ui::record_item("direct_password", "field");
  space(15);
  // Only the host is required; user name and password may stay empty. A disabled button reports no
  // click, so an empty host cannot raise the connect flag.
  bool enabled = !form.connecting && !form.host.empty();
  ImGui::BeginDisabled(!enabled);
  auto label = tr(form.connecting ? "direct_connect.connecting" : "direct_connect.connect") + "##direct_connect";
  kelta_gui::ui::next_item_role(kelta_gui::ui::KeyRole::Default);
  if (kelta_gui::ui::button(label)) connect_requested = true;
  ImGui::EndDisabled();
  ImGui::SameLine(0, 10);
  kelta_gui::ui::next_item_role(kelta_gui::ui::KeyRole::Cancel);
  if (kelta_gui::ui::button(tr("common.cancel") + "##direct_cancel")) cancel_requested = true;
  space(5);
}

void LoginApp::direct_connect_step() {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The pivot of 0.5 puts the window's own centre on the point: a 1280x720 viewport at the origin
  // gives (640, 360). Set every frame, it keeps the window centred while its size follows the
  // content.
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(320, 0), ImVec2(FLT_MAX, FLT_MAX));
  kelta_gui::ui::KeyScope keys("direct_connect_window");
  // ImGui takes the window's identity from "###" onwards, so a title in another language still
  // names the same window.
  auto title = kelta_gui::prepare_text(tr("direct_connect.window_title")) + "###direct_connect_window";
  ImGui::Begin(title.c_str(), nullptr,
               ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
  kelta_gui::ui::record_window_title(title);
  // Over the login panel, which is drawn later in the frame; not over an open drop-down.
  if (!ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId))
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  bool connect = false, cancel = false;
  direct_connect_window(direct_connect, connect, cancel);
  ImGui::End();

  std::optional<std::string> refused;
  if (connect) {
    // What a field could not hold was replaced: connecting would use another text.
    refused = kelta_i18n::replaced_character_message({{direct_connect.host, "direct_connect.host"},
                                                      {direct_connect.username, "direct_connect.username"},
                                                      {direct_connect.password, "direct_connect.password"}});
    if (refused) message_boxes.show(kelta_gui::MessageBoxKind::Error, tr("common.error"), *refused, false);
  }
  if (connect && !refused) {
    direct_connect.connecting = true;
    // Copies, because the thread may outlast this frame while the GUI goes on using the form. The
    // form itself keeps its text after a connect.
    std::string host = direct_connect.host, user = direct_connect.username, pass = direct_connect.password;
    DirectConnectMethod method = direct_connect.method;
    direct_connect.open = false;
    direct_connect.connecting = false;
    auto started = kelta_util::start_detached(
        "the direct connect", [host = std::move(host), user = std::move(user), pass = std::move(pass), method,
                               launch = parts_.connect_direct] {
          direct_connect_worker(host, user, pass, method, launch);
        });
    // Covers only a thread that could not be started; the dialog is already closed by then.
    if (!started) message_boxes.show(kelta_gui::MessageBoxKind::Error, tr("error.connection_failed"), started.error(), false);
  } else if (cancel) {
    // Cancelling empties the typed texts but leaves the chosen method as it was.
    direct_connect.open = false;
    direct_connect.host.clear();
    direct_connect.username.clear();
    direct_connect.password.clear();
    direct_connect.connecting = false;
  }
}

}  // namespace kelta_login
