// What the user can ask for a VM: the card's action menu and the power operations.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "kelta/gui/message_box.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/vm/vm_list.hpp"

namespace kelta_vm {

inline constexpr std::string_view vm_power_path = "/api/custom/vm/status/";

// The contents of one card's context menu; a click writes `pending` and closes the popup.
void vm_action_menu(VmStatus status, const std::optional<kelta_api::Pool>& pool,
                    const std::optional<std::string>& vmtype, std::optional<VmAction>& pending);

// "Start" for "start", ...; "Unknown" for any other word.
std::string_view power_display_name(std::string_view word);
// The power request path with both values percent-encoded.
std::string vm_power_request_path(std::string_view word, std::string_view vm_id);

bool is_power_action(VmAction action);
bool is_connect_action(VmAction action);

// One power operation on a VM: its power word, and the operation's name as the boxes show it.
struct PowerRequest {
  std::string vm_id;
  std::string word;
  std::string display_name;
};

// The task on the request run time, with the client `api` holds (which outlives the task);
// reports only through message boxes and log lines.
asio::awaitable<void> vm_power_request(kelta_api::ApiClientSlot& api, PowerRequest request,
                                       kelta_gui::MessageBoxManager boxes);

}  // namespace kelta_vm
