// The VM screen driven headless: frame steps, grid, clicks, favourites, focus and refresh
// rules, the user menu, logout and the password dialog.
#include "kelta/vm/vm_view.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <future>
#include <thread>

#include "kelta/client/app.hpp"
#include "kelta/client/pictures.hpp"
#include "kelta/gui/headless.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/system/host_info.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/util.hpp"
#include "kelta/testing/layout_check.hpp"
#include "kelta/testing/support.hpp"
#include "fake_launcher.hpp"
#include "screen_parts.hpp"

using namespace kelta_vm;
using kelta_gui::HeadlessUi;
using kelta_gui::RecordedItem;

namespace {
// The screens' emoji and their pictures, handed to the toolkit as the client's start does.
[[maybe_unused]] const bool screen_emoji_installed = (kelta_client::install_screen_emoji(), true);

VmInfo vm(std::string id, VmStatus status, std::optional<std::string> connecttype = std::nullopt,
          std::string name = "") {
  VmInfo v;
  v.vmid = id;
  v.vmname = name.empty() ? "VM " + id : name;
  v.status = status;
  if (connecttype) v.pool = kelta_api::Pool{"Pool", *connecttype, std::nullopt};
  return v;
}

std::vector<VmInfo> many(int n) {
  std::vector<VmInfo> out;
  for (int i = 0; i < n; ++i) out.push_back(vm(std::to_string(i), VmStatus::Running, "kelta"));
  return out;
}

struct Screen {
  kelta_testing::TempHome home;
  HeadlessUi ui;
  Clock::time_point now = Clock::now();
  std::vector<std::pair<std::string, VmAction>> actions;
  // While set, the screen's tasks are kept here unstarted: a fetch that never reports, a
  // connection that stays under way.
  bool hold_tasks = false;
  std::vector<asio::awaitable<void>> held;
  // The frame holds the screen asked its context for, with the frame count when each was asked.
  std::vector<std::pair<Clock::duration, int>> frame_holds;
  // The sessions' launcher; the real one while empty.
  std::shared_ptr<const ConnectParts> launcher;
  VmActionParts card_actions;
  // The screen's DPI question; empty: the real one.
  std::function<void()> ask_dpi;
  std::unique_ptr<VmView> app;

  explicit Screen(ImVec2 size = ImVec2(1200, 800), VmActionParts extra = {},
                  std::optional<std::filesystem::path> font_root = std::nullopt, bool hold = false)
      : ui(HeadlessUi::Options{size, std::move(font_root)}), hold_tasks(hold), card_actions(std::move(extra)) {
    kelta_config::init();
    kelta_config::replace_config_map({});
    kelta_testing::set_test_focused(true);
    if (!card_actions.handle_vm_action)
      card_actions.handle_vm_action = [this](VmView&, const std::string& id, VmAction a) { actions.emplace_back(id, a); };
    open();
  }

  // A new screen for these names, configured from the store as it is now unless `screen`
  // is given.
  void open(std::string user = "alice@kelta", std::string display = "Alice",
            std::optional<VmScreenOptions> screen = std::nullopt) {
    VmView::Parts options = kelta_vm_test::test_screen_parts();
    options.context.clock = [this] { return now; };
    options.context.hold_frames = [this](Clock::duration d) { frame_holds.emplace_back(d, ImGui::GetFrameCount()); };
    options.card_actions = card_actions;
    options.launcher = launcher;
    if (screen) options.screen = std::move(*screen);
    if (ask_dpi) options.ask_dpi = ask_dpi;
    options.spawn = [this](asio::awaitable<void> task) {
      if (hold_tasks) held.push_back(std::move(task));
      else kelta_testing::test_http_runtime().spawn(std::move(task));
    };
    app = VmView::create(std::move(user), std::move(display), std::move(options));
    settle();
  }

  VmListShared& record() { return app->flow().list_record(); }

  std::function<void()> draw() {
    return [this] { app->update(); };
  }
  void frame() { ui.frame(draw()); }
  void frames(int n) { ui.frames(n, draw()); }

  // Waits (bounded) for the running fetch to end, then takes its result in a frame.
  void settle() {
    for (int i = 0; i < 2000 && !hold_tasks && record().loading(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Auto-sized areas find their place in their second frame.
    frames(2);
  }

  // Hands a list to the screen as the task would.
  void give(std::vector<VmInfo> list) {
    record().succeed(VmListShared::prepare(kelta_vm_test::records(std::move(list))));
    frame();
  }

  std::vector<RecordedItem> items_of_kind(std::string_view kind) const {
    std::vector<RecordedItem> out;
    for (const auto& i : ui.items().items())
      if (i.kind == kind) out.push_back(i);
    return out;
  }

  // One frame first: an area that just appeared finds its place in its second frame.
  bool click(std::string_view label) {
    frame();
    return ui.click(label, draw());
  }
  void click_at(ImVec2 pos) { ui.click_at(pos, draw()); }
  // Presses and releases the secondary button over the item; false when it was not drawn.
  bool right_click(std::string_view label) {
    auto item = ui.items().find(label);
    if (!item) return false;
    ui.move_mouse(ImVec2(item->x + item->w / 2, item->y + item->h / 2));
    frame();
    ImGui::GetIO().MouseDown[1] = true;
    frame();
    ImGui::GetIO().MouseDown[1] = false;
    frames(2);
    return true;
  }
};

ImVec2 centre(const RecordedItem& i) { return ImVec2(i.x + i.w / 2, i.y + i.h / 2); }

}  // namespace

TEST(VmScreen, FirstFetchWithoutClientShowsTheErrorLineAndNoCards) {
  Screen s;
  EXPECT_FALSE(s.app->flow().loading());
  EXPECT_EQ(s.app->flow().error_message(),
            "Failed to get VM list: KeltaClient not initialized, call init_api_client first");
  EXPECT_TRUE(s.app->flow().vm_cards().empty());
  EXPECT_TRUE(s.items_of_kind("card").empty());
  EXPECT_FALSE(s.app->logout_requested());
}

// The fuzz harness and the tests put their own question in its place; the real one starts
// ten processes.
TEST(VmScreen, AsksTheDisplaysDpiThroughItsPartOnceTheFirstListIsShown) {
  Screen s;
  int asked = 0;
  s.ask_dpi = [&] { ++asked; };
  s.hold_tasks = true;
  s.open();
  s.frames(3);
  EXPECT_EQ(asked, 0) << "asked before any list was shown";
  s.give(many(3));
  s.frames(2);
  EXPECT_EQ(asked, 1);
  s.give(many(5));
  s.frames(2);
  EXPECT_EQ(asked, 1) << "asked again for a later list";
}

TEST(VmScreen, GridPlacesCardsByWindowWidth) {
  struct Case {
    ImVec2 size;
    int columns;
    std::vector<ImVec2> cards;  // top-left corners of the cards drawn
  } cases[] = {
      // content 880 wide from (160, 240): three columns (a fourth with its gaps needs 900);
      // the third row starts at the bottom
      {{1200, 800}, 3, {{180, 240}, {400, 240}, {620, 240}, {180, 480}, {400, 480}, {620, 480}}},
      // content 560 wide from (120, 200) to y 480: two columns, two rows
      {{800, 600}, 2, {{140, 200}, {360, 200}, {140, 440}, {360, 440}}},
      // content 360 wide: one column
      {{600, 800}, 1, {{140, 200}, {140, 440}}},
      // content 210 wide (no inset left): no column, nothing drawn
      {{210, 800}, 0, {}},
  };
  for (const auto& c : cases) {
    Screen s(c.size);
    s.give(many(10));
    auto cards = s.items_of_kind("card");
    std::set<float> column_xs;
    for (const auto& card : cards) column_xs.insert(card.x);
    EXPECT_EQ(static_cast<int>(column_xs.size()), c.columns) << c.size.x;
    ASSERT_EQ(cards.size(), c.cards.size()) << c.size.x;
    for (std::size_t i = 0; i < cards.size(); ++i) {
      EXPECT_EQ(cards[i].label, "VM " + std::to_string(i));
      EXPECT_FLOAT_EQ(cards[i].x, c.cards[i].x) << c.size.x << " card " << i;
      EXPECT_FLOAT_EQ(cards[i].y, c.cards[i].y) << c.size.x << " card " << i;
      EXPECT_FLOAT_EQ(cards[i].w, 200);
      EXPECT_FLOAT_EQ(cards[i].h, 220);
    }
  }
}

// The software GL driver keeps a copy of its whole fragment state for every draw command of
// a frame: the grid is one command for the cards with their texts and one for their pictures
// above them, however many cards it shows, every shown card with its picture.
TEST(VmScreen, TheGridIsTwoDrawCommandsWhateverTheCardsItShows) {
  struct Case {
    ImVec2 size;
    int vms, shown;
  } cases[] = {
      {{1200, 800}, 1, 1},
      {{1200, 800}, 40, 6},
      {{1920, 1080}, 40, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vms);
    Screen s(c.size);
    auto list = many(c.vms);
    list[0].status = VmStatus::Stopped;  // its picture tinted: the same command all the same
    s.give(list);
    s.frame();
    ASSERT_EQ(s.items_of_kind("card").size(), static_cast<std::size_t>(c.shown)) << c.size.x;
    ImGuiWindow* grid = ImGui::FindWindowByName("##vm_list");
    ASSERT_NE(grid, nullptr);
    // The commands under the grid's content rectangle (its scroll bar, where there is one,
    // lies outside it).
    const ImRect content = grid->InnerClipRect;
    std::vector<const ImDrawCmd*> drawn;
    for (const ImDrawCmd& cmd : grid->DrawList->CmdBuffer)
      if (cmd.ElemCount > 0 && cmd.ClipRect.x == content.Min.x && cmd.ClipRect.y == content.Min.y &&
          cmd.ClipRect.z == content.Max.x && cmd.ClipRect.w == content.Max.y)
        drawn.push_back(&cmd);
    ASSERT_EQ(drawn.size(), 2u) << c.size.x;
    const auto& cards = s.app->flow().vm_cards();
    ASSERT_TRUE(cards[0].icon);
    EXPECT_EQ(drawn[0]->TextureId, ImGui::GetIO().Fonts->TexID);
    EXPECT_EQ(drawn[1]->TextureId, (*cards[0].icon)->texture_id());
    EXPECT_EQ(drawn[1]->ElemCount, 6u * c.shown);  // a quad for each shown card
  }
}

TEST(VmScreen, CardClicksAskForTheirActionsInOrder) {
  Screen s;
  kelta_config::set_string("connecttype", "spice");
  s.open();
  s.give({vm("r1", VmStatus::Running, "all"), vm("s1", VmStatus::Stopped), vm("p1", VmStatus::Paused),
          vm("bare", VmStatus::Running), vm("m1", VmStatus::Running, "moonlight")});
  for (const char* name : {"VM r1", "VM s1", "VM p1", "VM bare", "VM m1"}) ASSERT_TRUE(s.click(name)) << name;
  std::vector<std::pair<std::string, VmAction>> expected = {
      {"r1", VmAction::ConnectSpice}, {"s1", VmAction::Start}, {"p1", VmAction::Resume},
      {"m1", VmAction::ConnectMoonlight}};  // a running VM without a pool asks for nothing
  EXPECT_EQ(s.actions, expected);
}

TEST(VmScreen, NamesAreDecodedAndEqualNamesStayApart) {
  Screen s;
  s.give({vm("a", VmStatus::Stopped, std::nullopt, "xn--mnchen-3ya"), vm("b", VmStatus::Stopped, std::nullopt, "twin"),
          vm("c", VmStatus::Paused, std::nullopt, "twin")});
  ASSERT_TRUE(s.ui.items().find("m\xC3\xBCnchen"));
  auto cards = s.items_of_kind("card");
  ASSERT_EQ(cards.size(), 3u);
  s.click_at(centre(cards[2]));  // the second "twin"
  s.click_at(centre(cards[1]));
  std::vector<std::pair<std::string, VmAction>> expected = {{"c", VmAction::Resume}, {"b", VmAction::Start}};
  EXPECT_EQ(s.actions, expected);
}

TEST(VmScreen, StarTogglesTheFavouriteWithoutClickingTheCard) {
  Screen s;
  s.give({vm("v1", VmStatus::Stopped), vm("v2", VmStatus::Stopped)});
  std::string log = kelta_testing::capture_stdout([&] { ASSERT_TRUE(s.click("VM v1 star")); });
  EXPECT_EQ(kelta_config::get_string("favorite_vm_id"), "v1");
  EXPECT_EQ(kelta_config::get_string("favorite_vm_name"), "VM v1");
  EXPECT_NE(log.find("[ui_vm] Toggled favorite for VM v1: true"), std::string::npos) << log;

  ASSERT_TRUE(s.click("VM v2 star"));
  EXPECT_EQ(kelta_config::get_string("favorite_vm_id"), "v2");
  log = kelta_testing::capture_stdout([&] { ASSERT_TRUE(s.click("VM v2 star")); });
  EXPECT_EQ(kelta_config::get_string("favorite_vm_id"), "");
  EXPECT_EQ(kelta_config::get_string("favorite_vm_name"), "");
  EXPECT_NE(log.find("Toggled favorite for VM v2: false"), std::string::npos) << log;
  EXPECT_TRUE(s.actions.empty());  // the star is not a click on the card
}

// A screen handed its options draws and writes through them alone: the store is neither
// read for them nor written by a star.
TEST(VmScreen, HandedOptionsDecideWithoutTheStore) {
  Screen s;
  kelta_config::set_bool("macmode", false);
  kelta_config::set_string("connecttype", "kelta");
  std::vector<std::pair<std::string, std::string>> toggles;
  VmScreenOptions options;
  options.mac_mode = true;
  options.mac_address = "02:00:5e:10:20:30";
  options.connection_type = "spice";
  options.favorite_vm_id = "v2";
  options.toggle_favorite = [&](std::string_view id, std::string_view name) {
    toggles.emplace_back(id, name);
    return true;
  };
  s.open("alice@kelta", "", options);
  s.give({vm("v1", VmStatus::Running, "all"), vm("v2", VmStatus::Running, "all")});
  s.frames(2);
  RecordedItem button;
  for (const auto& i : s.ui.items().items())
    if (i.kind == "button" && i.label.starts_with("\U0001F464")) button = i;
  EXPECT_EQ(button.label, "\U0001F464 02:00:5e:10:20:30");
  ASSERT_TRUE(s.click("\U0001F464 02:00:5e:10:20:30"));
  EXPECT_FALSE(s.ui.items().find("Change Password")) << "MAC mode has no password change";
  ASSERT_TRUE(s.click("\U0001F464 02:00:5e:10:20:30"));

  ASSERT_TRUE(s.click("VM v1"));
  std::vector<std::pair<std::string, VmAction>> expected = {{"v1", VmAction::ConnectSpice}};
  EXPECT_EQ(s.actions, expected);

  std::string log = kelta_testing::capture_stdout([&] { ASSERT_TRUE(s.click("VM v1 star")); });
  EXPECT_EQ(toggles, (std::vector<std::pair<std::string, std::string>>{{"v1", "VM v1"}}));
  EXPECT_EQ(s.app->flow().favorite_vm_id(), "v1");
  EXPECT_FALSE(kelta_config::get_string("favorite_vm_id").value_or("") == "v1");
  EXPECT_NE(log.find("[ui_vm] Toggled favorite for VM v1: true"), std::string::npos) << log;
}

TEST(VmScreen, SecondaryClickOpensTheCardMenuAndItsChoiceIsHandedOn) {
  int menus_drawn = 0;
  VmActionParts card_actions;
  card_actions.action_menu = [&](VmView&, const VmInfo& info, std::optional<VmAction>& pending) {
    ++menus_drawn;
    if (kelta_gui::ui::button("Reboot " + info.vmid)) pending = VmAction::Reboot;
  };
  Screen s(ImVec2(1200, 800), card_actions);
  s.give({vm("v1", VmStatus::Running, "kelta"), vm("v2", VmStatus::Running, "kelta")});
  auto card = s.ui.items().find("VM v2");
  ASSERT_TRUE(card);
  ImGuiIO& io = ImGui::GetIO();
  s.ui.move_mouse(centre(*card));
  s.frame();
  io.MouseDown[1] = true;
  s.frame();
  io.MouseDown[1] = false;
  s.frame();
  EXPECT_EQ(s.app->open_menu_vm_id(), "v2");
  EXPECT_GT(menus_drawn, 0);
  EXPECT_TRUE(s.actions.empty());
  ASSERT_TRUE(s.click("Reboot v2"));
  std::vector<std::pair<std::string, VmAction>> expected = {{"v2", VmAction::Reboot}};
  EXPECT_EQ(s.actions, expected);
  // Any primary click clears the remembered menu.
  EXPECT_FALSE(s.app->open_menu_vm_id());
}

TEST(VmScreen, LongPressIsASecondaryClick) {
  struct Case {
    std::optional<int> configured_delay;
    int held_frames;  // at 60 frames a second
    bool menu;
  } cases[] = {
      {std::nullopt, 36, true},   // 600 ms over the default 500
      {std::nullopt, 20, false},  // 333 ms: a plain click
      {750, 36, false},
      {750, 50, true},
  };
  for (const auto& c : cases) {
    Screen s;
    if (c.configured_delay) {
      auto map = kelta_config::snapshot();
      map["long_press_delay"] = *c.configured_delay;
      kelta_config::replace_config_map(map);
      s.open("u", "d");
    }
    s.give({vm("v1", VmStatus::Stopped)});
    auto card = s.ui.items().find("VM v1");
    ASSERT_TRUE(card);
    s.ui.move_mouse(centre(*card));
    s.frame();
    s.ui.set_mouse_down(true);
    s.frames(c.held_frames);
    s.ui.set_mouse_down(false);
    s.frames(2);
    EXPECT_EQ(s.app->open_menu_vm_id().has_value(), c.menu) << c.held_frames;
    EXPECT_EQ(s.actions.size(), c.menu ? 0u : 1u) << c.held_frames;
  }
}

// The self-sizing areas (the user button, Refresh) and the cards are in place in the first
// frame the screen presents: the toolkit's measuring frame of each area is laid out before it.
TEST(VmScreen, TheFirstFrameIsTheSettledScreen) {
  kelta_testing::TempHome home;
  HeadlessUi ui;
  kelta_config::init();
  kelta_config::replace_config_map({});
  kelta_testing::set_test_focused(true);
  auto app = VmView::create("alice@kelta", "Alice", kelta_vm_test::test_screen_parts());
  VmListShared& record = app->flow().list_record();
  for (int i = 0; i < 2000 && record.loading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A refresh that succeeds replaces the failed first fetch before any frame.
  ASSERT_TRUE(record.try_begin());
  record.succeed(VmListShared::prepare(kelta_vm_test::records(many(6))));
  auto draw = [&] { app->update(); };
  ui.frame(draw);
  const std::string first = ui.items().json_lines();
  EXPECT_NE(first.find("##vm_user_bar"), std::string::npos) << first;
  EXPECT_NE(first.find("##vm_refresh_bar"), std::string::npos) << first;
  EXPECT_NE(first.find("\"card\""), std::string::npos) << first;
  ui.frames(3, draw);
  EXPECT_EQ(first, ui.items().json_lines());
}

TEST(VmScreen, RejectedTokenEndsTheFrameAndAsksForLogin) {
  Screen s;
  s.give({vm("old", VmStatus::Stopped)});
  std::string log = kelta_testing::capture_stdout([&] {
    s.record().fail("UNAUTHORIZED: Token expired or invalid");
    s.record().succeed(VmListShared::prepare(kelta_vm_test::records({vm("new", VmStatus::Stopped)})));
    s.frame();
  });
  EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
  EXPECT_NE(log.find("[ui_vm] Token expired, returning to login"), std::string::npos) << log;
  EXPECT_TRUE(s.app->logout_requested());
  EXPECT_TRUE(s.app->session_expired());  // the login screen is to say why
  EXPECT_TRUE(s.items_of_kind("card").empty());  // nothing of that frame was drawn
  ASSERT_EQ(s.app->flow().vm_list().size(), 1u);
  EXPECT_EQ(s.app->flow().vm_list()[0].vmid, "old");
  EXPECT_FALSE(s.record().take_update().unauthorized);  // taken over by that frame
}

TEST(VmScreen, AListThatFailedToLoadIsNoEmptyList) {
  const std::string empty = kelta_i18n::tr("vm.no_vm");
  {
    Screen s;  // the first fetch fails: there is no server
    s.frames(2);
    ASSERT_FALSE(s.app->flow().error_message().empty());
    EXPECT_TRUE(s.app->flow().vm_cards().empty());
    EXPECT_FALSE(s.ui.items().find(empty)) << "a failure shown as an empty list";
  }
  {
    Screen s(ImVec2(1200, 800), {}, std::nullopt, /*hold=*/true);  // no fetch reports but the one given
    s.give({});  // the server's list is empty
    s.frames(2);
    EXPECT_TRUE(s.ui.items().find(empty));
  }
}

TEST(VmScreen, BackgroundIsDrawnBehindTheOtherAreas) {
  Screen s;  // the first fetch fails: the error line is shown too
  s.give(many(2));
  s.frames(2);
  ASSERT_FALSE(s.app->flow().error_message().empty());
  // The toolkit draws its windows in the order of this list, the last one on top.
  const ImVector<ImGuiWindow*>& order = ImGui::GetCurrentContext()->Windows;
  auto place = [&](const char* name) {
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    EXPECT_NE(w, nullptr) << name;
    return w ? order.index_from_ptr(order.find(w)) : -1;
  };
  for (const char* area : {"##vm_user_bar", "##vm_refresh_bar", "##vm_list", "##vm_error_line"})
    EXPECT_LT(place("##vm_background"), place(area)) << area;
}

TEST(VmScreen, RefreshOnlyWhileFocusedAndIdleAfterTheInterval) {
  Screen s;
  s.give(many(3));
  const auto started = s.app->flow().last_refresh();

  s.now += std::chrono::seconds(59);
  s.frame();
  EXPECT_EQ(s.app->flow().last_refresh(), started);

  kelta_testing::set_test_focused(false);
  s.now += std::chrono::seconds(120);
  s.frames(3);
  EXPECT_EQ(s.app->flow().last_refresh(), started);

  // A fetch still running holds the refresh back.
  ASSERT_TRUE(s.record().try_begin());
  kelta_testing::set_test_focused(true);
  s.frames(2);
  EXPECT_EQ(s.app->flow().last_refresh(), started);
  EXPECT_TRUE(s.app->flow().loading());
  s.record().succeed(VmListShared::prepare(kelta_vm_test::records(many(3))));
  s.frame();
  EXPECT_EQ(s.app->flow().last_refresh(), s.now);
  s.settle();
  EXPECT_FALSE(s.app->flow().loading());
  // The previous cards stay while the failed fetch shows its error line.
  EXPECT_EQ(s.app->flow().vm_cards().size(), 3u);
  EXPECT_FALSE(s.app->flow().error_message().empty());

  // The refresh button starts one at once, and is ignored while loading.
  s.now += std::chrono::seconds(5);
  ASSERT_TRUE(s.click("Refresh List"));
  EXPECT_EQ(s.app->flow().last_refresh(), s.now);
}

TEST(VmScreen, PicturesLoadOnlyWhileFocused) {
  Screen s;
  kelta_testing::set_test_focused(false);
  s.app->take_background();
  s.ui.textures().uploaded_sizes.clear();
  s.give(many(4));
  s.frames(3);
  EXPECT_FALSE(s.app->background_texture());
  for (const auto& c : s.app->flow().vm_cards()) EXPECT_FALSE(c.icon);
  EXPECT_TRUE(s.ui.textures().uploaded_sizes.empty());

  kelta_testing::set_test_focused(true);
  s.frame();
  ASSERT_TRUE(s.app->background_texture());
  EXPECT_EQ((*s.app->background_texture())->name(), "vm_background");
  ASSERT_TRUE(s.app->flow().vm_cards()[0].icon);
  EXPECT_EQ((*s.app->flow().vm_cards()[0].icon)->name(), "vm_linux_icon");
  // One picture for the whole set.
  for (const auto& c : s.app->flow().vm_cards()) EXPECT_EQ(c.icon, s.app->flow().vm_cards()[0].icon);
  auto uploads = s.ui.textures().uploaded_sizes.size();
  s.frames(3);
  EXPECT_EQ(s.ui.textures().uploaded_sizes.size(), uploads);
}

// The cards' picture is made in the screen's first frames: the frame a list arrives in, and
// the frame of every list a refresh brings, neither decodes nor uploads a picture.
TEST(VmScreen, ListsArriveWithTheirPictureAlreadyUploaded) {
  Screen s;
  s.ui.textures().uploaded_sizes.clear();
  std::optional<kelta_gui::TextureHandle> first;
  for (int size : {4, 6, 40}) {
    SCOPED_TRACE(size);
    s.give(many(size));
    EXPECT_TRUE(s.ui.textures().uploaded_sizes.empty());
    const auto& cards = s.app->flow().vm_cards();
    ASSERT_EQ(cards.size(), static_cast<std::size_t>(size));
    ASSERT_TRUE(cards[0].icon);
    EXPECT_EQ((*cards[0].icon)->name(), "vm_linux_icon");
    if (!first) first = cards[0].icon;
    for (const auto& c : cards) EXPECT_EQ(c.icon, first);
  }
}

TEST(VmScreen, FailedBackgroundUploadIsRetriedOnTheNextFocusedFrame) {
  Screen s;
  s.app->take_background();
  s.ui.textures().fail_uploads = true;
  s.frame();
  EXPECT_FALSE(s.app->background_texture());
  s.ui.textures().fail_uploads = false;
  s.frame();
  EXPECT_TRUE(s.app->background_texture());
}

TEST(VmScreen, GradientWithoutBackgroundPictureIsUploadedOnce) {
  Screen s;
  kelta_config::set_bool("bg", false);
  s.open();
  s.frames(5);
  int gradients = 0;
  for (auto [w, h] : s.ui.textures().uploaded_sizes) gradients += (w == 1 && h == 256);
  EXPECT_EQ(gradients, 1);
  ASSERT_TRUE(s.app->gradient_texture());
  EXPECT_EQ((*s.app->gradient_texture())->name(), "gradient_bg_vm");
}

TEST(VmScreen, UserButtonTextAndSize) {
  struct Case {
    std::string user, display;
    bool macmode;
    std::string label_prefix;
  } cases[] = {
      {"alice@kelta", "Alice", false, "\U0001F464 Alice"},
      {"alice@kelta", "", false, "\U0001F464 alice@kelta"},
      {"alice@kelta", "", true, "\U0001F464 " + kelta_system::get_mac_address()},
      {"alice@kelta", std::string(200, 'W'), false, "\U0001F464 WWW"},
  };
  for (const auto& c : cases) {
    Screen s;
    kelta_config::set_bool("macmode", c.macmode);
    s.open(c.user, c.display);
    s.frames(2);
    RecordedItem button;
    for (const auto& i : s.ui.items().items())
      if (i.kind == "button" && i.label.starts_with("\U0001F464")) button = i;
    ASSERT_TRUE(button.label.starts_with(c.label_prefix)) << button.label;
    EXPECT_FLOAT_EQ(button.h, 30);
    EXPECT_GE(button.w, 70);
    EXPECT_LE(button.w, 240);
    // Anchored 20 points in from the top-right corner.
    EXPECT_NEAR(button.x + button.w, 1180, 1);
    EXPECT_FLOAT_EQ(button.y, 20);
    if (c.display.size() > 100) {
      EXPECT_TRUE(button.label.ends_with("...")) << button.label;
      EXPECT_GT(button.w, 225);  // the cut label nearly fills the 212 points
    }
  }
}

TEST(VmScreen, UserMenuEntriesAndLogout) {
  for (bool macmode : {false, true}) {
    Screen s;
    kelta_config::set_bool("macmode", macmode);
    s.open();
    ASSERT_TRUE(s.click("\U0001F464 Alice"));
    EXPECT_TRUE(s.app->user_menu_open());
    EXPECT_EQ(s.ui.items().find("Change Password").has_value(), !macmode);
    ASSERT_TRUE(s.ui.items().find("Logout"));
    kelta_log::set_log_level(kelta_log::LogLevel::Debug);
    std::string log = kelta_testing::capture_stdout([&] { ASSERT_TRUE(s.click("Logout")); });
    EXPECT_TRUE(s.app->logout_requested());
    EXPECT_FALSE(s.app->user_menu_open());
    EXPECT_NE(log.find("[ui_vm] User logout"), std::string::npos) << log;
  }
  Screen s;
  ASSERT_TRUE(s.click("\U0001F464 Alice"));
  ASSERT_TRUE(s.click("\U0001F464 Alice"));  // the button closes it again
  EXPECT_FALSE(s.app->user_menu_open());
  EXPECT_FALSE(s.ui.items().find("Logout"));
}

TEST(VmScreen, ChangePasswordEntryOpensAnEmptyDialog) {
  Screen s;
  s.app->open_change_password();
  s.app->flow().password_form().old_password = "typed";
  s.app->flow().password_form().new_password = "typed";
  s.app->flow().password_form().confirm_new_password = "typed";
  ASSERT_TRUE(s.click("\U0001F464 Alice"));
  ASSERT_TRUE(s.click("Change Password"));
  EXPECT_TRUE(s.app->flow().change_password_open());
  EXPECT_FALSE(s.app->user_menu_open());
  EXPECT_EQ(s.app->flow().password_form().old_password, "");
  EXPECT_EQ(s.app->flow().password_form().new_password, "");
  EXPECT_EQ(s.app->flow().password_form().confirm_new_password, "");
}

TEST(VmScreen, PasswordDialogTypesConfirmsAndHandsTheRequestOver) {
  Screen s;
  s.app->open_change_password();
  s.frame();
  // Typing reaches the right fields.
  for (auto [label, text] : {std::pair{"Old Password:", "old-1"}, {"New Password:", "new-2"}, {"Confirm New Password:", "new-2"}}) {
    ASSERT_TRUE(s.click(label)) << label;
    s.ui.type_text(text);
    s.frames(2);
  }
  EXPECT_EQ(s.app->flow().password_form().old_password, "old-1");
  EXPECT_EQ(s.app->flow().password_form().new_password, "new-2");
  EXPECT_EQ(s.app->flow().password_form().confirm_new_password, "new-2");

  ASSERT_TRUE(s.click("OK"));
  EXPECT_FALSE(s.app->flow().change_password_open());
  EXPECT_FALSE(s.app->flow().change_password_submitting());
  // Without a client the request fails on the run time and reports through the screen's boxes.
  for (int i = 0; i < 2000 && s.app->flow().message_boxes().queued() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s.frame();
  ASSERT_TRUE(s.app->flow().message_boxes().current);
  EXPECT_EQ(s.app->flow().message_boxes().current->kind, kelta_gui::MessageBoxKind::Error);
  EXPECT_EQ(s.app->flow().message_boxes().current->message,
            "Change Password Failed: KeltaClient not initialized, call init_api_client first");
}

TEST(VmScreen, PasswordDialogConfirmDisabledAndCancel) {
  Screen s;
  s.app->open_change_password();
  s.app->flow().password_form().old_password = "old";
  s.app->flow().password_form().new_password = "a";
  s.app->flow().password_form().confirm_new_password = "b";
  s.frame();
  ASSERT_TRUE(s.click("OK"));
  EXPECT_TRUE(s.app->flow().change_password_open());  // disabled: nothing handed over
  EXPECT_FALSE(s.app->flow().change_password_submitting());
  ASSERT_TRUE(s.click("Cancel"));
  EXPECT_FALSE(s.app->flow().change_password_open());
  EXPECT_EQ(s.app->flow().password_form().new_password, "a");  // kept until the next opening
  s.app->open_change_password();
  EXPECT_EQ(s.app->flow().password_form().new_password, "");
}

// A connection's start competes with the frames for the processor: the frame that starts it
// shows the "connecting" overlay, and the context is asked to hold every frame after it for
// a tenth of a second, once per start, whichever way the start came.
TEST(VmScreen, StartingAConnectionHoldsTheFramesAfterTheOneThatShowsTheOverlay) {
  struct Case {
    const char* name;
    std::function<void(VmView&)> before;  // in earlier frames
    std::function<void(VmView&)> start;
  };
  const auto refused = [](VmView& v) {
    v.flow().start_vm_connection("1", "freerdp");
    v.flow().connect_sender().send(ConnectEvent{ConnectEvent::AuthFailed{
        "1", "administrator", "", {.answer = kelta_api::Json::parse(R"({"success":true})"), .protocol = "freerdp", .vmid = "1"}}});
  };
  const Case cases[] = {
      {"a start asked for", {}, [](VmView& v) { v.flow().start_vm_connection("1", "kelta"); }},
      {"a card's connect action", {}, [](VmView& v) { v.flow().handle_vm_action("1", VmAction::ConnectFreeRdp); }},
      {"a retry with new credentials", refused,
       [](VmView& v) {
         v.flow().handle_credential_choice(CredentialRetryChoice{CredentialRetryChoice::Reconnect{"bob", "New-Pw-5"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelta_vm_test::FakeLauncher fake;
    // A retry goes to the launcher's thread at once: it waits there until the frames are
    // looked at, so that the connection is still under way when they are.
    std::promise<void> open_gate;
    auto launcher = std::make_shared<ConnectParts>(*fake.make());
    launcher->retry_vm = [retry = launcher->retry_vm, gate = open_gate.get_future().share()](
                             const auto& request, const auto& account, const auto& config) {
      gate.wait();
      return retry(request, account, config);
    };
    Screen s;
    struct Opener {
      std::promise<void>& gate;
      ~Opener() { gate.set_value(); }  // before the screen goes
    } opener{open_gate};
    s.launcher = launcher;
    s.open();
    s.hold_tasks = true;  // the connection stays under way
    s.give(many(2));
    if (c.before) {
      c.before(*s.app);
      s.frames(2);
      ASSERT_TRUE(s.app->flow().reenter_open());
    }
    s.frames(2);
    s.frame_holds.clear();
    int asked_in = -1;
    s.ui.frame([&] {
      if (asked_in < 0) {  // the frame's first layout pass, as a click is taken once
        asked_in = ImGui::GetFrameCount();
        c.start(*s.app);
      }
      s.app->update();
    });
    ASSERT_EQ(s.frame_holds.size(), 1u);
    EXPECT_EQ(s.frame_holds[0].first, kelta_client::session_start_frame_hold);
    EXPECT_EQ(s.frame_holds[0].second, asked_in);
    EXPECT_LE(kelta_client::session_start_frame_hold, std::chrono::milliseconds(100));
    // That very frame shows the overlay: the user sees the click was taken.
    EXPECT_TRUE(s.ui.items().find("connecting"));
    s.frames(3);
    EXPECT_EQ(s.frame_holds.size(), 1u);  // the overlay's later frames ask for no more
  }
}

TEST(VmScreen, AnyMessageBoxEndsTheConnectingState) {
  Screen s;
  s.hold_tasks = true;  // the connection stays under way
  s.app->flow().start_vm_connection("v1", "kelta");
  s.frame();
  EXPECT_TRUE(s.app->flow().connecting());
  s.app->flow().message_boxes().show(kelta_gui::MessageBoxKind::Info, "t", "m", false);
  std::string log = kelta_testing::capture_stdout([&] { s.frame(); });
  EXPECT_FALSE(s.app->flow().connecting());
  EXPECT_FALSE(s.app->flow().connecting_vm_id());
  EXPECT_FALSE(s.app->flow().connect_started());
  EXPECT_NE(log.find("Error message box detected, hide loading dialog to avoid UI conflict"),
            std::string::npos);
}

TEST(VmScreen, RepaintIsRequestedByState) {
  Screen s;
  s.give(many(2));
  s.frame();
  auto deadline = kelta_gui::repaint_scheduler().next_deadline();
  ASSERT_TRUE(deadline);
  auto left = *deadline - Clock::now();
  EXPECT_GT(left, std::chrono::seconds(15));
  EXPECT_LE(left, std::chrono::seconds(20));
  s.app->toggle_user_menu();
  s.frame();
  deadline = kelta_gui::repaint_scheduler().next_deadline();
  ASSERT_TRUE(deadline);
  EXPECT_LE(*deadline - Clock::now(), std::chrono::seconds(1));
}

// The user button and Refresh size themselves, so the toolkit hides them in their first
// pass; that pass is laid out again, so the first frame shows them.
TEST(VmScreen, ShowsItsSelfSizingAreasInItsFirstFrame) {
  kelta_testing::TempHome home;
  HeadlessUi ui(HeadlessUi::Options{ImVec2(1200, 800), std::nullopt});
  kelta_config::init();
  kelta_config::replace_config_map({});
  kelta_testing::set_test_focused(true);
  auto app = VmView::create("alice@kelta", "Alice", kelta_vm_test::test_screen_parts());
  auto draw = [&] { app->update(); };
  auto hidden = [](const char* name) {
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    return w == nullptr || w->Hidden;
  };
  kelta_testing::capture_stdout([&] { ui.frame(draw); });
  EXPECT_FALSE(hidden("##vm_user_bar"));
  EXPECT_FALSE(hidden("##vm_refresh_bar"));
}

// The login screen's picture, handed over at the login, is shown as it is: the screen
// neither decodes nor uploads its own; one it gives up is loaded anew when next needed.
TEST(VmScreen, ABackgroundHandedOverIsShownWithoutAnUpload) {
  Screen s;
  s.app->take_background();
  s.ui.textures().uploaded_sizes.clear();
  auto picture = kelta_client::load_resource_texture(kelta_client::ResourceId::Background, "background");
  ASSERT_TRUE(picture);
  const auto uploads = s.ui.textures().uploaded_sizes;
  s.app->adopt_background(*picture);
  s.frames(2);
  ASSERT_TRUE(s.app->background_texture());
  EXPECT_EQ(*s.app->background_texture(), *picture);
  EXPECT_EQ(s.ui.textures().uploaded_sizes, uploads);
  ImGuiWindow* area = ImGui::FindWindowByName("##vm_background");
  ASSERT_NE(area, nullptr);
  bool drawn = false;
  for (const ImDrawCmd& cmd : area->DrawList->CmdBuffer) drawn = drawn || cmd.TextureId == (*picture)->texture_id();
  EXPECT_TRUE(drawn) << "the handed-over picture is drawn";

  EXPECT_EQ(s.app->take_background(), *picture);
  EXPECT_FALSE(s.app->background_texture());
  s.frame();
  ASSERT_TRUE(s.app->background_texture());
  EXPECT_EQ((*s.app->background_texture())->name(), "vm_background");
  EXPECT_EQ(s.ui.textures().uploaded_sizes.size(), uploads.size() + 1);
}

TEST(VmScreen, ShellReturnsToALoginWithoutAutoLoginAfterLogout) {
  Screen s;  // for the home, the config and the GUI context
  struct FakeLogin : kelta_client::LoginScreen {
    void update() override {}
    bool login_succeeded() const override { return succeed; }
    std::string logged_in_username() const override { return "bob@kelta"; }
    std::string logged_in_display_name() const override { return "Bob"; }
    void set_autologin(bool on) override { autologin_calls->push_back(on); }
    bool succeed = true;
    std::vector<bool>* autologin_calls = nullptr;
  };
  std::vector<bool> autologin_calls;
  int logins_built = 0;
  VmView* screen = nullptr;
  kelta_client::MainApp::Parts parts;
  parts.context = kelta_testing::test_context();
  parts.install_fonts = false;
  parts.make_footer = [] {
    return kelta_client::Footer::create({.roots = {std::nullopt, "/nonexistent"},
                                         .host_info = [] { return kelta_client::HostInfo{"h", "1.2.3.4"}; }});
  };
  parts.screens.login_with_textures = [&] {
    auto l = std::make_unique<FakeLogin>();
    l->autologin_calls = &autologin_calls;
    l->succeed = logins_built++ == 0;  // only the first one logs in
    return l;
  };
  parts.screens.login = parts.screens.login_with_textures;
  parts.screens.vm = [&](const std::string& u, const std::string& d) {
    auto app = VmView::create(u, d, kelta_vm_test::test_screen_parts());
    screen = app.get();
    return std::unique_ptr<kelta_client::VmScreen>(std::move(app));
  };
  auto shell = kelta_client::MainApp::create(parts);
  auto frame = [&] { s.ui.frame([&] { shell->update(); }); };
  frame();  // login hand-over
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->flow().user_name(), "bob@kelta");
  EXPECT_EQ(screen->flow().display_name(), "Bob");
  frame();
  auto click = [&](std::string_view label) {
    frame();
    return s.ui.click(label, [&] { shell->update(); });
  };
  ASSERT_TRUE(click("\U0001F464 Bob"));
  ASSERT_TRUE(click("Logout"));
  EXPECT_TRUE(screen->logout_requested());
  EXPECT_EQ(logins_built, 1);
  // The shell's bar and the VM screen's user button, as the last frame drew them.
  auto drawn = [&](std::string_view window, std::string_view label = {}) {
    return std::ranges::any_of(s.ui.items().items(), [&](const RecordedItem& i) {
      return i.window == window && (label.empty() || i.label == label);
    });
  };
  frame();  // the shell acts on the flag at the start of the next frame, without the footer
  // The login screen it built draws in the next frame, not at the shell's timer.
  EXPECT_TRUE(kelta_gui::repaint_scheduler().due(Clock::now()));
  EXPECT_FALSE(drawn("##kelta_footer"));
  EXPECT_EQ(logins_built, 2);
  EXPECT_EQ(autologin_calls, std::vector<bool>{false});
  frame();
  EXPECT_TRUE(drawn("##kelta_footer"));
  EXPECT_FALSE(s.ui.items().find("\U0001F464 Bob")) << "the VM screen is gone";
}

namespace {

// The list's content rectangle in the last frame's window.
Rect list_content() { return content_rect(ImVec2(0, 0), ImGui::GetIO().DisplaySize); }

// A card lies whole inside the list's content rectangle.
bool inside(const RecordedItem& card, const Rect& content) {
  return card.y >= content.min.y && card.y + card.h <= content.max.y && card.x >= content.min.x &&
         card.x + card.w <= content.max.x;
}

// Frames of `step` until the card is drawn whole inside the content (bounded).
bool scroll_until_shown(Screen& s, std::string_view label, const std::function<void()>& step) {
  for (int i = 0; i < 200; ++i) {
    s.frame();
    if (auto card = s.ui.items().find(label); card && inside(*card, list_content())) return true;
    step();
  }
  return false;
}

}  // namespace

// Forty cards at 1200 x 800 fill fourteen rows of three; two fit. Each way of scrolling reaches the last
// card, which then takes a click; the unscrolled view is the fixed grid.
TEST(VmScreen, GridScrollsToTheFortiethCardAndItTakesAClick) {
  enum class Way { Wheel, EndKey, DownKey, PageDown, Drag };
  for (Way way : {Way::Wheel, Way::EndKey, Way::DownKey, Way::PageDown, Way::Drag}) {
    Screen s(ImVec2(1200, 800), {}, std::nullopt, /*hold=*/true);  // no error line: only the list given
    s.give(many(40));
    s.frames(2);
    const Rect content = list_content();
    auto first = s.items_of_kind("card");
    ASSERT_EQ(first.size(), 6u);  // two rows reach into the content, as before scrolling
    EXPECT_FLOAT_EQ(first[0].x, 180);
    EXPECT_FLOAT_EQ(first[0].y, 240);
    EXPECT_FALSE(s.ui.items().find("VM 39"));
    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 over_list(content.min.x + 100, content.min.y + 100);
    s.ui.move_mouse(over_list);
    s.frame();
    std::function<void()> step;
    float y = 0;  // the drag's finger, outliving the switch that sets up the step
    switch (way) {
      case Way::Wheel: step = [&] { io.MouseWheel = -1.0f; }; break;
      case Way::EndKey: step = [&] { s.ui.press_named_key(ImGuiKey_End); }; break;
      case Way::DownKey: step = [&] { s.ui.press_named_key(ImGuiKey_DownArrow); }; break;
      case Way::PageDown: step = [&] { s.ui.press_named_key(ImGuiKey_PageDown); }; break;
      case Way::Drag: {
        // A finger pressed on a card and pulled up the screen, lifted and put down again.
        y = content.max.y - 10;
        step = [&s, &y, content] {
          if (y < content.min.y + 20) {
            s.ui.set_mouse_down(false);
            s.frame();
            y = content.max.y - 10;
            s.ui.move_mouse(ImVec2(content.min.x + 100, y));
            s.frame();
            s.ui.set_mouse_down(true);
            return;
          }
          y -= 30;
          s.ui.move_mouse(ImVec2(content.min.x + 100, y));
        };
        s.ui.move_mouse(ImVec2(content.min.x + 100, y));
        s.frame();
        s.ui.set_mouse_down(true);
        break;
      }
    }
    ASSERT_TRUE(scroll_until_shown(s, "VM 39", step)) << static_cast<int>(way);
    if (way == Way::Drag) {
      s.ui.set_mouse_down(false);
      s.frames(2);
      EXPECT_TRUE(s.actions.empty()) << "the release that ends a drag is no click";
    }
    EXPECT_FALSE(s.ui.items().find("VM 0")) << static_cast<int>(way);
    // The last row ends at the bottom of the content, with the space after it.
    auto last = s.ui.items().find("VM 39");
    ASSERT_TRUE(last);
    s.frames(3);
    last = s.ui.items().find("VM 39");
    ASSERT_TRUE(last);
    EXPECT_TRUE(inside(*last, content));
    s.click_at(centre(*last));
    std::vector<std::pair<std::string, VmAction>> expected = {{"39", VmAction::ConnectKelta}};
    EXPECT_EQ(s.actions, expected) << static_cast<int>(way);
  }
}

TEST(VmScreen, KeysDoNotScrollTheListUnderADialog) {
  Screen s;
  s.give(many(40));
  s.app->open_change_password();
  s.frames(2);
  for (int i = 0; i < 3; ++i) {
    s.ui.press_named_key(ImGuiKey_End);
    s.frames(2);
  }
  ASSERT_TRUE(s.ui.items().find("VM 0"));
  EXPECT_FALSE(s.ui.items().find("VM 39"));
}

TEST(VmScreen, ASecondCardsMenuOpensWithOneSecondaryClickAndEscapeClosesIt) {
  std::vector<std::string> menus;
  VmActionParts card_actions;
  card_actions.action_menu = [&](VmView&, const VmInfo& info, std::optional<VmAction>&) {
    menus.push_back(info.vmid);
    kelta_gui::ui::text("menu of " + info.vmid);
  };
  Screen s(ImVec2(1200, 800), card_actions);
  s.give({vm("v1", VmStatus::Running, "kelta"), vm("v2", VmStatus::Running, "kelta")});
  auto right_click = [&](std::string_view label) { ASSERT_TRUE(s.right_click(label)) << label; };
  right_click("VM v1");
  ASSERT_EQ(s.app->open_menu_vm_id(), "v1");
  menus.clear();
  s.frame();
  EXPECT_EQ(menus, std::vector<std::string>{"v1"});

  right_click("VM v2");
  EXPECT_EQ(s.app->open_menu_vm_id(), "v2");
  menus.clear();
  s.frame();
  EXPECT_EQ(menus, std::vector<std::string>{"v2"}) << "one secondary click opens the second card's menu";

  s.ui.press_named_key(ImGuiKey_Escape);
  s.frames(2);
  menus.clear();
  s.frame();
  EXPECT_TRUE(menus.empty());
  EXPECT_FALSE(s.app->open_menu_vm_id());
}

// A card's name and pool line and the user button's label in the system's fonts, for
// short, long, CJK, Cyrillic and mixed names: each fits its width, whole when it can, else
// cut between two characters and marked, the card's with "…" (the pool line keeping its
// closing parenthesis), the user's at size 10 with "..." after the largest size that fits.
TEST(VmScreen, NamesTooWideAreCutAtWholeCharacters) {
  Screen s(ImVec2(1200, 800), {}, std::filesystem::path("/usr/share/fonts"));
  const float width = card_width - 20;
  const std::string han = "\xE8\x99\x9A\xE6\x8B\x9F\xE6\xA1\x8C\xE9\x9D\xA2";
  std::string long_han, mixed;
  for (int i = 0; i < 12; ++i) long_han += han;
  for (int i = 0; i < 6; ++i) mixed += "Desk-" + han + "\xF0\x9F\x98\x80 ";
  const std::string cyrillic =
      "\xD0\x92\xD0\xB8\xD1\x80\xD1\x82\xD1\x83\xD0\xB0\xD0\xBB\xD1\x8C\xD0\xBD\xD1\x8B\xD0\xB9 "
      "\xD1\x80\xD0\xB0\xD0\xB1\xD0\xBE\xD1\x87\xD0\xB8\xD0\xB9 \xD1\x81\xD1\x82\xD0\xBE\xD0\xBB";
  struct Case {
    std::string name, text;
    bool name_cut, pool_cut, user_cut;
  } cases[] = {
      {"short", "Desk 1", false, false, false},
      {"han that fits", han, false, false, false},
      {"long latin", "Beginning-" + std::string(60, 'M') + "-end", true, true, true},
      {"long han", long_han, true, true, true},
      {"cyrillic", cyrillic, true, false, false},
      {"mixed with emoji", mixed, true, true, true},
      // Characters above U+FFFF are kept whole.
      {"beyond sixteen bits", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80 " + std::string(60, 'Q'), true, true, true},
  };
  auto width_at = [](std::string_view t, float size) { return kelta_gui::ui::text_width_at(t, size); };
  // The characters are baked first, as a frame that draws them would have them.
  s.ui.frame([&] {
    for (const auto& c : cases) width_at(c.text + "(\u2026)...", 16);
  });
  s.ui.frames(2, [] {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VmInfo info = vm("x", VmStatus::Running, "kelta", c.text);
    info.pool->poolname = c.text;
    CardText text;
    UserLabel user;
    const std::string user_text = "\U0001F464 " + c.text;
    s.ui.frame([&] {
      text = card_text(info, c.text, width);
      user = fit_user_label(user_text);
    });
    ASSERT_TRUE(text.pool);
    const std::string mark = "\u2026";
    struct Line {
      const char* what;
      std::string shown, whole, head, tail;
      float size, width;
      bool cut;
    } lines[] = {
        {"name", text.name, c.text, "", mark, 16, width, c.name_cut},
        {"pool", *text.pool, "(" + c.text + ")", "(", mark + ")", 12, width, c.pool_cut},
        {"user", user.label, user_text, "", "...", user.font_size, user_label_max_width, c.user_cut},
    };
    s.ui.frame([&] {
      for (const auto& l : lines) {
        SCOPED_TRACE(l.what);
        EXPECT_LE(width_at(l.shown, l.size), l.width) << l.shown;
        EXPECT_TRUE(kelta_util::is_valid_utf8(l.shown)) << "cut inside a character";
        if (!l.cut) {
          EXPECT_EQ(l.shown, l.whole);
          continue;
        }
        ASSERT_TRUE(l.shown.ends_with(l.tail)) << l.shown;
        const std::string kept = l.shown.substr(0, l.shown.size() - l.tail.size());
        EXPECT_TRUE(kept.size() > l.head.size() && l.whole.starts_with(kept)) << l.shown;
      }
      // The user's label takes the largest size at which it fits, and size 10 when cut.
      if (c.user_cut) {
        EXPECT_FLOAT_EQ(user.font_size, 10.0f);
      } else if (user.font_size < 14.0f) {
        EXPECT_GT(width_at(user_text, user.font_size + 1), user_label_max_width);
      }
    });
  }
  // The screen draws the cut texts: the card's face and the user's button stay their size.
  s.open("alice@kelta", long_han);
  s.give({vm("long", VmStatus::Stopped, std::nullopt, "Beginning-" + std::string(60, 'M'))});
  s.frame();
  ImGuiWindow* list = ImGui::FindWindowByName("##vm_list");
  ASSERT_NE(list, nullptr);
  EXPECT_GT(list->DrawList->VtxBuffer.Size, 0);
  auto buttons = s.items_of_kind("button");
  auto button = std::find_if(buttons.begin(), buttons.end(),
                             [](const RecordedItem& i) { return i.label.starts_with("\U0001F464"); });
  ASSERT_NE(button, buttons.end());
  EXPECT_TRUE(button->label.ends_with("...")) << button->label;
  EXPECT_LE(button->w, 240.0f);
}

TEST(VmScreen, ConnectingOverlayHoldsItsLinesInsideItsMargins) {
  const Rect screen{ImVec2(0, 0), ImVec2(1200, 800)};
  for (bool with_id : {false, true}) {
    OverlayLayout l = connecting_overlay_layout(screen, with_id);
    EXPECT_FLOAT_EQ(l.box.width(), 300);
    EXPECT_GE(l.box.height(), 100);
    EXPECT_FLOAT_EQ(l.box.min.x + l.box.max.x, 1200);  // centred
    EXPECT_FLOAT_EQ(l.box.min.y + l.box.max.y, 800);
    EXPECT_GE(l.dot_top - 10, l.box.min.y + overlay_margin);
    EXPECT_GE(l.title_top, l.dot_top + 32 + 10);
    const float last_bottom = with_id ? l.id_top + 12 : l.title_top + 16;
    if (with_id) {
      EXPECT_GE(l.id_top, l.title_top + 16);
    }
    // The space of 10 after the last line, then the frame's inner margin.
    EXPECT_LE(last_bottom + 10, l.box.max.y - overlay_margin) << with_id;
  }
}

TEST(VmScreen, ExpiredTokenAndLogoutAskForAFrameAtOnce) {
  {
    Screen s;
    s.give({vm("old", VmStatus::Stopped)});
    s.frames(2);
    EXPECT_FALSE(kelta_gui::repaint_scheduler().due(Clock::now()));
    kelta_testing::capture_stdout([&] {
      s.record().fail("UNAUTHORIZED: Token expired or invalid");
      s.frame();
    });
    ASSERT_TRUE(s.app->logout_requested());
    EXPECT_TRUE(kelta_gui::repaint_scheduler().due(Clock::now()));
  }
  Screen s;
  ASSERT_TRUE(s.click("\U0001F464 Alice"));
  s.frames(2);
  ASSERT_TRUE(s.click("Logout"));
  EXPECT_TRUE(kelta_gui::repaint_scheduler().due(Clock::now()));
}

// Every item of the VM screen stays inside its window or frame in every language at every
// screen size with the system's fonts: the cards with long names and every status, the top
// bar with its user menu, a card's action menu, the connecting overlay and the dialogs.
TEST(VmScreen, EveryItemInsideItsWindowInEveryLanguageAndSize) {
  Screen s(ImVec2(1200, 800), {}, std::filesystem::path("/usr/share/fonts"));
  if (auto missing = kelta_testing::locale_without_font(s.ui))
    GTEST_SKIP() << "no system font for " << *missing << " under /usr/share/fonts";
  auto right_click = [&](std::string_view label) { ASSERT_TRUE(s.right_click(label)) << label; };
  struct Case {
    const char* name;
    std::function<void()> open;
  } cases[] = {
      {"cards", [] {}},
      {"user menu", [&] { s.app->toggle_user_menu(); }},
      {"action menu of a running card", [&] { right_click("Desk 1"); }},
      {"action menu of a stopped card", [&] { right_click("Desk 2"); }},
      {"action menu of a connection type the server made up", [&] { right_click("Desk 6"); }},
      {"password change", [&] { s.app->open_change_password(); }},
      {"connecting", [&] { s.app->flow().start_vm_connection("vm-0123456789", "kelta"); }},
      // A server's id far longer than the overlay: cut with "…" inside its box.
      {"connecting to a long id", [&] { s.app->flow().start_vm_connection("vm-" + std::string(120, '7'), "kelta"); }},
      {"credentials", [&] {
         s.app->flow().start_vm_connection("1", "freerdp");
         s.app->flow().connect_sender().send(ConnectEvent{ConnectEvent::AuthFailed{
             "1", "administrator", "",
             {.answer = kelta_api::Json::parse(R"({"success":true})"), .protocol = "freerdp", .vmid = "1"}}});
       }},
      {"error box", [&] {
         s.app->flow().message_boxes().show(kelta_gui::MessageBoxKind::Error, kelta_i18n::tr("error.connection_failed"),
                                   kelta_i18n::tr("vm.all_protocols_failed"), false);
       }},
  };
  const std::string long_name = "Development desktop with a very long name " + std::string(30, 'W');
  s.open("alice@kelta", "Alexandra Konstantinopolskaya-Wellington");
  s.hold_tasks = true;  // a connection asked for stays under way
  for (const char* locale : kelta_testing::ui_locales) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(locale) + " " + c.name);
      kelta_i18n::set_current_locale(locale);
      if (s.app->user_menu_open()) s.app->toggle_user_menu();
      s.app->flow().cancel_change_password();
      if (s.app->flow().reenter_open())
        s.app->flow().handle_credential_choice(CredentialRetryChoice{CredentialRetryChoice::Cancel{}});
      s.app->flow().end_connecting();
      s.give({vm("1", VmStatus::Running, "kelta", "Desk 1"), vm("2", VmStatus::Stopped, "rdp", "Desk 2"),
              vm("3", VmStatus::Suspended, "kelta", long_name), vm("4", VmStatus::Paused, std::nullopt),
              vm("5", VmStatus::Unknown, "spice"), vm("6", VmStatus::Running, std::string(90, 'q'), "Desk 6")});
      s.frames(2);
      c.open();
      s.frames(3);
      kelta_testing::expect_layout_whole_at_every_size(s.ui, s.draw());
      s.click_at(ImVec2(5, 790));  // closes an open menu
      s.app->flow().message_boxes().current.reset();
    }
  }
  kelta_i18n::set_current_locale("en-US");
}

// Keys alone through forty cards at the four screen sizes: every card and star the keyboard
// reaches, forward and back, is scrolled into the list's view with its mark, by the keyboard
// model's own scrolling.
TEST(VmScreen, TabBringsEveryCardIntoTheListsView) {
  for (ImVec2 size : {ImVec2(800, 600), ImVec2(1024, 768), ImVec2(1366, 768), ImVec2(1920, 1080)}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(size.x)) + "x" + std::to_string(static_cast<int>(size.y)));
    Screen s(size, {}, std::nullopt, /*hold=*/true);
    s.give(many(40));
    s.frames(2);
    s.ui.settle(s.draw());
    const Rect content = list_content();
    // The top row starts at the list's top: its mark reaches over the edge (drawn there).
    const float slack = kelta_gui::ui::focus_mark_reach + 1;
    auto check = [&](const std::string& step) {
      auto mark = kelta_gui::ui::focus_mark();
      ASSERT_TRUE(mark) << step;
      if (mark->window != "##vm_list") return;  // the user button and Refresh
      EXPECT_GE(mark->y, content.min.y - slack) << step << " " << mark->label;
      EXPECT_LE(mark->y + mark->h, content.max.y + slack) << step << " " << mark->label;
      // What the keyboard reached is drawn, not only passed over.
      EXPECT_TRUE(s.ui.items().find(mark->label)) << step << " " << mark->label;
    };
    std::vector<std::string> seen;
    for (int i = 0; i < 82; ++i) {
      s.ui.named_key(ImGuiKey_Tab, s.draw());
      check("forward " + std::to_string(i));
      if (auto mark = kelta_gui::ui::focus_mark()) seen.push_back(mark->label);
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), "VM 39 star"), seen.end());
    for (int i = 0; i < 82; ++i) {
      s.ui.set_modifiers(false, false, true);
      s.ui.named_key(ImGuiKey_Tab, s.draw());
      s.ui.set_modifiers(false, false, false);
      check("back " + std::to_string(i));
    }
  }
}

// Keys alone round the VM screen's ring and its user menu's in every language at the
// smallest screen and in the longest language at every size, with the system's fonts: every
// focus mark lies in the list's view and over no other item (a neighbouring card, the bar's
// other button).
TEST(VmScreen, TheFocusMarkLiesOverNoOtherItem) {
  Screen s(ImVec2(1200, 800), {}, std::filesystem::path("/usr/share/fonts"), /*hold=*/true);
  if (auto missing = kelta_testing::locale_without_font(s.ui))
    GTEST_SKIP() << "no system font for " << *missing << " under /usr/share/fonts";
  s.open("alice@kelta", "Alexandra Konstantinopolskaya-Wellington");
  const std::string long_name = "Development desktop with a very long name " + std::string(30, 'W');
  for (const auto& c : kelta_testing::locales_at_sizes()) {
    kelta_i18n::set_current_locale(c.locale);
    for (bool menu : {false, true}) {
      SCOPED_TRACE(c.locale + (menu ? " user menu" : " cards"));
      s.give({vm("1", VmStatus::Running, "kelta", "Desk 1"), vm("2", VmStatus::Stopped, "rdp", "Desk 2"),
              vm("3", VmStatus::Suspended, "kelta", long_name), vm("4", VmStatus::Paused, std::nullopt),
              vm("5", VmStatus::Unknown, "spice"), vm("6", VmStatus::Running, "kelta", "Desk 6")});
      if (menu != s.app->user_menu_open()) s.app->toggle_user_menu();
      kelta_testing::expect_focus_ring_clear(s.ui, s.draw(), c.size);
    }
    if (s.app->user_menu_open()) s.app->toggle_user_menu();
  }
  kelta_i18n::set_current_locale("en-US");
}
