// Widgets of the shell's layer drawn in a headless context.
#include "kelta/gui/widgets.hpp"
#include "kelta/gui/message_box.hpp"

#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <fmt/format.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelta/gui/headless.hpp"
#include "kelta/gui/recorder.hpp"

using namespace kelta_gui;

namespace {

double luminance(ImU32 c) {
  auto channel = [](unsigned v) {
    double s = v / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c & 0xFF) + 0.7152 * channel((c >> 8) & 0xFF) + 0.0722 * channel((c >> 16) & 0xFF);
}

}  // namespace

// An empty checkbox on the login panel's near-white is framed in a colour that stands out
// from it (at least 3:1), ticked or not.
TEST(Checkbox, EmptyBoxIsFramedVisibly) {
  HeadlessUi ui;
  constexpr ImU32 panel = IM_COL32(247, 250, 253, 255);
  for (bool ticked : {false, true}) {
    SCOPED_TRACE(ticked);
    bool value = ticked;
    ui.frame([&] {
      ImGui::PushStyleColor(ImGuiCol_WindowBg, panel);
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(300, 100));
      ImGui::Begin("panel");
      ui::checkbox("Auto Login", value);
      ImGui::End();
      ImGui::PopStyleColor();
    });
    auto box = ui.items().find("Auto Login");
    ASSERT_TRUE(box);
    ImDrawData* data = ImGui::GetDrawData();
    int frame_vertices = 0;
    ImU32 frame_color = 0;
    float h = box->h;
    for (int i = 0; i < data->CmdListsCount; ++i)
      for (const auto& v : data->CmdLists[i]->VtxBuffer) {
        // The anti-aliased outline's vertices lie up to 1.5 points outside the box, where
        // the toolkit's approximate square roots put them a hair either side depending on
        // the processor: the same margin on both axes.
        bool on_edge = (std::fabs(v.pos.x - box->x) < 1.5f || std::fabs(v.pos.x - (box->x + h)) < 1.5f) &&
                       v.pos.y > box->y - 1.5f && v.pos.y < box->y + h + 1.5f;
        if (on_edge && (v.col >> 24) == 0xFF && v.col != panel && luminance(v.col) < 0.5) {
          ++frame_vertices;
          frame_color = v.col;
        }
      }
    EXPECT_GE(frame_vertices, 4);
    double contrast = (luminance(panel) + 0.05) / (luminance(frame_color) + 0.05);
    EXPECT_GE(contrast, 3.0);
  }
}

// The toolkit edits a 16-bit copy of a field's text, in which a character above U+FFFF is
// U+FFFD. A saved value shown for editing (a user name, a password, an address) must stay as
// saved when the user only clicks into the field, through every kind of field the screens
// draw; what the user does type is taken.
TEST(TextFields, AnUneditedSavedValueStaysAsSaved) {
  using Field = std::function<void(std::string&)>;
  const std::pair<const char*, Field> fields[] = {
      {"input_text", [](std::string& v) { ui::input_text("Name##f", v); }},
      {"input_text, masked", [](std::string& v) { ui::input_text("##f", v, ImGuiInputTextFlags_Password); }},
      {"input_text_sized with a hint, Enter answers",
       [](std::string& v) {
         ui::input_text_sized(
             "##f", v, {.size = ImVec2(200, 30), .hint = "User name", .flags = ImGuiInputTextFlags_EnterReturnsTrue});
       }},
      {"text_field with a hint",
       [](std::string& v) {
         ui::text_field("##f", v, "https://your-server:3002");
         ui::record_item("f", "input");
       }},
      {"text_field, masked",
       [](std::string& v) {
         ui::text_field("##f", v, nullptr, ImGuiInputTextFlags_Password);
         ui::record_item("f", "input");
       }},
  };
  const char* saved_values[] = {"ann\U00020BB7", "pw\U0001F511x", "\U0001D49C\U0001D49E", "plain", ""};
  for (const auto& [what, field] : fields) {
    for (const char* saved : saved_values) {
      SCOPED_TRACE(std::string(what) + ": " + saved);
      HeadlessUi ui;
      std::string value = saved;
      auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 100));
        ImGui::Begin("form");
        field(value);
        ImGui::End();
      };
      ui.frames(2, draw);
      const RecordedItem* input = nullptr;
      for (const auto& item : ui.items().items())
        if (item.kind == "input") input = &item;
      ASSERT_NE(input, nullptr);
      ui.click_at(ImVec2(input->x + 5, input->y + input->h / 2), draw);
      ui.frames(3, draw);
      ASSERT_TRUE(ImGui::GetActiveID() != 0) << "the click went into the field";
      EXPECT_EQ(value, saved);
      // What the user types is the field's text from then on.
      ui.press_named_key(ImGuiKey_End);
      ui.frames(2, draw);
      ui.type_text("z");
      ui.frames(2, draw);
      EXPECT_EQ(value, ui::toolkit_text_copy(saved) + "z");
    }
  }
}

// The copy the toolkit makes, which a field compares against to tell an edit.
TEST(TextFields, TheToolkitsCopyReplacesWhatSixteenBitsCannotHold) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE4\xB8\xAD", "caf\xC3\xA9 \xE4\xB8\xAD"},
      {"ann\U00020BB7", "ann\xEF\xBF\xBD"},
      {"\U0001F511\U0001F511", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("a\0b", 3), "a"},
      {"", ""},
  };
  for (const auto& [text, copy] : cases) EXPECT_EQ(ui::toolkit_text_copy(text), copy) << text;
}

namespace {

// A dialog of the shape every one has: a field, a box, a disabled button, OK (default) and
// Cancel, in a key scope; what each button did is counted.
struct KeyDialog {
  std::string name, note;
  bool box = false;
  int ok = 0, cancel = 0, other = 0;
  bool other_enabled = false;
  void draw() {
    ImGui::SetNextWindowPos(ImVec2(50, 50));
    ImGui::Begin("dialog", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
    ui::KeyScope keys("test_dialog");
    ui::input_text("##name", name);
    ui::input_text("##note", note);
    ui::checkbox("Box", box);
    ImGui::BeginDisabled(!other_enabled);
    if (ui::button("Other")) ++other;
    ImGui::EndDisabled();
    ui::next_item_role(ui::KeyRole::Default);
    if (ui::button("OK")) ++ok;
    ui::next_item_role(ui::KeyRole::Cancel);
    if (ui::button("Cancel")) ++cancel;
    ImGui::End();
  }
};

std::string focused() {
  auto mark = ui::focus_mark();
  return mark ? mark->label : "(none)";
}

}  // namespace

TEST(KeyboardModel, FirstFocusTable) {
  struct Case {
    const char* what;
    std::string name, note;
    const char* first;
  } cases[] = {
      {"both empty: the first field", "", "", "name"},
      {"the first filled: the next empty one", "alice", "", "note"},
      {"both filled: the default button", "alice", "hi", "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeadlessUi ui;
    KeyDialog d{c.name, c.note};
    std::function<void()> draw = [&] { d.draw(); };
    ui.frame(draw);
    ui.settle(draw);
    EXPECT_EQ(focused(), c.first);
  }
}

TEST(KeyboardModel, TabSkipsDisabledItemsAndKeysActOnTheRightButton) {
  HeadlessUi ui;
  KeyDialog d;
  std::function<void()> draw = [&] { d.draw(); };
  ui.frame(draw);
  ui.settle(draw);
  std::vector<std::string> order{focused()};
  for (int i = 0; i < 5; ++i) {
    ui.named_key(ImGuiKey_Tab, draw);
    order.push_back(focused());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"name", "note", "Box", "OK", "Cancel", "name"}));
  // Enter in a field is the default button's; on another button it is that button's.
  ui.type_text("x");
  ui.frame(draw);
  ui.named_key(ImGuiKey_Enter, draw);
  EXPECT_EQ(d.ok, 1);
  EXPECT_EQ(d.name, "x");
  ui.set_modifiers(false, false, true);
  ui.named_key(ImGuiKey_Tab, draw);  // back round to Cancel
  ui.set_modifiers(false, false, false);
  EXPECT_EQ(focused(), "Cancel");
  ui.named_key(ImGuiKey_Enter, draw);
  EXPECT_EQ(d.cancel, 1);
  EXPECT_EQ(d.ok, 1);
  // Escape is Cancel wherever the focus is; Space a focused button or box.
  ui.named_key(ImGuiKey_Escape, draw);
  EXPECT_EQ(d.cancel, 2);
  ui.set_modifiers(false, false, true);
  ui.named_key(ImGuiKey_Tab, draw);
  ui.named_key(ImGuiKey_Tab, draw);
  ui.set_modifiers(false, false, false);
  EXPECT_EQ(focused(), "Box");
  ui.named_key(ImGuiKey_Space, draw);
  EXPECT_TRUE(d.box);
  EXPECT_EQ(d.other, 0);
  EXPECT_EQ(d.name, "x");  // no key typed into a field it had left
}

namespace {

// ImGui's allocations, each block handed back for the next request of its size: a context
// made after another was destroyed then lies where that one was, as the heap may place it.
// Installed for good: a block that outlives a test is freed by the same functions.
void recycle_toolkit_allocations() {
  struct Head {
    std::size_t size;
    alignas(std::max_align_t) unsigned char data[1];
  };
  static auto* freed = new std::map<std::size_t, std::vector<Head*>>();
  ImGui::SetAllocatorFunctions(
      [](std::size_t size, void*) -> void* {
        auto& list = (*freed)[size];
        Head* h = nullptr;
        if (!list.empty()) {
          h = list.back();
          list.pop_back();
        } else {
          h = static_cast<Head*>(std::malloc(offsetof(Head, data) + size));
          h->size = size;
        }
        return h->data;
      },
      [](void* p, void*) {
        if (p == nullptr) return;
        auto* h = reinterpret_cast<Head*>(static_cast<unsigned char*>(p) - offsetof(Head, data));
        (*freed)[h->size].push_back(h);
      });
}

}  // namespace

// kelta-connect opens a window again after a refused account: the new window's context may lie
// where the closed one's was. Its dialog still gets its first focus, and typing lands in it (the
// keyboard's model once took the new context for the old one and kept the old focus, placed in
// a field no longer active: the keys were lost, and Enter sent an empty field).
TEST(KeyboardModel, AWindowWhoseContextLiesWhereTheLastOneWasStartsAfresh) {
  recycle_toolkit_allocations();
  const void* first_context = nullptr;
  for (const char* typed : {"first", "second"}) {
    SCOPED_TRACE(typed);
    HeadlessUi ui;
    if (first_context == nullptr)
      first_context = ImGui::GetCurrentContext();
    else
      ASSERT_EQ(ImGui::GetCurrentContext(), first_context) << "the fixture did not place the context again";
    KeyDialog d{"dave", ""};
    std::function<void()> draw = [&] { d.draw(); };
    ui.frame(draw);
    ui.settle(draw);
    EXPECT_EQ(focused(), "note");
    ui.type_text(typed);
    ui.frame(draw);
    ui.named_key(ImGuiKey_Enter, draw);
    EXPECT_EQ(d.note, typed);
    EXPECT_EQ(d.ok, 1);
  }
}

// The focus mark lies around its item and moves nothing: every item is where it is without
// the keyboard's focus on it.
TEST(KeyboardModel, TheMarkFramesItsItemAndMovesNothing) {
  HeadlessUi ui;
  KeyDialog d{"alice", "hi"};
  std::function<void()> draw = [&] { d.draw(); };
  ui.frame(draw);
  ui.settle(draw);
  ASSERT_EQ(focused(), "OK");
  auto items_at = [&] {
    std::vector<std::tuple<std::string, float, float, float, float>> out;
    for (const auto& i : ui.items().items()) out.emplace_back(i.label, i.x, i.y, i.w, i.h);
    return out;
  };
  const auto with_focus = items_at();
  auto mark = *ui::focus_mark();
  auto ok = *ui.items().find("OK");
  EXPECT_LT(mark.x, ok.x);
  EXPECT_LT(mark.y, ok.y);
  EXPECT_GT(mark.x + mark.w, ok.x + ok.w);
  EXPECT_GT(mark.y + mark.h, ok.y + ok.h);
  ui.named_key(ImGuiKey_Tab, draw);
  EXPECT_EQ(focused(), "Cancel");
  EXPECT_EQ(items_at(), with_focus);
}

// A row too narrow for its two items wraps the second onto the next line far enough down
// that the focus mark around either lies over nothing of the other, whichever helper wraps
// it, whatever the item and the line spacing (a row laid out 0 apart had the mark of its
// first line drawn over its second).
TEST(Rows, AWrappedLineLeavesRoomForTheFocusMark) {
  enum class Wrap { SameLine, AlignRight, Row };
  enum class Kind { Link, Checkbox, Selectable };
  struct Case {
    std::string name;
    Wrap wrap;
    Kind kind;
    float spacing_y;
  };
  std::vector<Case> cases;
  for (auto [wrap, wrap_name] : {std::pair{Wrap::SameLine, "same line or wrap"},
                                 std::pair{Wrap::AlignRight, "align right or wrap"}, std::pair{Wrap::Row, "wrap row"}})
    for (auto [kind, kind_name] : {std::pair{Kind::Link, "links"}, std::pair{Kind::Checkbox, "check boxes"},
                                   std::pair{Kind::Selectable, "selectable buttons"}})
      for (float spacing : {0.0f, 4.0f})
        cases.push_back({fmt::format("{}, {}, line spacing {}", wrap_name, kind_name, spacing), wrap, kind, spacing});
  const std::string first = "First item of the row", second = "Second item of the row";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessUi ui;
    bool a = false, b = false;
    auto item = [&](const std::string& label, bool& value) {
      switch (c.kind) {
        case Kind::Link: ui::link(label); break;
        case Kind::Checkbox: ui::checkbox(label, value); break;
        case Kind::Selectable: ui::selectable_button(label, false); break;
      }
    };
    auto draw = [&] {
      ImGui::SetNextWindowPos(ImVec2(40, 40));
      ImGui::SetNextWindowSize(ImVec2(300, 200));
      ImGui::Begin("row", nullptr, ImGuiWindowFlags_NoSavedSettings);
      ui::KeyScope keys("row");
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, c.spacing_y));
      const float row_x = ImGui::GetCursorScreenPos().x;
      constexpr float row_width = 120;
      item(first, a);
      const float width = ui::text_width(second);
      switch (c.wrap) {
        case Wrap::SameLine: ui::same_line_or_wrap(width, row_x, row_width, 8); break;
        case Wrap::AlignRight: ui::align_right_or_wrap(width, row_x, row_width, 8); break;
        case Wrap::Row: ui::wrap_row(row_x); break;
      }
      item(second, b);
      ImGui::PopStyleVar();
      ImGui::End();
    };
    ui.frame(draw);
    ui.settle(draw);
    ASSERT_GT(ui.items().find(second)->y, ui.items().find(first)->y);  // wrapped
    for (const auto& [label, other_label] : {std::pair{first, second}, std::pair{second, first}}) {
      for (int i = 0; i < 3 && focused() != label; ++i) ui.named_key(ImGuiKey_Tab, draw);
      ASSERT_EQ(focused(), label);
      const auto mark = *ui::focus_mark();
      const auto other = *ui.items().find(other_label);
      const bool overlaps = mark.x < other.x + other.w && other.x < mark.x + mark.w && mark.y < other.y + other.h &&
                            other.y < mark.y + mark.h;
      EXPECT_FALSE(overlaps) << label << ": its mark from " << mark.y << " to " << mark.y + mark.h
                             << ", the other item from " << other.y << " to " << other.y + other.h;
    }
  }
}

namespace {

// A screen whose order is a field, two links and then two items that end the session, as
// the login screen's is; what was activated is kept by label.
struct EndingScreen {
  std::string name;
  std::vector<std::string> activated;
  bool menu = false;               // the scope is a menu (no field then)
  bool only_ending = false;        // the menu holds nothing but the ending items
  void draw() {
    ImGui::SetNextWindowPos(ImVec2(50, 50));
    ImGui::Begin("ending", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
    ui::KeyScope keys("ending_screen", menu ? ui::ScopeKind::Menu : ui::ScopeKind::Plain);
    if (!menu) ui::input_text("##name", name);
    if (!only_ending)
      for (const char* l : {"First", "Second"})
        if (ui::button(l)) activated.push_back(l);
    for (const char* l : {"Reboot", "Shutdown"}) {
      ui::next_item_ends_session();
      if (ui::button(l)) activated.push_back(l);
    }
    ImGui::End();
  }
};

}  // namespace

// Reboot and Shutdown are last in the order: Tab walks onto them, but no key that wraps
// round the end of the order lands on one, and none has the first focus.
TEST(KeyboardModel, NoWrapLandsOnWhatEndsTheSession) {
  struct Case {
    const char* name;
    bool menu, only_ending;
    std::vector<std::pair<const char*, int>> keys;  // (key, shift) in order
    std::vector<std::string> focus_after;           // after each key
  } cases[] = {
      {"Shift+Tab from the first field", false, false, {{"tab", 1}, {"tab", 1}}, {"Second", "First"}},
      {"Tab walks on to them and round to the field", false, false,
       {{"tab", 0}, {"tab", 0}, {"tab", 0}, {"tab", 0}, {"tab", 0}},
       {"First", "Second", "Reboot", "Shutdown", "name"}},
      {"a menu's Up from its first entry, and Down round the end", true, false,
       {{"up", 0}, {"down", 0}, {"down", 0}, {"down", 0}}, {"Second", "Reboot", "Shutdown", "First"}},
      {"a menu of nothing else starts without a focus", true, true, {{"up", 0}, {"down", 0}, {"down", 0}},
       {"(none)", "Reboot", "Shutdown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessUi ui;
    EndingScreen screen;
    screen.menu = c.menu;
    screen.only_ending = c.only_ending;
    auto draw = [&] { screen.draw(); };
    ui.frame(draw);
    ui.settle(draw);
    const std::string first = c.only_ending ? "(none)" : (c.menu ? "First" : "name");
    EXPECT_EQ(focused(), first);
    // Enter where the keyboard starts activates nothing that ends the session.
    ui.named_key(ImGuiKey_Enter, draw);
    for (const auto& a : screen.activated) EXPECT_TRUE(a != "Reboot" && a != "Shutdown") << a;
    screen.activated.clear();
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      const auto& [key, shift] = c.keys[i];
      ui.set_modifiers(false, false, shift != 0);
      ui.named_key(std::string_view(key) == "tab" ? ImGuiKey_Tab
                   : std::string_view(key) == "up" ? ImGuiKey_UpArrow
                                                    : ImGuiKey_DownArrow,
                   draw);
      ui.set_modifiers(false, false, false);
      EXPECT_EQ(focused(), c.focus_after[i]) << "after key " << i;
    }
    // A deliberate Enter on the one reached acts.
    ui.named_key(ImGuiKey_Enter, draw);
    if (focused() == "Shutdown") {
      EXPECT_EQ(screen.activated, std::vector<std::string>{"Shutdown"});
    }
  }
}

// Up and Down move in a menu only: in a plain scope they leave the focus where it is.
TEST(KeyboardModel, ArrowsMoveInMenusOnly) {
  for (bool menu : {true, false}) {
    SCOPED_TRACE(menu ? "menu" : "plain");
    HeadlessUi ui;
    auto draw = [&] {
      ImGui::SetNextWindowPos(ImVec2(50, 50));
      ImGui::Begin("m", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
      ui::KeyScope keys("arrow_scope", menu ? ui::ScopeKind::Menu : ui::ScopeKind::Plain);
      for (const char* l : {"One", "Two", "Three"}) ui::button(l);
      ImGui::End();
    };
    ui.frame(draw);
    ui.settle(draw);
    ASSERT_EQ(focused(), "One");
    ui.named_key(ImGuiKey_DownArrow, draw);
    ui.named_key(ImGuiKey_DownArrow, draw);
    EXPECT_EQ(focused(), menu ? "Three" : "One");
    ui.named_key(ImGuiKey_DownArrow, draw);  // round to the top
    EXPECT_EQ(focused(), "One");
    ui.named_key(ImGuiKey_UpArrow, draw);
    EXPECT_EQ(focused(), menu ? "Three" : "One");
  }
}

// A page area capped below its content, in a window, as the settings pages are: every item
// the keyboard reaches is scrolled into view with its whole mark, forward and back.
TEST(KeyboardModel, TheFocusedItemIsScrolledIntoViewInNestedAreas) {
  HeadlessUi ui(HeadlessUi::Options{ImVec2(800, 600), std::nullopt});
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(20, 20));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("pages", nullptr, ImGuiWindowFlags_NoSavedSettings);
    ui::KeyScope keys("scrolling_pages");
    ImGui::BeginChild("##page", ImVec2(0, 160), false);
    for (int i = 0; i < 30; ++i) ui::button("Item " + std::to_string(i));
    ImGui::EndChild();
    ui::button("Apply");
    ImGui::End();
  };
  ui.frame(draw);
  ui.settle(draw);
  auto check_inside = [&](const std::string& step) {
    auto mark = ui::focus_mark();
    ASSERT_TRUE(mark) << step;
    ImGuiWindow* page = nullptr;
    for (ImGuiWindow* w : GImGui->Windows)
      if (std::string_view(w->Name).find("##page") != std::string_view::npos) page = w;
    ASSERT_TRUE(page);
    const bool in_page = mark->label != "Apply";
    const ImRect view = in_page ? page->InnerClipRect : page->ParentWindow->InnerClipRect;
    // At the ends of the area the mark reaches over its edge by its own width (drawn there):
    // the item itself is whole inside.
    const float slack = ui::focus_mark_reach + 1;
    EXPECT_GE(mark->y, view.Min.y - slack) << step << " " << mark->label;
    EXPECT_LE(mark->y + mark->h, view.Max.y + slack) << step << " " << mark->label;
  };
  ASSERT_EQ(focused(), "Item 0");
  for (int i = 0; i < 30; ++i) {
    ui.named_key(ImGuiKey_Tab, draw);
    check_inside("forward " + std::to_string(i));
  }
  EXPECT_EQ(focused(), "Apply");
  for (int i = 0; i < 30; ++i) {
    ui.set_modifiers(false, false, true);
    ui.named_key(ImGuiKey_Tab, draw);
    ui.set_modifiers(false, false, false);
    check_inside("back " + std::to_string(i));
  }
  EXPECT_EQ(focused(), "Item 0");
}

// The mark's colours by what lies under it, from WCAG luminance: the dark ring where it
// stands out at 3:1 or better, else the light one, which then does.
TEST(KeyboardModel, TheMarkTakesTheRingThatStandsOutOnItsSurface) {
  EXPECT_NEAR(ui::contrast_ratio(IM_COL32_WHITE, IM_COL32_BLACK), 21.0, 1e-9);
  EXPECT_NEAR(ui::contrast_ratio(IM_COL32(0x77, 0x77, 0x77, 255), IM_COL32_WHITE), 4.48, 0.01);
  struct Case {
    const char* what;
    ImU32 surface;
    bool light;
  } cases[] = {
      {"white dialog", IM_COL32(255, 255, 255, 255), false},
      {"login panel", IM_COL32(247, 250, 253, 255), false},
      {"grey window", IM_COL32(240, 240, 240, 255), false},
      {"VM gradient top", IM_COL32(50, 85, 150, 255), true},
      {"VM picture top", IM_COL32(0x1F, 0x39, 0x5B, 255), true},
      {"VM picture bottom", IM_COL32(0x4A, 0x7C, 0x9C, 255), true},
      {"dark clear colour", IM_COL32(12, 12, 12, 255), true},
      {"gradient bottom", IM_COL32(240, 245, 250, 255), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui::focus_mark_light_on(c.surface), c.light) << c.what;
    const ImU32 ring = c.light ? ui::focus_mark_light_color : ui::focus_mark_color;
    EXPECT_GE(ui::contrast_ratio(ring, c.surface), 3.0) << c.what;
  }
}

// A box that closed by itself leaves the keys of the next moment to nothing: Enter pressed
// as it went does not press the button beneath; once the moment is over it does. A box
// closed by its own OK holds nothing.
TEST(KeyboardModel, KeysRightAfterABoxClosedByItselfActOnNothing) {
  struct FakeClock {
    Clock::time_point now = Clock::time_point{} + std::chrono::seconds(1000);
  };
  const std::filesystem::path dump = ::testing::TempDir() + "key_hold_dump_" + std::to_string(::getpid()) + ".jsonl";
  auto dumped_key_hold = [&] {
    kelta_gui::dump_recorded_items(dump);
    std::ifstream in(dump);
    std::string head;
    std::getline(in, head);
    std::filesystem::remove(dump);
    return nlohmann::json::parse(head).value("keys_held_ms", 0);
  };
  for (bool by_itself : {true, false}) {
    SCOPED_TRACE(by_itself ? "closed by itself" : "closed by Enter");
    HeadlessUi ui;
    FakeClock clock;
    MessageBoxManager boxes([&clock] { return clock.now; });
    int again = 0;
    auto draw = [&] {
      ImGui::SetNextWindowPos(ImVec2(50, 50));
      ImGui::Begin("beneath", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
      {
        ui::KeyScope keys("beneath_screen");
        if (ui::button("Power on")) ++again;
      }
      ImGui::End();
      boxes.render();
    };
    ui.frame(draw);
    ui.settle(draw);
    boxes.show(MessageBoxKind::Success, "Done", "It worked", true);
    ui.settle(draw);
    ASSERT_TRUE(boxes.current);
    if (by_itself) {
      clock.now += std::chrono::seconds(3);
      ui.frame(draw);
    } else {
      ui.named_key(ImGuiKey_Enter, draw);
    }
    ASSERT_FALSE(boxes.current);
    // The item dump tells a driver how long the keys are held, so it can wait that out.
    const int held_ms = dumped_key_hold();
    EXPECT_EQ(held_ms > 0, by_itself) << held_ms;
    EXPECT_LE(held_ms, static_cast<int>(ui::key_hold_after_close * 1000) + 1);
    ui.settle(draw);
    EXPECT_EQ(focused(), "Power on");
    ui.named_key(ImGuiKey_Enter, draw);
    EXPECT_EQ(again, by_itself ? 0 : 1);
    // The moment over, the key acts again.
    ui.frames(static_cast<int>(ui::key_hold_after_close * 60) + 2, draw);
    EXPECT_EQ(dumped_key_hold(), 0);
    ui.named_key(ImGuiKey_Enter, draw);
    EXPECT_EQ(again, by_itself ? 1 : 2);
  }
}

// Text cut at a rectangle on the CPU: what lies inside it stays, the rest goes, and the
// text goes into the list's current draw command (no clip rectangle of its own, which would
// be a command of its own).
TEST(TextAtSize, AClipRectangleCutsTheTextWithinItsListsCommand) {
  HeadlessUi ui;
  ui.frame([&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 200));
    ImGui::Begin("clipped text");
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec4 clip(20, 20, 60, 40);
    auto drawn = [&](const ImVec4* with) {
      const int commands = dl->CmdBuffer.Size, first = dl->VtxBuffer.Size;
      ui::draw_text_at(dl, {.pos = ImVec2(10, 22), .size = 16.0f, .color = IM_COL32_WHITE, .clip = with},
                       "WWWWWWWWWWWW");
      EXPECT_EQ(dl->CmdBuffer.Size, commands);
      ImVec4 box(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
      for (int i = first; i < dl->VtxBuffer.Size; ++i) {
        const ImVec2 p = dl->VtxBuffer[i].pos;
        box = ImVec4(std::min(box.x, p.x), std::min(box.y, p.y), std::max(box.z, p.x), std::max(box.w, p.y));
      }
      return std::pair(dl->VtxBuffer.Size - first, box);
    };
    const auto [whole_vertices, whole] = drawn(nullptr);
    const auto [cut_vertices, cut] = drawn(&clip);
    ASSERT_GT(cut_vertices, 0);
    EXPECT_LT(cut_vertices, whole_vertices);
    EXPECT_LT(whole.x, clip.x);
    EXPECT_GT(whole.z, clip.z);
    EXPECT_GE(cut.x, clip.x);
    EXPECT_GE(cut.y, clip.y);
    EXPECT_LE(cut.z, clip.z);
    EXPECT_LE(cut.w, clip.w);
    ImGui::End();
  });
}

// One line cut to a width: whole when it fits, else the most whole characters that fit with
// the mark, then the end, which stays either way; never split inside a character, in Latin,
// CJK and Cyrillic text, with emoji (drawn as pictures of their own) and characters beyond
// 16 bits, at the sizes the screens draw at.
TEST(FitLine, WholeOrTheLongestWholeCharacterPrefixThatFits) {
  HeadlessUi ui(HeadlessUi::Options{ImVec2(800, 600), std::filesystem::path("/usr/share/fonts")});
  struct Case {
    std::string name, text;
    float width, size;
    ui::LineCut cut;
    bool whole;
  };
  const std::string cjk = "\xE8\x99\x9A\xE6\x8B\x9F\xE6\xA1\x8C\xE9\x9D\xA2";  // four Han characters
  std::string long_cjk, long_mixed;
  for (int i = 0; i < 20; ++i) long_cjk += cjk;
  for (int i = 0; i < 12; ++i) long_mixed += "Desk-" + cjk + "\xF0\x9F\x98\x80\xF0\x9F\x91\xA4 ";
  const Case cases[] = {
      {"short latin", "Desk 1", 180, 16, {}, true},
      {"long latin", "Beginning-" + std::string(60, 'M') + "-end", 180, 16, {}, false},
      {"long cjk", long_cjk, 180, 16, {}, false},
      {"cjk that fits", cjk, 180, 16, {}, true},
      {"mixed with emoji", long_mixed, 180, 12, {}, false},
      {"cyrillic", "\xD0\x92\xD0\xB8\xD1\x80\xD1\x82\xD1\x83\xD0\xB0\xD0\xBB\xD1\x8C\xD0\xBD\xD1\x8B\xD0\xB9 "
                   "\xD1\x80\xD0\xB0\xD0\xB1\xD0\xBE\xD1\x87\xD0\xB8\xD0\xB9 \xD1\x81\xD1\x82\xD0\xBE\xD0\xBB "
                   "\xD0\xBE\xD1\x82\xD0\xB4\xD0\xB5\xD0\xBB\xD0\xB0 \xE2\x84\x96 12",
       120, 14, {}, false},
      {"end kept when whole", "(Pool", 180, 12, {.end = ")"}, true},
      {"end kept when cut", "(Start of the pool " + long_cjk, 180, 12, {.end = ")"}, false},
      {"three dots for a mark", "\U0001F464 " + long_mixed, 212, 10, {.mark = "..."}, false},
      {"nothing fits but the mark", long_cjk, 4, 16, {}, false},
      {"empty text", "", 50, 16, {}, true},
  };
  // The characters are baked first, as a frame that draws them would have them.
  ui.frame([&] {
    for (const auto& c : cases) ui::text_width_at(c.text, c.size);
    ui::text_width_at("\u2026...", 16);
  });
  ui.frames(2, [] {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui.frame([&] {
      const std::string got = ui::fit_line(c.text, c.width, c.size, c.cut);
      const std::string tail = std::string(c.cut.mark) + std::string(c.cut.end);
      if (c.whole) {
        EXPECT_EQ(got, c.text + std::string(c.cut.end));
        EXPECT_LE(ui::text_width_at(got, c.size), c.width);
        return;
      }
      ASSERT_TRUE(got.ends_with(tail)) << got;
      const std::string kept = got.substr(0, got.size() - tail.size());
      EXPECT_TRUE(c.text.starts_with(kept)) << got;
      EXPECT_TRUE(kelta_util::is_valid_utf8(kept)) << "cut inside a character: " << got;
      const auto rest = kelta_util::utf8_decode(std::string_view(c.text).substr(kept.size()));
      ASSERT_TRUE(rest && !rest->empty()) << got;
      // One character more would not fit; what was kept does, unless nothing could be.
      const std::string one_more = kept + kelta_util::utf8_encode(rest->substr(0, 1)) + tail;
      EXPECT_GT(ui::text_width_at(one_more, c.size), c.width) << got;
      if (!kept.empty()) {
        EXPECT_LE(ui::text_width_at(got, c.size), c.width) << got;
      }
      EXPECT_EQ(kept.empty(), c.width < 10) << got;
    });
  }
}

// The mark never lies on its window's border or past the edge of a window that paints a
// surface of its own: a selectable flush with a bordered window's edge (a row of settings
// tabs) keeps its mark a point inside the border; a window that paints nothing lets the mark
// reach past its edge but not past the screen's.
TEST(KeyboardModel, TheMarkStaysInsideTheWindowItWouldMergeWith) {
  struct Case {
    const char* name;
    ImVec2 pos;
    ImGuiWindowFlags flags;
    float border;
    bool kept_in_window;  // else it may reach past the window, on the screen
  } cases[] = {
      {"bordered window", ImVec2(100, 100), 0, 1.0f, true},
      {"window with a surface and no border", ImVec2(100, 100), 0, 0.0f, true},
      {"bare window in the screen", ImVec2(100, 100), ImGuiWindowFlags_NoBackground, 0.0f, false},
      {"bare window at the screen's corner", ImVec2(0, 0), ImGuiWindowFlags_NoBackground, 0.0f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessUi ui(HeadlessUi::Options{ImVec2(800, 600), std::nullopt});
    ImVec2 window_min, window_max;
    std::function<void()> draw = [&] {
      ImGui::SetNextWindowPos(c.pos);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, c.border);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::Begin("edge", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                       c.flags);
      ImGui::PopStyleVar(2);
      ui::KeyScope keys("edge_scope");
      ui::selectable_button("First tab", true);
      ImGui::SameLine();
      ui::selectable_button("Second tab", false);
      window_min = ImGui::GetWindowPos();
      window_max = ImVec2(window_min.x + ImGui::GetWindowWidth(), window_min.y + ImGui::GetWindowHeight());
      ImGui::End();
    };
    ui.frame(draw);
    ui.settle(draw);
    ui.named_key(ImGuiKey_Tab, draw);
    ui.named_key(ImGuiKey_Tab, draw);  // round to the first, at the window's edge
    auto mark = ui::focus_mark();
    ASSERT_TRUE(mark);
    ASSERT_EQ(mark->label, "First tab");
    auto item = *ui.items().find("First tab");
    if (c.kept_in_window) {
      EXPECT_GE(mark->x, window_min.x + c.border + 1);
      EXPECT_GE(mark->y, window_min.y + c.border + 1);
    } else {
      EXPECT_LT(mark->x, std::max(item.x, 0.0f) + 1);
      EXPECT_GE(mark->x, 0);
      EXPECT_GE(mark->y, 0);
    }
    // Round the item still: the same size as its item or larger on every side it could keep.
    EXPECT_LE(mark->x + mark->w, window_max.x + (c.kept_in_window ? 0.0f : ui::focus_mark_reach));
    EXPECT_GT(mark->x + mark->w, item.x + item.w);
    EXPECT_GT(mark->y + mark->h, item.y + item.h);
  }
}
