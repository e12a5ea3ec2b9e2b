// The frame of a dialog over the login screen: centred, sized by its content, in front of
// the login panel (which is drawn later in the frame) but not over an open drop-down.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "kelta/gui/widgets.hpp"

namespace kelta_login {

// Room beside the fields for the keyboard's focus mark, which is drawn outside its item: the
// toolkit's padding alone left it 4 points from the dialog's border.
inline constexpr float dialog_side_padding = 14.0f;

// Begins the window titled `title` (with its "###id"); the caller ends it.
inline void begin_centred_dialog(const std::string& title) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding,
                      ImVec2(std::max(ImGui::GetStyle().WindowPadding.x, dialog_side_padding),
                             ImGui::GetStyle().WindowPadding.y));
  ImGui::Begin(title.c_str(), nullptr,
               ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleVar();
  kelta_gui::ui::record_window_title(title);
  if (!ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId))
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
}

}  // namespace kelta_login
