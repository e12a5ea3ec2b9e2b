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

// Set in the toolkit's memory of a box window (kept by title) once the user resized it.
ImGuiID user_sized_key() {
  static const ImGuiID key = ImHashStr("kelta_message_box_user_sized");
  return key;
}

bool user_sized(const std::string& title) {
  ImGuiWindow* window = ImGui::FindWindowByName(title.c_str());
  return window && window->StateStorage.GetBool(user_sized_key(), false);
}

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

float message_box_window_height(std::string_view message) {
  std::size_t lines = 0;
  if (!message.empty()) {
    lines = static_cast<std::size_t>(std::count(message.begin(), message.end(), '\n'));
    if (message.back() != '\n') ++lines;
  }
  std::size_t estimate = (message.size() + 49) / 50;
  std::size_t n = std::max<std::size_t>({1, lines, estimate});
  float body = std::clamp(20.0f * static_cast<float>(n), 60.0f, 200.0f);
  return std::clamp(body + 120.0f, 150.0f, 400.0f);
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

  if (box.auto_close) {
    if (clock_() - box.created >= *box.auto_close) {
      closed = true;
      result = message_box_ok;
    } else {
      request_repaint_after(std::chrono::milliseconds(100));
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
  const ImVec2 computed(std::clamp(std::ceil(title_width), 400.0f, 600.0f),
                        message_box_window_height(box.message));
  // The toolkit remembers a size per title: each box gets the size its message needs, unless
  // the user resized a box of this title, whose size then carries over.
  const bool keep_user_size = user_sized(title);
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(computed, just_shown && !keep_user_size ? ImGuiCond_Always
                                                                   : ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSizeConstraints(ImVec2(300, 150), ImVec2(600, 400));
  // Focus only once: taking it every frame would cancel a press on the backdrop.
  if (just_shown) ImGui::SetNextWindowFocus();
  bool ok = false;
  // The title bar takes the font current at Begin; the content goes back to body text.
  ImFont* body_font = gui_fonts().font(FontFamily::Proportional, body_font_size);
  if (heading) ImGui::PushFont(heading);
  ImGui::Begin(title.c_str(), nullptr, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove);
  kelta_gui::ui::record_window_title(title);
  if (body_font) ImGui::PushFont(body_font);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (!just_shown && !keep_user_size &&
      (std::fabs(window->SizeFull.x - computed.x) > 0.5f || std::fabs(window->SizeFull.y - computed.y) > 0.5f))
    window->StateStorage.SetBool(user_sized_key(), true);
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
    return result;
  }
  return message_box_none;
}

}  // namespace kelta_gui
