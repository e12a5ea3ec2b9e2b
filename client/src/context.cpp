/*
 * Copies the stored settings into ConfigValues, keeps that copy behind a mutex in ClientConfig,
 * and gathers it with the clock, repaint, runtime and thread functions into one Context. A setter
 * writes to the store and, where the copy depends on the key, reloads it; readers take their own
 * copy through values(). Context::system() wires up the real functions, and require_complete()
 * turns a context with gaps into an exception before a missing part can be called.
 */
#include "kelta/client/context.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/config/accessors.hpp"
#include "kelta/sdk/util/thread_start.hpp"

namespace kelta_client {

namespace {

// The number is read as long long before the range test, so a large one cannot wrap into range in
// the cast to int. 1 to 59999 is accepted; 0, negative numbers, 60000 and non-integers give the
// default.
int long_press_delay_from_store() {
  auto v = kelta_config::get_value("long_press_delay");
  if (v && v->is_number_integer()) {
    auto ms = v->get<long long>();
    if (ms > 0 && ms < 60'000) return static_cast<int>(ms);
  }
  return default_long_press_delay_ms;
}

}  // namespace

ConfigValues ConfigValues::from_store() {
  ConfigValues v;
  // Only a missing key or one of another type falls back; an empty text is passed on.
  v.server = kelta_config::get_string("server").value_or(std::string(default_server_address));
  v.username = kelta_config::get_string_or("username", "");
  v.saved_password = kelta_config::get_saved_password();
  v.save_password = kelta_config::get_bool_or("save_password", false);
  v.autologin = kelta_config::get_bool_or("autologin", false);
  v.mac_mode = kelta_config::get_bool_or("macmode", false);
  v.background = kelta_config::get_bool_or("bg", true);
  v.ignore_ssl = kelta_config::get_bool_or("ignore_ssl", false);
  v.fullscreen = kelta_config::get_bool_or("fullscreen", false);
  v.footer = kelta_config::get_string_or("footer", "");
  v.logo_path = kelta_config::get_string_or("logo_path", "");
  v.favorite_vm_id = kelta_config::get_string("favorite_vm_id").value_or("");
  v.long_press_delay_ms = long_press_delay_from_store();
  v.connection_type = kelta_config::get_string_or("connecttype", "kelta");
  return v;
}

std::shared_ptr<ClientConfig> ClientConfig::from_store() {
  return std::make_shared<ClientConfig>(ConfigValues::from_store());
}

// Returns a copy made under the lock, so a caller's values stay as they were while another thread
// reloads.
ConfigValues ClientConfig::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

void ClientConfig::reload() {
  // The store is read before the lock is taken, so readers of values() wait only for the move.
  auto fresh = ConfigValues::from_store();
  std::lock_guard lock(mutex_);
  values_ = std::move(fresh);
}

// Each write goes to the store first and the values are then read back from it, so a rule
// of the store (an emptied password with its flag) shows in the values too.
void ClientConfig::set_autologin(bool on) {
  kelta_config::set_bool("autologin", on);
  reload();
}

void ClientConfig::set_save_password(bool on) {
  kelta_config::set_bool("save_password", on);
  reload();
}

std::expected<void, std::string> ClientConfig::remember_login(std::string_view username,
                                                              std::string_view password) {
  std::expected<void, std::string> result;
  kelta_config::set_string("username", username);
  // The flag comes from the last reload. With it off the password is not stored and the result
  // stays a success, as a default-made expected<void> holds no error.
  if (values().save_password) result = kelta_config::set_saved_password(password);
  reload();
  return result;
}

std::expected<void, std::string> ClientConfig::remember_user(std::string_view username) {
  kelta_config::SaveBatch batch;
  kelta_config::set_string("username", username);
  // Reloaded before the save, so a failed save does not undo the new values and is only reported
  // to the caller.
  reload();
  return batch.save();
}

void ClientConfig::set_server_version(std::string_view version) { kelta_config::set_server_version(version); }

void ClientConfig::set_flag(std::string_view key, bool value) {
  kelta_config::set_bool(key, value);
  reload();
}

// No reload here: ConfigValues::from_store() reads no language, so the copy would not change.
void ClientConfig::set_language(std::string_view language) { kelta_config::set_string("language", language); }

bool ClientConfig::toggle_favorite(std::string_view vm_id, std::string_view vm_name) {
  bool now = kelta_config::toggle_favorite_vm(vm_id, vm_name);
  reload();
  return now;
}

std::expected<void, std::string> ClientConfig::save_fullscreen(bool on) {
  kelta_config::set_bool("fullscreen", on);
  reload();
  return kelta_config::save();
}

ThreadStarter detached_thread_starter() {
  return [](std::string_view what, std::function<void()> body) {
    return kelta_util::start_detached(what, std::move(body));
  };
}

Context Context::system() {
  Context c;
  c.config = ClientConfig::from_store();
  c.api_client = &kelta_api::api_client_slot();
  c.main_runtime = []() -> kelta_api::Runtime& { return kelta_api::global_runtime(); };
  c.http_runtime = []() -> kelta_api::Runtime& { return kelta_api::http_runtime(); };
  c.repaint = [] { kelta_gui::request_repaint(); };
  c.repaint_after = [](kelta_gui::Clock::duration d) { kelta_gui::request_repaint_after(d); };
  // Off as the start-up tricks are: set to anything but "" or "0".
  const char* no_hold = std::getenv("KELTA_NO_FRAME_HOLD");
  // Null is tested first because a string_view cannot be made from a null pointer. With holding
  // off, hold_frames stays empty and missing_parts() does not report it, so a caller has to test
  // it.
  if (no_hold == nullptr || *no_hold == '\0' || std::string_view(no_hold) == "0")
    c.hold_frames = [](kelta_gui::Clock::duration d) {
      kelta_gui::repaint_scheduler().hold_frames_until(kelta_gui::Clock::now() + d);
    };
  c.clock = [] { return kelta_gui::Clock::now(); };
  c.focused = [] { return kelta_gui::window_focused(); };
  c.start_thread = detached_thread_starter();
  return c;
}

std::vector<std::string_view> Context::missing_parts() const {
  // An empty std::function converts to false; calling one would throw in the middle of a frame or
  // a login.
  const std::pair<std::string_view, bool> parts[] = {
      {"config", config != nullptr},          {"api_client", api_client != nullptr},
      {"main_runtime", bool(main_runtime)},   {"http_runtime", bool(http_runtime)},
      {"repaint", bool(repaint)},             {"repaint_after", bool(repaint_after)},
      {"clock", bool(clock)},                 {"focused", bool(focused)},
      {"start_thread", bool(start_thread)}};
  std::vector<std::string_view> missing;
  for (const auto& [name, there] : parts)
    if (!there) missing.push_back(name);
  return missing;
}

Context require_complete(Context context, std::string_view who) {
  const auto missing = context.missing_parts();
  // Names the gaps together, in the table's order: without clock and focused the text ends in
  // "lacks clock, focused".
  if (!missing.empty())
    throw std::invalid_argument(fmt::format("the context handed to {} lacks {}", who, fmt::join(missing, ", ")));
  return context;
}

}  // namespace kelta_client
