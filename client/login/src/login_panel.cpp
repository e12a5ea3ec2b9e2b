// What the login screen draws: the background, the centred login panel with the welcome
// block, the form, the links row and the action bar, and the frame's input query.
#include <SDL_scancode.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "kelta/client/pictures.hpp"
#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/login/login_view.hpp"
#include "kelta/login/login_windows.hpp"

namespace kelta_login {
namespace {

using kelta_i18n::tr;

ImVec4 rgb(int r, int g, int b) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); }

void space(float h) { ImGui::Dummy(ImVec2(0, h)); }

constexpr const char* login_area_id = "##login_screen";

// Text of a given size and colour, centred in a column `width` wide that starts at the
// current indent; a text too long for the column (a title in some languages) is broken
// into centred lines rather than running past the panel.
void centred_text(std::string_view text, float size, const ImVec4& color, float width) {
  kelta_gui::ScopedFont font(size);
  kelta_gui::ui::centred_wrapped_text(text, color, width);
}

// The gap kept between two links (or checkboxes) of one row.
constexpr float row_gap = 12;
// The check boxes' row: the gap between the two, and their labels' size when the body size
// does not leave room for both on one line.
constexpr float checkbox_gap = 8;
constexpr float checkbox_small_size = 14;

// The gradient texture of the frame being drawn; replaced (and the older one released)
// only after that frame was rendered.
std::optional<kelta_gui::TextureHandle>& gradient_texture() {
  static auto* t = new std::optional<kelta_gui::TextureHandle>;
  return *t;
}

}  // namespace

LoginInputState login_input_state(bool focused) {
  const ImGuiIO& io = ImGui::GetIO();
  LoginInputState state;
  state.focused = focused;
  // The toolkit of this version names no K key: the window shell files keys by scan code.
  state.settings_shortcut = io.KeyCtrl && io.KeyAlt && ImGui::IsKeyPressed(SDL_SCANCODE_K, false);
  return state;
}

void LoginView::login_background(bool focused) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos, ImGuiCond_Always);
  ImGui::SetNextWindowSize(vp->WorkSize, ImGuiCond_Always);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::Begin(login_area_id, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar(3);

  ImVec2 origin = ImGui::GetCursorScreenPos();
  ImVec2 avail = ImGui::GetContentRegionAvail();
  ImDrawList* dl = ImGui::GetWindowDrawList();

  // 1. The background, only with the focus and a picture to show.
  if (focused && background_texture_) {
    if (flow_.context().config->values().background) {
      const kelta_gui::Texture& tex = **background_texture_;
      // Cover the area, keeping the proportions; what sticks out is cut off.
      float scale = std::max(avail.x / static_cast<float>(std::max(tex.width(), 1)),
                             avail.y / static_cast<float>(std::max(tex.height(), 1)));
      ImVec2 size(tex.width() * scale, tex.height() * scale);
      ImVec2 min(origin.x + (avail.x - size.x) * 0.5f, origin.y + (avail.y - size.y) * 0.5f);
      dl->PushClipRect(origin, ImVec2(origin.x + avail.x, origin.y + avail.y), true);
      dl->AddImage(tex.texture_id(), min, ImVec2(min.x + size.x, min.y + size.y));
      dl->PopClipRect();
    } else {
      gradient_texture() = kelta_gui::load_texture_from_image(kelta_client::background_gradient_image(), "gradient_bg");
      if (gradient_texture())
        dl->AddImage((*gradient_texture())->texture_id(), origin,
                     ImVec2(origin.x + avail.x, origin.y + avail.y), ImVec2(0, 0), ImVec2(1, 1));
    }
  }

  // 2. Widths.
  layout_.update(avail.x);

  // 3. The panel, centred; its frame is painted behind the content once the content's
  // height is known. On a screen too short for the whole panel (Russian at 800 x 600, whose
  // rows wrap) the margins above and below the content give up what it lacks, down to
  // least_margin_y, rather than the panel running off the screen.
  constexpr float margin = 24, least_margin_y = 12;
  const float margin_y =
      content_height_ > 0 ? std::clamp(std::floor((avail.y - content_height_) * 0.5f), least_margin_y, margin) : margin;
  float outer_width = layout_.panel_width + 2 * margin;
  float outer_height = content_height_ > 0 ? content_height_ + 2 * margin_y : 0;
  ImVec2 panel_min(std::floor(origin.x + (avail.x - outer_width) * 0.5f),
                   std::floor(origin.y + (avail.y - outer_height) * 0.5f));
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 0));
  float column_x = panel_min.x + margin + (layout_.panel_width - layout_.form_width) * 0.5f;
  ImGui::SetCursorScreenPos(ImVec2(column_x, panel_min.y + margin_y));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(layout_.form_width);
  welcome_block();
  space(20);
  {
    // Indent(0) would mean the default indent: only move when there is a margin.
    float indent = std::max(0.0f, (layout_.form_width - layout_.field_width) * 0.5f);
    if (indent > 0) ImGui::Indent(indent);
    login_form(layout_.field_width);
    if (indent > 0) ImGui::Unindent(indent);
  }
  login_action_bar(rgb(170, 170, 170));
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  float content_height = ImGui::GetItemRectSize().y;
  if (std::fabs(content_height - content_height_) > 0.5f) {
    content_height_ = content_height;
    kelta_gui::layout_changed();  // placed by a guessed height: laid out again before it is shown
  }
  float measured = content_height + 2 * margin_y;
  dl->ChannelsSetCurrent(0);
  ImVec2 panel_max(panel_min.x + outer_width, panel_min.y + measured);
  kelta_gui::item_recorder().record({ImGui::GetCurrentWindow()->Name, "login_panel", "panel", panel_min.x, panel_min.y,
                          outer_width, measured});
  dl->AddRectFilled(panel_min, panel_max, login_panel_fill, 12.0f);
  dl->AddRect(panel_min, panel_max, IM_COL32(200, 200, 200, 255), 12.0f, 0, 1.0f);
  dl->ChannelsMerge();
  ImGui::End();
  // An area that never comes to the front is filed behind the windows there are when it is
  // made, so the footer, made later, would lie under this one: it goes behind them all.
  if (ImGuiWindow* area = ImGui::FindWindowByName(login_area_id))
    ImGui::BringWindowToDisplayBack(area);
}

void LoginView::welcome_block() {
  float width = layout_.form_width;
  ImVec2 size(128, 128);
  if (logo_texture_) size = fit_within(static_cast<float>((*logo_texture_)->width()),
                                      static_cast<float>((*logo_texture_)->height()), size);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (width - size.x) * 0.5f));
  if (logo_texture_) {
    ImGui::Image((*logo_texture_)->texture_id(), size);
  } else {
    ImGui::Dummy(size);
  }
  space(12);
  centred_text(tr("login.welcome"), 20, rgb(46, 46, 46), width);
}

void LoginView::mac_mode_view() {
  float width = layout_.field_width;
  centred_text(tr("login.mac_mode"), 16, rgb(0x2E, 0x2E, 0x2E), width);
  space(8);
  centred_text(fmt::format("MAC: {}", flow_.mac_address()), 14, rgb(0x64, 0x64, 0x64), width);
}

void LoginView::checkbox_row(float width) {
  // The boxes are as high as the row, whatever their labels' size.
  auto push_row_padding = [] {
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x,
                                                           std::max(0.0f, (20.0f - ImGui::GetFontSize()) * 0.5f)));
  };
  float row_x = ImGui::GetCursorScreenPos().x;
  auto auto_label = tr("login.auto_login") + "##login_autologin";
  auto save_label = tr("login.save_password") + "##login_save_password";
  // One line when both boxes fit it (English at 1200 points takes 274 of the 272 without any
  // gap): at the body size, else with their labels a size smaller; a second line only when
  // they fit neither way. The row stays 20 high.
  auto fits = [&] {
    push_row_padding();
    const float need =
        kelta_gui::ui::checkbox_width(auto_label) + checkbox_gap + kelta_gui::ui::checkbox_width(save_label);
    ImGui::PopStyleVar();
    return need <= width;
  };
  std::optional<kelta_gui::ScopedFont> smaller;
  if (!fits()) {
    smaller.emplace(checkbox_small_size);
    if (!fits()) smaller.reset();
  }
  push_row_padding();
  LoginForm& form = flow_.form();
  if (kelta_gui::ui::checkbox(auto_label, form.autologin)) flow_.store_autologin();
  kelta_gui::ui::align_right_or_wrap(kelta_gui::ui::checkbox_width(save_label), row_x, width, checkbox_gap);
  if (kelta_gui::ui::checkbox(save_label, form.save_password)) flow_.store_save_password();
  ImGui::PopStyleVar();
}

void LoginView::login_form(float width) {
  if (flow_.mac_mode()) {
    space(20);
    mac_mode_view();
    space(20);
  } else {
    // Enter in either field is the login button's (the default button of the screen).
    space(16);
    kelta_gui::ui::input_text_sized("##login_username", flow_.form().username,
                                    {.size = ImVec2(width, 36), .hint = tr("login.username")});
    space(12);
    kelta_gui::ui::input_text_sized(
        "##login_password", flow_.form().password,
        {.size = ImVec2(width, 36), .hint = tr("login.password"), .flags = ImGuiInputTextFlags_Password});
    // Answered in the frame that read it: the request leaves now, not after this frame is
    // drawn and the default button takes the Enter in the next one.
    namespace ui = kelta_gui::ui;
    if (ui::enter_pressed() && !flow_.login_running() &&
        (ui::keyboard_focused(ImGui::GetID("##login_username")) || ui::keyboard_focused(ImGui::GetID("##login_password")))) {
      flow_.submit_login();
      enter_answered_ = 2;
    }
    space(12);
    checkbox_row(width);
  }
  space(16);
  const bool login_running = flow_.login_running();
  auto label = tr(login_running ? "login.logging_in" : "login.login_button") + "##login_button";
  kelta_gui::ui::next_item_role(kelta_gui::ui::KeyRole::Default);
  const bool pressed =
      kelta_gui::ui::colored_button(label, ImVec2(width, 40), IM_COL32(0x05, 0x45, 0xD4, 0xFF), IM_COL32_WHITE);
  const bool answered = enter_answered_ > 0 && kelta_gui::ui::last_item_entered();
  if (enter_answered_ > 0) --enter_answered_;
  if (pressed && !login_running && !answered) flow_.submit_login();
  space(12);
  login_links_row(width);
}

void LoginView::login_links_row(float width) {
  // The row is 20 high whatever the text height; its links stand vertically centred in it.
  constexpr float row_height = 20;
  ImVec2 row = ImGui::GetCursorScreenPos();
  float row_x = row.x;
  ImGui::SetCursorScreenPos(
      ImVec2(row.x, row.y + std::max(0.0f, (row_height - ImGui::GetTextLineHeight()) * 0.5f)));
  float top_pad = ImGui::GetCursorScreenPos().y - row.y;
  ImGui::BeginGroup();
  auto no_account = tr("login.no_account");
  kelta_gui::ui::text(no_account);
  kelta_gui::ui::record_item(no_account, "label");
  // A register link too long for the rest of the line goes to the next one.
  auto register_label = tr("login.register") + "##login_register";
  kelta_gui::ui::same_line_or_wrap(kelta_gui::ui::text_width(kelta_gui::visible_label(register_label)), row_x, width, ImGui::GetStyle().ItemSpacing.x);
  if (kelta_gui::ui::link(register_label)) open_registration();
  // A QR link that does not fit beside the others goes to the next line, on the right.
  auto qr_label = tr("login.qr_login") + "##login_qr";
  kelta_gui::ui::align_right_or_wrap(kelta_gui::ui::text_width(kelta_gui::visible_label(qr_label)), row_x, width, row_gap);
  if (kelta_gui::ui::link(qr_label)) open_qr();
  ImGui::EndGroup();
  float used = ImGui::GetItemRectMax().y - row.y + top_pad;
  ImGui::SetCursorScreenPos(row);
  ImGui::Dummy(ImVec2(width, std::max({row_height, ImGui::GetTextLineHeight(), used})));
}

void LoginView::login_action_bar(const ImVec4& link_color) {
  space(16);
  space(6);
  {
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + layout_.form_width, p.y),
                                        ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
    ImGui::Dummy(ImVec2(layout_.form_width, 1));
  }
  space(6);
  space(8);
  {
    kelta_gui::ScopedFont font(11);
    // The links follow each other with a divider between; one that does not fit what is
    // left of the line starts the next line (without a divider in front).
    float row_x = ImGui::GetCursorScreenPos().x;
    float row_right = row_x + layout_.form_width;
    float spacing = ImGui::GetStyle().ItemSpacing.x;
    bool first = true;
    auto bar = [&](std::string_view label) {
      if (!first) {
        float divider_w = kelta_gui::ui::text_width("|");
        float need = spacing + divider_w + spacing + kelta_gui::ui::text_width(kelta_gui::visible_label(label));
        ImGui::SameLine(0, 0);
        if (ImGui::GetCursorScreenPos().x + need <= row_right + 0.5f) {
          ImGui::SameLine();
          kelta_gui::ui::text_colored(link_color, "|");
          kelta_gui::ui::record_item("|", "label");
          ImGui::SameLine();
        } else {
          kelta_gui::ui::wrap_row(row_x);
        }
      }
      first = false;
      return kelta_gui::ui::link(label, link_color);
    };
    if (bar(tr("direct_connect.title") + "##bar_direct")) flow_.direct_connect().open();
    if (bar(tr("settings.title") + "##bar_settings")) toggle_settings();
    // Last in the order, and never reached by Shift+Tab from the first field round the end.
    auto ends_session = [&](std::string_view label) {
      kelta_gui::ui::next_item_ends_session();
      return bar(label);
    };
    if (ends_session(tr("system.reboot") + "##bar_reboot")) flow_.reboot_system();
    if (ends_session(tr("system.shutdown") + "##bar_shutdown")) flow_.shutdown_system();
  }
  space(4);
}

}  // namespace kelta_login
