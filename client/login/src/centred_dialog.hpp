// The frame of a dialog over the login screen: centred, sized by its content, in front of
// the login panel (which is drawn later in the frame) but not over an open drop-down.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "kelta/gui/widgets.hpp"

namespace kelta_login {

// Begins the window titled `title` (with its "###id"); the caller ends it.
inline void begin_centred_dialog(const std::string& title) {
  ImGui::Begin(title.c_str(), nullptr,
               ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
  kelta_gui::ui::record_window_title(title);
  if (!ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId))
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
}

}  // namespace kelta_login
