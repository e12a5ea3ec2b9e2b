// The registration dialog's state, the application request and the domain-list fetch.
#include "kelta/login/registration_flow.hpp"

#include <fmt/format.h>

#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/api/records.hpp"
#include "kelta/sdk/log/log.hpp"

namespace kelta_login {
namespace {

constexpr std::string_view tag = "ui_login";
using kelta_i18n::tr;
using kelta_log::LogLevel;

// Both texts come from translations; the raw error is only appended after a colon. The final false
// keeps the box open until it is dismissed, unlike the success box below.
void show_network_failure(const kelta_gui::MessageBoxManager& boxes, std::string_view error) {
  boxes.show(kelta_gui::MessageBoxKind::Error, tr("error.network"),
             fmt::format("{}: {}", tr("error.register_request_failed"), error), false);
}

}  // namespace

// The request, boxes and repaint are taken by value, so they live in the coroutine's frame across
// the wait. The slot is a reference, so its owner must outlive the coroutine.
asio::awaitable<void> register_request(kelta_api::ApiClientSlot& slot, RegisterRequest request,
                                       kelta_gui::MessageBoxManager boxes, std::function<void()> repaint) {
  auto client = kelta_api::get_api_client(slot);
  if (!client) {
    show_network_failure(boxes, client.error());
    co_return;
  }
  auto reply = co_await client->post(std::string(register_path), register_request_body(request));
  if (!reply) {
    show_network_failure(boxes, reply.error());
  } else if (auto parsed = kelta_api::ApiResponse::deserialize(*reply); !parsed) {
    // A reply that arrives but doesn't parse is shown under the same network title, with a prefix
    // that tells it from a transport error.
    show_network_failure(boxes, fmt::format("Parse register response: {}", parsed.error()));
  } else if (parsed->success) {
    boxes.show(kelta_gui::MessageBoxKind::Success, tr("login.register_success"), tr("login.register_success_tip"), true);
  } else {
    // The server's own words are shown untranslated; a refusal without a message gives the literal
    // "register_failed".
    std::string text = parsed->message.value_or("register_failed");
    kelta_log::log_fmt(LogLevel::Error, tag, "register failed: {}", text);
    boxes.show(kelta_gui::MessageBoxKind::Error, tr("login.register_failed"), text, false);
  }
  if (repaint) repaint();
}

// Shares the state with the drawing code, so the mutex is taken only for the final writes and
// never held across the co_await. Both outcomes clear loading and leave at least one name to
// choose.
asio::awaitable<void> fetch_domain_list(kelta_api::ApiClientSlot& slot, std::shared_ptr<DomainListState> state,
                                        std::function<void()> repaint) {
  std::optional<std::string> error;
  auto client = kelta_api::get_api_client(slot);
  if (!client) {
    error = client.error();
  } else {
    auto reply = co_await client->get(std::string(domain_list_path));
    if (!reply) {
      error = reply.error();
    } else {
      DomainListReading reading = read_domain_list(*reply);
      kelta_log::log_fmt(LogLevel::Info, tag, "域列表响应: {}", reading.logged);
      // Counted before the move below empties the vector, so the log line after the lock can still
      // report it.
      std::size_t n = reading.names.size();
      {
        std::lock_guard lock(state->mutex);
        state->loading = false;
        state->domains = std::move(reading.names);
      }
      kelta_log::log_fmt(LogLevel::Info, tag, "成功加载 {} 个域", n);
    }
  }
  if (error) {
    // The dialog's red line shows the same words as the log line, prefix included.
    std::string failure = fmt::format("获取域列表失败: {}", *error);
    // Logged before the text is moved into the state.
    kelta_log::log_message(LogLevel::Error, tag, failure);
    std::lock_guard lock(state->mutex);
    state->loading = false;
    state->error = std::move(failure);
    state->domains = {"default"};
  }
  if (repaint) repaint();
}

// Copies all three fields under one lock, so a caller never sees a new list paired with an old
// loading flag.
DomainListSnapshot RegistrationFlow::domains() const {
  std::lock_guard lock(domain_list_->mutex);
  return DomainListSnapshot{domain_list_->domains, domain_list_->loading, domain_list_->error};
}

// Returns true only on the path that has just set loading, which fetch_domain_list later clears.
// In MAC mode the domain is fixed to "mac", so no list is needed and the result is false.
bool RegistrationFlow::open(bool mac_mode, std::string_view mac) {
  open_ = true;
  form_.mac_mode = mac_mode;
  form_.nickname.clear();
  form_.submitting = false;
  if (mac_mode) {
    if (mac == "none") return false;
    form_.username = mac;
    form_.password = mac;
    form_.confirm_password = mac;
    form_.domain = "mac";
    return false;
  }
  form_.username.clear();
  form_.password.clear();
  form_.confirm_password.clear();
  form_.domain.clear();
  // Loading is raised here, before any fetch runs, so the dialog can show the loading text from
  // its first frame. Names from an earlier fetch stay listed meanwhile.
  std::lock_guard lock(domain_list_->mutex);
  domain_list_->loading = true;
  domain_list_->error.clear();
  return true;
}

}  // namespace kelta_login
