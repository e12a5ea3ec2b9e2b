// Applying for an account from the login screen (or registering the terminal by its MAC
// address): the dialog's fields and rules, the request body and the reading of the domain
// list, as plain values and functions.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelta_login {

inline constexpr std::string_view register_path = "/api/custom/register";
inline constexpr std::string_view domain_list_path = "/api/ad/getDomainList";

// The dialog's fields, as typed.
struct RegistrationForm {
  std::string nickname;
  std::string username;
  std::string password;
  std::string confirm_password;
  std::string domain;
  bool submitting = false;
  bool mac_mode = false;
};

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
  bool operator==(const RegisterRequest&) const = default;
};

// {"username", "password", "nickname", "domain"}, in that order.
nlohmann::ordered_json register_request_body(const RegisterRequest& request);

// What Register sends for the form: in MAC mode the terminal's address `mac` as user name
// and password in the domain "mac", else the typed fields.
RegisterRequest registration_request(const RegistrationForm& form, std::string_view mac);

// The message of a refused submission, when a field holds what it could not hold (the
// field replaced it: registering would store another text).
std::optional<std::string> registration_refusal(const RegistrationForm& form);

// The domain names of a domain-list reply, and the text logged for it.
struct DomainListReading {
  std::string logged;
  std::vector<std::string> names;  // never empty: "default" when nothing usable came
};
DomainListReading read_domain_list(const nlohmann::ordered_json& reply);

}  // namespace kelta_login
