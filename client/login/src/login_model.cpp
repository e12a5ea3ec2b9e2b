/*
 * Holds the login screen's decisions as functions that draw nothing and send nothing. A typed form
 * or the saved settings become either LoginCredentials, ready for login_request_body, or a refusal
 * or skip that LoginFlow shows or logs. User names gain a suffix on the way out and lose it on the
 * way back into the form. The rest works out repaint delays and sizes; only LoginLayout keeps
 * state between calls.
 */
#include "kelta/login/login_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "kelta/i18n/typed_text.hpp"

namespace kelta_login {

// "ann" becomes "ann@kelta", while "ann@corp" passes unchanged. An empty name would give "@kelta",
// so both callers here rule it out first.
std::string login_user_name(std::string_view username) {
  if (username.find('@') != std::string_view::npos) return std::string(username);
  return fmt::format("{}@kelta", username);
}

// Undoes login_user_name for display: "ann@kelta" shows as "ann", and "ann@corp" or a bare
// "@kelta" stays whole.
std::string form_user_name(std::string_view saved) {
  constexpr std::string_view suffix = "@kelta";
  if (!saved.ends_with(suffix)) return std::string(saved);
  auto typed = saved.substr(0, saved.size() - suffix.size());
  // Only a name that gets the suffix back: "a@b@kelta" would be sent as "a@b".
  if (typed.empty() || typed.find('@') != std::string_view::npos) return std::string(saved);
  return std::string(typed);
}

nlohmann::ordered_json login_request_body(const LoginCredentials& credentials) {
  nlohmann::ordered_json body;
  body["username"] = credentials.username;
  body["password"] = credentials.password;
  if (credentials.mac_mode) body["loginType"] = "mac";
  return body;
}

// The address serves as both name and password: "aa:bb" logs in as "aa:bb@mac" with password
// "aa:bb". Callers must have ruled out "none".
LoginCredentials mac_login(std::string_view mac, bool automatic) {
  return LoginCredentials{fmt::format("{}@mac", mac), std::string(mac), true, automatic};
}

// In MAC mode the typed fields are ignored. A refusal carries either a message key or finished
// text, and the caller prefers the text.
std::variant<LoginCredentials, FormRefusal> check_login_form(bool mac_mode, std::string_view mac,
                                                             const LoginForm& form) {
  if (mac_mode) {
    if (mac == "none") return FormRefusal{"error.login_error", "error.cannot_get_mac", std::nullopt};
    return mac_login(mac, false);
  }
  if (form.username.empty() || form.password.empty())
    return FormRefusal{"error.login_error", "error.enter_credentials", std::nullopt};
  // What the field could not hold was replaced: sending it would log in with another text.
  if (auto refused = kelta_i18n::replaced_character_message(
          {{form.username, "login.username"}, {form.password, "login.password"}}))
    return FormRefusal{"error.login_error", "", std::move(*refused)};
  return LoginCredentials{login_user_name(form.username), form.password, false, false};
}

// Works from the saved values, not the form. A skip holds a log line, so a failed automatic start
// opens no message box.
std::variant<LoginCredentials, AutologinSkip> plan_autologin(bool mac_mode, std::string_view mac,
                                                             std::string_view saved_user,
                                                             std::string_view saved_password) {
  if (mac_mode) {
    // The wording is what the field's log searches match on.
    if (mac == "none") return AutologinSkip{"Cant't get mac address! mac mode auto login failed"};
    return mac_login(mac, true);
  }
  if (saved_user.empty() || saved_password.empty()) return AutologinSkip{"auto login failed: no credentials!"};
  return LoginCredentials{login_user_name(saved_user), std::string(saved_password), false, true};
}

kelta_gui::Clock::duration login_repaint_delay(bool focused, bool logging_in) {
  using std::chrono::seconds;
  if (logging_in) return focused ? seconds(3) : seconds(10);
  return focused ? seconds(10) : seconds(60);
}

LoginWidths login_widths(float w) {
  LoginWidths out;
  if (w < 600) {
    // A 500 wide area gives 300; at 400 the share would be 240, so the floor of 260 applies.
    out.panel_width = std::max(0.6f * w, 260.0f);
  } else if (w < 1200) {
    out.panel_width = 280;
  } else {
    out.panel_width = 320;
  }
  out.form_width = out.panel_width - 48;
  out.field_width = std::min(out.form_width, 320.0f);
  return out;
}

void LoginLayout::update(float w) {
  // Compared with the last width applied, not the last one seen, so small steps add up: from 1000,
  // 1000.8 is ignored but 1001.6 is taken.
  if (std::fabs(w - last_width) <= 1.0f) return;
  last_width = w;
  LoginWidths widths = login_widths(w);
  panel_width = widths.panel_width;
  form_width = widths.form_width;
  field_width = widths.field_width;
}

// The tighter side sets the scale, which can also enlarge: in a 128 x 128 box, 256 x 64 becomes
// 128 x 32 and 32 x 32 fills it. The early return avoids dividing by zero.
ImVec2 fit_within(float width, float height, ImVec2 box) {
  if (width <= 0 || height <= 0) return ImVec2(0, 0);
  float scale = std::min(box.x / width, box.y / height);
  return ImVec2(width * scale, height * scale);
}

}  // namespace kelta_login
