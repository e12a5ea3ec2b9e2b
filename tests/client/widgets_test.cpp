// Widgets of the shell's layer drawn in a headless context.
#include "kelta/client/widgets.hpp"

#include <gtest/gtest.h>

#include <cmath>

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
