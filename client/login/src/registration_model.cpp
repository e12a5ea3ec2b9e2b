/*
 * Holds the registration rules that need neither a window nor a connection: when the form may be
 * sent, what is sent and how the domain reply is read. The form passes can_register first, then
 * registration_refusal looks for replaced characters, and registration_request with
 * register_request_body turn it into JSON. These functions keep no changing state and report
 * through their return values.
 */
#include "kelta/login/registration_model.hpp"

#include "kelta/connection/connection.hpp"
#include "kelta/i18n/typed_text.hpp"
#include "kelta/sdk/api/records.hpp"

namespace kelta_login {

using Json = nlohmann::ordered_json;

bool can_register(const RegistrationForm& form) {
  if (form.submitting || form.nickname.empty()) return false;
  if (form.mac_mode) return true;
  // The confirmation needs no empty check of its own, because it must equal a password already
  // known to be non-empty.
  return !form.username.empty() && !form.password.empty() && !form.domain.empty() &&
         form.password == form.confirm_password;
}

// Stays quiet until both fields hold text: "abc" against an empty confirmation shows nothing,
// though can_register still refuses it.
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

// In MAC mode the account name and password both come from the mac argument, not from the form's
// fields.
RegisterRequest registration_request(const RegistrationForm& form, std::string_view mac) {
  if (form.mac_mode) return RegisterRequest{std::string(mac), std::string(mac), form.nickname, "mac"};
  return RegisterRequest{form.username, form.password, form.nickname, form.domain};
}

std::optional<std::string> registration_refusal(const RegistrationForm& form) {
  if (form.mac_mode) return kelta_i18n::replaced_character_message({{form.nickname, "login.machine_name"}});
  return kelta_i18n::replaced_character_message(
      {{form.nickname, "login.nickname"}, {form.username, "login.username"}, {form.password, "login.password"}});
}

// Reads a "list" inside data, or data itself. For example, data {"list":[{"domain":"a"}]} gives
// the single name "a".
DomainListReading read_domain_list(const Json& reply) {
  static const Json fallback = Json::array({{{"domain", "default"}}});
  Json value = fallback;
  // The contains checks must come first, since indexing a const JSON object by a missing key is
  // undefined.
  if (reply.is_object() && reply.contains("success") && reply["success"] == true && reply.contains("data")) {
    const Json& data = reply["data"];
    value = data.is_object() && data.contains("list") ? data["list"] : data;
  }
  DomainListReading out;
  out.logged = kelta_connection::mask_secrets(value).dump();
  const Json* items = nullptr;
  if (value.is_object() && value.contains("list") && value["list"].is_array()) items = &value["list"];
  else if (value.is_array()) items = &value;
  if (items) {
    // Entries that don't deserialize are skipped; duplicates and order are kept.
    for (const auto& item : *items)
      if (auto d = kelta_api::Domain::deserialize(item)) out.names.push_back(d->domain);
  }
  // Covers an empty array, an unexpected shape and a list with no readable entry, so callers can
  // count on one name.
  if (out.names.empty()) out.names.push_back("default");
  return out;
}

}  // namespace kelta_login
