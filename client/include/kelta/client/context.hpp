// What kelta-client's screens work with, built once at start-up and handed down: the
// configuration values they draw and launch with, the API client slot, the run times, the
// repaint schedule, the clock, the window's focus and the thread starter. Draw and launch
// code reads these, never the process-wide configuration store.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelta/gui/repaint.hpp"
#include "kelta/sdk/api/runtime.hpp"
#include "kelta/sdk/api/slot.hpp"

namespace kelta_client {

inline constexpr std::string_view default_server_address = "https://127.0.0.1:3002";
// A press held this long on a VM card opens its menu, unless the configuration says otherwise.
inline constexpr int default_long_press_delay_ms = 500;

// The configuration values the screens need, as read from the store.
struct ConfigValues {
  std::string server{default_server_address};
  std::string username;
  std::string saved_password;
  bool save_password = false;
  bool autologin = false;
  bool mac_mode = false;
  bool background = true;
  bool ignore_ssl = false;
  bool fullscreen = false;
  std::string footer;
  std::string logo_path;
  // The VM screen's: the favourite VM's id (empty for none), the long press that opens a
  // card's menu, and what a pool of type "all" connects with.
  std::string favorite_vm_id;
  int long_press_delay_ms = default_long_press_delay_ms;
  std::string connection_type = "kelta";

  static ConfigValues from_store();
};

// The held values, shared by the GUI thread and the tasks it starts. They are read from the
// store at start-up and again only where the settings window saved; every write a user
// action makes goes through here, so the store and the values stay the same.
class ClientConfig {
 public:
  static std::shared_ptr<ClientConfig> from_store();
  explicit ClientConfig(ConfigValues values) : values_(std::move(values)) {}

  ConfigValues values() const;
  // Reads the values from the store again (after the settings were saved).
  void reload();

  void set_autologin(bool on);
  // The store empties a saved password together with the flag.
  void set_save_password(bool on);
  // A login went through for `username`: the name is kept and, while the user asked for
  // it, the password (the error text when it could not be stored). Inside a save batch of
  // the caller's, nothing is written to the file here.
  std::expected<void, std::string> remember_login(std::string_view username, std::string_view password);
  // A login without a password (the QR code's): only the name is kept, and the file written.
  std::expected<void, std::string> remember_user(std::string_view username);
  void set_server_version(std::string_view version);
  // The settings window's switches that take effect at once.
  void set_flag(std::string_view key, bool value);
  void set_language(std::string_view language);
  // Writes the full-screen choice and the file at once.
  std::expected<void, std::string> save_fullscreen(bool on);
  // A VM card's star: true when the VM is the favourite afterwards.
  bool toggle_favorite(std::string_view vm_id, std::string_view vm_name);

 private:
  mutable std::mutex mutex_;
  ConfigValues values_;
};

// After the frame that starts a session (a click, an automatic connection, a retry with new
// credentials), no other is drawn for this long: the connection data's fetch, kelta-connect's
// start and its RDP client's take about a tenth of a second, and the frames (software GL on
// a terminal) would take their processor. The starting frame itself shows what was taken.
inline constexpr auto session_start_frame_hold = std::chrono::milliseconds(100);

// Starts `body` on a detached thread named `what`; the error text when none could start.
using ThreadStarter = std::function<std::expected<void, std::string>(std::string_view what, std::function<void()> body)>;
// The guarded helper's start, what a context holds unless a test puts its own.
ThreadStarter detached_thread_starter();

struct Context {
  std::shared_ptr<ClientConfig> config;
  kelta_api::ApiClientSlot* api_client = nullptr;
  // Made on first use, so asked for only when a task is spawned.
  std::function<kelta_api::Runtime&()> main_runtime;
  std::function<kelta_api::Runtime&()> http_runtime;
  std::function<void()> repaint;
  std::function<void(kelta_gui::Clock::duration)> repaint_after;
  // No frame after the one being drawn for at most this long (see RepaintScheduler's hold).
  // Empty: frames are never held (KELTA_NO_FRAME_HOLD set to anything but "" or "0" turns
  // the window's hold off; bench-startup times the click's start with it off against on).
  std::function<void(kelta_gui::Clock::duration)> hold_frames;
  std::function<kelta_gui::Clock::time_point()> clock;
  // Whether the window has the input focus now.
  std::function<bool()> focused;
  ThreadStarter start_thread;
  // Called where a login is known to have gone through (on the request worker as its reply
  // is read, or in the frame that finishes a QR code's login), before a frame shows it: the
  // next screen's first request leaves from here, not from the frame that builds the screen.
  // Empty: nothing starts early.
  std::function<void()> logged_in;

  // The process-wide objects, and the configuration values read from the store now: the
  // program's one context, built at start-up.
  static Context system();
  // The parts a screen needs that are empty (hold_frames and logged_in may be).
  std::vector<std::string_view> missing_parts() const;
};

// `context` as it was handed to `who` (a screen or window). One that lacks a part is a
// programming error, not a place for a default: std::invalid_argument naming `who` and
// every missing part.
Context require_complete(Context context, std::string_view who);

}  // namespace kelta_client
