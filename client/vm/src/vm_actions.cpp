/*
 * Draws the action menu of a VM and sends power requests to the server. The menu carries nothing
 * out itself: a click stores the action in `pending` and closes the popup, and the caller acts on
 * it afterwards. Two range checks then sort an action into power or connection. A power action
 * becomes a word in the request path, and the outcome of the request is shown in a message box.
 */
#include "kelta/vm/vm_actions.hpp"

#include <fmt/format.h>

#include <array>

#include "kelta/gui/widgets.hpp"
#include "kelta/connection/connection.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/api/http.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/sdk/log/log.hpp"

namespace kelta_vm {

using kelta_gui::MessageBoxKind;
using kelta_i18n::tr;
using kelta_log::LogLevel;
namespace ui = kelta_gui::ui;

namespace {

struct MenuButton {
  std::string label;
  VmAction action;
  const char* log_line;  // nullptr: no line
};

// Taking the machine down ends whatever session runs on it.
bool ends_session(VmAction action) {
  return action == VmAction::Shutdown || action == VmAction::Stop || action == VmAction::Reboot ||
         action == VmAction::Reset;
}

// Without a click `pending` keeps its value. The session mark applies to the next item drawn, so
// it has to come before the button.
void menu_button(const MenuButton& b, std::size_t index, std::optional<VmAction>& pending) {
  if (ends_session(b.action)) ui::next_item_ends_session();
  if (!ui::button(fmt::format("{}##vm_menu_{}", b.label, index))) return;
  pending = b.action;
  if (b.log_line) kelta_log::log_message(LogLevel::Info, tag, b.log_line);
  ImGui::CloseCurrentPopup();
}

// Changes only a to z, whatever the locale; the bytes of multi-byte UTF-8 characters lie outside
// that range and pass through whole.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// An unknown status still offers power on, as primary_click_action does for a click on the card.
std::vector<MenuButton> power_buttons(VmStatus status) {
  switch (status) {
    case VmStatus::Running:
      return {{tr("vm.shutdown"), VmAction::Shutdown, "Shutdown button clicked"},
              {tr("vm.force_shutdown"), VmAction::Stop, "Force shutdown button clicked"},
              {tr("vm.reboot"), VmAction::Reboot, "Reboot button clicked"},
              {tr("vm.force_reboot"), VmAction::Reset, "Force reboot button clicked"}};
    case VmStatus::Stopped:
      return {{tr("vm.power_on"), VmAction::Start, "Power on button clicked"}};
    case VmStatus::Suspended:
    case VmStatus::Paused:
      return {{tr("vm.resume"), VmAction::Resume, "Resume button clicked"}};
    case VmStatus::Unknown:
      break;
  }
  return {{tr("vm.power_on"), VmAction::Start, "Power on button clicked (unknown status)"}};
}

// An empty result makes vm_action_menu draw one button with the server's own word instead.
std::vector<MenuButton> connection_buttons(const std::string& type) {
  if (type == "all")
    return {{"FreeRDP", VmAction::ConnectFreeRdp, nullptr},
            {"Moonlight", VmAction::ConnectMoonlight, nullptr},
            {"KELTA", VmAction::ConnectKelta, nullptr},
            {"SPICE", VmAction::ConnectSpice, nullptr},
            {"Blast", VmAction::ConnectBlast, nullptr}};
  if (kelta_connection::is_rdp_family(type))
    return {{"FreeRDP", VmAction::ConnectFreeRdp, "FreeRDP button clicked"}};
  if (type == "moonlight") return {{"Moonlight", VmAction::ConnectMoonlight, nullptr}};
  if (type == "kelta") return {{"KELTA", VmAction::ConnectKelta, "KELTA button clicked"}};
  if (type == "spice") return {{"SPICE", VmAction::ConnectSpice, "SPICE button clicked"}};
  if (type == "blast") return {{"Blast", VmAction::ConnectBlast, nullptr}};
  return {};
}

}  // namespace

// The server's word for a connection type the menu does not know, on one button no wider.
constexpr float unknown_type_width = 240;

// An external machine gets neither power nor snapshot entries. Connection entries need a running
// machine with a pool, and snapshots need a pool that allows rollback.
void vm_action_menu(VmStatus status, const std::optional<kelta_api::Pool>& pool,
                    const std::optional<std::string>& vmtype, std::optional<VmAction>& pending) {
  ImGui::Dummy(ImVec2(150, 0));  // the menu's minimum width
  const bool external = vmtype && *vmtype == "external";
  // One counter runs through all groups, so no two buttons share an ImGui id even with equal
  // labels. For a running VM of type "all", power takes 0 to 3, the connections 4 to 8 and
  // snapshots 9.
  std::size_t index = 0;
  if (!external) {
    ui::strong_text(tr("vm.power_management"));
    ui::separator();
    for (const auto& b : power_buttons(status)) menu_button(b, index++, pending);
    ui::separator();
  }
  if (status == VmStatus::Running && pool) {
    ui::strong_text(tr("vm.connection_method"));
    const std::string type = pool->connecttype.value_or("");
    auto buttons = connection_buttons(type);
    // With no known buttons, the else condition itself draws the fallback: a type "xyz" shows as
    // "XYZ", and a click connects through ConnectKelta.
    if (!buttons.empty()) {
      for (const auto& b : buttons) menu_button(b, index++, pending);
    } else if (ui::button(fmt::format("{}##vm_menu_{}", ui::fit_line(ascii_upper(type), unknown_type_width),
                                      index++))) {
      pending = VmAction::ConnectKelta;
      kelta_log::log_fmt(LogLevel::Info, tag, "Unknown connection type: {}", type);
      ImGui::CloseCurrentPopup();
    }
    ui::separator();
  }
  if (!external && pool && pool->rollback.value_or(false))
    menu_button({tr("vm.snapshot_management"), VmAction::ManageSnapshots, nullptr}, index++, pending);
}

// The names are English in every language and fill the "operation" place of the translated success
// text. The words are those action_word gives for power actions.
std::string_view power_display_name(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> names = {{
      {"start", "Start"}, {"stop", "Stop"}, {"shutdown", "Shutdown"},
      {"reboot", "Reboot"}, {"reset", "Reset"}, {"resume", "Resume"}}};
  for (const auto& [w, name] : names)
    if (w == word) return name;
  return "Unknown";
}

// Both parts are percent-encoded, so a character such as '&' in the id cannot begin another query
// parameter.
std::string vm_power_request_path(std::string_view word, std::string_view vm_id) {
  return fmt::format("{}{}?vmid={}", vm_power_path, kelta_api::percent_encode(word),
                     kelta_api::percent_encode(vm_id));
}

// Rests on the order of the enum: the power actions come first and Resume is the last of them. A
// power action declared after Resume would not be recognised here.
bool is_power_action(VmAction action) {
  return static_cast<std::uint8_t>(action) <= static_cast<std::uint8_t>(VmAction::Resume);
}

// Also rests on the enum's order: every connect action has to be declared from ConnectFreeRdp to
// ConnectKelta, both included.
bool is_connect_action(VmAction action) {
  auto v = static_cast<std::uint8_t>(action);
  return v >= static_cast<std::uint8_t>(VmAction::ConnectFreeRdp) &&
         v <= static_cast<std::uint8_t>(VmAction::ConnectKelta);
}

// The request and the box manager live in the coroutine by value, and `fail` refers to them there,
// which holds across the wait. `api` is a reference and must outlive the task.
asio::awaitable<void> vm_power_request(kelta_api::ApiClientSlot& api, PowerRequest request,
                                       kelta_gui::MessageBoxManager boxes) {
  auto fail = [&](const std::string& error) {
    kelta_log::log_fmt(LogLevel::Error, tag, "Power operation request failed: {}", error);
    boxes.show(MessageBoxKind::Error, tr("error.network"),
               fmt::format("{}: {}", tr("vm.operation_failed"), error), false);
  };
  auto client = kelta_api::get_api_client(api);
  if (!client) {
    fail(client.error());
    co_return;
  }
  auto reply = co_await client->post(vm_power_request_path(request.word, request.vm_id));
  if (!reply) {
    fail(reply.error());
    co_return;
  }
  auto response = kelta_api::ApiResponse::deserialize(*reply);
  if (!response) {
    fail(fmt::format("Parse power action response: {}", response.error()));
    co_return;
  }
  // Success is only what the server reported: the VM list is not fetched here, so the card shows
  // its new status after a later refresh.
  if (response->success) {
    boxes.show(MessageBoxKind::Success, tr("vm.operation_success"),
               tr("vm.power_operation_success", {{"operation", request.display_name}}), true);
    co_return;
  }
  // A refusal by the server is shown in its own words and under its own title; failures to reach
  // it or to read its reply go through `fail` as network errors.
  const std::string message = response->message.value_or("Operation failed");
  kelta_log::log_fmt(LogLevel::Error, tag, "Power operation failed: {}", message);
  boxes.show(MessageBoxKind::Error, tr("vm.operation_failed"), message, false);
}

}  // namespace kelta_vm
