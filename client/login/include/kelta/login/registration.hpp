// Applying for an account from the login screen (or registering the terminal by its MAC
// address), and the list of directory domains the dialog offers.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelta/gui/message_box.hpp"

namespace kelta_login {

inline constexpr std::string_view register_path = "/api/custom/register";
inline constexpr std::string_view domain_list_path = "/api/ad/getDomainList";

// What the dialog's domain-list tasks fill, behind `mutex`.
struct DomainListState {
  std::mutex mutex;
  std::vector<std::string> domains;
  std::string error;
  bool loading = false;
};

struct RegistrationForm {
  std::string nickname;
  std::string username;
  std::string password;
  std::string confirm_password;
  std::string domain;
  std::shared_ptr<DomainListState> domain_list = std::make_shared<DomainListState>();
  bool open = false;
  bool submitting = false;
  bool mac_mode = false;
};

// The dialog's outcome in one frame.
enum class RegisterOutcome { None, Cancel, Submit };

// Register is enabled for a name and, outside MAC mode, a user name, a password typed the
// same twice and a chosen domain; never while a request is being handed over.
bool can_register(const RegistrationForm& form);
// The mismatch line: outside MAC mode, both password fields filled and different.
bool show_register_mismatch(const RegistrationForm& form);

struct RegisterRequest {
  std::string username;
  std::string password;
  std::string nickname;
  std::string domain;
};

// {"username", "password", "nickname", "domain"}, in that order.
nlohmann::ordered_json register_request_body(const RegisterRequest& request);

// Posts the application; the outcome arrives as a box in `boxes`' queue. Request run time.
asio::awaitable<void> register_request(RegisterRequest request, kelta_gui::MessageBoxManager boxes);

// The domain names of a domain-list reply, and the text logged for it.
struct DomainListReading {
  std::string logged;
  std::vector<std::string> names;  // never empty: "default" when nothing usable came
};
DomainListReading read_domain_list(const nlohmann::ordered_json& reply);

// Fetches the list into `state`. Request run time.
asio::awaitable<void> fetch_domain_list(std::shared_ptr<DomainListState> state);

// The dialog's body (the window around it is the screen's). Edits `form` in place; the
// copies are this frame's view of the domain list.
RegisterOutcome register_dialog(RegistrationForm& form, const std::vector<std::string>& domains,
                                bool loading, const std::string& error);

}  // namespace kelta_login
