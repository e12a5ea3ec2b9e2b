// The login screen's rules as plain functions of plain values: the names a login sends, the
// checks of the form, what the automatic login does, the request body, the repaint delays and
// the panel's widths, the fitted logo and the plain background. Neither drawing nor threads
// nor the store here.
#pragma once

#include <imgui.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelta/gui/repaint.hpp"
#include "kelta/gui/resources.hpp"

namespace kelta_login {

// "{}@kelta" for a user name without '@', else the name unchanged.
std::string login_user_name(std::string_view username);
// The saved user name as the form shows it: a name saved with the "@kelta" login_user_name
// adds is shown as the user typed it, without it. login_user_name of the result gives the
// saved name back, so logging in from the form sends the same account.
std::string form_user_name(std::string_view saved);

// The fields and boxes of the login form, as shown.
struct LoginForm {
  std::string username;
  std::string password;
  bool autologin = false;
  bool save_password = false;
};

// What one login sends, and what started it.
struct LoginCredentials {
  std::string username;
  std::string password;
  bool mac_mode = false;   // sent with loginType "mac"; the "password" is the address
  bool automatic = false;  // started by the automatic login, not the form
  bool operator==(const LoginCredentials&) const = default;
};

// The request body: username, password and, in MAC mode, loginType, in that order.
nlohmann::ordered_json login_request_body(const LoginCredentials& credentials);

// A MAC-mode login for the terminal's address: "{mac}@mac" with the address as password.
LoginCredentials mac_login(std::string_view mac, bool automatic);

// An error box's title and message, both translation keys, or (`text`) a message already
// translated.
struct FormRefusal {
  std::string title_key;
  std::string message_key;
  std::optional<std::string> text;
  bool operator==(const FormRefusal&) const = default;
};

// The login button's check: in MAC mode the address ("none" when the host has none), else
// the typed fields, neither empty (not trimmed: a name of spaces counts as typed) and
// neither holding a character the field replaced.
std::variant<LoginCredentials, FormRefusal> check_login_form(bool mac_mode, std::string_view mac,
                                                             const LoginForm& form);

// What the automatic login on the first frame does: log in, or only log why it cannot.
struct AutologinSkip {
  std::string log_line;
  bool operator==(const AutologinSkip&) const = default;
};
std::variant<LoginCredentials, AutologinSkip> plan_autologin(bool mac_mode, std::string_view mac,
                                                             std::string_view saved_user,
                                                             std::string_view saved_password);

// The repaint delay the screen asks for in a frame.
kelta_gui::Clock::duration login_repaint_delay(bool focused, bool logging_in);

// The widths of the login panel for the available width `w`.
struct LoginWidths {
  float panel_width = 320;
  float form_width = 272;
  float field_width = 272;
  bool operator==(const LoginWidths&) const = default;
};
LoginWidths login_widths(float w);

// The widths the login panel keeps between frames.
struct LoginLayout {
  float panel_width = 320;
  float last_width = 0;
  float form_width = 272;
  float field_width = 272;

  // Recomputes for the available width `w` when it moved by more than 1 point.
  void update(float w);
};

// `width` x `height` scaled to fit within `box` keeping its proportions.
ImVec2 fit_within(float width, float height, ImVec2 box);

}  // namespace kelta_login
