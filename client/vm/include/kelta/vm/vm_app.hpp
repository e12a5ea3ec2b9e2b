// The VM screen: built after a login from the user and display names, run once per frame
// by the shell until it asks for the login screen again (logout or a rejected token).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelta/client/app.hpp"
#include "kelta/gui/message_box.hpp"
#include "kelta/gui/repaint.hpp"
#include "kelta/gui/resources.hpp"
#include "kelta/sdk/channel.hpp"
#include "kelta/vm/connect.hpp"
#include "kelta/vm/credentials_dialog.hpp"
#include "kelta/vm/password_change.hpp"
#include "kelta/vm/vm_actions.hpp"
#include "kelta/vm/vm_list.hpp"

namespace kelta_vm {

using kelta_gui::Clock;

inline constexpr auto default_refresh_interval = std::chrono::seconds(60);
inline constexpr int default_long_press_delay_ms = 500;

// The repaint delay the screen asks for in a frame.
Clock::duration vm_repaint_delay(bool focused, bool busy, bool menu_open, bool has_cards);

// Where the connecting overlay puts its frame and its lines (tops of the texts).
inline constexpr float overlay_margin = 20.0f;
struct OverlayLayout {
  Rect box;
  float dot_top = 0, title_top = 0, id_top = 0;
};
OverlayLayout connecting_overlay_layout(const Rect& screen, bool with_id);

class VmApp;

// Replacements for the card menu and the dispatcher (the screen's own are used when empty).
struct VmActionHooks {
  // Contents of a card's context menu; a chosen entry writes `pending`.
  std::function<void(VmApp& app, const VmInfo& vm, std::optional<VmAction>& pending)> action_menu;
  // One (VM id, action) pair the grid produced, after the whole grid of the frame is drawn.
  std::function<void(VmApp& app, const std::string& vm_id, VmAction action)> handle_vm_action;
};

class VmApp final : public kelta_client::VmScreen {
 public:
  struct Options {
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
    VmActionHooks hooks;
    // What the connection threads call; the real session launcher when empty.
    std::shared_ptr<const ConnectLauncher> launcher;
  };

  // Builds the screen and starts the first list fetch.
  static std::unique_ptr<VmApp> create(std::string user_name, std::string display_name);
  static std::unique_ptr<VmApp> create(std::string user_name, std::string display_name,
                                       Options options);

  // One frame, on the GUI thread.
  void update() override;
  bool logout_requested() const override { return logout_requested_; }
  bool session_expired() const override { return session_expired_; }
  std::optional<kelta_gui::TextureHandle> take_background() override {
    return std::exchange(background_texture, std::nullopt);
  }
  void adopt_background(kelta_gui::TextureHandle texture) override {
    if (!background_texture) background_texture = std::move(texture);
  }

  // Starts a fetch unless one is running.
  void refresh_vm_list();
  // A power operation or a connection request for the VM.
  void handle_vm_action(const std::string& vm_id, VmAction action);
  // Hands the power request to the request run time; waits for nothing.
  void power_action(const std::string& vm_id, std::string_view word);
  // Marks the connection as under way and starts the fetch of its data.
  void start_vm_connection(const std::string& vm_id, std::string_view method);
  // Ends the connecting state after CONNECT_TIMEOUT without a report.
  void check_connect_timeout();
  // Sets the flag the shell obeys; never cleared by the screen.
  void request_logout();
  // Opens the password dialog with three empty fields.
  void open_change_password();

  std::optional<kelta_gui::TextureHandle> background_texture;
  std::optional<kelta_gui::TextureHandle> gradient_texture;
  std::string user_name;
  std::string display_name;
  std::vector<VmInfo> vm_list;
  std::vector<VmCard> vm_cards;
  std::string error_message;
  std::string old_password, new_password, confirm_new_password;
  bool change_password_open = false;
  bool change_password_submitting = false;
  std::optional<std::string> open_menu_vm_id;
  kelta_gui::MessageBoxManager message_boxes;
  std::optional<std::string> connecting_vm_id;
  Clock::time_point last_refresh;
  Clock::duration refresh_interval = default_refresh_interval;
  std::optional<Clock::time_point> connect_started;
  std::shared_ptr<VmListShared> list_state;
  bool loading = false;
  bool user_menu_open = false;
  bool connecting = false;
  bool auto_connect_done = false;

  ConnectSender connect_sender;
  std::mutex connect_receiver_mutex;
  ConnectChannel::Receiver connect_receiver;
  std::string retry_user_name;
  std::string retry_password;
  std::string retry_error;  // the credential dialog's error line
  std::string retry_vm_id;
  std::optional<std::string> retry_protocol;
  std::optional<Json> retry_vm_data;
  bool reenter_open = false;
  std::set<std::string> cancelled_vms;
  std::map<std::string, std::uint32_t> auth_retries;
  int long_press_delay_ms = default_long_press_delay_ms;

  VmActionHooks hooks;

  // Layout of the last frame, for the tests and the benchmark.
  Rect last_content;
  int last_columns = 0;

 private:
  VmApp(std::string user, std::string display, Options options,
        std::pair<ConnectSender, ConnectChannel::Receiver> channel);

  void show_user_bar(const Rect& window);
  void truncate_to_width(const std::string& user_text);
  kelta_gui::FitCache<UserLabel> user_label_;
  void vm_user_menu();
  void show_refresh_bar(const Rect& content);
  void refresh_button();
  void show_vm_list_panel(const Rect& content);
  void vm_list_body(const Rect& content);
  // The scroll position asked for by a drag or a key in this frame, when it moves the list.
  std::optional<float> list_scroll_target(const Rect& content, float max_scroll);
  std::optional<VmAction> vm_card(std::size_t index, VmCard& card, ImVec2 pos,
                                  const std::optional<std::string>& favorite);
  void show_error_text(const Rect& window);
  void vm_background(const Rect& window);
  std::optional<PasswordChangeRequest> change_password_dialog();
  void change_password_form();

  void handle_connect_event(ConnectEvent event);
  void handle_credential_choice(const CredentialRetryChoice& choice);
  void run_auto_connect();
  void show_connecting_overlay();
  void end_connecting();
  std::string display_name_of(const std::string& vm_id) const;

  std::function<Clock::time_point()> clock_;
  std::shared_ptr<const ConnectLauncher> launcher_;
  bool logout_requested_ = false;
  bool session_expired_ = false;
  // A long press already opened a menu: the release that ends it is not a click.
  bool long_press_fired_ = false;
  // The list's scroll position in this frame; a press on the list that may become a drag,
  // and the position it started from; a drag happened, so its release is no click.
  float list_scroll_ = 0;
  // The card the keyboard last moved to, and the scroll that brings a card it moved to
  // from out of view into it.
  ImGuiID keyboard_card_ = 0;
  std::optional<float> keyboard_scroll_;
  bool drag_armed_ = false;
  float drag_start_scroll_ = 0;
  bool drag_scrolled_ = false;
  std::optional<ImVec2> user_button_bottom_right_;
};

// The factory the shell builds the screen with.
std::unique_ptr<kelta_client::VmScreen> make_vm_screen(const std::string& user_name,
                                                       const std::string& display_name);

}  // namespace kelta_vm
