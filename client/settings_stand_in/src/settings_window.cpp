/*
 * Logs on reload and, while open is set, draws an empty window; the open flag is its whole state.
 */
#include "kelta/settings/settings_window.hpp"

#include <imgui.h>

#include "kelta/client/gui_fonts.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/log.hpp"

namespace kelta_client {

SettingsWindow SettingsWindow::create() { return SettingsWindow{}; }

void SettingsWindow::reload() {
  kelta_log::log_message(kelta_log::LogLevel::Info, "ui_settings", "settings reset");
}

void SettingsWindow::show() {
  if (!open) return;
  // ImGui hides what follows ## but hashes the whole string into the window's id.
  auto title = prepare_text(kelta_i18n::tr("settings.title")) + "##settings_window";
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The 0.5 pivot puts the window's middle, not its corner, on the viewport's centre.
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                          ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(480, 360), ImGuiCond_Appearing);
  ImGui::Begin(title.c_str(), nullptr, ImGuiWindowFlags_NoCollapse);
  ImGui::End();
}

}  // namespace kelta_client
