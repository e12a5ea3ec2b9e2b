// The QR window: its body, and the login screen's per-frame QR step that takes the threads'
// results, draws the window, starts new codes and completes a confirmed login.
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/message_box.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/login/login_view.hpp"
#include "kelta/login/login_windows.hpp"

namespace kelta_login {
namespace {

using kelta_i18n::tr;

ImVec4 rgb(int r, int g, int b) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); }
void space(float h) { ImGui::Dummy(ImVec2(0, h)); }

// `text` centred in the room left on the line, broken into lines that fit it (at most
// `max_lines`, 0: any number).
void centred_label(std::string_view text, float size, const ImVec4& color, std::size_t max_lines = 0) {
  const float left = ImGui::GetCursorPosX();
  const float width = ImGui::GetContentRegionAvail().x;
  kelta_gui::ScopedFont font(size);
  ImGui::SetCursorPosX(left);
  kelta_gui::ui::centred_wrapped_text(text, color, width, max_lines);
}

// A turning arc, centred; recorded as "qr_spinner".
void spinner() {
  constexpr float radius = 14, thickness = 3;
  float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - 2 * radius) * 0.5f));
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(2 * radius, 2 * radius));
  kelta_gui::ui::record_item("qr_spinner", "spinner");
  ImVec2 centre(pos.x + radius, pos.y + radius);
  float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(centre, radius - thickness, start, start + 4.5f, 24);
  dl->PathStroke(IM_COL32(5, 69, 212, 255), 0, thickness);
}

std::string_view status_line(QrStatus status) {
  switch (status) {
    case QrStatus::Pending: return "Waiting for scan";
    case QrStatus::Scanned: return "Scanned, waiting for confirmation";
    case QrStatus::Confirmed: return "Login successful";
    case QrStatus::Expired: return "QR code expired";
    case QrStatus::Invalid: return "QR code invalid";
  }
  return "";
}

ImVec4 status_color(QrStatus status) {
  switch (status) {
    case QrStatus::Pending: return rgb(160, 160, 160);
    case QrStatus::Scanned: return rgb(249, 115, 22);
    case QrStatus::Confirmed: return rgb(34, 197, 94);
    case QrStatus::Expired:
    case QrStatus::Invalid: return rgb(255, 0, 0);
  }
  return rgb(160, 160, 160);
}

}  // namespace

std::optional<kelta_gui::TextureHandle> load_qr_texture(const kelta_gui::Image& picture) {
  return kelta_gui::load_texture_from_image(picture, "qr_code");
}

void qr_login_view(const QrFlow& qr, const std::optional<kelta_gui::TextureHandle>& texture,
                   const std::function<void(kelta_gui::Clock::duration)>& repaint_after, QrWindowAsks& asks) {
  float avail = ImGui::GetContentRegionAvail().x;
  space(10);
  if (qr.generating()) {
    space(80);
    spinner();
    centred_label(tr("qr_login.generating"), ImGui::GetFontSize(), ImGui::GetStyleColorVec4(ImGuiCol_Text));
    space(80);
  } else if (!texture && !qr.error()) {
    asks.refresh = true;  // the first frame after opening asks for the first code
    space(80);
    spinner();
    space(80);
  } else if (!texture) {
    space(80);
    // The generator's failure, which may carry a server's whole reply: the lines the space
    // between the code's place and the status line holds.
    centred_label(*qr.error(), ImGui::GetFontSize(), rgb(255, 0, 0), 4);
    space(80);
  } else {
    const kelta_gui::Texture& tex = **texture;
    ImVec2 size = fit_within(static_cast<float>(tex.width()), static_cast<float>(tex.height()), ImVec2(200, 200));
    float box_left = ImGui::GetCursorPosX() + std::max(0.0f, (avail - 200) * 0.5f);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - size.x) * 0.5f));
    float top = ImGui::GetCursorPosY();
    ImGui::Image(tex.texture_id(), size);
    kelta_gui::ui::record_item("qr_code", "image");
    if (qr.status() != QrStatus::Pending) {
      std::string text;
      float font = 16;
      ImVec4 color = rgb(100, 100, 100);
      if (qr.status() == QrStatus::Scanned) {
        text = tr("qr_login.scanned_wait");
        color = rgb(5, 69, 212);
      } else if (qr.status() == QrStatus::Confirmed) {
        text = tr("qr_login.confirmed");
        font = 18;
        color = rgb(34, 197, 94);
      } else {
        text = tr("qr_login.expired_refresh");
      }
      float after = ImGui::GetCursorPosY();
      // Over the picture, centred in its 200 x 200 box, on a light plate: the code's dark
      // modules right behind the letters would make them unreadable.
      // A text longer than the box is broken into lines: it stays on the picture, its plate
      // reaching past the picture's edges by its padding at the most.
      constexpr float pad = 8;
      constexpr float column = 200;
      ImVec2 block;
      {
        kelta_gui::ScopedFont f(font);
        auto shown = kelta_gui::prepare_text(text);
        block = ImGui::CalcTextSize(shown.c_str(), nullptr, false, column);
      }
      float text_top = top + std::max(0.0f, (200 - block.y) * 0.5f);
      ImVec2 window_pos = ImGui::GetWindowPos();
      ImVec2 origin(window_pos.x - ImGui::GetScrollX(), window_pos.y - ImGui::GetScrollY());
      // The lines are centred in the box.
      float text_left = box_left + std::max(0.0f, (200 - block.x) * 0.5f);
      ImVec2 plate_min(origin.x + text_left - pad, origin.y + text_top - pad);
      ImVec2 plate_max(origin.x + text_left + block.x + pad, origin.y + text_top + block.y + pad);
      ImGui::GetWindowDrawList()->AddRectFilled(plate_min, plate_max, qr_overlay_plate_color, 6.0f);
      kelta_gui::item_recorder().record({ImGui::GetCurrentWindow()->Name, "qr_overlay_plate", "plate", plate_min.x,
                              plate_min.y, plate_max.x - plate_min.x, plate_max.y - plate_min.y});
      ImGui::SetCursorPos(ImVec2(box_left, text_top));
      {
        kelta_gui::ScopedFont f(font);
        kelta_gui::ui::centred_wrapped_text(text, color, column);
      }
      ImGui::SetCursorPosY(after);
    }
  }

  space(10);
  centred_label(status_line(qr.status()), 14, status_color(qr.status()));
  if (qr.status() == QrStatus::Pending) {
    if (auto left = qr.remaining_time()) {
      centred_label(qr_countdown_text(*left), 12, rgb(160, 160, 160));
      repaint_after(std::chrono::seconds(1));
    }
  }
  space(15);
  centred_label(tr("qr_login.scan_tip"), 12, rgb(100, 100, 100));
  space(15);

  bool refresh_shown = qr.status() == QrStatus::Pending || qr.status() == QrStatus::Expired ||
                       qr.status() == QrStatus::Invalid;
  if (refresh_shown) {
    kelta_gui::ui::next_item_role(kelta_gui::ui::KeyRole::Default);
    if (kelta_gui::ui::button(tr("common.refresh") + "##qr_refresh")) asks.refresh = true;
    ImGui::SameLine();
  }
  kelta_gui::ui::next_item_role(kelta_gui::ui::KeyRole::Cancel);
  if (kelta_gui::ui::button(tr("common.cancel") + "##qr_cancel")) asks.close = true;
}

void LoginView::qr_step() {
  // 1-4. The threads' results; a new code's picture, decoded by the generator, is uploaded here.
  QrFlow& qr = flow_.qr();
  QrFlow::Reports reports = qr.take_reports();
  QrWindowAsks asks{.refresh = false, .close = reports.success.has_value()};
  if (reports.picture) {
    qr_texture_ = load_qr_texture(*reports.picture);
    if (!qr_texture_) qr.picture_failed();
  }

  // 5. A click beside the window closes it.
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  if (kelta_gui::show_sized_area("##qr_login_backdrop", vp->Pos, vp->Size)) asks.close = true;

  // 6.
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(320, 400), ImGuiCond_Always);
  ImGui::SetNextWindowSizeConstraints(ImVec2(320, 400), ImVec2(320, 400));
  kelta_gui::ui::KeyScope keys("qr_login_window");
  auto title = kelta_gui::prepare_text(tr("qr_login.title")) + "###qr_login_window";
  ImGui::Begin(title.c_str(), nullptr,
               ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings);
  kelta_gui::ui::record_window_title(title);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  const auto& repaint_after = flow_.context().repaint_after;
  qr_login_view(qr, qr_texture_, repaint_after, asks);
  ImGui::End();

  // 7. A new code, unless one is being generated.
  if (asks.refresh && flow_.refresh_qr_code()) qr_texture_.reset();

  // 8.
  if (asks.close) qr.stop_polling();

  // 9.
  if (qr.status() == QrStatus::Pending || qr.status() == QrStatus::Scanned) repaint_after(std::chrono::seconds(1));

  // 10.
  if (reports.success) flow_.finish_qr_login(*reports.success);
}

}  // namespace kelta_login
