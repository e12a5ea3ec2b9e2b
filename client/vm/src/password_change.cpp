/*
 * Holds the rules of the password form and the request that carries it to the server. The request
 * goes through getting a client, posting, parsing the reply and reading its success flag; the
 * first stage that fails ends it. Each outcome ends in one message box. Failures before the flag
 * can be read share one report, while a refusal by the server is turned from its code into a text
 * for the user.
 */
#include "kelta/vm/password_change.hpp"

#include <fmt/format.h>

#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/api/client.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/util.hpp"
#include "kelta/vm/vm_list.hpp"

namespace kelta_vm {

using kelta_gui::MessageBoxKind;
using kelta_log::LogLevel;

bool can_confirm_password_change(std::string_view old_password, std::string_view new_password,
                                 std::string_view confirm, bool submitting) {
  return !old_password.empty() && !new_password.empty() && new_password == confirm && !submitting;
}

// Silent while either field is empty, so the hint does not show before the second one is begun:
// "abc" with "" gives false, "abc" with "ab" gives true. can_confirm_password_change refuses both
// cases.
bool show_password_mismatch(std::string_view new_password, std::string_view confirm) {
  return !new_password.empty() && !confirm.empty() && new_password != confirm;
}

kelta_api::Json change_password_body(std::string_view old_password, std::string_view new_password) {
  kelta_api::Json body = kelta_api::Json::object();
  body["oldPassword"] = std::string(old_password);
  body["newPassword"] = std::string(new_password);
  return body;
}

// A text that is no known code comes back unchanged, so a message the server wrote out itself
// still reaches the user.
std::string change_password_shown_text(std::string_view raw) {
  // The first four are shown in English in every language.
  if (raw == "server.zoonull") return "Domain does not exist";
  if (raw == "server.zoousernull") return "Domain user does not exist";
  if (raw == "server.usernull") return "User does not exist";
  if (raw == "server.disabled") return "User is disabled";
  if (raw == "server.usertypeerr") return kelta_i18n::tr("vm.user_type_error");
  // These three codes share one shown text; only the log line of the caller tells them apart.
  if (raw == "server.samepass" || raw == "server.originpasserr" || raw == "server.modifypassfail")
    return kelta_i18n::tr("vm.change_password_failed");
  return std::string(raw);
}

namespace {

// Writes `error` as it gets it to both the log and the box, so callers must mask it first.
void report_request_failure(const kelta_gui::MessageBoxManager& boxes, const std::string& error) {
  kelta_log::log_fmt(LogLevel::Error, tag, "Change password request failed: {}", error);
  boxes.show(MessageBoxKind::Error, kelta_i18n::tr("error.network"),
             fmt::format("{}: {}", kelta_i18n::tr("vm.change_password_failed"), error), false);
}

}  // namespace

// The passwords and the box manager are taken by value, so they stay alive in the coroutine while
// it waits for the reply. `api` is a reference and must outlive the task.
asio::awaitable<void> change_password_request(kelta_api::ApiClientSlot& api, std::string old_password,
                                              std::string new_password, kelta_gui::MessageBoxManager boxes) {
  // A server may quote the request in its error texts: neither password is logged or shown.
  auto masked = [&](std::string_view text) {
    return kelta_util::without_secrets(text, {old_password, new_password});
  };
  auto client = kelta_api::get_api_client(api);
  if (!client) {
    report_request_failure(boxes, masked(client.error()));
    co_return;
  }
  auto reply = co_await client->post(std::string(change_password_path),
                                     change_password_body(old_password, new_password));
  if (!reply) {
    report_request_failure(boxes, masked(reply.error()));
    co_return;
  }
  auto response = kelta_api::ApiResponse::deserialize(*reply);
  if (!response) {
    report_request_failure(boxes, masked(fmt::format("Parse change password response: {}", response.error())));
    co_return;
  }
  kelta_log::log_fmt(LogLevel::Info, tag, "修改密码响应: success={}", response->success);
  if (response->success) {
    boxes.show(MessageBoxKind::Success, kelta_i18n::tr("vm.change_password_success"),
               kelta_i18n::tr("vm.password_changed"), true);
    co_return;
  }
  // The codes are looked up as they came; only what leaves is masked.
  std::string raw = response->message.value_or("Change password failed");
  // The log gets the code and the box its translation. Masking before the lookup could break a
  // code: with the password "disabled", "server.disabled" would no longer match.
  kelta_log::log_fmt(LogLevel::Error, tag, "Change password failed: {}", masked(raw));
  boxes.show(MessageBoxKind::Error, kelta_i18n::tr("vm.change_password_failed"),
             masked(change_password_shown_text(raw)), false);
}

}  // namespace kelta_vm
