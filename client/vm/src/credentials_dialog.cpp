/*
 * Draws the centred window that asks again for a user name and password after a refused login, one
 * frame per call. The fields write straight into the caller's strings, and the buttons are handled
 * after them, so a press acts on the text of the same frame. An empty result means no answer yet;
 * an accepted answer is returned once, in the frame of its press, with `open` set to false. The
 * error text lives in the caller's string and so stays on screen from frame to frame.
 */
#include "kelta/vm/credentials_dialog.hpp"

#include <imgui_internal.h>

#include <algorithm>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/i18n/typed_text.hpp"

namespace kelta_vm {

using kelta_i18n::tr;
namespace ui = kelta_gui::ui;

namespace {

const ImVec4 dark_grey = ImGui::ColorConvertU32ToFloat4(IM_COL32(46, 46, 46, 255));
const ImVec4 error_red = ImGui::ColorConvertU32ToFloat4(IM_COL32(255, 0, 0, 255));
constexpr float error_width = 320;

// Both fields start at the same x, 10 past the wider label: with labels 60 and 84 wide they begin
// at start + 94. The widths are measured on each call, so another language moves the column.
void credentials_form_rows(std::string& user_name, std::string& password) {
  const std::string user_label = tr("login.username"), password_label = tr("login.password");
  const float label_width = std::max(ui::text_width(user_label), ui::text_width(password_label));
  const float start = ImGui::GetCursorPosX();
  // The rows hold references: typing changes the caller's strings, and the two label strings must
  // outlive the array.
  struct Row {
    const std::string& label;
    const char* id;
    std::string& value;
    ImGuiInputTextFlags flags;
  } rows[] = {{user_label, "##vm_retry_user", user_name, 0},
              {password_label, "##vm_retry_password", password, ImGuiInputTextFlags_Password}};
  for (auto& r : rows) {
    ImGui::AlignTextToFramePadding();
    ui::text_colored(dark_grey, r.label);
    ImGui::SameLine(start + label_width + 10);
    ImGui::SetNextItemWidth(220);
    ui::input_text(r.id, r.value, r.flags);
    ui::record_item(r.label, "input");
  }
}

// Reconnect is checked before it is accepted: on a refusal the choice stays empty and the window
// open, and the message shows from the next frame, as the error is drawn above the buttons. Cancel
// takes no check.
std::optional<CredentialRetryChoice> reconnect_prompt(const std::string& user_name,
                                                      const std::string& password, std::string& error,
                                                      bool& open) {
  std::optional<CredentialRetryChoice> choice;
  ui::next_item_role(ui::KeyRole::Default);
  if (ui::button(tr("vm.reconnect") + "##vm_retry_reconnect")) {
    // What a field could not hold was replaced: the retry would log in with another text.
    auto refused = kelta_i18n::replaced_character_message(
        {{user_name, "login.username"}, {password, "login.password"}});
    if (refused) {
      error = std::move(*refused);
    } else {
      error.clear();
      choice = CredentialRetryChoice{CredentialRetryChoice::Reconnect{user_name, password}};
      open = false;
    }
  }
  ImGui::SameLine(0, 20);
  ui::next_item_role(ui::KeyRole::Cancel);
  if (ui::button(tr("common.cancel") + "##vm_retry_cancel")) {
    choice = CredentialRetryChoice{CredentialRetryChoice::Cancel{}};
    open = false;
  }
  return choice;
}

}  // namespace

std::optional<CredentialRetryChoice> reenter_credentials_dialog(std::string& user_name,
                                                                std::string& password, std::string& error,
                                                                bool& open) {
  ui::KeyScope keys("reenter_credentials");
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // ImGui builds the window's identity only from the part from "###" on, so a translated title can
  // change without making a new window.
  auto title = kelta_gui::prepare_text(tr("vm.reenter_credentials")) + "###vm_reenter_credentials";
  ImGui::Begin(title.c_str(), nullptr,
               ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
  kelta_gui::ui::record_window_title(title);
  // Above the connecting overlay, so it can be used while the overlay is shown.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::Dummy(ImVec2(0, 10));
  ui::text_colored(dark_grey, tr("vm.auth_failed_retry"));
  ImGui::Dummy(ImVec2(0, 10));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 10));
  credentials_form_rows(user_name, password);
  ImGui::Dummy(ImVec2(0, 15));
  if (!error.empty()) {
    // Wrapped to the width of the rows, so the window does not grow with the text.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + error_width);
    ui::text_colored(error_red, error);
    ImGui::PopTextWrapPos();
    ui::record_item(error, "error");
    ImGui::Dummy(ImVec2(0, 5));
  }
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 10));
  auto choice = reconnect_prompt(user_name, password, error, open);
  ImGui::Dummy(ImVec2(0, 10));
  // ImGui needs this call for each Begin, whatever Begin returned, so no path may return between
  // the two.
  ImGui::End();
  return choice;
}

}  // namespace kelta_vm
