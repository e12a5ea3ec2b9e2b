// The login panel's widths, the gradient, the logo's box and when a background is painted.
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "kelta/client/footer.hpp"
#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/message_box.hpp"
#include "kelta/client/pictures.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/login/registration_flow.hpp"
#include "kelta/sdk/util/util.hpp"
#include "kelta/testing/layout_check.hpp"
#include "login_fixture.hpp"

using namespace kelta_login;
using namespace kelta_client;
using namespace kelta_gui;
using namespace login_testing;

TEST(LoginLayout, WidthsFollowTheWindow) {
  struct Case {
    float width, panel, form, field;
  } cases[] = {{1920, 320, 272, 272}, {1200, 320, 272, 272}, {1199, 280, 232, 232},
               {1000, 280, 232, 232}, {600, 280, 232, 232},  {599, 359.4f, 311.4f, 311.4f},
               {500, 300, 252, 252},  {400, 260, 212, 212}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    LoginLayout l;
    l.update(c.width);
    EXPECT_FLOAT_EQ(l.panel_width, c.panel);
    EXPECT_FLOAT_EQ(l.form_width, c.form);
    EXPECT_FLOAT_EQ(l.field_width, c.field);
    EXPECT_FLOAT_EQ(l.last_width, c.width);
  }
}

TEST(LoginLayout, SmallResizesKeepTheStoredWidths) {
  LoginLayout l;
  l.update(1000);
  l.panel_width = -1;  // marks whether the next update recomputes
  l.update(1000.5f);
  EXPECT_FLOAT_EQ(l.panel_width, -1);
  EXPECT_FLOAT_EQ(l.last_width, 1000);
  l.update(1001.5f);
  EXPECT_FLOAT_EQ(l.panel_width, 280);
  EXPECT_FLOAT_EQ(l.last_width, 1001.5f);
}

TEST(LoginLayout, LogoFitsTheSquareKeepingItsProportions) {
  ImVec2 wide = fit_within(187, 91, ImVec2(128, 128));
  EXPECT_FLOAT_EQ(wide.x, 128);
  EXPECT_NEAR(wide.y, 91.0f * 128 / 187, 1e-3);
  ImVec2 tall = fit_within(50, 200, ImVec2(128, 128));
  EXPECT_FLOAT_EQ(tall.x, 32);
  EXPECT_FLOAT_EQ(tall.y, 128);
  ImVec2 small = fit_within(64, 64, ImVec2(128, 128));  // scaled up to the box
  EXPECT_FLOAT_EQ(small.x, 128);
}

// The background is painted only with the focus and a picture; with `bg` off the gradient is
// uploaded for that frame instead.
TEST(LoginBackground, PaintedOnlyWithFocusAndPicture) {
  HeadlessUi ui;
  FakeHost host;
  auto picture = std::make_shared<Texture>("background", 40, 20, 777);
  struct Case {
    const char* name;
    bool bg, focused, has_picture;
    bool gradient_uploaded, picture_drawn;
  } cases[] = {
      {"picture", true, true, true, false, true},
      {"picture, no focus", true, false, true, false, false},
      {"gradient", false, true, true, true, false},
      {"gradient, no focus", false, false, true, false, false},
      {"no picture at all", false, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_config({{"bg", c.bg}});
    auto app = LoginView::create(host.parts());
    if (c.has_picture) app->adopt_background(picture);
    kelta_testing::set_test_focused(c.focused);
    ui.textures().uploaded_sizes.clear();
    bool drawn = false;
    ui.frame([&] { app->update(); });
    ImDrawData* data = ImGui::GetDrawData();
    ASSERT_TRUE(data);
    for (int i = 0; i < data->CmdListsCount; ++i)
      for (const ImDrawCmd& cmd : data->CmdLists[i]->CmdBuffer)
        if (cmd.TextureId == picture->texture_id()) drawn = true;
    bool gradient = std::find(ui.textures().uploaded_sizes.begin(), ui.textures().uploaded_sizes.end(),
                              std::pair<int, int>{1, 256}) != ui.textures().uploaded_sizes.end();
    EXPECT_EQ(gradient, c.gradient_uploaded);
    EXPECT_EQ(drawn, c.picture_drawn);
  }
  kelta_testing::set_test_focused(true);
}

// A screen made after a logout loads its pictures once the window has the focus, and keeps
// trying while a load fails.
TEST(LoginBackground, PicturesLoadedOnFocusedFrames) {
  HeadlessUi ui;
  reset_config();
  FakeHost host;
  auto parts = host.parts();
  int background_loads = 0, logo_loads = 0;
  parts.load_background = [&] {
    ++background_loads;
    return std::optional<TextureHandle>();
  };
  parts.load_logo = [&]() -> std::optional<TextureHandle> {
    ++logo_loads;
    return std::make_shared<Texture>("logo", 187, 91, 555);
  };
  auto app = LoginView::create(parts);
  EXPECT_EQ(background_loads + logo_loads, 0);
  kelta_testing::set_test_focused(false);
  ui.frame([&] { app->update(); });
  EXPECT_EQ(background_loads + logo_loads, 0);
  kelta_testing::set_test_focused(true);
  ui.frames(2, [&] { app->update(); });
  EXPECT_GE(background_loads, 2);  // still missing: tried again
  EXPECT_EQ(logo_loads, 1);
  ASSERT_TRUE(app->logo_texture());
}

// The panel is placed by its height from the frame before: it settles after one frame and
// then stays put (a panel that moved every frame would never take a click).
TEST(LoginPanel, SettlesCentredAndStays) {
  for (ImVec2 size : {ImVec2(1200, 800), ImVec2(500, 700), ImVec2(1920, 1080)}) {
    SCOPED_TRACE(size.x);
    HeadlessUi ui(HeadlessUi::Options{size, std::nullopt});
    reset_config();
    FakeHost host;
    auto app = LoginView::create(host.parts());
    ui.frames(2, [&] { app->update(); });
    auto first = ui.items().find("Login");
    ASSERT_TRUE(first);
    for (int i = 0; i < 3; ++i) {
      ui.frame([&] { app->update(); });
      auto again = ui.items().find("Login");
      ASSERT_TRUE(again);
      EXPECT_FLOAT_EQ(again->y, first->y);
      EXPECT_FLOAT_EQ(again->x, first->x);
    }
    // Centred: the button's middle on the window's vertical centre line.
    EXPECT_NEAR(first->x + first->w / 2, size.x / 2, 1.0f);
    auto user = ui.items().find("Username");
    auto qr = ui.items().find("QR Login");
    auto save = ui.items().find("Remember Password");
    auto autologin = ui.items().find("Auto Login");
    ASSERT_TRUE(user && qr && save && autologin);
    // The rows span the field width: right ends line up with the fields' (a second checkbox
    // too wide for the row follows the first one instead of covering it).
    EXPECT_NEAR(qr->x + qr->w, user->x + user->w, 1.0f);
    EXPECT_NEAR(autologin->x, user->x, 1.0f);
    // A second checkbox that does not fit beside the first (with a gap) goes to the next
    // line, still ending at the row's right end.
    EXPECT_NEAR(save->x + save->w, user->x + user->w, 1.0f);
    if (save->y == autologin->y) {
      EXPECT_GE(save->x - (autologin->x + autologin->w), 8);  // never closer than the row's gap
    } else {
      EXPECT_GE(save->y, autologin->y + autologin->h);
    }
    EXPECT_FLOAT_EQ(user->w, app->layout().field_width);
  }
}

// The first presented frame is already the settled screen: the panel was centred by a height
// of 0 before it had been measured (its frame 1 lay half its height too low, cut off by the
// window's edge) and the footer's texts came a frame later.
TEST(LoginPanel, TheFirstFrameIsTheSettledScreen) {
  for (ImVec2 size : {ImVec2(1200, 800), ImVec2(1400, 1000), ImVec2(500, 700)}) {
    SCOPED_TRACE(size.x);
    HeadlessUi ui(HeadlessUi::Options{size, std::nullopt});
    reset_config();
    FakeHost host;
    auto app = LoginView::create(host.parts());
    kelta_testing::TempDir share;
    auto footer = Footer::create({.roots = {std::nullopt, share.path()}, .host_info = [] {
                                    return HostInfo{"terminal", "10.0.0.5"};
                                  }});
    auto draw = [&] {
      app->update();
      footer.show();
    };
    ui.frame(draw);
    const std::string first = ui.items().json_lines();
    EXPECT_NE(first.find("\"login_panel\""), std::string::npos) << first;
    EXPECT_NE(first.find("##kelta_footer"), std::string::npos) << first;
    ui.frames(3, draw);
    EXPECT_EQ(first, ui.items().json_lines());
  }
}

// The form's rows keep their heights and gaps: fields 36 high with 12 between them, the
// checkbox row 20 a line (a second one the focus mark's room below), 16 above the 40-high
// button, and 12 below it the links row, 20 high with its links centred in it, then the
// action bar after its space and separator.
TEST(LoginPanel, FormRowsKeepTheirHeightsAndGaps) {
  HeadlessUi ui(HeadlessUi::Options{ImVec2(1400, 1000), std::nullopt});
  reset_config();
  FakeHost host;
  auto app = LoginView::create(host.parts());
  ui.frames(2, [&] { app->update(); });
  auto user = ui.items().find("Username");
  auto pass = ui.items().find("Password");
  auto autologin = ui.items().find("Auto Login");
  auto button = ui.items().find("Login");
  auto qr = ui.items().find("QR Login");
  auto reg = ui.items().find("Register");
  auto bar = ui.items().find("Settings");
  ASSERT_TRUE(user && pass && autologin && button && qr && reg && bar);
  EXPECT_FLOAT_EQ(user->h, 36);
  EXPECT_FLOAT_EQ(pass->y, user->y + 36 + 12);
  EXPECT_FLOAT_EQ(autologin->y, pass->y + 36 + 12);
  EXPECT_FLOAT_EQ(autologin->h, 20);
  // The checkbox row is one line, or two when the second box does not fit beside the first.
  auto save = ui.items().find("Remember Password");
  ASSERT_TRUE(save);
  float checkbox_lines = save->y > autologin->y ? 2 : 1;
  const float gaps = kelta_gui::ui::wrapped_line_gap() * (checkbox_lines - 1);
  EXPECT_FLOAT_EQ(save->y, autologin->y + 20 * (checkbox_lines - 1) + gaps);
  EXPECT_FLOAT_EQ(button->y, autologin->y + 20 * checkbox_lines + gaps + 16);
  EXPECT_FLOAT_EQ(button->h, 40);
  float row_top = button->y + 40 + 12;
  for (const auto& link : {*qr, *reg}) {
    SCOPED_TRACE(link.label);
    EXPECT_NEAR(link.y + link.h / 2, row_top + 10, 0.5f);
  }
  // Space 16, the separator with 6 on each side, space 8.
  EXPECT_GE(bar->y, row_top + 20 + 16 + 6 + 6 + 8);
  EXPECT_LE(bar->y, row_top + 20 + 16 + 6 + 6 + 8 + 2);
}

// The footer is drawn over the login screen's full-window area, whether or not that area
// has just taken the focus (its background picture would otherwise cover the bar).
TEST(LoginBackground, FooterIsDrawnAboveTheScreenArea) {
  HeadlessUi ui;
  reset_config();
  FakeHost host;
  auto parts = host.parts();
  parts.load_background = [] { return std::optional<TextureHandle>(std::make_shared<Texture>("bg", 1920, 1080, 777)); };
  auto app = LoginView::with_textures(parts);
  kelta_testing::TempDir share;
  auto footer = Footer::create({.roots = {std::nullopt, share.path()}, .host_info = [] {
                                  return HostInfo{"terminal", "10.0.0.5"};
                                }});
  auto draw = [&] {
    app->update();
    footer.show();
  };
  auto draw_order = [] {
    std::vector<std::string> names;
    ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; data && i < data->CmdListsCount; ++i)
      names.emplace_back(data->CmdLists[i]->_OwnerName ? data->CmdLists[i]->_OwnerName : "");
    return names;
  };
  auto index_of = [](const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  ui.frames(2, draw);
  for (const char* moment : {"at start", "after a click on the background", "after a click on a field"}) {
    SCOPED_TRACE(moment);
    if (std::string_view(moment).find("background") != std::string_view::npos) ui.click_at(ImVec2(40, 40), draw);
    if (std::string_view(moment).find("field") != std::string_view::npos) {
      ASSERT_TRUE(ui.click("Username", draw));
    }
    ui.frame(draw);
    auto names = draw_order();
    auto area = index_of(names, "##login_screen");
    auto bar = index_of(names, "##kelta_footer");
    ASSERT_LT(area, static_cast<long>(names.size()));
    ASSERT_LT(bar, static_cast<long>(names.size()));
    EXPECT_GT(bar, area);
  }
}

// Every item of the login screen stays inside the panel in every language at every screen
// size, full screen and windowed, with the system's fonts: long titles are broken into lines,
// a link or checkbox that does not fit its row goes to the next line, and items of one line
// keep a gap. The footer below keeps its texts on the screen.
namespace {

// The login screen as the shell draws it, the footer below, with the system's fonts.
struct ScreenWithFooter {
  HeadlessUi ui{HeadlessUi::Options{ImVec2(1200, 800), std::filesystem::path("/usr/share/fonts")}};
  FakeHost host;
  kelta_testing::TempDir share;
  Footer footer = Footer::create({.roots = {std::nullopt, share.path()}, .host_info = [] {
                                    return HostInfo{"terminal-0042", "192.168.100.200"};
                                  }});
  std::unique_ptr<LoginView> app;

  // A new screen in `locale`, in MAC mode or not.
  void open(const std::string& locale, bool macmode) {
    kelta_i18n::set_current_locale(locale);
    reset_config({{"macmode", macmode}});
    app = LoginView::create(host.parts());
  }
  std::function<void()> draw() {
    return [this] {
      app->update();
      footer.show();
    };
  }
};

}  // namespace

TEST(LoginPanel, EveryItemInsideThePanelInEveryLanguageAndSize) {
  ScreenWithFooter s;
  if (auto missing = kelta_testing::locale_without_font(s.ui))
    GTEST_SKIP() << "no system font for " << *missing << " under /usr/share/fonts";
  for (const char* locale : kelta_testing::ui_locales) {
    for (bool macmode : {false, true}) {
      SCOPED_TRACE(std::string(locale) + (macmode ? " MAC mode" : ""));
      s.open(locale, macmode);
      s.ui.frames(4, s.draw());
      ASSERT_TRUE(s.ui.items().find("login_panel"));
      kelta_testing::expect_layout_whole_at_every_size(s.ui, s.draw());
    }
  }
  kelta_i18n::set_current_locale("en-US");
}

// The check fails when a text grows: with one catalogue text lengthened past what its row
// can hold, the login panel is reported at every size, naming that text; with the text as
// shipped, the same screen passes.
TEST(LoginPanel, ALengthenedLabelFailsTheCheck) {
  HeadlessUi ui(HeadlessUi::Options{ImVec2(1200, 800), std::filesystem::path("/usr/share/fonts")});
  FakeHost host;
  reset_config({});
  kelta_i18n::set_current_locale("en-US");
  // The store is built once and only read by the program; the test swaps one text in it.
  auto& store = const_cast<kelta_i18n::TranslationCatalogue&>(kelta_i18n::translation_store());
  const std::string shipped(store.find("en-US", "login.no_account").value_or(""));
  ASSERT_FALSE(shipped.empty());
  const std::string longer = "Have you not got an account for the desktops of this organisation?";
  auto faults_at_every_size = [&] {
    auto app = LoginView::create(host.parts());
    auto draw = [&] { app->update(); };
    std::vector<std::vector<std::string>> out;
    for (const auto& size : kelta_testing::layout_sizes()) {
      ui.set_display_size(size.size);
      ui.frames(3, draw);
      out.push_back(kelta_testing::layout_faults(ui.items()));
    }
    return out;
  };
  const kelta_i18n::TranslationEntry lengthened[] = {{"login.no_account", longer}};
  store.add_entries("en-US", lengthened);
  auto with_longer = faults_at_every_size();
  const kelta_i18n::TranslationEntry restored[] = {{"login.no_account", shipped}};
  store.add_entries("en-US", restored);
  auto as_shipped = faults_at_every_size();
  for (std::size_t i = 0; i < kelta_testing::layout_sizes().size(); ++i) {
    SCOPED_TRACE(kelta_testing::layout_sizes()[i].name);
    EXPECT_TRUE(std::any_of(with_longer[i].begin(), with_longer[i].end(), [&](const std::string& f) {
      return f.find("\"" + longer + "\"") != std::string::npos && f.find("runs out of panel") != std::string::npos;
    })) << ::testing::PrintToString(with_longer[i]);
    EXPECT_TRUE(as_shipped[i].empty()) << ::testing::PrintToString(as_shipped[i]);
  }
}

// The login screen's other windows, and the panel beneath, hold their items inside in every
// language at every screen size with the system's fonts: the registration dialog with its
// domain list, the QR window in each of its states, the direct-connect window and message
// boxes with the longest titles and texts.
TEST(LoginWindows, EveryItemInsideItsWindowInEveryLanguageAndSize) {
  HeadlessUi ui(HeadlessUi::Options{ImVec2(1200, 800), std::filesystem::path("/usr/share/fonts")});
  if (auto missing = kelta_testing::locale_without_font(ui))
    GTEST_SKIP() << "no system font for " << *missing << " under /usr/share/fonts";
  StubServer server;
  const StubReply domains = StubReply::json(
      {{"success", true}, {"data", {{"list", {{{"domain", "sales.example"}}, {{"domain", "lab"}}}}}}});
  // A server's own error page, as an application server sends it for status 500.
  const StubReply error_page = StubReply::text(
      500,
      "<!doctype html><html lang=\"en\"><head><title>HTTP Status 500 – Internal Server Error</title></head><body>"
      "<h1>HTTP Status 500 – Internal Server Error</h1><hr class=\"line\" /><p><b>Type</b> Exception Report</p>"
      "<p><b>Message</b> Request processing failed; nested exception is java.lang.NullPointerException</p><p>"
      "<b>Description</b> The server encountered an unexpected condition that prevented it from fulfilling the "
      "request.</p></body></html>");
  auto png = resource_bytes(ResourceId::Logo);
  auto data_url = "data:image/png;base64," + kelta_util::base64_encode(std::string_view(
                                                  reinterpret_cast<const char*>(png.data()), png.size()));
  const StubReply code = StubReply::json(
      {{"success", true}, {"data", {{"qrDataUrl", data_url}, {"sessionId", "s"}, {"expireAt", 4102444800000}}}});
  auto status = [](const char* word) { return StubReply::json({{"success", true}, {"data", {{"status", word}}}}); };
  FakeHost host;
  auto box = [](MessageBoxKind kind, const char* title, const char* message) {
    return [=](LoginView& a) { a.flow().message_boxes().show(kind, kelta_i18n::tr(title), kelta_i18n::tr(message), false); };
  };
  struct Case {
    const char* name;
    bool macmode;
    std::function<void(LoginView&)> open;
    StubReply generate;
    StubReply qr_status;
    QrStatus qr_shows = QrStatus::Pending;
    std::optional<StubReply> domain_list = std::nullopt;
  } cases[] = {
      {"registration whose domain list failed", false, [](LoginView& a) { a.open_registration(); }, code,
       status("pending"), QrStatus::Pending, error_page},
      {"QR code failed with a server's error page", false, [](LoginView& a) { a.open_qr(); }, error_page,
       status("pending")},
      {"registration", false, [](LoginView& a) { a.open_registration(); }, code, status("pending")},
      {"registration of the device", true, [](LoginView& a) { a.open_registration(); }, code, status("pending")},
      {"QR code waiting", false, [](LoginView& a) { a.open_qr(); }, code, status("pending")},
      {"QR code scanned", false, [](LoginView& a) { a.open_qr(); }, code, status("scanned"), QrStatus::Scanned},
      {"QR code expired", false, [](LoginView& a) { a.open_qr(); }, code, status("expired"), QrStatus::Expired},
      {"QR code refused", false, [](LoginView& a) { a.open_qr(); },
       StubReply::json({{"success", false}, {"message", "QR login is not enabled for this tenant"}}), status("pending")},
      {"direct connect", false, [](LoginView& a) { a.flow().direct_connect().open(); }, code, status("pending")},
      {"error box", false, box(MessageBoxKind::Error, "error.login_error", "error.auth_failed_too_many_times"), code,
       status("pending")},
      {"automatic login failed", false, box(MessageBoxKind::Error, "login.auto_login_failed", "login.invalid_credentials"),
       code, status("pending")},
      {"session expired", false, [](LoginView& a) { a.tell_session_expired(); }, code, status("pending")},
      {"success box", false, box(MessageBoxKind::Success, "login.register_success", "login.register_success_tip"), code,
       status("pending")},
  };
  for (const char* locale : kelta_testing::ui_locales) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(locale) + " " + c.name);
      kelta_i18n::set_current_locale(locale);
      reset_config({{"macmode", c.macmode}, {"ignore_ssl", true}, {"server", server.base_url() + "/"}});
      use_server(server);
      server.set_reply("GET", "/api/custom/public/qr/generate", c.generate);
      server.set_reply("GET", "/api/custom/public/qr/status/s", c.qr_status);
      server.set_reply("GET", std::string(domain_list_path), c.domain_list.value_or(domains));
      auto app = LoginView::create(host.parts());
      auto draw = [&] { app->update(); };
      ui.frames(2, draw);
      c.open(*app);
      // Until the replies have come and the windows have settled on their sizes.
      for (int i = 0; i < 40; ++i) {
        ui.frame(draw);
        const bool qr_settled =
            !app->flow().qr().active() || (!app->flow().qr().generating() && (app->flow().qr().error() || app->flow().qr().status() == c.qr_shows));
        if (i > 4 && qr_settled && !app->flow().registration().domains().loading) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ui.frames(2, draw);
      kelta_testing::expect_layout_whole_at_every_size(ui, draw);
    }
  }
  kelta_i18n::set_current_locale("en-US");
}

// Tab walks the registration dialog's fields in every language: the focus mark, drawn around
// the focused field, keeps clear of the dialog's border (a ko-KR field's mark touched it).
TEST(LoginWindows, TheRegistrationFocusMarkKeepsClearOfTheDialogsBorder) {
  HeadlessUi ui(HeadlessUi::Options{ImVec2(1200, 800), std::filesystem::path("/usr/share/fonts")});
  if (auto missing = kelta_testing::locale_without_font(ui))
    GTEST_SKIP() << "no system font for " << *missing << " under /usr/share/fonts";
  StubServer server;
  server.set_reply("GET", std::string(domain_list_path),
                   StubReply::json({{"success", true}, {"data", {{"list", {{{"domain", "lab"}}}}}}}));
  FakeHost host;
  for (const char* locale : kelta_testing::ui_locales) {
    SCOPED_TRACE(locale);
    kelta_i18n::set_current_locale(locale);
    reset_config({{"ignore_ssl", true}, {"server", server.base_url() + "/"}});
    use_server(server);
    auto app = LoginView::create(host.parts());
    auto draw = [&] { app->update(); };
    ui.frames(2, draw);
    app->open_registration();
    for (int i = 0; i < 40 && app->flow().registration().domains().loading; ++i) {
      ui.frame(draw);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ui.settle(draw);
    std::set<std::string> seen;
    for (int step = 0; step < 8; ++step) {
      auto mark = kelta_gui::ui::focus_mark();
      ASSERT_TRUE(mark);
      seen.insert(mark->label);
      ImGuiWindow* window = ImGui::FindWindowByName(mark->window.c_str());
      ASSERT_TRUE(window) << mark->window;
      // The mark's light rim lies a point outside its dark ring; between the rim and the
      // border at least the mark's own width (it stood 4 points off the window's edge, on its
      // 1-point border, in every language).
      const float room = 6.0f;
      EXPECT_GE(mark->x - 1, window->Pos.x + room) << mark->label;
      EXPECT_LE(mark->x + mark->w + 1, window->Pos.x + window->Size.x - room) << mark->label;
      EXPECT_GE(mark->y - 1, window->Pos.y + window->TitleBarHeight() + room) << mark->label;
      EXPECT_LE(mark->y + mark->h + 1, window->Pos.y + window->Size.y - room) << mark->label;
      ui.named_key(ImGuiKey_Tab, draw);
    }
    EXPECT_GE(seen.size(), 5u);  // the fields, the domain choice and the buttons
  }
  kelta_i18n::set_current_locale("en-US");
}

// The check boxes share their 20-high row wherever both fit it (English at the default 1200 x
// 800 took two lines, moving the Login button down), and take a second line only where they
// do not (Russian always, English on the narrower panels of screens under 1200 points),
// the focus mark's room below the first.
TEST(LoginPanel, CheckBoxesShareTheirRowWhereBothFit) {
  HeadlessUi ui(HeadlessUi::Options{ImVec2(1200, 800), std::filesystem::path("/usr/share/fonts")});
  if (auto missing = kelta_testing::locale_without_font(ui))
    GTEST_SKIP() << "no system font for " << *missing << " under /usr/share/fonts";
  reset_config();
  FakeHost host;
  struct Case {
    const char* locale;
    int lines_on_narrow, lines_on_wide;  // fields 232 and 272 points wide
  } cases[] = {{"en-US", 2, 1}, {"zh-CN", 1, 1}, {"ja-JP", 1, 1}, {"ko-KR", 1, 1}, {"ru-RU", 2, 2}};
  for (const auto& c : cases) {
    kelta_i18n::set_current_locale(c.locale);
    auto app = LoginView::create(host.parts());
    for (const auto& size : kelta_testing::layout_sizes()) {
      SCOPED_TRACE(std::string(c.locale) + " " + size.name);
      ui.set_display_size(size.size);
      ui.frames(3, [&] { app->update(); });
      auto autologin = ui.items().find(kelta_i18n::tr("login.auto_login"));
      auto save = ui.items().find(kelta_i18n::tr("login.save_password"));
      auto field = ui.items().find(kelta_i18n::tr("login.username"));
      auto button = ui.items().find(kelta_i18n::tr("login.login_button"));
      ASSERT_TRUE(autologin && save && field && button);
      const int lines = field->w < 272 ? c.lines_on_narrow : c.lines_on_wide;
      EXPECT_FLOAT_EQ(autologin->h, 20);
      EXPECT_FLOAT_EQ(save->h, 20);
      EXPECT_FLOAT_EQ(autologin->x, field->x);
      EXPECT_NEAR(save->x + save->w, field->x + field->w, 0.5f);  // at the row's right end
      // A second line keeps the focus mark's room from the first.
      const float gaps = kelta_gui::ui::wrapped_line_gap() * static_cast<float>(lines - 1);
      EXPECT_FLOAT_EQ(save->y, autologin->y + 20 * (lines - 1) + gaps);
      if (lines == 1) {
        EXPECT_GE(save->x - (autologin->x + autologin->w), 8);
      }
      EXPECT_FLOAT_EQ(button->y, autologin->y + 20 * lines + gaps + 16);
    }
  }
  kelta_i18n::set_current_locale("en-US");
}

// Keys alone round the login screen's ring in every language at the smallest screen and in
// the longest language at every size, with the system's fonts: every focus mark lies on the
// screen and over no other item, and the panel's last line, its mark included, ends above
// the footer's texts. Rows that wrap (the check boxes, the links, the action bar) stood 0
// points apart in Russian, so the mark of an item on one line covered the item below.
TEST(LoginPanel, TheFocusMarkLiesOverNoOtherItem) {
  ScreenWithFooter s;
  if (auto missing = kelta_testing::locale_without_font(s.ui))
    GTEST_SKIP() << "no system font for " << *missing << " under /usr/share/fonts";
  for (const auto& c : kelta_testing::locales_at_sizes()) {
    for (bool macmode : {false, true}) {
      SCOPED_TRACE(c.locale + (macmode ? " MAC mode" : ""));
      s.open(c.locale, macmode);
      kelta_testing::expect_focus_ring_clear(s.ui, s.draw(), c.size);
      float panel_end = 0, footer_top = c.size.size.y;
      for (const auto& i : s.ui.items().items()) {
        if (i.window == "##login_screen" && i.kind != "panel") panel_end = std::max(panel_end, i.y + i.h);
        if (i.window == "##kelta_footer") footer_top = std::min(footer_top, i.y);
      }
      EXPECT_LE(panel_end + kelta_gui::ui::focus_mark_reach, footer_top);
    }
  }
  kelta_i18n::set_current_locale("en-US");
}

// The panel keeps its margin of 24 below its content wherever the whole panel fits the
// screen, and gives up only what it lacks where it does not (the Russian panel's wrapped
// rows, with the focus mark's room between their lines, outgrow 800 x 600): then it fills the
// screen's height exactly, its margin no less than 12.
TEST(LoginPanel, ItsMarginsGiveWayOnlyOnAScreenTooShort) {
  ScreenWithFooter s;
  if (auto missing = kelta_testing::locale_without_font(s.ui))
    GTEST_SKIP() << "no system font for " << *missing << " under /usr/share/fonts";
  struct Case {
    const char* locale;
    ImVec2 size;
    bool full_margin;
  } cases[] = {{"en-US", {800, 600}, true},  {"ja-JP", {800, 600}, true}, {"ru-RU", {800, 600}, false},
               {"ru-RU", {1024, 768}, true}, {"ru-RU", {1920, 1080}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " at " + std::to_string(static_cast<int>(c.size.y)));
    s.open(c.locale, false);
    s.ui.set_display_size(c.size);
    s.ui.frames(3, s.draw());
    auto panel = s.ui.items().find("login_panel");
    ASSERT_TRUE(panel);
    float last = 0;
    for (const auto& i : s.ui.items().items())
      if (i.window == "##login_screen" && i.kind != "panel") last = std::max(last, i.y + i.h);
    // The action bar ends in a space of 4.
    const float margin = panel->y + panel->h - last - 4;
    if (c.full_margin) {
      EXPECT_FLOAT_EQ(margin, 24);
    } else {
      EXPECT_LT(margin, 24);
      EXPECT_GE(margin, 12);
      EXPECT_GE(panel->y, 0);
      EXPECT_LE(panel->y + panel->h, c.size.y);
      EXPECT_GE(panel->h, c.size.y - 1);
    }
  }
  kelta_i18n::set_current_locale("en-US");
}

// The tables that cannot take every language at every size take the longest language at the
// larger ones: the language whose catalogue texts, drawn in the system's fonts at the body
// size, are the widest all together is the one they name.
TEST(LayoutLanguages, TheLongestLanguageIsTheOneTheTablesTake) {
  HeadlessUi ui(HeadlessUi::Options{ImVec2(1200, 800), std::filesystem::path("/usr/share/fonts")});
  if (auto missing = kelta_testing::locale_without_font(ui))
    GTEST_SKIP() << "no system font for " << *missing << " under /usr/share/fonts";
  const auto* english = kelta_i18n::translation_store().table("en-US");
  ASSERT_TRUE(english);
  for (const char* locale : kelta_testing::ui_locales)
    for (const auto& [key, text] : *english) gui_fonts().note_text(kelta_i18n::tr_in(locale, key));
  ui.frames(2, [] {});
  std::map<std::string, float> widths;
  ui.frame([&] {
    kelta_gui::ScopedFont body(kelta_gui::body_font_size);
    for (const char* locale : kelta_testing::ui_locales)
      for (const auto& [key, text] : *english) widths[locale] += kelta_gui::ui::text_width(kelta_i18n::tr_in(locale, key));
  });
  const auto longest = std::max_element(widths.begin(), widths.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_EQ(longest->first, kelta_testing::longest_locale) << ::testing::PrintToString(widths);
}
