#include "kelta/vm/vm_view.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "kelta/connection/option_probe.hpp"
#include "kelta/client/pictures.hpp"
#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/theme.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/system/dpi.hpp"
#include "kelta/sdk/log/log.hpp"

namespace kelta_vm {

using kelta_gui::Clock;
using kelta_i18n::tr;
using kelta_log::LogLevel;
namespace ui = kelta_gui::ui;

namespace {

// The background picture at an eighth of its size, each point the mean of the block it stands
// for: all the focus mark's choice of ring reads of it.
std::optional<kelta_gui::Image> background_colours(std::stop_token stop) {
  auto image = kelta_gui::decode_image(kelta_client::resource_bytes(kelta_client::ResourceId::Background), stop);
  if (!image) return std::nullopt;
  constexpr int by = 8;
  kelta_gui::Image small;
  small.width = std::max(1, image->width / by);
  small.height = std::max(1, image->height / by);
  small.rgba.resize(static_cast<std::size_t>(small.width) * small.height * 4);
  for (int y = 0; y < small.height; ++y)
    for (int x = 0; x < small.width; ++x) {
      unsigned sum[4] = {0, 0, 0, 0};
      unsigned count = 0;
      for (int v = y * by; v < std::min(image->height, (y + 1) * by); ++v)
        for (int u = x * by; u < std::min(image->width, (x + 1) * by); ++u, ++count)
          for (int c = 0; c < 4; ++c) sum[c] += image->rgba[(static_cast<std::size_t>(v) * image->width + u) * 4 + c];
      for (int c = 0; c < 4; ++c)
        small.rgba[(static_cast<std::size_t>(y) * small.width + x) * 4 + c] = static_cast<std::uint8_t>(sum[c] / count);
    }
  return small;
}

constexpr ImU32 dark_grey = IM_COL32(46, 46, 46, 255);
constexpr ImU32 red = IM_COL32(255, 0, 0, 255);

// The grid's draw-list layers: the cards with their texts, and their pictures above them.
constexpr int card_layer = 0, picture_layer = 1, card_layers = 2;

constexpr ImGuiWindowFlags area_flags =
    ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoBringToFrontOnFocus |
    ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;

ImVec4 color(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }

// The connecting overlay's texts beside the VM's id.
constexpr std::string_view overlay_dot = "\u25CF";
constexpr std::string_view overlay_id_line = "VM ID: {}";
std::vector<std::string> overlay_texts() {
  return {std::string(overlay_dot), tr("vm.connecting"), fmt::format(fmt::runtime(overlay_id_line), "")};
}

// A fixed area of its own at `pos`, without padding.
void begin_area(const char* id, ImVec2 pos, ImVec2 pivot = ImVec2(0, 0),
                ImGuiWindowFlags extra = ImGuiWindowFlags_AlwaysAutoResize) {
  ImGui::SetNextWindowPos(pos, ImGuiCond_Always, pivot);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin(id, nullptr, area_flags | extra);
}

void end_area() {
  ImGui::End();
  ImGui::PopStyleVar(2);
}

// Where a line of text goes: centred in the span from `left` across `width`, its top at `y`.
struct CentredLine {
  float left = 0, width = 0, y = 0;
  float size = 0;
  ImU32 colour = 0;
  const ImVec4* clip = nullptr;
};

void centered_text(ImDrawList* dl, const CentredLine& line, std::string_view text) {
  float w = ui::text_width_at(text, line.size);
  const ImVec2 pos(line.left + (line.width - w) / 2, line.y);
  ui::draw_text_at(dl, {.pos = pos, .size = line.size, .color = line.colour, .clip = line.clip}, text);
  ui::record_rect(text, "label", pos, ImVec2(pos.x + w, line.y + line.size));
}

// Where a picture of `tw` x `th` lies when it covers `r`, keeping its proportions.
Rect cover_rect(const Rect& r, int tw, int th) {
  float s = std::max(r.width() / static_cast<float>(tw), r.height() / static_cast<float>(th));
  ImVec2 size(static_cast<float>(tw) * s, static_cast<float>(th) * s);
  ImVec2 min(r.min.x + (r.width() - size.x) / 2, r.min.y + (r.height() - size.y) / 2);
  return Rect{min, ImVec2(min.x + size.x, min.y + size.y)};
}

}  // namespace

std::unique_ptr<VmView> VmView::create(std::string user, std::string display, Parts parts) {
  std::unique_ptr<VmView> view(new VmView(std::move(user), std::move(display), std::move(parts)));
  view->flow_.first_fetch();
  decode_card_icon_ahead();
  // The shell draws the screen in the frame that builds it; the frame after follows at once,
  // not at the next timer.
  view->flow_.context().repaint();
  return view;
}

VmView::VmView(std::string user, std::string display, Parts parts)
    : flow_(std::move(user), std::move(display), std::move(static_cast<VmFlow::Parts&>(parts))),
      card_actions_(std::move(parts.card_actions)),
      ask_dpi_(parts.ask_dpi ? std::move(parts.ask_dpi) : [] { kelta_system::refresh_dpi(); }) {}

std::unique_ptr<kelta_client::VmScreen> make_vm_screen(const kelta_client::Context& context,
                                                       const std::string& user_name,
                                                       const std::string& display_name,
                                                       std::shared_ptr<VmListShared> list_ahead) {
  VmView::Parts parts;
  parts.context = context;
  parts.list_ahead = std::move(list_ahead);
  return VmView::create(user_name, display_name, std::move(parts));
}

void VmView::handle_vm_action(const std::string& vm_id, VmAction action) {
  if (card_actions_.handle_vm_action) {
    card_actions_.handle_vm_action(*this, vm_id, action);
    return;
  }
  flow_.handle_vm_action(vm_id, action);
}

void VmView::show_connecting_overlay() {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos, ImGuiCond_Always);
  ImGui::SetNextWindowSize(vp->Size, ImGuiCond_Always);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // The backdrop takes the pointer, so the cards below cannot be clicked while connecting;
  // its empty key scope takes the keyboard from them the same way.
  ui::KeyScope keys("vm_connecting_overlay");
  ImGui::Begin("##vm_connecting_overlay", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoNav);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 max(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y);
  dl->AddRectFilled(vp->Pos, max, IM_COL32(0, 0, 0, 128), 0.0f);
  const OverlayLayout layout =
      connecting_overlay_layout(Rect{vp->Pos, max}, flow_.connecting_vm_id().has_value());
  const ImGuiStyle& style = ImGui::GetStyle();
  dl->AddRectFilled(layout.box.min, layout.box.max, ImGui::GetColorU32(ImGuiCol_WindowBg), style.WindowRounding);
  ui::record_rect("connecting", "panel", layout.box.min, layout.box.max);
  if (style.WindowBorderSize > 0)
    dl->AddRect(layout.box.min, layout.box.max, ImGui::GetColorU32(ImGuiCol_Border), style.WindowRounding, 0,
                style.WindowBorderSize);
  const float left = layout.box.min.x + overlay_margin, width = layout.box.width() - 2 * overlay_margin;
  centered_text(dl,
                {.left = left, .width = width, .y = layout.dot_top, .size = 32.0f, .colour = IM_COL32(5, 69, 212, 255)},
                overlay_dot);
  centered_text(dl, {.left = left, .width = width, .y = layout.title_top, .size = 16.0f, .colour = dark_grey},
                tr("vm.connecting"));
  if (const auto& id = flow_.connecting_vm_id())
    centered_text(
        dl, {.left = left, .width = width, .y = layout.id_top, .size = 12.0f, .colour = IM_COL32(80, 80, 80, 255)},
        ui::fit_line(fmt::format(fmt::runtime(overlay_id_line), *id), width, 12.0f));
  ImGui::End();
  ImGui::PopStyleVar(2);
}

void VmView::request_logout() {
  logout_requested_ = true;
  // The shell acts on the flag in its next frame.
  flow_.context().repaint();
  kelta_log::log_message(LogLevel::Debug, tag, "User logout");
  user_menu_open_ = false;
}

void VmView::open_change_password() {
  flow_.open_change_password();
  user_menu_open_ = false;
}

void VmView::update() {
  if (logout_requested_) return;  // the shell drops the screen before drawing it again
  // An RDP session's start needs the display's DPI, whose queries take far longer than the
  // rest of the start: asked on a worker, and kept, in the frame after the one that showed
  // the first list (or why there is none). Its ten processes beside the frames that bring
  // the list cost those frames several milliseconds of the GUI thread. kelta-connect's question
  // whether the RDP client takes its socket option, which the first session of each client
  // build would otherwise ask before its start, is asked from the same frame: its worker's
  // start took up to a millisecond of the frame that brings the cards.
  if (list_shown_ && !dpi_asked_) {
    dpi_asked_ = true;
    ask_dpi_();
    kelta_connection::probe_ipc_option_ahead(kelta_connection::kIpcOptionProbeAfterOpen);
  }
  // The screen's items; its menus and dialogs have scopes of their own.
  ui::KeyScope keys("vm_screen");
  keys.surface([this](ImVec2 at) {
    const ImGuiViewport* v = ImGui::GetMainViewport();
    return background_colour_at(Rect{v->Pos, ImVec2(v->Pos.x + v->Size.x, v->Pos.y + v->Size.y)}, at);
  });
  const kelta_client::Context& context = flow_.context();
  const bool focused = context.focused();
  context.repaint_after(vm_repaint_delay(focused, flow_.loading() || flow_.connecting(),
                                         user_menu_open_ || open_menu_vm_id_.has_value(),
                                         !flow_.vm_cards().empty()));

  if (focused && !background_texture_)
    background_texture_ =
        kelta_client::load_resource_texture(kelta_client::ResourceId::Background, "vm_background");
  // From the same frame as the DPI's question: the worker's start cost the frame that brings
  // the cards up to 3 ms. Until the colours come the mark is chosen as over the unpainted
  // window, as it was while the worker ran.
  if (dpi_asked_ && flow_.screen_options().background && !background_colours_asked_) {
    background_colours_asked_ = true;
    // No thread to spare: decoded here, once, as the mark needs it.
    if (!background_colours_ahead_.start(background_colours, context.repaint))
      background_colours_ = background_colours({});
  }

  if (!flow_.take_reports()) {
    logout_requested_ = true;
    session_expired_ = true;
    context.repaint();
    return;
  }
  if (std::string glyphs = flow_.take_list_glyphs(); !glyphs.empty()) {
    // Baked with the list, off the frame: the overlay a click on a card shows, and every
    // card's name and id, have their glyphs before the click.
    kelta_gui::gui_fonts().note_text(glyphs);
    for (std::string_view text : overlay_texts()) kelta_gui::gui_fonts().note_text(text);
  }
  if (focused) give_card_icons(flow_.vm_cards(), card_icon_);
  flow_.tick(focused);

  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const Rect window{vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y)};

  ImGui::SetNextWindowSize(vp->Size, ImGuiCond_Always);
  begin_area("##vm_background", vp->Pos, ImVec2(0, 0), ImGuiWindowFlags_NoInputs);
  vm_background(window);
  end_area();

  if (open_menu_vm_id_ && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) open_menu_vm_id_.reset();
  if (!ImGui::IsMouseDown(ImGuiMouseButton_Left) && !ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
    long_press_fired_ = false;
    drag_scrolled_ = false;
  }

  const Rect content = content_rect(vp->Pos, vp->Size);
  show_user_bar(window);
  show_refresh_bar(content);
  show_vm_list_panel(content);
  if (!flow_.error_message().empty()) show_error_text(window);
  // The toolkit files a new area that never comes to the front behind every window there is,
  // so the background, the first area, would cover the others: it goes behind them all.
  if (ImGuiWindow* background = ImGui::FindWindowByName("##vm_background"))
    ImGui::BringWindowToDisplayBack(background);

  if (flow_.change_password_open()) change_password_dialog();

  // The overlay goes first so the credential dialog lies above it and takes input.
  if (flow_.connecting()) show_connecting_overlay();
  if (flow_.reenter_open()) {
    CredentialForm& form = flow_.credential_form();
    bool open = true;
    if (auto choice = reenter_credentials_dialog(form.user_name, form.password, form.error, open))
      flow_.handle_credential_choice(*choice);
  }

  kelta_gui::MessageBoxManager& boxes = flow_.message_boxes();
  boxes.render();
  if (boxes.current && flow_.connecting()) {
    kelta_log::log_message(LogLevel::Info, tag,
                           "Error message box detected, hide loading dialog to avoid UI conflict");
    flow_.end_connecting();
  }
  if (!list_shown_ && !flow_.loading()) {
    list_shown_ = true;
    context.repaint();  // the frame that asks for the DPI follows this one at once
  }
}

// ---- background ----

void VmView::vm_background(const Rect& r) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (flow_.screen_options().background) {
    if (!background_texture_) return;
    const auto& tex = **background_texture_;
    if (tex.width() <= 0 || tex.height() <= 0) return;
    const Rect cover = cover_rect(r, tex.width(), tex.height());
    dl->AddImage(tex.texture_id(), cover.min, cover.max);
    return;
  }
  // Built once per screen; the pixels never change.
  if (!gradient_texture_) gradient_texture_ = kelta_gui::load_texture_from_image(kelta_client::background_gradient_image(), "gradient_bg_vm");
  if (gradient_texture_) dl->AddImage((*gradient_texture_)->texture_id(), r.min, r.max);
}

ImU32 VmView::background_colour_at(const Rect& r, ImVec2 at) const {
  // A card's white face lies over the picture (the star's mark is drawn on it).
  for (const Rect& face : card_faces_)
    if (at.x >= face.min.x && at.x < face.max.x && at.y >= face.min.y && at.y < face.max.y) return IM_COL32_WHITE;
  // Nothing painted: the window's dark clear colour shows.
  constexpr ImU32 unpainted = IM_COL32(12, 12, 12, 255);
  if (flow_.screen_options().background) {
    if (!background_texture_) return unpainted;
    // Until the worker has the colours, the mark is chosen as over the unpainted window (its
    // light ring has a dark edge); the worker's end asks for the frame that chooses again.
    if (!background_colours_)
      if (auto ready = background_colours_ahead_.take_if_ready()) background_colours_ = std::move(*ready);
    if (!background_colours_) return unpainted;
    const kelta_gui::Image& picture = *background_colours_;
    const Rect cover = cover_rect(r, picture.width, picture.height);
    return kelta_gui::image_colour_at(picture, cover.min, cover.max, at);
  }
  static const auto* gradient = new kelta_gui::Image(kelta_client::background_gradient_image());
  return kelta_gui::image_colour_at(*gradient, r.min, r.max, at);
}

// ---- user bar and menu ----

void VmView::show_user_bar(const Rect& window) {
  const VmScreenOptions& options = flow_.screen_options();
  const std::string user_text =
      user_button_text(flow_.display_name(), options.mac_mode, options.mac_address, flow_.user_name());
  begin_area("##vm_user_bar", ImVec2(window.max.x - 20, window.min.y + 20), ImVec2(1, 0));
  draw_user_button(user_text);
  end_area();
  if (user_menu_open_ && user_button_bottom_right_) {
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::SetNextWindowPos(*user_button_bottom_right_, ImGuiCond_Always, ImVec2(1, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, style.WindowPadding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, style.PopupRounding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, style.PopupBorderSize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, style.Colors[ImGuiCol_PopupBg]);
    ui::KeyScope menu_keys("vm_user_menu", ui::ScopeKind::Menu);
    ImGui::Begin("##vm_user_menu", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoNav);
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    vm_user_menu();
    if (menu_keys.escaped()) user_menu_open_ = false;
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
  }
}

void VmView::draw_user_button(const std::string& user_text) {
  const UserLabel& fitted = user_label_.get(user_text, 0.0f, [](std::string_view text, float) {
    return fit_user_label("\U0001F464 " + kelta_gui::bounded_shown_text(text));
  });
  ui::ScopedFontSize font(fitted.font_size);
  float w = std::max(std::min(ui::text_width_at(fitted.label, fitted.font_size) + 28.0f, 240.0f), 70.0f);
  if (ui::button(fitted.label + "##vm_user_button", ImVec2(w, 30))) toggle_user_menu();
  user_button_bottom_right_ = ImGui::GetItemRectMax();
}

void VmView::vm_user_menu() {
  if (!flow_.screen_options().mac_mode) {
    if (ui::button(tr("vm.change_password") + "##vm_menu_change_password")) open_change_password();
  }
  ui::next_item_ends_session();
  if (ui::button(tr("vm.logout") + "##vm_menu_logout")) request_logout();
}

// ---- refresh bar ----

void VmView::show_refresh_bar(const Rect& content) {
  begin_area("##vm_refresh_bar", ImVec2(content.min.x + 20, content.min.y - 50));
  refresh_button();
  end_area();
}

void VmView::refresh_button() {
  auto label = tr(flow_.loading() ? "vm.refreshing" : "vm.refresh_list") + "##vm_refresh";
  const ui::ButtonLook look{.size = ImVec2(150, 40), .fill = dark_grey, .text_color = IM_COL32_WHITE, .rounding = 20.0f};
  if (ui::filled_button(label, look) && !flow_.loading())
    flow_.refresh_vm_list();
}

// ---- error line ----

void VmView::show_error_text(const Rect& window) {
  // One line stands 200 left of the centre, 50 above the bottom; a longer text (a server's
  // error page) wraps before the screen's right edge and grows upwards, over the margin
  // below the grid, never under the footer.
  constexpr float margin = 20;
  constexpr std::size_t max_lines = 4;
  const float left = std::max(window.min.x + margin, (window.min.x + window.max.x) / 2 - 200);
  const float width = std::max(window.max.x - margin - left, 1.0f);
  const std::vector<std::string> lines = ui::wrap_lines(flow_.error_message(), width, max_lines);
  const float above = static_cast<float>(lines.empty() ? 0 : lines.size() - 1) * ImGui::GetTextLineHeightWithSpacing();
  begin_area("##vm_error_line", ImVec2(left, window.max.y - 50 - above));
  ui::text_lines(lines, color(red), width);
  end_area();
}

// ---- list and cards ----

void VmView::show_vm_list_panel(const Rect& content) {
  const int columns = grid_columns(content.width());
  const float grid_h = grid_height(flow_.vm_cards().size(), columns);
  const float max_scroll = std::max(grid_h - content.height(), 0.0f);
  const ImGuiStyle& style = ImGui::GetStyle();
  // A grid taller than the content scrolls; its bar lies just right of the cards, in the
  // margin, so the unscrolled view keeps its geometry.
  const float bar = max_scroll > 0 ? style.ScrollbarSize : 0.0f;
  ImGui::SetNextWindowPos(content.min, ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(std::max(content.width() + bar, 1.0f), std::max(content.height(), 1.0f)),
                           ImGuiCond_Always);
  ImGui::SetNextWindowContentSize(ImVec2(content.width(), grid_h));
  if (auto target = list_scroll_target(content, max_scroll)) ImGui::SetNextWindowScroll(ImVec2(-1.0f, *target));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##vm_list", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoFocusOnAppearing |
                   ImGuiWindowFlags_NoNav);
  // A press on the cards may become a drag that scrolls them (a finger on a touch screen);
  // the bar beside them has its own drag.
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
      ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
      ImGui::GetIO().MouseClickedPos[0].x < content.max.x) {
    drag_armed_ = true;
    drag_start_scroll_ = ImGui::GetScrollY();
  }
  list_scroll_ = ImGui::GetScrollY();
  vm_list_body(content);
  end_area();
}

std::optional<float> VmView::list_scroll_target(const Rect& content, float max_scroll) {
  const ImGuiIO& io = ImGui::GetIO();
  if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) drag_armed_ = false;
  std::optional<float> target;
  if (drag_armed_ && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
    drag_scrolled_ = true;
    target = drag_start_scroll_ - (io.MousePos.y - io.MouseClickedPos[0].y);
  } else if (!io.WantTextInput && !flow_.change_password_open() && !flow_.reenter_open() &&
             !flow_.connecting() && !user_menu_open_ && !flow_.message_boxes().current && !ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId)) {
    const float row = card_height + card_gap;
    if (ImGui::IsKeyPressedMap(ImGuiKey_DownArrow)) target = list_scroll_ + row;
    else if (ImGui::IsKeyPressedMap(ImGuiKey_UpArrow)) target = list_scroll_ - row;
    else if (ImGui::IsKeyPressedMap(ImGuiKey_PageDown)) target = list_scroll_ + content.height();
    else if (ImGui::IsKeyPressedMap(ImGuiKey_PageUp)) target = list_scroll_ - content.height();
    else if (ImGui::IsKeyPressedMap(ImGuiKey_Home, false)) target = 0.0f;
    else if (ImGui::IsKeyPressedMap(ImGuiKey_End, false)) target = max_scroll;
  }
  if (!target) return std::nullopt;
  const float clamped = std::clamp(*target, 0.0f, max_scroll);
  if (clamped == list_scroll_) return std::nullopt;
  return clamped;
}

void VmView::vm_list_body(const Rect& content) {
  card_faces_.clear();
  std::vector<VmCard>& vm_cards = flow_.vm_cards();
  if (vm_cards.empty()) {
    // A list that could not be fetched is not an empty one: the error line says what failed.
    if (flow_.loading() || !flow_.error_message().empty()) return;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    centered_text(dl,
                  {.left = content.min.x,
                   .width = content.width(),
                   .y = content.min.y + 100,
                   .size = 18.0f,
                   .colour = IM_COL32(120, 120, 120, 255)},
                  tr("vm.no_vm"));
    return;
  }
  const int columns = grid_columns(content.width());
  if (columns == 0) return;
  // As the frame began: a star clicked in it changes the next frame.
  const std::string favorite = flow_.favorite_vm_id();
  const ImVec2 origin(content.min.x, content.min.y - list_scroll_);
  std::vector<std::pair<std::string, VmAction>> actions;
  // The cards' pictures lie in a layer of their own above the cards, so that the grid is
  // drawn in two draw commands, whatever the number of cards: the software GL driver keeps
  // a copy of its whole fragment state (33 KB) for every draw command of a frame.
  ImGui::GetWindowDrawList()->ChannelsSplit(card_layers);
  for (std::size_t i = 0; i < vm_cards.size(); ++i) {
    ImVec2 pos = card_position(origin, i, columns);
    // Only the rows that reach into the content rectangle are drawn; the others still take
    // their turn in the keyboard's order, which scrolls the list to the one it reaches.
    if (pos.y >= content.max.y || pos.y + card_height <= content.min.y) {
      ImGui::PushID(static_cast<int>(i));
      const ImGuiID id = ImGui::GetID("##card");
      // Named only when the keyboard stands on it: the names out of view stay undecoded.
      ui::keyboard_item({.id = id,
                         .min = pos,
                         .max = ImVec2(pos.x + card_width, pos.y + card_height),
                         .label = ui::keyboard_focused(id) ? std::string_view(vm_cards[i].shown_name())
                                                           : std::string_view(),
                         .kind = ui::FocusKind::Button});
      ImGui::PopID();
      continue;
    }
    if (auto action = vm_card(i, vm_cards[i], pos, favorite))
      actions.emplace_back(vm_cards[i].info->vmid, *action);
  }
  ImGui::GetWindowDrawList()->ChannelsMerge();
  for (const auto& [id, action] : actions) handle_vm_action(id, action);
}

std::optional<VmAction> VmView::vm_card(std::size_t index, VmCard& card, ImVec2 pos,
                                       const std::string& favorite) {
  const VmInfo& vm = *card.info;
  const std::string& name = card.shown_name();
  ImGui::PushID(static_cast<int>(index));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 max(pos.x + card_width, pos.y + card_height);
  std::optional<VmAction> action;
  card_faces_.push_back(Rect{pos, max});

  // The star lies on top of the card: submitted first, it takes the pointer from the card.
  const ImVec2 star_min(max.x - 28, pos.y + 6);
  ImGui::SetCursorScreenPos(star_min);
  // The release that ends a drag of the list is no click.
  bool star_clicked = ImGui::InvisibleButton("##star", ImVec2(22, 22)) && !drag_scrolled_;
  const ImGuiID star_id = ImGui::GetItemID();
  bool star_hovered = ImGui::IsItemHovered();
  ui::record_item(name + " star", "star");

  ImGui::SetCursorScreenPos(pos);
  bool card_clicked = ImGui::InvisibleButton("##card", ImVec2(card_width, card_height)) && !drag_scrolled_;
  // Another card's open menu must not swallow the click that opens this one.
  bool card_under_pointer = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup);
  bool card_active = ImGui::IsItemActive();
  ui::record_item(name, "card");
  // The card before its star in the keyboard's order (the star is submitted first for the pointer).
  const ui::KeyAction card_keys = ui::keyboard_item(name, ui::FocusKind::Button);
  star_clicked |= ui::keyboard_item({.id = star_id,
                                     .min = star_min,
                                     .max = ImVec2(star_min.x + 22, star_min.y + 22),
                                     .label = name + " star",
                                     .kind = ui::FocusKind::Button})
                      .activate;

  dl->AddRectFilled(pos, max, IM_COL32_WHITE, 10.0f);
  dl->AddRect(pos, max, IM_COL32(230, 230, 230, 255), 10.0f, 0, 1.0f);

  const bool favorite_card = is_favorite(favorite, vm.vmid);
  {
    ImU32 star_col = favorite_card ? IM_COL32(251, 191, 36, 255)
                     : star_hovered ? IM_COL32(200, 200, 200, 255)
                                    : IM_COL32(180, 180, 180, 255);
    std::string_view glyph = favorite_card ? "\u2605" : "\u2606";
    float gw = ui::text_width_at(glyph, 18.0f);
    ui::draw_text_at(
        dl, {.pos = ImVec2(star_min.x + (22 - gw) / 2, star_min.y + (22 - 18.0f) / 2), .size = 18.0f, .color = star_col},
        glyph);
  }
  if (star_clicked) flow_.toggle_favorite(vm);

  // Inner area: the card inset by 10, top to bottom, centred; long texts are cut at its edge
  // (on the CPU: a clip rectangle of each card's own would be a draw command of each card's
  // own). The picture lies inside it.
  const float left = pos.x + 10, width = card_width - 20;
  const ImVec4 inner(left, pos.y + 10, left + width, max.y - 10);
  float y = pos.y + 10 + 10;
  const ImVec2 pic_min(left + (width - 64) / 2, y);
  if (card.icon) {
    ImU32 tint = vm.status == VmStatus::Stopped ? IM_COL32(128, 128, 128, 255) : IM_COL32_WHITE;
    dl->ChannelsSetCurrent(picture_layer);
    dl->AddImage((*card.icon)->texture_id(), pic_min, ImVec2(pic_min.x + 64, pic_min.y + 64),
                 ImVec2(0, 0), ImVec2(1, 1), tint);
    dl->ChannelsSetCurrent(card_layer);
  } else {
    centered_text(dl, {.left = left, .width = width, .y = y + 20, .size = 24.0f, .colour = dark_grey, .clip = &inner},
                  "\U0001F5A5\uFE0F");
  }
  y += 64 + 10;
  const CardText& shown =
      card.fitted.get(name, width, [&vm](std::string_view text, float w) { return card_text(vm, text, w); });
  centered_text(dl, {.left = left, .width = width, .y = y, .size = 16.0f, .colour = dark_grey, .clip = &inner},
                shown.name);
  y += 16 + 5;
  if (shown.pool) {
    centered_text(
        dl,
        {.left = left, .width = width, .y = y, .size = 12.0f, .colour = IM_COL32(120, 120, 120, 255), .clip = &inner},
        *shown.pool);
    y += 12;
  }
  y += 10;
  centered_text(
      dl, {.left = left, .width = width, .y = y, .size = 12.0f, .colour = vm_status_color(vm.status), .clip = &inner},
      vm_status_label(vm.status));

  // Secondary click: the right button, or a press held still for the long-press delay.
  bool secondary = card_under_pointer && ImGui::IsMouseClicked(ImGuiMouseButton_Right);
  const ImGuiIO& io = ImGui::GetIO();
  if (card_active && !long_press_fired_ && io.MouseDownDuration[0] * 1000.0f >= static_cast<float>(flow_.screen_options().long_press_delay_ms) &&
      io.MouseDragMaxDistanceSqr[0] <= io.MouseDragThreshold * io.MouseDragThreshold) {
    secondary = true;
    long_press_fired_ = true;
  }
  if (secondary || card_keys.menu) {
    open_menu_vm_id_ = vm.vmid;
    ImGui::OpenPopup("##vm_card_menu");
    // Opened from the keyboard, the menu stands on the card, not where the pointer is.
    if (!secondary) ImGui::SetNextWindowPos(ImVec2(pos.x + 20, pos.y + 40));
  }
  if (ImGui::BeginPopup("##vm_card_menu")) {
    ui::KeyScope menu_keys("vm_card_menu", ui::ScopeKind::Menu);
    if (card_actions_.action_menu) card_actions_.action_menu(*this, vm, action);
    else vm_action_menu(vm.status, vm.pool, vm.vmtype, action);
    if (menu_keys.escaped()) {
      ImGui::CloseCurrentPopup();
      open_menu_vm_id_.reset();
    }
    ImGui::EndPopup();
  }

  if ((card_clicked && !long_press_fired_) || card_keys.activate) {
    // A plain click wins over a menu choice of the same frame.
    if (auto primary = primary_click_action(
            vm, [this] { return flow_.screen_options().connection_type; }))
      action = primary;
  }
  ImGui::PopID();
  return action;
}

// ---- password change ----

void VmView::change_password_dialog() {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ui::KeyScope keys("change_password");
  auto title = kelta_gui::prepare_text(tr("vm.change_password")) + "###vm_change_password";
  ImGui::Begin(title.c_str(), nullptr,
               ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
  kelta_gui::ui::record_window_title(title);
  const PasswordForm& form = flow_.password_form();
  ImGui::Dummy(ImVec2(0, 10));
  ui::text_colored(color(dark_grey), tr("vm.enter_old_new_password"));
  ImGui::Dummy(ImVec2(0, 10));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 10));
  change_password_form();
  ImGui::Dummy(ImVec2(0, 15));
  if (show_password_mismatch(form.new_password, form.confirm_new_password)) {
    ui::text_colored(color(red), tr("vm.password_mismatch"));
    ImGui::Dummy(ImVec2(0, 5));
  }
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 10));

  bool enabled = can_confirm_password_change(form.old_password, form.new_password, form.confirm_new_password,
                                             flow_.change_password_submitting());
  ImGui::BeginDisabled(!enabled);
  auto confirm = tr(flow_.change_password_submitting() ? "vm.submitting" : "common.confirm") + "##vm_pw_confirm";
  ui::next_item_role(ui::KeyRole::Default);
  if (ui::button(confirm)) flow_.confirm_change_password();
  ImGui::EndDisabled();
  ImGui::SameLine(0, 20);
  ui::next_item_role(ui::KeyRole::Cancel);
  if (ui::button(tr("common.cancel") + "##vm_pw_cancel")) flow_.cancel_change_password();
  ImGui::Dummy(ImVec2(0, 10));
  ImGui::End();
}

void VmView::change_password_form() {
  PasswordForm& form = flow_.password_form();
  struct Row {
    const char* key;
    const char* id;
    std::string* value;
  } rows[] = {
      {"vm.old_password", "##vm_old_password", &form.old_password},
      {"vm.new_password", "##vm_new_password", &form.new_password},
      {"vm.confirm_new_password", "##vm_confirm_new_password", &form.confirm_new_password},
  };
  float label_width = 0;
  for (const auto& r : rows) label_width = std::max(label_width, ui::text_width(tr(r.key)));
  const float start = ImGui::GetCursorPosX();
  for (const auto& r : rows) {
    auto label = tr(r.key);
    ImGui::AlignTextToFramePadding();
    ui::text_colored(color(dark_grey), label);
    ImGui::SameLine(start + label_width + 10);
    ImGui::SetNextItemWidth(220);
    ui::input_text(r.id, *r.value, ImGuiInputTextFlags_Password);
    ui::record_item(label, "input");
  }
}

}  // namespace kelta_vm
