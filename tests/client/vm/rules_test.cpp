// The VM screen's rules that need no window: reply reading, grid arithmetic, click
// actions, repaint delays, the password dialog's rules, the auto-connect
// plan, the options read from the store, and the flow's time-out on its own clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/api/client.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/system/host_info.hpp"
#include "kelta/sdk/util/util.hpp"
#include "kelta/testing/support.hpp"
#include "kelta/testing/vm_list_document.hpp"
#include "kelta/vm/password_change.hpp"
#include "kelta/vm/vm_view.hpp"
#include "kelta/vm/vm_flow.hpp"
#include "kelta/vm/vm_list.hpp"
#include "kelta/vm/vm_model.hpp"
#include "screen_parts.hpp"

using namespace kelta_vm;
using Json = kelta_api::Json;

namespace {

// Builds one list entry as the server would send it. Members of extra are copied in last, so they
// add to or replace the three basic ones: vm_json("t", "running", {{"template", 1}}) gives vmid,
// vmname, status and template.
Json vm_json(std::string id, std::string status, Json extra = Json::object()) {
  Json j = {{"vmid", id}, {"vmname", "name-" + id}, {"status", status}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

// Reduces a list to its ids in list order, so one comparison checks both which entries were kept
// and how they are ordered.
std::vector<std::string> ids(const VmRecords& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.vmid);
  return out;
}

// Copies a plain vector into the record list type that the reader returns and plan_auto_connect
// takes, keeping the order.
VmRecords records(const std::vector<VmInfo>& list) {
  VmRecords out;
  for (const auto& v : list) out.push_back(v);
  return out;
}

}  // namespace

// An entry that cannot be read is dropped alone and does not fail the reply. Of the eight entries
// here four go: the template, the unknown status, the numeric vmid and the bare string. A template
// member of 0 counts as no template, so "z" stays.
TEST(VmListReply, KeepsOrderAndLeavesOutTemplatesUnknownAndUnreadable) {
  Json data = Json::array({
      vm_json("a", "running"),
      vm_json("t", "running", {{"template", 1}}),
      vm_json("z", "stopped", {{"template", 0}}),
      vm_json("u", "unknown"),
      Json{{"vmid", 7}, {"vmname", "bad"}, {"status", "running"}},  // vmid not a string
      vm_json("p", "paused", {{"pool", {{"poolname", "Pool 1"}, {"connecttype", "spice"}}}}),
      "not an object",
      vm_json("s", "suspended"),
  });
  // The reader takes the reply as text, so the document is serialised first.
  auto reply = read_vm_list_body(Json{{"success", true}, {"data", data}}.dump());
  auto* list = std::get_if<VmRecords>(&reply);
  ASSERT_NE(list, nullptr);
  // Positions count kept entries only: "p" is sixth in the reply but at index 2 here, which is
  // where its pool is looked up below.
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"a", "z", "p", "s"}));
  ASSERT_TRUE((*list)[2].pool);
  EXPECT_EQ((*list)[2].pool->poolname, "Pool 1");
}

// Two outcomes must stay distinct. A reply that is no object, or lacks a boolean true success or
// any data member, is a ListFailure with a text. A successful reply whose data is there but is not
// an array, null included, is MissingDataField. The server's message becomes the failure text only
// when it is a string; otherwise the fixed text is used.
TEST(VmListReply, FailuresAndMissingData) {
  struct Case {
    const char* what;
    Json reply;
    std::optional<std::string> failure;  // none: the missing-data outcome
  } cases[] = {
      {"success false with message", {{"success", false}, {"message", "no rights"}}, "no rights"},
      {"success false, message not text", {{"success", false}, {"message", 5}}, "Failed to get VM list"},
      {"success true without data", {{"success", true}}, "Failed to get VM list"},
      {"success as a string", {{"success", "true"}, {"data", Json::array()}}, "Failed to get VM list"},
      {"reply is an array", Json::array({1, 2}), "Failed to get VM list"},
      {"reply is a string", "hello", "Failed to get VM list"},
      {"data is an object", {{"success", true}, {"data", Json::object()}}, std::nullopt},
      {"data is null", {{"success", true}, {"data", nullptr}}, std::nullopt},
      {"data is a number", {{"success", true}, {"data", 3}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto reply = read_vm_list_body(c.reply.dump());
    if (c.failure) {
      auto* f = std::get_if<ListFailure>(&reply);
      ASSERT_NE(f, nullptr) << c.what;
      EXPECT_EQ(f->text, *c.failure) << c.what;
    } else {
      EXPECT_TRUE(std::holds_alternative<MissingDataField>(reply)) << c.what;
    }
  }
  // An empty array is a valid answer, a user without VMs, and must not be taken for missing data.
  auto empty = read_vm_list_body(Json{{"success", true}, {"data", Json::array()}}.dump());
  ASSERT_TRUE(std::holds_alternative<VmRecords>(empty));
  EXPECT_TRUE(std::get<VmRecords>(empty).empty());
}

// The widths sit on both sides of each step. A column takes 220 points, card and gap, after a
// first gap of 20, so n columns need 20 + 220n: 240 for one, 460 for two, 680 for three. Zero and
// negative widths give no column.
TEST(Grid, ColumnsAndCardPositions) {
  struct Case {
    float width;
    int columns;
  } cases[] = {{0, 0}, {-50, 0}, {239, 0}, {240, 1}, {459, 1}, {460, 2}, {679, 2}, {680, 3}, {900, 4}};
  for (const auto& c : cases) EXPECT_EQ(grid_columns(c.width), c.columns) << c.width;
  // At every width the cards with their gaps fit, and one more column would not: the last
  // column of a 1366- or 1920-wide screen was cut by the scroll bar when they did not.
  for (int width = 0; width <= 2600; ++width) {
    // The last column's index is columns - 1. With no columns that would be -1 and turn into a
    // huge std::size_t, hence the floor at 0; the fit check below is then skipped, as there is no
    // card to fit.
    const int columns = grid_columns(static_cast<float>(width));
    const float right = card_position(ImVec2(0, 0), static_cast<std::size_t>(std::max(columns - 1, 0)), columns).x +
                        card_width + card_gap;
    if (columns > 0) {
      EXPECT_LE(right, static_cast<float>(width)) << width;
    }
    // The count must also be the largest that fits. At width 459 there is one column, and two
    // would need 20 + 2 * 220 = 460. This holds for zero columns too: one needs 240.
    EXPECT_GT(card_gap + (columns + 1) * (card_width + card_gap), static_cast<float>(width)) << width;
  }

  // An origin away from zero shows that both coordinates are offsets from it. Index 3 in 3 columns
  // is column 0 of row 1: x = 100 + 20 and y = 50 + 240. Only x has a leading margin; the first
  // row starts at the origin's y.
  const ImVec2 origin(100, 50);
  struct Pos {
    std::size_t index;
    int columns;
    float x, y;
  } positions[] = {
      {0, 3, 120, 50}, {1, 3, 340, 50}, {2, 3, 560, 50},  // first row after the 20-point margin
      {3, 3, 120, 290}, {5, 3, 560, 290},                // rows 240 apart: card and gap
      {4, 1, 120, 1010},
  };
  for (const auto& p : positions) {
    ImVec2 got = card_position(origin, p.index, p.columns);
    EXPECT_FLOAT_EQ(got.x, p.x) << p.index << "/" << p.columns;
    EXPECT_FLOAT_EQ(got.y, p.y) << p.index << "/" << p.columns;
  }
}

// The top edge lies 80 below the inset in each row. For 1200 x 800 the inset is 800 / 5 = 160,
// giving x from 160 to 1040 and y from 160 + 80 = 240 to 800 - 160 = 640. For 300 x 300 a fifth
// would leave too little room, so the insets become (300 - 250) / 2 = 25 and (300 - 280) / 2 = 10.
TEST(Layout, ContentRectangle) {
  struct Case {
    ImVec2 size;
    Rect expected;
  } cases[] = {
      // inset capped at a fifth of the shorter side
      {{1200, 800}, {{160, 240}, {1040, 640}}},
      // small windows: the insets shrink to centre a 250 x 280 area, never below 0
      {{300, 300}, {{25, 90}, {275, 290}}},
      {{200, 200}, {{0, 80}, {200, 200}}},
  };
  for (const auto& c : cases) {
    Rect r = content_rect(ImVec2(0, 0), c.size);
    EXPECT_FLOAT_EQ(r.min.x, c.expected.min.x) << c.size.x;
    EXPECT_FLOAT_EQ(r.min.y, c.expected.min.y) << c.size.x;
    EXPECT_FLOAT_EQ(r.max.x, c.expected.max.x) << c.size.x;
    EXPECT_FLOAT_EQ(r.max.y, c.expected.max.y) << c.size.x;
  }
  // The origin is added after the insets are worked out from the size alone: 160 + 10 and 240 +
  // 20.
  Rect shifted = content_rect(ImVec2(10, 20), ImVec2(1200, 800));
  EXPECT_FLOAT_EQ(shifted.min.x, 170);
  EXPECT_FLOAT_EQ(shifted.min.y, 260);
}

// Status decides first: a stopped or unknown VM starts and a paused or suspended one resumes, with
// or without a pool. Only a running VM looks at the pool. Without one the click does nothing; with
// one, a type that is absent or not recognised falls back to FreeRDP.
TEST(CardClick, ActionByStatusAndConnectType) {
  struct Case {
    VmStatus status;
    bool pool;
    std::optional<std::string> connecttype;
    std::string configured;
    std::optional<VmAction> expected;
  } cases[] = {
      {VmStatus::Running, true, "kelta", "", VmAction::ConnectKelta},
      {VmStatus::Running, true, "spice", "", VmAction::ConnectSpice},
      {VmStatus::Running, true, "blast", "", VmAction::ConnectBlast},
      {VmStatus::Running, true, "pcoip", "", VmAction::ConnectPcoip},
      {VmStatus::Running, true, "moonlight", "", VmAction::ConnectMoonlight},
      {VmStatus::Running, true, "rdp", "", VmAction::ConnectFreeRdp},
      {VmStatus::Running, true, "SPICE", "", VmAction::ConnectFreeRdp},  // exact comparison
      {VmStatus::Running, true, std::nullopt, "", VmAction::ConnectFreeRdp},
      {VmStatus::Running, true, "all", "spice", VmAction::ConnectSpice},
      {VmStatus::Running, true, "all", "kelta", VmAction::ConnectKelta},
      {VmStatus::Running, false, std::nullopt, "", std::nullopt},
      {VmStatus::Stopped, true, "spice", "", VmAction::Start},
      {VmStatus::Unknown, false, std::nullopt, "", VmAction::Start},
      {VmStatus::Paused, false, std::nullopt, "", VmAction::Resume},
      {VmStatus::Suspended, true, "kelta", "", VmAction::Resume},
  };
  for (const auto& c : cases) {
    VmInfo vm;
    vm.vmid = "1";
    vm.status = c.status;
    // Only the connection type is filled in, since the pool's other members play no part in the
    // choice. A row with a pool but no type differs from a row with no pool: the first connects,
    // the second has no action.
    if (c.pool) vm.pool = kelta_api::Pool{std::nullopt, c.connecttype, std::nullopt};
    // The configured type is passed as a callback, and this counter shows when it is read. It
    // starts at zero for every row, so a needless read on one row cannot hide behind another.
    int asked = 0;
    auto got = primary_click_action(vm, [&] {
      ++asked;
      return c.configured;
    });
    EXPECT_EQ(got, c.expected) << kelta_api::readable(c.status) << " " << c.connecttype.value_or("-");
    // The configured type is only consulted for "all".
    EXPECT_EQ(asked, c.status == VmStatus::Running && c.connecttype == "all" ? 1 : 0);
  }
}

// A busy screen or an open menu outranks the cards: the first row has cards as well, yet gets 1
// second and not 20. Each state is asked for twice, as losing focus lengthens the delay but does
// not change the order of the states.
TEST(Repaint, DelayByStateAndFocus) {
  using std::chrono::seconds;
  struct Case {
    bool busy, menu, cards;
    seconds focused, unfocused;
  } cases[] = {
      {true, false, true, seconds(1), seconds(5)},
      {false, true, false, seconds(1), seconds(5)},
      {false, false, true, seconds(20), seconds(60)},
      {false, false, false, seconds(60), seconds(180)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vm_repaint_delay(true, c.busy, c.menu, c.cards), c.focused);
    EXPECT_EQ(vm_repaint_delay(false, c.busy, c.menu, c.cards), c.unfocused);
  }
}

// Confirming needs all three fields filled, the two new ones equal and no submission under way.
// The mismatch line depends on the two new fields alone, so an empty old password blocks the
// button without showing it. Two equal empty fields are no mismatch, but do not enable the button
// either.
TEST(PasswordChange, ConfirmAndMismatchRules) {
  struct Case {
    const char *old_pw, *new_pw, *confirm;
    bool submitting, confirm_enabled, mismatch;
  } cases[] = {
      {"old", "new", "new", false, true, false},
      {"", "new", "new", false, false, false},
      {"old", "", "", false, false, false},
      {"old", "new", "nex", false, false, true},
      {"old", "new", "", false, false, false},  // one field empty: no mismatch line yet
      {"old", "new", "new", true, false, false},
      {"old", "New", "new", false, false, true},  // case matters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(can_confirm_password_change(c.old_pw, c.new_pw, c.confirm, c.submitting), c.confirm_enabled)
        << c.old_pw << "/" << c.new_pw << "/" << c.confirm << "/" << c.submitting;
    EXPECT_EQ(show_password_mismatch(c.new_pw, c.confirm), c.mismatch) << c.new_pw << "/" << c.confirm;
  }
  // The exact text is compared, so the order of the members counts, and the quote inside the old
  // password must be escaped.
  EXPECT_EQ(change_password_body("o\"ld", "n").dump(), R"({"oldPassword":"o\"ld","newPassword":"n"})");
}

TEST(PasswordChange, ShownTextForServerCodes) {
  // A language other than English is needed to tell the translated texts from those that stay
  // English whatever the language.
  kelta_i18n::set_current_locale("zh-CN");
  const std::string failed = kelta_i18n::tr("vm.change_password_failed");
  // If both languages gave the same text, the rows expecting the translation would pass without
  // proving that one took place.
  ASSERT_NE(failed, kelta_i18n::tr_in("en-US", "vm.change_password_failed"));
  struct Case {
    std::string raw, shown;
  } cases[] = {
      {"server.zoonull", "Domain does not exist"},
      {"server.zoousernull", "Domain user does not exist"},
      {"server.usernull", "User does not exist"},
      {"server.disabled", "User is disabled"},  // English in every language
      {"server.usertypeerr", kelta_i18n::tr("vm.user_type_error")},
      {"server.samepass", failed},
      {"server.originpasserr", failed},
      {"server.modifypassfail", failed},
      {"Server.disabled", "Server.disabled"},
      {"server.disabled ", "server.disabled "},
      {"Change password failed", "Change password failed"},
      {"", ""},
  };
  // Codes are matched whole and by case. "Server.disabled" and "server.disabled " with its
  // trailing space are no known codes, so they come back unchanged, as does any other text, even
  // an empty one.
  for (const auto& c : cases) EXPECT_EQ(change_password_shown_text(c.raw), c.shown) << c.raw;
  // The locale outlives this test, so it is set back for the ones that run after it.
  kelta_i18n::set_current_locale("en-US");
}

// The list task reads the reply's body straight into records; it must read every body as
// the whole document reads: keys given twice (the last value, at the first key's place),
// members in any order, values nested anywhere, and bodies that are not one JSON value.
TEST(VmListReply, TheBodyReadsAsTheWholeDocumentDoes) {
  // One good entry shared by the bodies. Where data is given twice the last one counts: this entry
  // followed by [] reads as an empty list, and [] followed by this entry as one VM.
  const std::string vm = R"({"vmid":"a","vmname":"A","status":"running"})";
  const std::string bodies[] = {
      R"({"success":true,"data":[)" + vm + "]}",
      R"({"data":[)" + vm + R"(],"success":true})",
      R"({"success":true,"data":[)" + vm + R"(],"data":[]})",
      R"({"success":true,"data":[],"data":[)" + vm + "]}",
      R"({"success":true,"data":[)" + vm + R"(],"data":null})",
      R"({"success":false,"success":true,"data":[)" + vm + "]}",
      R"({"success":true,"success":1,"data":[)" + vm + "]}",
      R"({"message":"first","message":"quota","success":false})",
      R"({"message":"quota","message":7,"success":false})",
      R"({"success":true,"extra":{"data":[1],"success":false},"data":[[{"vmid":"x"}],7,"s",null,)" + vm + "]}",
      // An entry's key given twice: a wrong first value does not drop it, a wrong last does.
      R"({"success":true,"data":[{"vmid":1,"vmname":"B","status":"stopped","vmid":"b"},)"
      R"({"vmid":"c","vmname":"C","status":"running","status":5}]})",
      R"({"success":true,"data":[{"vmid":"d","vmname":"D","status":{"paused":null},"pool":{"poolname":"P","rollback":true},"template":0}]})",
      R"({"success":true,"data":[{"vmid":"t","vmname":"T","status":"running","template":1},{"vmid":"u","vmname":"U","status":"unknown"}]})",
      R"({"success":true,"data":{"vmid":"a"}})",
      R"([{"success":true}])",
      R"("text")",
      R"({"success":true,"data":[]} trailing)",
      "\xEF\xBB\xBF{\"success\":true,\"data\":[]}",
      "<html>",
      "",
      std::string(600, '[') + std::string(600, ']'),
  };
  for (const auto& body : bodies) {
    // The trace is cut at 120 characters because the nested-array body alone is 1200 long.
    SCOPED_TRACE(body.substr(0, 120));
    // The same text goes through both readers: the direct one under test, and a full parse whose
    // document is then read by the test library. The second is the reference, so the bodies need
    // no expected results of their own.
    auto straight = read_vm_list_body(body);
    auto document = kelta_api::parse_reply_body(body);
    // A body that does not parse has no document to compare. The direct reader must then report a
    // ListFailure carrying the parser's own error text.
    if (!document) {
      auto* f = std::get_if<ListFailure>(&straight);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->text, document.error());
      continue;
    }
    auto read = kelta_testing::read_vm_list_document(*document);
    // The same alternative must be held before its contents are compared, since std::get below
    // throws on the wrong one. For MissingDataField this check is enough.
    ASSERT_EQ(straight.index(), read.index());
    if (auto* f = std::get_if<ListFailure>(&read)) {
      EXPECT_EQ(std::get<ListFailure>(straight).text, f->text);
    }
    if (auto* l = std::get_if<VmRecords>(&read)) {
      const auto& s = std::get<VmRecords>(straight);
      // Equal sizes are asserted first, as the loop indexes both lists by the length of one.
      ASSERT_EQ(s.size(), l->size());
      for (std::size_t i = 0; i < s.size(); ++i) EXPECT_TRUE(s[i] == (*l)[i]) << i;
    }
  }
}

namespace {

// Makes a record directly, without JSON. No connecttype means no pool at all, not a pool without a
// type; pooled_without_type covers that case.
VmInfo listed(std::string id, VmStatus status, std::optional<std::string> connecttype = std::nullopt) {
  VmInfo v;
  v.vmid = id;
  v.vmname = "VM " + id;
  v.status = status;
  if (connecttype) v.pool = kelta_api::Pool{"Pool", *connecttype, std::nullopt};
  return v;
}

// Starts from a running VM without a pool and adds a pool that names no type, so the fallback type
// can be checked in both situations.
VmInfo pooled_without_type(std::string id) {
  VmInfo v = listed(std::move(id), VmStatus::Running);
  v.pool = kelta_api::Pool{"Pool", std::nullopt, std::nullopt};
  return v;
}

}  // namespace

// The favourite is tried first and must be listed and running. If it is passed over, a list of
// exactly one VM is still acted on: connected when running, powered on when stopped, left alone
// when paused or suspended. With two or more VMs and no usable favourite nothing happens.
TEST(AutoConnectPlan, FavouriteFirstThenTheOnlyVm) {
  using Step = AutoConnectPlan::Step;
  using Seen = AutoConnectPlan::FavoriteSeen;
  // The seen column records why a favourite was passed over, so it stays NotAsked both when none
  // is set and when the favourite connects. The connecttype column is filled only for the two
  // connecting steps; powering on leaves it empty. The last column is true only where a single VM
  // was left alone for its status.
  struct Case {
    const char* name;
    std::vector<VmInfo> list;
    std::string favorite;
    Step step;
    std::size_t index;
    std::string connecttype;
    Seen seen;
    bool single_skipped;
  } cases[] = {
      {"empty list", {}, "", Step::Nothing, 0, "", Seen::NotAsked, false},
      {"two, no favourite", {listed("a", VmStatus::Running), listed("b", VmStatus::Running)}, "",
       Step::Nothing, 0, "", Seen::NotAsked, false},
      // The favourite's type without a pool is "freerdp"; the only VM's is "kelta".
      {"favourite without pool", {listed("a", VmStatus::Running), listed("b", VmStatus::Running)}, "b",
       Step::ConnectFavorite, 1, "freerdp", Seen::NotAsked, false},
      {"favourite with its pool's type", {listed("a", VmStatus::Running, "spice")}, "a", Step::ConnectFavorite, 0,
       "spice", Seen::NotAsked, false},
      {"single without pool", {listed("a", VmStatus::Running)}, "", Step::ConnectSingle, 0, "kelta", Seen::NotAsked,
       false},
      {"single with a pool without type", {pooled_without_type("a")}, "", Step::ConnectSingle, 0,
       "kelta", Seen::NotAsked, false},
      {"single stopped", {listed("a", VmStatus::Stopped, "spice")}, "", Step::PowerOnSingle, 0, "", Seen::NotAsked,
       false},
      {"single paused", {listed("a", VmStatus::Paused)}, "", Step::Nothing, 0, "", Seen::NotAsked, true},
      {"single suspended", {listed("a", VmStatus::Suspended)}, "", Step::Nothing, 0, "", Seen::NotAsked, true},
      // A favourite passed over still lets the only VM connect.
      {"favourite not listed, single running", {listed("a", VmStatus::Running, "moonlight")}, "zz",
       Step::ConnectSingle, 0, "moonlight", Seen::NotListed, false},
      {"favourite stopped, it is the single one", {listed("a", VmStatus::Stopped)}, "a", Step::PowerOnSingle, 0, "",
       Seen::NotRunning, false},
      {"favourite stopped among two", {listed("a", VmStatus::Running), listed("b", VmStatus::Stopped)}, "b",
       Step::Nothing, 0, "", Seen::NotRunning, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AutoConnectPlan plan = plan_auto_connect(records(c.list), c.favorite);
    EXPECT_EQ(plan.step, c.step);
    // An index means something only when there is a step to take. The 0 in the Nothing rows is a
    // filler and is not compared.
    if (plan.step != Step::Nothing) {
      EXPECT_EQ(plan.index, c.index);
    }
    EXPECT_EQ(plan.connecttype, c.connecttype);
    EXPECT_EQ(plan.favorite, c.seen);
    EXPECT_EQ(plan.single_skipped, c.single_skipped);
  }
}

// Ids are compared whole, so "a" and "ab" do not match in either direction. An empty favourite
// means none is set and matches no VM, not even one whose id is empty.
TEST(ScreenRules, FavouriteAndUserButtonText) {
  struct Favourite {
    std::string favorite, vm;
    bool is;
  } favourites[] = {{"", "", false}, {"", "a", false}, {"a", "a", true}, {"a", "ab", false}, {"ab", "a", false}};
  for (const auto& c : favourites) EXPECT_EQ(is_favorite(c.favorite, c.vm), c.is) << c.favorite << " " << c.vm;

  // The order is display name, then the MAC address if that mode is on, then the account name. The
  // address is passed in each time but must not show outside MAC mode.
  struct Button {
    std::string display;
    bool mac_mode;
    std::string expected;
  } buttons[] = {
      {"Alice", false, "Alice"},
      {"Alice", true, "Alice"},  // a display name wins over the address
      {"", true, "02:00:5e:00:00:01"},
      {"", false, "alice@kelta"},
  };
  for (const auto& c : buttons)
    EXPECT_EQ(user_button_text(c.display, c.mac_mode, "02:00:5e:00:00:01", "alice@kelta"), c.expected)
        << c.display << " " << c.mac_mode;
}

// A delay is taken only when it is a number above 0 and below 60000: 59999 is kept, while 0, 60000
// and the text "750" all give the default of 500. A bad value is replaced, not clamped to the
// nearest bound.
TEST(ScreenOptions, ReadFromTheStore) {
  kelta_testing::TempHome home;
  kelta_config::init();
  struct Case {
    const char* name;
    kelta_config::ConfigMap map;
    std::function<void(const VmScreenOptions&)> check;
  } cases[] = {
      {"defaults", {}, [](const VmScreenOptions& o) {
         EXPECT_EQ(o.favorite_vm_id, "");
         EXPECT_TRUE(o.background);
         EXPECT_FALSE(o.mac_mode);
         EXPECT_EQ(o.mac_address, "");  // not looked up outside MAC mode
         EXPECT_EQ(o.long_press_delay_ms, 500);
         EXPECT_EQ(o.connection_type, "kelta");
         EXPECT_FALSE(o.autologin);
       }},
      {"every key set",
       {{"favorite_vm_id", "vm-7"}, {"bg", false}, {"macmode", true}, {"long_press_delay", 750},
        {"connecttype", "spice"}, {"autologin", true}},
       [](const VmScreenOptions& o) {
         EXPECT_EQ(o.favorite_vm_id, "vm-7");
         EXPECT_FALSE(o.background);
         EXPECT_TRUE(o.mac_mode);
         // The address differs from machine to machine, so it is compared with what the system
         // call returns here and not with a constant.
         EXPECT_EQ(o.mac_address, kelta_system::get_mac_address());
         EXPECT_EQ(o.long_press_delay_ms, 750);
         EXPECT_EQ(o.connection_type, "spice");
         EXPECT_TRUE(o.autologin);
       }},
      {"delay of a minute", {{"long_press_delay", 60000}}, [](const VmScreenOptions& o) {
         EXPECT_EQ(o.long_press_delay_ms, 500);
       }},
      {"delay just under a minute", {{"long_press_delay", 59999}}, [](const VmScreenOptions& o) {
         EXPECT_EQ(o.long_press_delay_ms, 59999);
       }},
      {"delay of zero", {{"long_press_delay", 0}}, [](const VmScreenOptions& o) {
         EXPECT_EQ(o.long_press_delay_ms, 500);
       }},
      {"delay as text", {{"long_press_delay", "750"}}, [](const VmScreenOptions& o) {
         EXPECT_EQ(o.long_press_delay_ms, 500);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole map is replaced, so keys of the row before cannot leak into this one. It has to
    // come before from_store, which reads the values for the options checked next.
    kelta_config::replace_config_map(c.map);
    c.check(vm_screen_options(kelta_client::ClientConfig::from_store()));
  }
  // The toggle it hands over writes the store's favourite.
  kelta_config::replace_config_map({});
  auto options = vm_screen_options(kelta_client::ClientConfig::from_store());
  // Checked before the calls below, which need a callable target.
  ASSERT_TRUE(options.toggle_favorite);
  // The result tells whether the VM is the favourite after the call: true when it was set, false
  // when the second call for the same id cleared it. Clearing leaves an empty string in the store.
  EXPECT_TRUE(options.toggle_favorite("vm-3", "Desk 3"));
  EXPECT_EQ(kelta_config::get_string("favorite_vm_id"), "vm-3");
  EXPECT_FALSE(options.toggle_favorite("vm-3", "Desk 3"));
  EXPECT_EQ(kelta_config::get_string("favorite_vm_id"), "");
}

// The screen the program builds takes the client's held values, whatever the store says
// meanwhile, and its star writes through them, so store and values agree afterwards.
TEST(VmScreenOptionsRules, TheClientsHeldValuesMakeTheOptions) {
  kelta_testing::TempHome home;
  // The store is given values that differ from the held ones in each of these keys, so an option
  // read from the wrong place shows up: vm-1 against vm-7, spice against freerdp3, false against
  // true.
  kelta_config::replace_config_map({{"favorite_vm_id", "vm-1"}, {"connecttype", "spice"}, {"bg", false}});
  kelta_client::ConfigValues values;
  values.favorite_vm_id = "vm-7";
  values.connection_type = "freerdp3";
  values.long_press_delay_ms = 900;
  values.background = true;
  values.autologin = true;
  // Built from the values directly and not by from_store, so the store's contents do not enter it.
  // The pointer is kept here to look at the held values after the toggles.
  auto config = std::make_shared<kelta_client::ClientConfig>(values);
  auto options = vm_screen_options(config);
  EXPECT_EQ(options.favorite_vm_id, "vm-7");
  EXPECT_EQ(options.connection_type, "freerdp3");
  EXPECT_EQ(options.long_press_delay_ms, 900);
  EXPECT_TRUE(options.background);
  EXPECT_TRUE(options.autologin);
  // MAC mode was left at its default in the values, so the address stays empty as well.
  EXPECT_FALSE(options.mac_mode);
  EXPECT_EQ(options.mac_address, "");

  ASSERT_TRUE(options.toggle_favorite);
  // Another VM is the favourite at this point, so the toggle replaces vm-7 with vm-3 and returns
  // true. Only a toggle of the current favourite clears it, as the second call does.
  EXPECT_TRUE(options.toggle_favorite("vm-3", "Desk 3"));
  EXPECT_EQ(kelta_config::get_string("favorite_vm_id"), "vm-3");
  EXPECT_EQ(config->values().favorite_vm_id, "vm-3");
  EXPECT_FALSE(options.toggle_favorite("vm-3", "Desk 3"));
  EXPECT_EQ(config->values().favorite_vm_id, "");
}

// The flow without a window: its clock decides the time-out, its spawner holds the data
// request, and a late report for the VM clears nothing twice.
TEST(VmFlowRules, ConnectTimeoutOnTheInjectedClock) {
  // The flow's clock and spawner hold references to this time point and to the task list, so both
  // are declared before the flow and outlive it. Changing now moves the flow's time without any
  // waiting.
  Clock::time_point now{};
  std::vector<asio::awaitable<void>> held;
  VmFlow::Parts options;
  options.context = kelta_testing::test_context();
  options.context.clock = [&] { return now; };
  // An awaitable does not start until something runs it. Keeping it here leaves the connection
  // pending with no request sent, so only the clock can end it.
  options.spawn = [&](asio::awaitable<void> task) { held.push_back(std::move(task)); };
  VmFlow flow("alice@kelta", "Alice", std::move(options));
  flow.start_vm_connection("a", "freerdp");
  ASSERT_EQ(held.size(), 1u);  // the data request, never run
  ASSERT_TRUE(flow.connecting());
  // The clock has not moved since the start, so the recorded time is exactly now; the time-out is
  // measured from it.
  EXPECT_EQ(flow.connect_started(), now);
  // One millisecond short of the limit the connection must still stand. The next step brings the
  // elapsed time to exactly CONNECT_TIMEOUT, and that already counts as timed out.
  now += CONNECT_TIMEOUT - std::chrono::milliseconds(1);
  flow.tick(false);
  EXPECT_TRUE(flow.connecting());
  now += std::chrono::milliseconds(1);
  flow.tick(false);  // checked while connecting even unfocused
  EXPECT_FALSE(flow.connecting());
  // The VM's id is cleared together with the connecting state, and the user is told by a single
  // queued message box.
  EXPECT_FALSE(flow.connecting_vm_id());
  EXPECT_EQ(flow.message_boxes().queued(), 1u);
  // The report names the same VM but arrives after the time-out has ended the attempt. It is still
  // taken from the channel, yet it must neither revive the connection nor add a second box, so the
  // count stays at 1.
  flow.connect_sender().send(ConnectEvent{ConnectEvent::Finished{"a", true}});
  ASSERT_TRUE(flow.take_reports());
  EXPECT_FALSE(flow.connecting());
  EXPECT_EQ(flow.message_boxes().queued(), 1u);
}
