// The credential window's state: the answer table, and the drawn window in a headless GUI
// context (the fields it binds, its buttons, the focus on the user name, the refusal of a
// field the toolkit could not hold).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "kelta/client/headless.hpp"
#include "kelta/connect/credential_dialog.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/testing/layout_check.hpp"

namespace {

using kelta_connect::CredentialDialog;
using kelta_connect::CredentialReply;
using kelta_connect::Credentials;

// The password field: the second input of the frame (texts between them are recorded too).
template <class Items>
const typename Items::value_type* password_field(const Items& items) {
  int inputs = 0;
  for (const auto& i : items)
    if (i.kind == "input" && ++inputs == 2) return &i;
  return nullptr;
}

TEST(CredentialDialogAnswers, FollowTheTable) {
  using Action = void (CredentialDialog::*)();
  struct Case {
    std::string name;
    std::vector<Action> actions;
    std::optional<CredentialReply> sent;
    bool closes;
  };
  const Case cases[] = {
      {"", {&CredentialDialog::enter_in_password}, std::nullopt, false},
      {"dave", {&CredentialDialog::enter_in_password}, CredentialReply{Credentials{"dave", "pw"}}, true},
      {"  ", {&CredentialDialog::enter_in_password}, CredentialReply{Credentials{"  ", "pw"}}, true},
      {"", {&CredentialDialog::reconnect}, CredentialReply{}, true},
      {"dave", {&CredentialDialog::reconnect}, CredentialReply{Credentials{"dave", "pw"}}, true},
      {"dave", {&CredentialDialog::cancel}, CredentialReply{}, true},
      // Only the first reply counts.
      {"dave", {&CredentialDialog::reconnect, &CredentialDialog::cancel},
       CredentialReply{Credentials{"dave", "pw"}}, true},
      {"dave", {&CredentialDialog::cancel, &CredentialDialog::enter_in_password}, CredentialReply{}, true},
  };
  for (const auto& c : cases) {
    CredentialDialog dialog(c.name, std::nullopt);
    dialog.password = "pw";
    for (auto action : c.actions) (dialog.*action)();
    EXPECT_EQ(dialog.sent(), c.sent) << "'" << c.name << "' " << c.actions.size();
    EXPECT_EQ(dialog.close_requested(), c.closes) << "'" << c.name << "'";
  }
}

class CredentialWindowDrawn : public ::testing::Test {
 protected:
  kelta_client::HeadlessUi ui_{kelta_client::HeadlessUi::Options{ImVec2(400, 260), std::nullopt}};
  CredentialDialog dialog_{"carol", std::string("Access denied")};
  std::function<void()> draw_ = [this] { dialog_.draw(); };
};

TEST_F(CredentialWindowDrawn, TypingStartsInTheUserNameAndReconnectSendsTheFields) {
  ui_.frames(2, draw_);
  ui_.type_text("dave");
  ui_.frames(2, draw_);
  EXPECT_EQ(dialog_.username, "dave");  // the old name was selected and replaced
  EXPECT_EQ(dialog_.password, "");
  ASSERT_TRUE(ui_.click("Reconnect", draw_));
  EXPECT_TRUE(dialog_.close_requested());
  EXPECT_EQ(dialog_.sent(), (CredentialReply{Credentials{"dave", ""}}));
}

TEST_F(CredentialWindowDrawn, EnterInThePasswordFieldAnswers) {
  ui_.frames(2, draw_);
  const auto* it = password_field(ui_.items().items());
  ASSERT_NE(it, nullptr);
  ui_.click_at(ImVec2(it->x + 5, it->y + it->h / 2), draw_);
  ui_.type_text("s3cret");
  ui_.frames(1, draw_);
  ui_.press_named_key(ImGuiKey_Enter);
  ui_.frames(2, draw_);
  EXPECT_EQ(dialog_.sent(), (CredentialReply{Credentials{"carol", "s3cret"}}));
}

TEST_F(CredentialWindowDrawn, CancelAnswersNothing) {
  ui_.frames(2, draw_);
  ASSERT_TRUE(ui_.click("Cancel", draw_));
  // A reply was sent, and it is the empty one.
  EXPECT_EQ(dialog_.sent(), std::optional<CredentialReply>(CredentialReply{}));
  EXPECT_TRUE(dialog_.close_requested());
}

TEST(CredentialWindowRefusal, AFieldTheToolkitCouldNotHoldIsNotHandedOn) {
  struct Case {
    const char* name;
    bool in_password;  // else in the user name
    const char* typed;
    const char* label_key;  // the field the message names
    bool enter;             // Enter in the password field, else the Reconnect button
  } cases[] = {
      {"emoji in the user name, Reconnect", false, "dave\U0001F600", "login.username", false},
      {"ideograph beyond 16 bits in the password, Reconnect", true, "\U00020BB7pw", "login.password", false},
      {"emoji in the password, Enter", true, "pw\U0001F511", "login.password", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelta_client::HeadlessUi ui{kelta_client::HeadlessUi::Options{ImVec2(400, 260), std::nullopt}};
    CredentialDialog dialog{"carol", std::string("Access denied")};
    std::function<void()> draw = [&] { dialog.draw(); };
    ui.frames(2, draw);
    if (c.in_password) {
      const auto* it = password_field(ui.items().items());
      ASSERT_NE(it, nullptr);
      ui.click_at(ImVec2(it->x + 5, it->y + it->h / 2), draw);
    }
    ui.type_text(c.typed);
    ui.frames(2, draw);
    const std::string& field = c.in_password ? dialog.password : dialog.username;
    EXPECT_NE(field.find("\xEF\xBF\xBD"), std::string::npos) << field;
    if (c.enter) {
      ui.press_named_key(ImGuiKey_Enter);
      ui.frames(2, draw);
    } else {
      ASSERT_TRUE(ui.click("Reconnect", draw));
    }
    EXPECT_FALSE(dialog.sent().has_value());
    EXPECT_FALSE(dialog.close_requested());
    EXPECT_EQ(dialog.message,
              kelta_i18n::tr("error.unsupported_character", {{"field", kelta_i18n::tr(c.label_key)}}));
    EXPECT_NE(field.find("\xEF\xBF\xBD"), std::string::npos) << field;
  }
}

TEST_F(CredentialWindowDrawn, TheButtonsFollowTheLocale) {
  kelta_i18n::set_current_locale("zh-CN");
  ui_.frames(2, draw_);
  EXPECT_TRUE(ui_.items().find("重新连接").has_value());
  EXPECT_TRUE(ui_.items().find("取消").has_value());
  EXPECT_FALSE(ui_.items().find("Cancel").has_value());
  kelta_i18n::set_current_locale("en-US");
}

// The window keeps its fixed 400 x 260 whatever the screen: in every language, with the
// system's fonts and the longest message the session hands it, every item stays inside.
TEST(CredentialWindowLayout, EveryItemInsideInEveryLanguage) {
  kelta_client::HeadlessUi ui{
      kelta_client::HeadlessUi::Options{ImVec2(400, 260), std::filesystem::path("/usr/share/fonts")}};
  if (auto missing = kelta_testing::locale_without_font(ui))
    GTEST_SKIP() << "no system font for " << *missing << " under /usr/share/fonts";
  CredentialDialog dialog("administrator@corp.example",
                          std::string("The logon attempt failed: the user name or password is incorrect"));
  for (const char* locale : kelta_testing::ui_locales) {
    SCOPED_TRACE(locale);
    kelta_i18n::set_current_locale(locale);
    ui.frames(3, [&] { dialog.draw(); });
    kelta_testing::expect_layout_whole(ui.items());
  }
  kelta_i18n::set_current_locale("en-US");
}

}  // namespace
