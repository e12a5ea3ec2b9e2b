// The direct-connect window's body and the screen's step around it.
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <cfloat>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/login/login_view.hpp"
#include "kelta/login/login_windows.hpp"
#include "centred_dialog.hpp"

namespace kelta_login {
namespace {

using kelta_i18n::tr;

void space(float h) { ImGui::Dummy(ImVec2(0, h)); }

// Starts a form row. The text is lowered to line up with a framed field, and SameLine leaves the
// cursor beside it, so the row's widget has to follow directly.
void row_label(std::string_view key) {
  ImGui::AlignTextToFramePadding();
  kelta_gui::ui::text(tr(key) + ":");
  ImGui::SameLine();
}

const DirectConnectMethod all_methods[] = {DirectConnectMethod::FreeRdp, DirectConnectMethod::KeltaStream};

}  // namespace

// Draws the body only and edits the form in place. The two flags are set to true but not cleared
// here, so the caller passes them in as false and acts on them afterwards.
void direct_connect_window(DirectConnectForm& form, bool& connect_requested, bool& cancel_requested) {
  space(10);
  row_label("direct_connect.method");
  ImGui::SetNextItemWidth(200);
  // The result is kept because end_combo may be called only when the list is open, while
  // step_choice below runs in either case.
  const bool combo_open = kelta_gui::ui::begin_combo("direct_connect_method", direct_connect_method_text(form.method));
  kelta_gui::ui::step_choice(form.method, all_methods, kelta_gui::ui::last_choice_step());
  if (combo_open) {
    for (auto m : all_methods) {
      if (kelta_gui::ui::selectable(std::string(direct_connect_method_text(m)), m == form.method)) form.method = m;
    }
    kelta_gui::ui::end_combo();
  }
  space(8);
  row_label("direct_connect.host");
  kelta_gui::ui::input_text_sized("##direct_host", form.host,
                                  {.size = ImVec2(200, 24), .hint = tr("direct_connect.host_hint")});
  kelta_gui::ui::record_item("direct_host", "field");
  space(5);
  row_label("direct_connect.username");
  kelta_gui::ui::input_text_sized("##direct_username", form.username, {.size = ImVec2(200, 24)});
  kelta_gui::ui::record_item("direct_username", "field");
  space(5);
  row_label("direct_connect.password");
  kelta_gui::ui::input_text_sized("##direct_password", form.password,
                                  {.size = ImVec2(200, 24), .flags = ImGuiInputTextFlags_Password});
  kelta_gui::ui::record_item("direct_password", "field");
  space(15);
  // Only the host is required: an empty user name or password can still be sent.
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

void LoginView::direct_connect_step() {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The 0.5 pivot puts the window's own centre, not its corner, on the viewport's centre, whatever
  // size the content gives it.
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(320, 0), ImVec2(FLT_MAX, FLT_MAX));
  kelta_gui::ui::KeyScope keys("direct_connect_window");
  // ImGui takes the window's identity from the part starting at "###", so a change of language
  // alters the title but not the window.
  auto title = kelta_gui::prepare_text(tr("direct_connect.window_title")) + "###direct_connect_window";
  begin_centred_dialog(title);
  // Both requests are gathered while drawing and carried out after End, so the flow closes the
  // form or raises a message box outside this window's Begin and End.
  bool connect = false, cancel = false;
  direct_connect_window(flow_.direct_connect().form(), connect, cancel);
  ImGui::End();

  // A refused connect leaves the window open to Cancel in the same frame.
  bool handed_over = connect && flow_.connect_direct();
  if (!handed_over && cancel) flow_.direct_connect().cancel();
}

}  // namespace kelta_login
