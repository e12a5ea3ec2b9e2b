// Changing the management-server account's password from the VM screen: the dialog's
// rules, the request body, the reply's message table and the background request.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "kelta/gui/message_box.hpp"
#include "kelta/sdk/api/records.hpp"
#include "kelta/sdk/api/slot.hpp"

namespace kelta_vm {

inline constexpr std::string_view change_password_path = "/api/custom/changePassword";

// What the dialog hands back in the frame of a Confirm click.
struct PasswordChangeRequest {
  std::string old_password;
  std::string new_password;
};

// Confirm is enabled for a non-empty old password and a non-empty new password typed the
// same twice, while no request of this dialog is being handed over.
bool can_confirm_password_change(std::string_view old_password, std::string_view new_password,
                                 std::string_view confirm, bool submitting);
// The mismatch line shows only while both new-password fields hold text and differ.
bool show_password_mismatch(std::string_view new_password, std::string_view confirm);

// {"oldPassword": ..., "newPassword": ...}, in that order.
kelta_api::Json change_password_body(std::string_view old_password, std::string_view new_password);

// The text shown for a refused change: the server's codes mapped, anything else as it came.
std::string change_password_shown_text(std::string_view raw_message);

// The request on the request run time, with the client `api` holds (which outlives the
// task); its outcome arrives as a box in `boxes`' queue. Neither password reaches a log line.
asio::awaitable<void> change_password_request(kelta_api::ApiClientSlot& api, std::string old_password,
                                              std::string new_password, kelta_gui::MessageBoxManager boxes);

}  // namespace kelta_vm
