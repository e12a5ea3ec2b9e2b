// The registration dialog, its request and the domain-list fetch.
#include "kelta/login/registration.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/connection/connection.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/i18n/typed_text.hpp"
#include "kelta/login/login_app.hpp"
#include "kelta/sdk/api_records.hpp"
#include "kelta/sdk/api_runtime.hpp"
#include "kelta/sdk/api_slot.hpp"
#include "kelta/sdk/log.hpp"

namespace kelta_login {
namespace {

// Shows the registration dialog, loads the domains it offers and sends the finished form.
// open_registration prepares the form and, outside mac mode, starts the domain fetch;
// registration_step then draws the dialog each frame and acts on its outcome. The fetch and the
// dialog share a DomainListState under its mutex, and the step draws from a copy. A submitted
// request runs on after the dialog has closed, and its result reaches the user as a message box.
constexpr std::string_view tag = "ui_login";
using kelta_i18n::tr;
using kelta_log::LogLevel;
using Json = nlohmann::ordered_json;

ImVec4 rgb(int r, int g, int b) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); }
void space(float h) { ImGui::Dummy(ImVec2(0, h)); }

const ImVec4 label_grey = rgb(46, 46, 46);
const ImVec4 red = rgb(255, 0, 0);

void show_network_failure(const kelta_gui::MessageBoxManager& boxes, std::string_view error) {
  boxes.show(kelta_gui::MessageBoxKind::Error, tr("error.network"),
             fmt::format("{}: {}", tr("error.register_request_failed"), error), false);
}

// One row of the grid: the label, then a one-line field recorded under `id`.
void field_row(std::string_view label_key, std::string_view id, std::string& value, bool masked) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  kelta_gui::ui::label(tr(label_key), kelta_gui::ui::LabelStyle{label_grey, false, false, std::nullopt});
  ImGui::TableNextColumn();
  ImGui::SetNextItemWidth(220);
  // The "##" hides the id from view while still giving each field an identity of its own.
  kelta_gui::ui::input_text(fmt::format("##{}", id), value, masked ? ImGuiInputTextFlags_Password : 0);
  kelta_gui::ui::record_item(id, "field");
}

}  // namespace

// In mac mode only the nickname is the user's to fill in, so it alone is required. A form already
// submitting is refused, which keeps a second press from sending it twice.
bool can_register(const RegistrationForm& form) {
  if (form.submitting || form.nickname.empty()) return false;
  if (form.mac_mode) return true;
  return !form.username.empty() && !form.password.empty() && !form.domain.empty() &&
         form.password == form.confirm_password;
}

// Silent until both password fields hold text, so no warning appears while the second is still
// untouched. With "abc" and an empty confirmation there is no warning, yet can_register still
// refuses the form.
bool show_register_mismatch(const RegistrationForm& form) {
  return !form.mac_mode && !form.password.empty() && !form.confirm_password.empty() &&
         form.password != form.confirm_password;
}

Json register_request_body(const RegisterRequest& request) {
  Json body;
  body["username"] = request.username;
  body["password"] = request.password;
  body["nickname"] = request.nickname;
  body["domain"] = request.domain;
  return body;
}

// Both parameters are taken by value because the coroutine outlives the call that spawned it;
// references to the caller's objects could dangle after the first suspension.
asio::awaitable<void> register_request(RegisterRequest request, kelta_gui::MessageBoxManager boxes) {
  auto client = kelta_api::get_api_client();
  if (!client) {
    show_network_failure(boxes, client.error());
    co_return;
  }
  auto reply = co_await client->post(std::string(register_path), register_request_body(request));
  if (!reply) {
    show_network_failure(boxes, reply.error());
  } else if (auto parsed = kelta_api::ApiResponse::deserialize(*reply); !parsed) {
    // The request itself went through here, but the reply did not have the expected shape. It is
    // shown in the same box as a transport failure.
    show_network_failure(boxes, fmt::format("Parse register response: {}", parsed.error()));
  } else if (parsed->success) {
    boxes.show(kelta_gui::MessageBoxKind::Success, tr("login.register_success"), tr("login.register_success_tip"), true);
  } else {
    // A refusal without a message still needs some text for the log and the box.
    std::string text = parsed->message.value_or("register_failed");
    kelta_log::log_fmt(LogLevel::Error, tag, "register failed: {}", text);
    boxes.show(kelta_gui::MessageBoxKind::Error, tr("login.register_failed"), text, false);
  }
  // The box was added outside a frame, so a repaint is asked for to make it appear without waiting
  // for input.
  kelta_gui::request_repaint();
}

// Accepts the list as `data` itself, as `data.list`, or one level deeper. For {"list": {"list":
// [a]}} the first step leaves {"list": [a]} and the second finds the array. A failed or odd reply
// gives the single name "default".
DomainListReading read_domain_list(const Json& reply) {
  static const Json fallback = Json::array({{{"domain", "default"}}});
  Json value = fallback;
  // A JSON comparison: the text "true" or the number 1 is not equal to the boolean and leaves the
  // fallback in place.
  if (reply.is_object() && reply.contains("success") && reply["success"] == true && reply.contains("data")) {
    const Json& data = reply["data"];
    value = data.is_object() && data.contains("list") ? data["list"] : data;
  }
  DomainListReading out;
  // The masking applies to the logged text only; the names below are read from the unmasked value.
  out.logged = kelta_connection::mask_secrets(value).dump();
  const Json* items = nullptr;
  if (value.is_object() && value.contains("list") && value["list"].is_array()) items = &value["list"];
  else if (value.is_array()) items = &value;
  if (items) {
    // An entry that cannot be read as a domain is passed over, so one bad entry does not cost the
    // user the others.
    for (const auto& item : *items)
      if (auto d = kelta_api::Domain::deserialize(item)) out.names.push_back(d->domain);
  }
  // Covers an empty array and one without a readable entry, so the caller always gets at least one
  // name.
  if (out.names.empty()) out.names.push_back("default");
  return out;
}

// The shared pointer keeps the state alive while the request is suspended, whatever becomes of the
// dialog.
asio::awaitable<void> fetch_domain_list(std::shared_ptr<DomainListState> state) {
  std::optional<std::string> error;
  auto client = kelta_api::get_api_client();
  if (!client) {
    error = client.error();
  } else {
    auto reply = co_await client->get(std::string(domain_list_path));
    if (!reply) {
      error = reply.error();
    } else {
      DomainListReading reading = read_domain_list(*reply);
      kelta_log::log_fmt(LogLevel::Info, tag, "域列表响应: {}", reading.logged);
      // Counted now because the names are moved away before the log line that reports them.
      std::size_t n = reading.names.size();
      {
        // The lock covers the assignments only and no co_await; a mutex held across a suspension
        // could be released on another thread and would block the frame meanwhile.
        std::lock_guard lock(state->mutex);
        state->loading = false;
        state->domains = std::move(reading.names);
      }
      kelta_log::log_fmt(LogLevel::Info, tag, "成功加载 {} 个域", n);
    }
  }
  // Both kinds of failure meet here. `loading` must be cleared on this path too, or the dialog
  // would go on showing the loading text.
  if (error) {
    kelta_log::log_fmt(LogLevel::Error, tag, "获取域列表失败: {}", *error);
    std::lock_guard lock(state->mutex);
    state->loading = false;
    // The user sees the client's own words; the log line keeps its prefix.
    state->error = *error;
    state->domains = {"default"};
  }
  kelta_gui::request_repaint();
}

// Edits the form in place and reports what was pressed; sending and checking are left to
// registration_step. The list, flag and error are one frame's copy of the fetch state.
RegisterOutcome register_dialog(RegistrationForm& form, const std::vector<std::string>& domains,
                                bool loading, const std::string& error) {
  RegisterOutcome outcome = RegisterOutcome::None;
  space(15);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5, 5));
  if (ImGui::BeginTable("##registration_grid", 2, ImGuiTableFlags_SizingFixedFit)) {
    if (form.mac_mode) {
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
      // The note sits above the drop-down and does not replace it, so a name can still be chosen
      // after a failed fetch.
      if (loading) {
        kelta_gui::ui::label(tr("login.loading_domains"));
      } else if (!error.empty()) {
        kelta_gui::ui::label(tr("login.domain_load_failed", {{"error", error}}), kelta_gui::ui::LabelStyle{red, false, false, std::nullopt});
      }
      ImGui::SetNextItemWidth(220);
      std::string preview = form.domain.empty() ? tr("login.select_domain") : form.domain;
      const bool combo_open = kelta_gui::ui::begin_combo("domain_combo", preview);
      // Stands outside the `if` below because it has to run while the drop-down is closed as well.
      kelta_gui::ui::step_choice(form.domain, domains, kelta_gui::ui::last_choice_step());
      if (combo_open) {
        for (std::size_t i = 0; i < domains.size(); ++i) {
          // The index keeps two equal names apart.
          if (kelta_gui::ui::selectable(fmt::format("{}##domain_{}", domains[i], i), domains[i] == form.domain))
            form.domain = domains[i];
        }
        // Needed only when begin_combo returned true, just as EndTable belongs to a BeginTable
        // that did.
        kelta_gui::ui::end_combo();
      }
    }
    ImGui::EndTable();
  }
  // Outside the table's block: the style was pushed whether or not the table was drawn, and every
  // push needs its pop.
  ImGui::PopStyleVar();
  space(15);
  if (show_register_mismatch(form)) {
    kelta_gui::ui::label(tr("login.password_mismatch"), kelta_gui::ui::LabelStyle{red, false, false, std::nullopt});
    space(5);
  }
  ImGui::Separator();
  space(10);
  // Judged before the button is drawn, so setting `submitting` in the press below does not affect
  // this frame's button.
  ImGui::BeginDisabled(!can_register(form));
  auto label = tr(form.submitting ? "login.registering" : "login.register") + "##reg_submit";
  kelta_gui::ui::next_item_role(kelta_gui::ui::KeyRole::Default);
  if (kelta_gui::ui::button(label)) {
    form.submitting = true;
    outcome = RegisterOutcome::Submit;
  }
  ImGui::EndDisabled();
  ImGui::SameLine(0, 20);
  kelta_gui::ui::next_item_role(kelta_gui::ui::KeyRole::Cancel);
  if (kelta_gui::ui::button(tr("common.cancel") + "##reg_cancel")) {
    form.open = false;
    outcome = RegisterOutcome::Cancel;
  }
  space(10);
  return outcome;
}

// In mac mode the address serves as user name, password and confirmation, which leaves the user
// only the machine name to enter.
void LoginApp::open_registration() {
  registration.open = true;
  registration.mac_mode = mac_mode();
  registration.nickname.clear();
  if (registration.mac_mode) {
    std::string mac = mac_address();
    registration.submitting = false;
    // "none" means that no address was found. The dialog opens all the same, and registration_step
    // asks for the address again on submit.
    if (mac == "none") return;
    registration.username = mac;
    registration.password = mac;
    registration.confirm_password = mac;
    registration.domain = "mac";
    return;
  }
  registration.username.clear();
  registration.password.clear();
  registration.confirm_password.clear();
  registration.domain.clear();
  registration.submitting = false;
  {
    // Done before the fetch is spawned, so the first frame shows the loading text and not an
    // earlier error. The earlier names stay in the list until the new ones arrive.
    std::lock_guard lock(registration.domain_list->mutex);
    registration.domain_list->loading = true;
    registration.domain_list->error.clear();
  }
  parts_.context.http_runtime().spawn(fetch_domain_list(registration.domain_list));
}

void LoginApp::registration_step() {
  std::vector<std::string> domains;
  bool loading = false;
  std::string error;
  {
    // Copies everything in one locked step, so the three values belong together and the drawing
    // below does not hold up the fetch.
    std::lock_guard lock(registration.domain_list->mutex);
    domains = registration.domain_list->domains;
    loading = registration.domain_list->loading;
    error = registration.domain_list->error;
  }
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  kelta_gui::ui::KeyScope keys("registration_dialog");
  // ImGui takes the window's identity from the part after "###", so a different title or language
  // still means the same window.
  auto title = kelta_gui::prepare_text(tr(registration.mac_mode ? "login.mac_register" : "login.user_register")) +
               "###registration_dialog";
  ImGui::Begin(title.c_str(), nullptr,
               ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
  kelta_gui::ui::record_window_title(title);
  // Over the login panel, which is drawn later in the frame; not over an open drop-down.
  if (!ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId))
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  RegisterOutcome outcome = register_dialog(registration, domains, loading, error);
  // End must follow Begin on every path, which is why the outcome is acted on only after it.
  ImGui::End();

  if (outcome == RegisterOutcome::Cancel) {
    registration.open = false;
    return;
  }
  if (outcome != RegisterOutcome::Submit) return;
  // What a field could not hold was replaced: registering it would store another text.
  auto refused = registration.mac_mode
                     ? kelta_i18n::replaced_character_message({{registration.nickname, "login.machine_name"}})
                     : kelta_i18n::replaced_character_message({{registration.nickname, "login.nickname"},
                                                               {registration.username, "login.username"},
                                                               {registration.password, "login.password"}});
  // The form stays open with its text for correction, and clearing `submitting` frees the button
  // again. The confirmation needs no check of its own, since the button works only while it equals
  // the password.
  if (refused) {
    registration.submitting = false;
    message_boxes.show(kelta_gui::MessageBoxKind::Error, tr("error.register_error"), *refused, false);
    return;
  }
  RegisterRequest request;
  if (registration.mac_mode) {
    // Read afresh and not taken from the form, whose fields open_registration leaves untouched
    // when no address was found.
    std::string mac = mac_address();
    if (mac == "none") {
      // The dialog stays, its Register button held until Cancel or a new opening.
      show_error("error.register_error", "error.cannot_get_mac");
      return;
    }
    // The values follow the order user name, password, nickname, domain, the same as in the branch
    // below.
    request = RegisterRequest{mac, mac, registration.nickname, "mac"};
  } else {
    request = RegisterRequest{registration.username, registration.password, registration.nickname,
                              registration.domain};
  }
  // The request gets its own copy of the form's values and of the message boxes, so closing or
  // reopening the dialog does not disturb it.
  parts_.context.http_runtime().spawn(register_request(std::move(request), message_boxes));
  // Closes without waiting for the server, so a refusal arrives when the form is already gone.
  registration.open = false;
  registration.submitting = false;
}

}  // namespace kelta_login
