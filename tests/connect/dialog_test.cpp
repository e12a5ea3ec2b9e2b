// The credential window's state: the answer table, and the drawn window in a headless GUI
// context (the fields it binds, its buttons, the keyboard, the refusal of a field the toolkit
// could not hold).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "kelta/gui/headless.hpp"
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
  kelta_gui::HeadlessUi ui_{kelta_gui::HeadlessUi::Options{ImVec2(400, 260), std::nullopt}};
  CredentialDialog dialog_{"carol", std::string("Access denied")};
  std::function<void()> draw_ = [this] { dialog_.draw(); };
};

// The name of the last attempt is there: typing starts in the password, the field that
// needs it; Shift+Tab goes back to the name.
TEST_F(CredentialWindowDrawn, TypingStartsInThePasswordAndReconnectSendsTheFields) {
  ui_.frames(2, draw_);
  ui_.settle(draw_);
  ui_.type_text("pw-1");
  ui_.frames(2, draw_);
  EXPECT_EQ(dialog_.username, "carol");
  EXPECT_EQ(dialog_.password, "pw-1");
  ui_.set_modifiers(false, false, true);
  ui_.named_key(ImGuiKey_Tab, draw_);
  ui_.set_modifiers(false, false, false);
  ui_.type_text("dave");
  ui_.frames(2, draw_);
  EXPECT_EQ(dialog_.username, "dave");  // the old name was selected and replaced
  ASSERT_TRUE(ui_.click("Reconnect", draw_));
  EXPECT_TRUE(dialog_.close_requested());
  EXPECT_EQ(dialog_.sent(), (CredentialReply{Credentials{"dave", "pw-1"}}));
}

// Enter and Escape from the keyboard alone, as the answer table has them: Enter in a field is
// the password's Enter (no answer without a name), Escape is Cancel.
TEST(CredentialWindowKeys, EnterAndEscapeAnswerAsTheTableSays) {
  struct Case {
    const char* what;
    const char* name;
    const char* typed;  // into the password, where the focus starts
    ImGuiKey key;
    std::optional<CredentialReply> sent;
    bool closes;
  } cases[] = {
      {"Enter with a name", "carol", "s3cret", ImGuiKey_Enter, CredentialReply{Credentials{"carol", "s3cret"}}, true},
      {"Enter without a name", "", "s3cret", ImGuiKey_Enter, std::nullopt, false},
      {"Escape", "carol", "s3cret", ImGuiKey_Escape, CredentialReply{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelta_gui::HeadlessUi ui{kelta_gui::HeadlessUi::Options{ImVec2(400, 260), std::nullopt}};
    CredentialDialog dialog{c.name, std::nullopt};
    std::function<void()> draw = [&] { dialog.draw(); };
    ui.frames(2, draw);
    ui.settle(draw);
    if (*c.name == '\0') {
      // No name to keep: the name field is the one that needs typing; Tab goes on.
      ui.named_key(ImGuiKey_Tab, draw);
    }
    ui.type_text(c.typed);
    ui.frames(2, draw);
    EXPECT_EQ(dialog.password, c.typed);
    ui.named_key(c.key, draw);
    EXPECT_EQ(dialog.sent(), c.sent);
    EXPECT_EQ(dialog.close_requested(), c.closes);
  }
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
    kelta_gui::HeadlessUi ui{kelta_gui::HeadlessUi::Options{ImVec2(400, 260), std::nullopt}};
    CredentialDialog dialog{"carol", std::string("Access denied")};
    std::function<void()> draw = [&] { dialog.draw(); };
    ui.frames(2, draw);
    // Typing starts in the password; the name is one Shift+Tab before it.
    ui.settle(draw);
    if (!c.in_password) {
      ui.set_modifiers(false, false, true);
      ui.named_key(ImGuiKey_Tab, draw);
      ui.set_modifiers(false, false, false);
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
  kelta_gui::HeadlessUi ui{
      kelta_gui::HeadlessUi::Options{ImVec2(400, 260), std::filesystem::path("/usr/share/fonts")}};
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

namespace {

// The window opens with the user name of the failed attempt (focused, so already in the
// toolkit's hands) and maybe a password: unless the user edits them, they go back as they
// came, characters above U+FFFF included.
TEST(CredentialWindowPrefilled, FieldsTheUserLeftAloneAreSentAsTheyCame) {
  struct Case {
    const char* name;
    const char* username;
    const char* password;
    bool click_password;  // then Enter there, else the Reconnect button
  } cases[] = {
      {"a name beyond 16 bits, Reconnect", "carol\U00020BB7", "pw", false},
      {"a password with an emoji, clicked into, Enter", "carol", "pw\U0001F511", true},
      {"both, Reconnect", "\U0001D49Cnn", "\U00020BB7\U00020BB7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelta_gui::HeadlessUi ui{kelta_gui::HeadlessUi::Options{ImVec2(400, 260), std::nullopt}};
    CredentialDialog dialog{c.username, std::string("Access denied")};
    dialog.password = c.password;
    std::function<void()> draw = [&] { dialog.draw(); };
    ui.frames(3, draw);
    if (c.click_password) {
      const auto* it = password_field(ui.items().items());
      ASSERT_NE(it, nullptr);
      ui.click_at(ImVec2(it->x + 5, it->y + it->h / 2), draw);
      ui.frames(2, draw);
      ui.press_named_key(ImGuiKey_Enter);
      ui.frames(2, draw);
    } else {
      ASSERT_TRUE(ui.click("Reconnect", draw));
    }
    EXPECT_EQ(dialog.message, "Access denied") << "no refusal";
    EXPECT_EQ(dialog.sent(), (CredentialReply{Credentials{c.username, c.password}}));
  }
}

}  // namespace
