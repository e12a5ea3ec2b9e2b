#include "kelta/gui/message_box.hpp"

#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"

namespace kelta_gui {
namespace {

constexpr const char* backdrop_id = "##kelta_message_box_backdrop";
// The tallest a box grows to fit its message; a longer one scrolls inside it.
constexpr float max_box_height = 400.0f;

}  // namespace

std::string_view message_box_icon(MessageBoxKind kind) {
  switch (kind) {
    case MessageBoxKind::Info: return "\u2139";
    case MessageBoxKind::Warning: return "\u26A0";
    case MessageBoxKind::Error: return "\u2716";
    case MessageBoxKind::Success: return "\u2713";
  }
  return "";
}

ImU32 message_box_color(MessageBoxKind kind) {
  switch (kind) {
    case MessageBoxKind::Info: return IM_COL32(0x34, 0x98, 0xDB, 0xFF);
    case MessageBoxKind::Warning: return IM_COL32(0xF3, 0x9C, 0x12, 0xFF);
    case MessageBoxKind::Error: return IM_COL32(0xE7, 0x4C, 0x3C, 0xFF);
    case MessageBoxKind::Success: return IM_COL32(0x2E, 0xCC, 0x71, 0xFF);
  }
  return IM_COL32_WHITE;
}

MessageBoxManager::MessageBoxManager() : MessageBoxManager(ClockFn{}) {}

MessageBoxManager::MessageBoxManager(ClockFn clock)
    : queue_(std::make_shared<Queue>()), clock_(clock ? std::move(clock) : ClockFn([] { return Clock::now(); })) {}

void MessageBoxManager::show(MessageBoxKind kind, std::string_view title, std::string_view message,
                             bool auto_close) const {
  MessageBox box;
  // Messages carry server texts of any size: cut once here, not in every frame.
  box.title = bounded_shown_text(title);
  box.message = bounded_shown_text(message);
  box.ok_text = kelta_i18n::tr("common.ok");
  box.created = clock_();
  if (auto_close) box.auto_close = message_box_auto_close;
  box.kind = kind;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->boxes.push_back(std::move(box));
  }
  request_repaint();
}

std::size_t MessageBoxManager::queued() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->boxes.size();
}

bool show_sized_area(const char* id, const ImVec2& pos, const ImVec2& size) {
  ImGui::SetNextWindowPos(pos, ImGuiCond_Always);
  ImGui::SetNextWindowSize(size, ImGuiCond_Always);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin(id, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  bool clicked = ImGui::InvisibleButton("##area", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)),
                                        ImGuiButtonFlags_MouseButtonLeft);
  ImGui::End();
  ImGui::PopStyleVar(2);
  return clicked;
}

std::uint8_t MessageBoxManager::render() {
  bool just_shown = false;
  if (!current) {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->boxes.empty()) {
      current = std::move(queue_->boxes.front());
      queue_->boxes.pop_front();
      last_result = message_box_none;
      just_shown = true;
    }
  }
  if (!current) return message_box_none;

  bool closed = false;
  std::uint8_t result = message_box_none;
  const MessageBox& box = *current;
  // Each box takes the keyboard afresh from whatever lies beneath: Enter is OK, and Escape
  // cancels in the frame it is pressed (the box is above everything).
  if (just_shown) ++shown_;
  ui::KeyScope keys(fmt::format("message_box_{}_{}", static_cast<const void*>(this), shown_));

  bool timed_out = false;
  if (box.auto_close) {
    const Clock::duration left = box.created + *box.auto_close - clock_();
    if (left <= Clock::duration::zero()) {
      closed = timed_out = true;
      result = message_box_ok;
    } else {
      // Every 100 ms, and at the very moment it is due.
      request_repaint_after(std::min<Clock::duration>(std::chrono::milliseconds(100), left));
    }
  }

  const ImGuiViewport* vp = ImGui::GetMainViewport();
  if (show_sized_area(backdrop_id, vp->Pos, vp->Size)) {
    closed = true;
    result = message_box_cancelled;
  }

  std::string title = prepare_text(box.title);
  // 400 wide, or as wide as the title needs (up to the largest size a box takes): the title
  // bar cuts off what does not fit, and a translated title runs longer than the English one.
  ImFont* heading = gui_fonts().font(FontFamily::Proportional, heading_font_size);
  const float title_width =
      (heading ? heading->CalcTextSizeA(heading->FontSize, FLT_MAX, 0.0f, title.c_str()).x
               : ImGui::CalcTextSize(title.c_str()).x) +
      2 * ImGui::GetStyle().FramePadding.x + 2 * ImGui::GetStyle().WindowBorderSize;
  // As tall as its content (a two-line message makes a small box), up to the tallest.
  const float width = std::clamp(std::ceil(title_width), 400.0f, 600.0f);
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f),
                                      ImVec2(width, std::min(max_box_height, std::max(vp->Size.y, 1.0f))));
  // Focus only once: taking it every frame would cancel a press on the backdrop.
  if (just_shown) ImGui::SetNextWindowFocus();
  bool ok = false;
  // The title bar takes the font current at Begin; the content goes back to body text.
  ImFont* body_font = gui_fonts().font(FontFamily::Proportional, body_font_size);
  if (heading) ImGui::PushFont(heading);
  ImGui::Begin(title.c_str(), nullptr,
               ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
  kelta_gui::ui::record_window_title(title);
  if (body_font) ImGui::PushFont(body_font);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGui::BringWindowToDisplayFront(window);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 12));
  {
    ScopedFont icon(24.0f);
    ui::text_colored(ImGui::ColorConvertU32ToFloat4(message_box_color(box.kind)),
                     message_box_icon(box.kind));
  }
  ImGui::SameLine(0, 10);
  ImGui::BeginGroup();
  float wrap = ImGui::GetCursorPosX() + std::max(ImGui::GetContentRegionAvail().x - 10.0f, 1.0f);
  ImGui::PushTextWrapPos(wrap);
  {
    ScopedFont body(14.0f);
    ui::text(box.message);
  }
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  ImGui::Dummy(ImVec2(0, 20));
  {
    auto label = box.ok_text + "##message_box_ok";
    float w = ui::text_width(box.ok_text) + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(),
                                  ImGui::GetWindowContentRegionMax().x - w));
    ui::next_item_role(ui::KeyRole::Default);
    ok = ui::button(label);
  }
  ImGui::PopStyleVar();
  if (body_font) ImGui::PopFont();
  ImGui::End();
  if (heading) ImGui::PopFont();
  if (ok) {
    closed = true;
    result = message_box_ok;
  }

  if (ui::escape_pressed()) {
    closed = true;
    result = message_box_cancelled;
  }

  if (closed) {
    current.reset();
    last_result = result;
    // The frame without the box (or with the next one) is drawn at once, not at the next
    // scheduled repaint.
    request_repaint();
    // An Enter meant for a box that went by itself must not repeat what lies beneath.
    if (timed_out && result == message_box_ok) ui::hold_keys_after_close();
    return result;
  }
  return message_box_none;
}

}  // namespace kelta_gui
