// The registration dialog: its body and the screen's step around it.
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/login/login_view.hpp"
#include "kelta/login/login_windows.hpp"
#include "centred_dialog.hpp"

namespace kelta_login {
namespace {

using kelta_i18n::tr;

// Scales 0-255 channels to ImGui's 0-1 range, so 46 becomes about 0.18; alpha is always opaque.
ImVec4 rgb(int r, int g, int b) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); }
void space(float h) { ImGui::Dummy(ImVec2(0, h)); }

const ImVec4 label_grey = rgb(46, 46, 46);
const ImVec4 red = rgb(255, 0, 0);
constexpr float field_width = 220;
constexpr std::size_t domain_error_lines = 3;

// One row of the grid: the label, then a one-line field recorded under `id`.
void field_row(std::string_view label_key, std::string_view id, std::string& value, bool masked) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  // Lowers the label's text to line up with the text inside the framed field beside it.
  ImGui::AlignTextToFramePadding();
  kelta_gui::ui::label(tr(label_key), kelta_gui::ui::LabelStyle{label_grey, false, false, std::nullopt});
  ImGui::TableNextColumn();
  ImGui::SetNextItemWidth(field_width);
  // The "##" prefix gives the field an identity without drawing a visible label.
  kelta_gui::ui::input_text(fmt::format("##{}", id), value, masked ? ImGuiInputTextFlags_Password : 0);
  kelta_gui::ui::record_item(id, "field");
}

}  // namespace

// Draws one frame of the dialog and edits the form in place, but only reports a pressed button.
// The caller acts on the outcome once the window has ended.
RegisterOutcome register_dialog(RegistrationForm& form, const std::vector<std::string>& domains,
                                bool loading, const std::string& error) {
  RegisterOutcome outcome = RegisterOutcome::None;
  space(15);
  // Pushed before BeginTable and popped after the if, so the style stack stays balanced even when
  // the table isn't drawn. EndTable, by contrast, belongs only to a table that began.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5, 5));
  if (ImGui::BeginTable("##registration_grid", 2, ImGuiTableFlags_SizingFixedFit)) {
    if (form.mac_mode) {
      // The machine name is stored in nickname, so both modes share one field and can_register's
      // nickname check covers both.
      field_row("login.machine_name", "reg_nickname", form.nickname, false);
    } else {
      field_row("login.nickname", "reg_nickname", form.nickname, false);
      field_row("login.username", "reg_username", form.username, false);
      field_row("login.password", "reg_password", form.password, true);
      field_row("login.confirm_password", "reg_confirm_password", form.confirm_password, true);
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::AlignTextToFramePadding();
      kelta_gui::ui::label(tr("login.domain"), kelta_gui::ui::LabelStyle{label_grey, false, false, std::nullopt});
      ImGui::TableNextColumn();
      // Loading takes precedence over an error. The combo below is drawn in either case, so a
      // fallback name can still be picked.
      if (loading) {
        kelta_gui::ui::label(tr("login.loading_domains"));
      } else if (!error.empty()) {
        // The failure may carry a server's whole reply: wrapped to the field's width, so the
        // dialog keeps its size, and cut after a few lines.
        kelta_gui::ui::wrapped_text(tr("login.domain_load_failed", {{"error", error}}),
                                    {.color = red, .width = field_width, .max_lines = domain_error_lines});
      }
      ImGui::SetNextItemWidth(field_width);
      std::string preview = form.domain.empty() ? tr("login.select_domain") : form.domain;
      const bool combo_open = kelta_gui::ui::begin_combo("domain_combo", preview);
      // Called whether or not the list is open, so a choice can also be stepped while the combo is
      // closed.
      kelta_gui::ui::step_choice(form.domain, domains, kelta_gui::ui::last_choice_step());
      if (combo_open) {
        for (std::size_t i = 0; i < domains.size(); ++i) {
          // The index keeps two equal names apart.
          if (kelta_gui::ui::selectable(fmt::format("{}##domain_{}", domains[i], i), domains[i] == form.domain))
            form.domain = domains[i];
        }
        kelta_gui::ui::end_combo();
      }
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  space(15);
  if (show_register_mismatch(form)) {
    kelta_gui::ui::label(tr("login.password_mismatch"), kelta_gui::ui::LabelStyle{red, false, false, std::nullopt});
    space(5);
  }
  ImGui::Separator();
  space(10);
  // Evaluated after the fields above have run, so text typed in this frame already counts.
  ImGui::BeginDisabled(!can_register(form));
  // The visible text changes while submitting, but the identity is taken from the whole label,
  // "##reg_submit" included.
  auto label = tr(form.submitting ? "login.registering" : "login.register") + "##reg_submit";
  kelta_gui::ui::next_item_role(kelta_gui::ui::KeyRole::Default);
  if (kelta_gui::ui::button(label)) outcome = RegisterOutcome::Submit;
  ImGui::EndDisabled();
  ImGui::SameLine(0, 20);
  // Outside the disabled block, so cancelling stays possible while a request is running or the
  // form is incomplete.
  kelta_gui::ui::next_item_role(kelta_gui::ui::KeyRole::Cancel);
  if (kelta_gui::ui::button(tr("common.cancel") + "##reg_cancel")) outcome = RegisterOutcome::Cancel;
  space(10);
  return outcome;
}

void LoginView::registration_step() {
  // A copy taken once per frame, so a fetch finishing during drawing can't change the list under
  // the combo. The form below is a reference, so edits reach the flow directly.
  DomainListSnapshot list = flow_.registration().domains();
  RegistrationForm& form = flow_.registration().form();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The 0.5 pivot places the window's centre, not its corner, on the viewport's centre: a
  // 1920x1080 viewport at the origin gives (960, 540).
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  kelta_gui::ui::KeyScope keys("registration_dialog");
  // With "###" ImGui takes the window's identity only from what follows, so the title can differ
  // by mode or language and still name the same window.
  auto title = kelta_gui::prepare_text(tr(form.mac_mode ? "login.mac_register" : "login.user_register")) +
               "###registration_dialog";
  begin_centred_dialog(title);
  RegisterOutcome outcome = register_dialog(form, list.domains, list.loading, list.error);
  ImGui::End();

  // Handled after End, so the flow may change the form or leave this step without disturbing a
  // window still being drawn.
  if (outcome == RegisterOutcome::Cancel) flow_.cancel_registration();
  if (outcome == RegisterOutcome::Submit) flow_.submit_registration();
}

}  // namespace kelta_login
