// The registration dialog against a real HTTPS stub server: the request bodies of the user
// and MAC-device variants, the Register button's rules, the reply table, and the domain
// list with its failure line.
#include <imgui.h>

#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/api/runtime.hpp"
#include "kelta/testing/run_task.hpp"
#include "login_fixture.hpp"

using namespace kelta_login;
using namespace kelta_gui;
using namespace login_testing;
using nlohmann::ordered_json;

namespace {

// SetUp gives this address to the fake host. The MAC registration's expected JSON spells the same
// address out literally, so the two must change together.
constexpr const char* mac = "02:4B:45:4C:54:0B";
// ImGui derives a window's identity from the part after "###" alone, so the visible title can
// differ between the user and MAC variants while this suffix matches both.
constexpr std::string_view dialog_window = "###registration_dialog";

// Serialises to {"success":true,"data":{"list":[{"domain":"sales"},{"domain":"lab"}]}}. Tests pick
// "lab" from it and look for the inner array's exact text in the log, so names and order matter.
ordered_json two_domains() {
  return {{"success", true}, {"data", {{"list", ordered_json::array({{{"domain", "sales"}}, {{"domain", "lab"}}})}}}};
}

// Takes its arguments by value so that they live in the coroutine's frame while the request is
// suspended. The outcome is not in the returned bool: it arrives through the passed copy of the
// box manager, which has to share its state with the caller's object.
asio::awaitable<bool> run_register(RegisterRequest request, MessageBoxManager boxes) {
  co_await register_request(kelta_testing::test_slot(), std::move(request), std::move(boxes), [] {});
  co_return true;
}

// Each test makes its LoginView as a local, so the view is gone before the fixture's members,
// which are destroyed in reverse order: ui, then host, then the server.
class RegistrationTest : public ::testing::Test {
 protected:
  // These are the default answers. A test that needs others sets a reply again for the same method
  // and path, before the action that sends the request.
  void SetUp() override {
    reset_config();
    host.mac = mac;
    server.set_reply("GET", std::string(domain_list_path), StubReply::json(two_domains()));
    server.set_reply("POST", std::string(register_path), StubReply::json({{"success", true}}));
    use_server(server);
  }

  // The callback holds the view by reference and must not outlive it. Each call of it runs one
  // update().
  std::function<void()> draw(LoginView& app) {
    return [&app] { app.update(); };
  }
  // The dialog sizes itself to its content a frame late: let it settle, then click.
  bool click(LoginView& app, std::string_view label) {
    ui.frames(2, draw(app));
    return ui.click(label, draw(app));
  }
  // Draws a frame before each check, so a condition that only drawing moves forward can come true.
  // A bare wait_until would keep polling an unchanged screen.
  bool frames_until(LoginView& app, const std::function<bool()>& ready) {
    return wait_until([&] {
      ui.frame(draw(app));
      return ready();
    });
  }
  // Searches the items recorded in the last drawn frame, so a change of state shows here only
  // after another frame. The label must match in full; the result is a copy and stays usable when
  // later frames replace the items.
  std::optional<RecordedItem> in_dialog(std::string_view label) const {
    for (const auto& i : ui.items().items())
      if (i.label == label && i.window.ends_with(dialog_window)) return i;
    return std::nullopt;
  }
  // Says only that no fetch is running, not that one succeeded: it also becomes true after a
  // failed fetch, and holds in MAC mode, where no list is requested.
  bool loaded(const LoginView& app) { return !app.flow().registration().domains().loading; }
  // The request leaves some time after the click, so a test expecting a body polls this until it
  // is non-empty. An empty result describes only the moment of the call.
  std::vector<std::string> register_bodies() const {
    std::vector<std::string> out;
    for (auto& r : server.requests())
      if (r.method == "POST" && r.target == register_path) out.push_back(r.body);
    return out;
  }
  std::size_t domain_requests() const {
    std::size_t n = 0;
    for (auto& r : server.requests()) n += r.target == domain_list_path;
    return n;
  }

  StubServer server;
  FakeHost host;
  HeadlessUi ui;
};

}  // namespace

TEST_F(RegistrationTest, UserRegistrationSendsTheTypedFieldsAndTheChosenDomain) {
  // Holding the reply keeps the dialog in its loading state until the gate opens. Without it the
  // list could arrive before the first frame and the loading line might never be seen.
  auto gate = std::make_shared<kelta_testing::Gate>();
  auto domains = StubReply::json(two_domains());
  domains.hold = gate;
  server.set_reply("GET", std::string(domain_list_path), domains);
  auto app = LoginView::create(host.parts());
  app->open_registration();
  ui.frame(draw(*app));
  bool titled = false;
  for (const auto& i : ui.items().items()) titled |= i.window == "User Registration###registration_dialog";
  EXPECT_TRUE(titled);
  EXPECT_TRUE(in_dialog("Loading domains..."));
  EXPECT_TRUE(in_dialog("Select Domain"));  // the combo's face while nothing is chosen
  gate->open();
  ASSERT_TRUE(frames_until(*app, [&] { return loaded(*app); }));
  // loaded() can turn true after the last frame was drawn, whose items would still contain the
  // loading line. One more frame records the dialog as it is now.
  ui.frame(draw(*app));
  EXPECT_FALSE(in_dialog("Loading domains..."));

  // Typed through the fields.
  ASSERT_TRUE(click(*app, "reg_nickname"));
  ui.type_text("Bob B.");
  ui.frame(draw(*app));
  ASSERT_TRUE(click(*app, "reg_username"));
  ui.type_text("bob");
  ui.frame(draw(*app));
  EXPECT_EQ(app->flow().registration().form().nickname, "Bob B.");
  EXPECT_EQ(app->flow().registration().form().username, "bob");
  // The keyboard's focus is in the user name field here, so the password fields take over text
  // written straight into the form.
  app->flow().registration().form().password = "Pw-1|x";
  app->flow().registration().form().confirm_password = "Pw-1|y";
  ui.frame(draw(*app));
  EXPECT_TRUE(in_dialog("Passwords do not match"));
  app->flow().registration().form().confirm_password = "Pw-1|x";
  ui.frame(draw(*app));
  EXPECT_FALSE(in_dialog("Passwords do not match"));

  // No domain yet: Register does nothing.
  ASSERT_TRUE(click(*app, "Register"));
  EXPECT_TRUE(app->flow().registration().is_open());
  EXPECT_FALSE(app->flow().registration().form().submitting);

  ASSERT_TRUE(click(*app, "domain_combo"));
  ui.frame(draw(*app));
  ASSERT_TRUE(click(*app, "lab"));
  EXPECT_EQ(app->flow().registration().form().domain, "lab");
  ui.frame(draw(*app));
  ASSERT_TRUE(click(*app, "Register"));
  // Gone in the frame of the click; the answer comes as a box.
  EXPECT_FALSE(app->flow().registration().is_open());
  EXPECT_FALSE(app->flow().registration().form().submitting);
  ASSERT_TRUE(wait_until([&] { return !register_bodies().empty(); }));
  // The user name goes out as typed, without the "@kelta" suffix a login adds, and the
  // confirmation is not sent at all.
  EXPECT_EQ(register_bodies()[0], R"({"username":"bob","password":"Pw-1|x","nickname":"Bob B.","domain":"lab"})");
  // Waiting for the request needed no drawing, but a queued box becomes the current one only when
  // a frame renders the boxes.
  ASSERT_TRUE(frames_until(*app, [&] { return app->flow().message_boxes().current.has_value(); }));
  EXPECT_EQ(app->flow().message_boxes().current->kind, MessageBoxKind::Success);
  EXPECT_EQ(app->flow().message_boxes().current->title, "Registration Successful");
  EXPECT_EQ(app->flow().message_boxes().current->message, "User registration successful, waiting for administrator approval");
}

TEST_F(RegistrationTest, MacRegistrationSendsTheAddressTwiceAndFetchesNoList) {
  reset_config({{"macmode", true}});
  auto app = LoginView::create(host.parts());
  app->open_registration();
  ui.frame(draw(*app));
  EXPECT_TRUE(in_dialog("Machine Name:"));
  EXPECT_FALSE(in_dialog("reg_username"));
  EXPECT_FALSE(in_dialog("Passwords do not match"));
  ASSERT_TRUE(click(*app, "reg_nickname"));
  ui.type_text("Kiosk 7");
  ui.frame(draw(*app));
  ASSERT_TRUE(click(*app, "Register"));
  EXPECT_FALSE(app->flow().registration().is_open());
  ASSERT_TRUE(wait_until([&] { return !register_bodies().empty(); }));
  EXPECT_EQ(register_bodies()[0],
            R"({"username":"02:4B:45:4C:54:0B","password":"02:4B:45:4C:54:0B","nickname":"Kiosk 7","domain":"mac"})");
  // Counted after the POST has arrived, so a list request made at the opening has had the dialog's
  // whole life to show up.
  EXPECT_EQ(domain_requests(), 0u);
  bool titled = false;
  // No frame is drawn after the click, so the recorded items are still those of its last frame, in
  // which the dialog was present. An extra frame before this loop would lose the title.
  for (const auto& i : ui.items().items()) titled |= i.window == "MAC Device Registration###registration_dialog";
  EXPECT_TRUE(titled);
}

TEST_F(RegistrationTest, MacAddressLostAtSubmitKeepsTheDialogHeld) {
  reset_config({{"macmode", true}});
  auto app = LoginView::create(host.parts());
  app->open_registration();
  app->flow().registration().form().nickname = "Kiosk 8";
  ui.frame(draw(*app));
  // Changed after the dialog was opened and drawn, so the test passes only if the address is read
  // again at the click. "none" counts as having no address.
  host.mac = "none";
  ASSERT_TRUE(click(*app, "Register"));
  EXPECT_TRUE(app->flow().registration().is_open());
  // The flag stays set although nothing was sent: the button reads "Registering..." and remains
  // held until the dialog is opened anew.
  EXPECT_TRUE(app->flow().registration().form().submitting);
  ui.frame(draw(*app));
  ASSERT_TRUE(app->flow().message_boxes().current);
  EXPECT_EQ(app->flow().message_boxes().current->title, "Registration Error");
  EXPECT_EQ(app->flow().message_boxes().current->message, "Cannot get MAC address");
  EXPECT_TRUE(in_dialog("Registering..."));
  EXPECT_TRUE(register_bodies().empty());
  // A new opening frees the button again.
  host.mac = mac;
  app->open_registration();
  EXPECT_FALSE(app->flow().registration().form().submitting);
  EXPECT_TRUE(app->flow().registration().form().nickname.empty());
}

// The typed characters lie above U+FFFF (U+1F600, for example), beyond what ImGui's 16-bit
// characters can hold. Registration has to be refused with a message naming the field, rather than
// sent with altered text.
TEST_F(RegistrationTest, AFieldTheToolkitCouldNotHoldIsNotRegistered) {
  struct Case {
    const char* name;
    bool mac_mode;
    const char* field;      // the field typed into
    const char* typed;
    const char* label_key;  // the field the message names
  } cases[] = {
      {"emoji in the display name", false, "reg_nickname", "Bob \U0001F600", "login.nickname"},
      {"ideograph beyond 16 bits in the user name", false, "reg_username", "\U00020BB7bob", "login.username"},
      {"emoji in the password", false, "reg_password", "pw\U0001F511", "login.password"},
      {"emoji in the machine name", true, "reg_nickname", "Kiosk \U0001F5A5", "login.machine_name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_config({{"macmode", c.mac_mode}});
    // The server is shared by the cases, so its record is emptied for the check that this case
    // sent nothing.
    server.clear_requests();
    auto app = LoginView::create(host.parts());
    app->open_registration();
    // Filled before the dialog is drawn: a field with the keyboard's focus keeps what it
    // holds over a text set behind its back.
    if (!c.mac_mode) {
      app->flow().registration().form().nickname = "N";
      app->flow().registration().form().username = "u";
      app->flow().registration().form().password = app->flow().registration().form().confirm_password = "p";
      app->flow().registration().form().domain = "lab";
    }
    ASSERT_TRUE(frames_until(*app, [&] { return loaded(*app); }));
    ASSERT_TRUE(click(*app, c.field));
    // A click may leave the caret anywhere in the prefilled text. End makes the typing append, so
    // "N" is followed by "Bob " and the emoji.
    ui.press_named_key(ImGuiKey_End);
    ui.frame(draw(*app));
    ui.type_text(c.typed);
    ui.frame(draw(*app));
    // The confirmation still holds "p". Left so, the mismatch would disable Register and the
    // character check would never be reached.
    if (std::string_view(c.field) == "reg_password")
      app->flow().registration().form().confirm_password = app->flow().registration().form().password;
    ASSERT_TRUE(click(*app, "Register"));
    ui.frame(draw(*app));
    EXPECT_TRUE(app->flow().registration().is_open());
    // Unlike a lost MAC address, this refusal leaves the button free, so the text can be corrected
    // and sent without reopening the dialog.
    EXPECT_FALSE(app->flow().registration().form().submitting);
    expect_unsupported_character_box(*app, "Registration Error", c.label_key);
    EXPECT_TRUE(register_bodies().empty());
  }
}

// A user form needs each field filled, equal passwords and no submit under way; a MAC form needs
// only the name. The mismatch line waits for a non-empty confirmation: "p" against "" disables the
// button silently, while "p" against "P" also shows the line, as the comparison is case-sensitive.
TEST(RegistrationRules, RegisterButtonTable) {
  struct Case {
    const char* name;
    bool mac_mode;
    const char *nickname, *username, *password, *confirm, *domain;
    bool submitting;
    bool enabled, mismatch;
  } cases[] = {
      {"all filled", false, "N", "u", "p", "p", "d", false, true, false},
      {"no name", false, "", "u", "p", "p", "d", false, false, false},
      {"no user", false, "N", "", "p", "p", "d", false, false, false},
      {"no password", false, "N", "u", "", "", "d", false, false, false},
      {"no domain", false, "N", "u", "p", "p", "", false, false, false},
      {"confirmation differs", false, "N", "u", "p", "P", "d", false, false, true},
      {"confirmation empty", false, "N", "u", "p", "", "d", false, false, false},
      {"submitting", false, "N", "u", "p", "p", "d", true, false, false},
      {"MAC: name alone", true, "N", "", "", "", "", false, true, false},
      {"MAC: no name", true, "", "m", "m", "m", "mac", false, false, false},
      {"MAC: passwords never compared", true, "N", "", "a", "b", "", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationForm f;
    f.mac_mode = c.mac_mode;
    f.nickname = c.nickname;
    f.username = c.username;
    f.password = c.password;
    f.confirm_password = c.confirm;
    f.domain = c.domain;
    f.submitting = c.submitting;
    EXPECT_EQ(can_register(f), c.enabled);
    EXPECT_EQ(show_register_mismatch(f), c.mismatch);
  }
}

TEST_F(RegistrationTest, RegisterReplyTable) {
  struct Case {
    const char* name;
    StubReply reply;
    MessageBoxKind kind;
    const char* title;
    // Compared as a prefix, because the unreadable reply's message goes on after the colon with
    // the parser's own words.
    std::string message_start;
    const char* log_line;  // empty: none expected
  } cases[] = {
      {"accepted", StubReply::json({{"success", true}}), MessageBoxKind::Success, "Registration Successful",
       "User registration successful, waiting for administrator approval", ""},
      {"refused with a message", StubReply::json({{"success", false}, {"message", "name taken"}}),
       MessageBoxKind::Error, "Registration Failed", "name taken", "[ui_login] register failed: name taken"},
      {"refused without a message", StubReply::json({{"success", false}}), MessageBoxKind::Error,
       "Registration Failed", "register_failed", "[ui_login] register failed: register_failed"},
      {"HTTP failure", StubReply::text(500, "down"), MessageBoxKind::Error, "Network request failed",
       "Registration request failed: HTTP 500", ""},
      {"unreadable reply", StubReply::json({{"success", "yes"}}), MessageBoxKind::Error, "Network request failed",
       "Registration request failed: Parse register response: ", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_reply("POST", std::string(register_path), c.reply);
    MessageBoxManager boxes;
    std::string log = kelta_testing::capture_stdout([&] {
      kelta_testing::run_task(kelta_testing::test_http_runtime().executor(),
                              run_register(RegisterRequest{"u1", "Secret-9", "N", "d"}, boxes));
    });
    // The request has finished by now, so no polling is needed, but its box becomes current only
    // when rendered.
    ui.frame([&] { boxes.render(); });
    ASSERT_TRUE(boxes.current);
    EXPECT_EQ(boxes.current->kind, c.kind);
    EXPECT_EQ(boxes.current->title, c.title);
    EXPECT_TRUE(boxes.current->message.starts_with(c.message_start)) << boxes.current->message;
    // Only the success box carries a closing time; a failure has none.
    EXPECT_EQ(boxes.current->auto_close.has_value(), c.kind == MessageBoxKind::Success);
    // An empty log_line skips this search; it does not assert that nothing was logged.
    if (*c.log_line) {
      EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("Secret-9"), std::string::npos);
  }
}

// The names and the logged text fall back separately. Names become "default" when no item has a
// string "domain". The logged text is whatever the data held, even if unusable: ["sales","lab"] is
// logged as it came while the names are {"default"}. Only without accepted data, as when success
// is 1 instead of true, does the log show the default list too.
TEST(DomainList, ReadingTable) {
  struct Case {
    const char* name;
    const char* reply;
    std::vector<std::string> names;
    const char* logged;
  } cases[] = {
      {"data with a list", R"({"success":true,"data":{"list":[{"domain":"sales"},{"domain":"lab"}]}})",
       {"sales", "lab"}, R"([{"domain":"sales"},{"domain":"lab"}])"},
      {"data that is the array", R"({"success":true,"data":[{"domain":"sales"},{"domain":"lab"}]})",
       {"sales", "lab"}, R"([{"domain":"sales"},{"domain":"lab"}])"},
      {"success false", R"({"success":false,"data":[{"domain":"x"}]})", {"default"}, R"([{"domain":"default"}])"},
      {"success that is no boolean", R"({"success":1,"data":[{"domain":"x"}]})", {"default"},
       R"([{"domain":"default"}])"},
      {"no data", R"({"success":true})", {"default"}, R"([{"domain":"default"}])"},
      {"plain strings", R"({"success":true,"data":{"list":["sales","lab"]}})", {"default"}, R"(["sales","lab"])"},
      {"unusable items skipped", R"({"success":true,"data":[{"domain":"a"},"x",{"domain":5},{"name":"b"}]})",
       {"a"}, R"([{"domain":"a"},"x",{"domain":5},{"name":"b"}])"},
      {"a list inside the list", R"({"success":true,"data":{"list":{"list":[{"domain":"deep"}]}}})", {"deep"},
       R"({"list":[{"domain":"deep"}]})"},
      {"data object without a list", R"({"success":true,"data":{"total":0}})", {"default"}, R"({"total":0})"},
      {"not an object", R"([1,2])", {"default"}, R"([{"domain":"default"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_domain_list(ordered_json::parse(c.reply));
    EXPECT_EQ(r.names, c.names);
    EXPECT_EQ(r.logged, c.logged);
  }
  // 22 is the length of [{"domain":"default"}], the text logged for a reply with nothing in it.
  EXPECT_EQ(read_domain_list(ordered_json::object()).logged.size(), 22u);
}

TEST_F(RegistrationTest, DomainListIsFetchedAtEveryOpeningAndTheOldListStaysMeanwhile) {
  auto app = LoginView::create(host.parts());
  std::string log = kelta_testing::capture_stdout([&] {
    app->open_registration();
    // A failing ASSERT leaves only this lambda, so the checks after the capture still run.
    ASSERT_TRUE(frames_until(*app, [&] { return loaded(*app); }));
  });
  EXPECT_NE(log.find(R"([ui_login] 域列表响应: [{"domain":"sales"},{"domain":"lab"}])"), std::string::npos) << log;
  EXPECT_NE(log.find("[ui_login] 成功加载 2 个域"), std::string::npos) << log;
  app->flow().registration().form().nickname = "typed";
  app->flow().registration().form().domain = "lab";

  auto gate = std::make_shared<kelta_testing::Gate>();
  auto held = StubReply::json(two_domains());
  held.hold = gate;
  server.set_reply("GET", std::string(domain_list_path), held);
  app->open_registration();
  EXPECT_TRUE(app->flow().registration().form().nickname.empty());
  EXPECT_TRUE(app->flow().registration().form().domain.empty());
  ui.frame(draw(*app));
  EXPECT_TRUE(in_dialog("Loading domains..."));
  // Reopening clears the form, the chosen domain included, but the names of the first fetch stay
  // on offer while the second reply is held.
  EXPECT_EQ(app->flow().registration().domains().domains, (std::vector<std::string>{"sales", "lab"}));
  gate->open();
  ASSERT_TRUE(frames_until(*app, [&] { return loaded(*app); }));
  // One request for each of the two openings; the frames drawn in between add none.
  EXPECT_EQ(domain_requests(), 2u);
}

TEST_F(RegistrationTest, UnreachableServerShowsTheLoggedFailureAndOffersDefault) {
  server.stop();
  auto app = LoginView::create(host.parts());
  std::string log = kelta_testing::capture_stdout([&] {
    app->open_registration();
    ASSERT_TRUE(frames_until(*app, [&] { return loaded(*app); }));
  });
  DomainListSnapshot list = app->flow().registration().domains();
  std::string error = list.error;
  EXPECT_EQ(list.domains, std::vector<std::string>{"default"});
  // The red line holds the log line's words, prefix included.
  EXPECT_TRUE(error.starts_with("获取域列表失败: Request failed: ")) << error;
  EXPECT_NE(log.find("[ui_login] " + error), std::string::npos) << log;
  ui.frame(draw(*app));
  ui.frame(draw(*app));  // the prefix's characters are baked for this frame
  // Wrapped to the field's width: the lines read the whole text and stay in the field's column.
  auto combo = in_dialog("domain_combo");
  ASSERT_TRUE(combo);
  // Compared without the spaces the lines were broken at; a last line ending in "…" stands
  // for the rest.
  auto no_spaces = [](std::string t) {
    std::erase(t, ' ');
    return t;
  };
  std::string shown;
  // Collects the failure's lines in drawing order: labels above the combo that start no further
  // left than it does. The combo comes from the same frame, so the positions are comparable, and
  // one pixel of slack at either edge absorbs rounding.
  for (const auto& i : ui.items().items())
    if (i.window.ends_with(dialog_window) && i.kind == "label" && i.y < combo->y && i.x >= combo->x - 1) {
      shown += i.label;
      EXPECT_LE(i.x + i.w, combo->x + combo->w + 1) << i.label;
    }
  shown = no_spaces(shown);
  const std::string whole = no_spaces("Load failed: " + error);
  // The ellipsis takes three bytes in UTF-8, hence the 3 cut off before the rest is compared as a
  // prefix of the whole message.
  if (shown.ends_with("\u2026"))
    EXPECT_TRUE(whole.starts_with(shown.substr(0, shown.size() - 3))) << shown;
  else
    EXPECT_EQ(shown, whole);
  // "default" can be chosen and sent.
  ASSERT_TRUE(click(*app, "domain_combo"));
  ui.frame(draw(*app));
  ASSERT_TRUE(click(*app, "default"));
  EXPECT_EQ(app->flow().registration().form().domain, "default");
}

// Cancel only closes the dialog. The fields keep their text until the next opening clears them.
TEST_F(RegistrationTest, CancelClosesAndKeepsTheFields) {
  auto app = LoginView::create(host.parts());
  app->open_registration();
  app->flow().registration().form().nickname = "kept";
  ui.frame(draw(*app));
  ASSERT_TRUE(click(*app, "Cancel"));
  EXPECT_FALSE(app->flow().registration().is_open());
  EXPECT_EQ(app->flow().registration().form().nickname, "kept");
  // The click's own frame may still have recorded the dialog, so its absence can be checked only
  // after another one.
  ui.frame(draw(*app));
  EXPECT_FALSE(in_dialog("Cancel"));
}
