// The VM screen's view: built after a login from the user and display names, drawn once per
// frame by the shell until it asks for the login screen again (logout or a rejected token).
// Its rules are in vm_model, its state machines in the flow it owns; this class draws them
// and turns clicks and keys into the flow's calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kelta/client/app.hpp"
#include "kelta/gui/resources.hpp"
#include "kelta/sdk/util/work_ahead.hpp"
#include "kelta/vm/vm_flow.hpp"
#include "kelta/vm/vm_model.hpp"

namespace kelta_vm {

class VmView;

// Replacements for the card menu and the dispatcher (the screen's own are used when empty).
struct VmActionParts {
  // Contents of a card's context menu; a chosen entry writes `pending`.
  std::function<void(VmView& view, const VmInfo& vm, std::optional<VmAction>& pending)> action_menu;
  // One (VM id, action) pair the grid produced, after the whole grid of the frame is drawn.
  std::function<void(VmView& view, const std::string& vm_id, VmAction action)> handle_vm_action;
};

class VmView final : public kelta_client::VmScreen {
 public:
  // The flow's parts (the context's repaint and focus are the view's too), and the view's own.
  struct Parts : VmFlow::Parts {
    VmActionParts card_actions;
    // Asks the display's DPI again on a worker (an RDP session's "auto" scale reads it), once
    // the first list is shown; empty: the kept DPI's refresh.
    std::function<void()> ask_dpi;
  };

  // Builds the screen and starts the first list fetch.
  static std::unique_ptr<VmView> create(std::string user_name, std::string display_name,
                                       Parts parts);

  // One frame, on the GUI thread.
  void update() override;
  bool logout_requested() const override { return logout_requested_; }
  bool session_expired() const override { return session_expired_; }
  std::optional<kelta_gui::TextureHandle> take_background() override {
    return std::exchange(background_texture_, std::nullopt);
  }
  void adopt_background(kelta_gui::TextureHandle texture) override {
    if (!background_texture_) background_texture_ = std::move(texture);
  }

  VmFlow& flow() { return flow_; }
  const VmFlow& flow() const { return flow_; }

  // A power operation or a connection request for the VM (through the hook when there is one).
  void handle_vm_action(const std::string& vm_id, VmAction action);
  // Sets the flag the shell obeys; never cleared by the screen.
  void request_logout();
  // What the user button and its menu entry do.
  void toggle_user_menu() { user_menu_open_ = !user_menu_open_; }
  void open_change_password();

  bool user_menu_open() const { return user_menu_open_; }
  const std::optional<std::string>& open_menu_vm_id() const { return open_menu_vm_id_; }
  const std::optional<kelta_gui::TextureHandle>& background_texture() const { return background_texture_; }
  const std::optional<kelta_gui::TextureHandle>& gradient_texture() const { return gradient_texture_; }

 private:
  VmView(std::string user, std::string display, Parts parts);

  void show_user_bar(const Rect& window);
  // The user button, its label fitted to the bar; a click opens or closes the user menu.
  void draw_user_button(const std::string& user_text);
  void vm_user_menu();
  void show_refresh_bar(const Rect& content);
  void refresh_button();
  void show_vm_list_panel(const Rect& content);
  void vm_list_body(const Rect& content);
  // The scroll position asked for by a drag or a key in this frame, when it moves the list.
  std::optional<float> list_scroll_target(const Rect& content, float max_scroll);
  std::optional<VmAction> vm_card(std::size_t index, VmCard& card, ImVec2 pos,
                                  const std::string& favorite);
  void show_error_text(const Rect& window);
  void vm_background(const Rect& window);
  // What vm_background shows at a screen point (for the focus mark over it).
  ImU32 background_colour_at(const Rect& window, ImVec2 at) const;
  void change_password_dialog();
  void change_password_form();
  void show_connecting_overlay();

  VmFlow flow_;
  VmActionParts card_actions_;
  std::function<void()> ask_dpi_;
  std::optional<kelta_gui::TextureHandle> background_texture_;
  std::optional<kelta_gui::TextureHandle> gradient_texture_;
  std::optional<kelta_gui::TextureHandle> card_icon_;  // every card's picture, made before a list comes
  kelta_gui::FitCache<UserLabel> user_label_;
  bool logout_requested_ = false;
  bool session_expired_ = false;
  // A frame showed the first fetch's outcome; the display's DPI was asked after it.
  bool list_shown_ = false;
  bool dpi_asked_ = false;
  bool user_menu_open_ = false;
  std::optional<std::string> open_menu_vm_id_;
  // A long press already opened a menu: the release that ends it is not a click.
  bool long_press_fired_ = false;
  // The list's scroll position in this frame; a press on the list that may become a drag,
  // and the position it started from; a drag happened, so its release is no click.
  float list_scroll_ = 0;
  // The cards drawn in this frame, whose faces lie over the background.
  std::vector<Rect> card_faces_;
  bool drag_armed_ = false;
  float drag_start_scroll_ = 0;
  bool drag_scrolled_ = false;
  std::optional<ImVec2> user_button_bottom_right_;
  // The background picture's colours for the focus mark drawn over it (the texture keeps no
  // pixels): a small copy decoded on a worker once the first list shows, never in a frame. Last,
  // so it ends first.
  mutable std::optional<kelta_gui::Image> background_colours_;
  bool background_colours_asked_ = false;
  mutable kelta_util::WorkAhead<std::optional<kelta_gui::Image>> background_colours_ahead_{"the background's colours"};
};

// The factory the shell builds the screen with, from the context alone: the options from its
// held configuration values, and its clock, repaint, focus, request run time, API client slot
// and thread starter.
// `list_ahead`: the first list's fetch when one was started ahead (ListAhead::take).
std::unique_ptr<kelta_client::VmScreen> make_vm_screen(const kelta_client::Context& context,
                                                       const std::string& user_name,
                                                       const std::string& display_name,
                                                       std::shared_ptr<VmListShared> list_ahead = nullptr);

}  // namespace kelta_vm
