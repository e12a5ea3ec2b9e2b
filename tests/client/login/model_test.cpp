// The login screen's rules as free functions: what the form's check and the automatic login
// send or refuse, the request body, and what registration sends and refuses.
#include <gtest/gtest.h>

#include "kelta/i18n/translate.hpp"
#include "kelta/login/login_model.hpp"
#include "kelta/login/registration_model.hpp"

using namespace kelta_login;
using nlohmann::ordered_json;

namespace {

constexpr const char* mac = "02:4B:45:4C:54:0B";

// The two flags follow the texts in the order MAC mode, automatic. Expected values for the button
// pass false for the second one, those for the automatic login true.
LoginCredentials sent(const char* user, const char* pass, bool mac_mode, bool automatic) {
  return LoginCredentials{user, pass, mac_mode, automatic};
}

}  // namespace

// The same host and saved (or typed) texts, as the login button and as the automatic login
// on the first frame see them.
TEST(LoginForm, ButtonAndAutomaticLoginTable) {
  // A refusal carries a title key and a message key. The third member is for a message already put
  // together, as in the row with the replaced character, where the message key is empty.
  const FormRefusal no_mac{"error.login_error", "error.cannot_get_mac", std::nullopt};
  const FormRefusal empty{"error.login_error", "error.enter_credentials", std::nullopt};
  // A skipped automatic login has no box, just a text for the log, so its expected value is that
  // plain text and not a translation key.
  const AutologinSkip mac_skip{"Cant't get mac address! mac mode auto login failed"};
  const AutologinSkip no_credentials{"auto login failed: no credentials!"};
  struct Case {
    const char* name;
    bool mac_mode;
    // The text "none" stands for a host without an address. It matters in MAC mode alone: the rows
    // that log in by name pass it and still succeed.
    const char* mac;
    const char* user;
    const char* pass;
    // The variants let one table hold logins and refusals. Comparing them compares the alternative
    // as well, so a refusal can't pass for a login.
    std::variant<LoginCredentials, FormRefusal> button;
    std::variant<LoginCredentials, AutologinSkip> automatic;
  } cases[] = {
      {"MAC mode ignores the fields", true, mac, "alice", "pw", sent("02:4B:45:4C:54:0B@mac", mac, true, false),
       sent("02:4B:45:4C:54:0B@mac", mac, true, true)},
      {"MAC mode without an address", true, "none", "alice", "pw", no_mac, mac_skip},
      {"a name gets the suffix", false, "none", "alice", "pw", sent("alice@kelta", "pw", false, false),
       sent("alice@kelta", "pw", false, true)},
      {"a name with @ is sent as it is", false, "none", "bob@corp", "pw", sent("bob@corp", "pw", false, false),
       sent("bob@corp", "pw", false, true)},
      {"spaces are not trimmed", false, "none", " ", " ", sent(" @kelta", " ", false, false),
       sent(" @kelta", " ", false, true)},
      {"no user name", false, mac, "", "pw", empty, no_credentials},
      {"no password", false, mac, "alice", "", empty, no_credentials},
      // Only the typed field can hold a character it replaced.
      {"a replaced character in the password", false, "none", "alice", "p\uFFFDw",
       FormRefusal{"error.login_error", "",
                   kelta_i18n::tr("error.unsupported_character", {{"field", kelta_i18n::tr("login.password")}})},
       sent("alice@kelta", "p\uFFFDw", false, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginForm form;
    form.username = c.user;
    form.password = c.pass;
    EXPECT_EQ(check_login_form(c.mac_mode, c.mac, form), c.button);
    EXPECT_EQ(plan_autologin(c.mac_mode, c.mac, c.user, c.pass), c.automatic);
  }
}

// The bodies are compared as dumped text, so the order of the members counts as well as their
// values. The loginType member appears for MAC mode alone, and the automatic flag, true in the
// first call, leaves no trace in the body.
TEST(LoginForm, RequestBodyKeepsItsKeyOrder) {
  EXPECT_EQ(login_request_body(sent("alice@kelta", "pw", false, true)).dump(),
            R"({"username":"alice@kelta","password":"pw"})");
  EXPECT_EQ(login_request_body(mac_login(mac, false)).dump(),
            R"({"username":"02:4B:45:4C:54:0B@mac","password":"02:4B:45:4C:54:0B","loginType":"mac"})");
}

TEST(RegistrationRules, WhatRegisterSends) {
  RegistrationForm form;
  form.nickname = "Kiosk 4";
  form.username = "typed";
  form.password = form.confirm_password = "pw";
  form.domain = "lab";
  // Unlike a login, a registration sends the name without a suffix: "typed" stays "typed" and the
  // domain "lab" travels in a member of its own.
  EXPECT_EQ(registration_request(form, mac), (RegisterRequest{"typed", "pw", "Kiosk 4", "lab"}));
  form.mac_mode = true;  // the address stands for name and password, whatever the fields hold
  // The same form now gives the bare address twice and the domain "mac" in place of "lab"; the
  // nickname is the one typed text that is still sent.
  EXPECT_EQ(registration_request(form, mac), (RegisterRequest{mac, mac, "Kiosk 4", "mac"}));
  EXPECT_EQ(register_request_body(registration_request(form, mac)).dump(),
            R"({"username":"02:4B:45:4C:54:0B","password":"02:4B:45:4C:54:0B","nickname":"Kiosk 4","domain":"mac"})");
}

// Each row puts the replacement character into at most one field, so the expected message can name
// just one. The nickname is checked in both modes but is called the machine name in MAC mode.
TEST(RegistrationRules, RefusalNamesTheFieldOfTheMode) {
  struct Case {
    const char* name;
    bool mac_mode;
    const char *nickname, *username, *password;
    const char* field_key;  // none: nothing refused
  } cases[] = {
      {"clean fields", false, "N", "u", "p", nullptr},
      {"replaced in the name", false, "N\uFFFD", "u", "p", "login.nickname"},
      {"replaced in the password", false, "N", "u", "p\uFFFD", "login.password"},
      {"MAC mode names the machine", true, "K\uFFFD", "", "", "login.machine_name"},
      // The fields MAC mode does not send are not looked at.
      {"MAC mode ignores the user name", true, "K", "u\uFFFD", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = registration_refusal(RegistrationForm{.nickname = c.nickname,
                                                         .username = c.username,
                                                         .password = c.password,
                                                         .confirm_password = {},
                                                         .domain = {},
                                                         .submitting = false,
                                                         .mac_mode = c.mac_mode});
    if (!c.field_key) {
      EXPECT_EQ(refused, std::nullopt);
    } else {
      // The expected text is built through the same translation calls, so the test holds the
      // field's key and not the wording of one language.
      EXPECT_EQ(refused, kelta_i18n::tr("error.unsupported_character", {{"field", kelta_i18n::tr(c.field_key)}}));
    }
  }
}
