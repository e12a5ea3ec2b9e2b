// Widgets of the shell's layer drawn in a headless context.
#include "kelta/client/widgets.hpp"

#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <cmath>
#include <functional>
#include <string>

#include "kelta/client/headless.hpp"

using namespace kelta_client;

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
         ui::input_text_sized("##f", v, ImVec2(200, 30), "User name", ImGuiInputTextFlags_EnterReturnsTrue);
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
