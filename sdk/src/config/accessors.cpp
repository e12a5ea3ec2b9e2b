/*
 * Puts typed setters and a few rules on top of the keyed string settings. Most setters pass their
 * text straight to the store, while the favorite VM is toggled as an id and name pair. A password
 * is stored scrambled, and only after unscrambling has given back the same text. The server
 * version stays out of the settings, in process memory behind its own reader-writer lock.
 */
#include "kelta/sdk/config/accessors.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_config {
namespace {

using kelta_log::LogLevel;

// Makes no check of the value and reports success in every case, which gives the setters below
// their common result type.
std::expected<void, std::string> store_text(std::string_view key, std::string_view value) {
  set_string(key, value);
  return {};
}

// Shifts each character by (position mod 10) + 1, up or down; a result outside the Unicode
// scalar values keeps the character as it was.
std::u32string shift(const std::u32string& text, int direction) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Going up, "ab" becomes "bd": position 0 moves by 1 and position 1 by 2. Position 10 moves by
    // 1 again. The signed 64-bit sum lets a downward move go below zero, where the range check
    // catches it.
    std::int64_t moved = static_cast<std::int64_t>(text[i]) + direction * static_cast<std::int64_t>(i % 10 + 1);
    bool ok = moved >= 0 && moved <= 0x10FFFF && kelta_util::is_scalar_value(static_cast<std::uint32_t>(moved));
    out += ok ? static_cast<char32_t>(moved) : text[i];
  }
  return out;
}

struct ServerVersion {
  std::shared_mutex mutex;
  std::string text;
};

ServerVersion& version_slot() {
  static ServerVersion* v = new ServerVersion();
  return *v;
}

}  // namespace

std::expected<void, std::string> set_rdp_bpp(std::string_view v) { return store_text("rdp_bpp", v); }
std::expected<void, std::string> set_rdp_mic(std::string_view v) { return store_text("rdp_mic", v); }
std::expected<void, std::string> set_rdp_scale(std::string_view v) { return store_text("rdp_scale", v); }
std::expected<void, std::string> set_rdp_sounds(std::string_view v) { return store_text("rdp_sounds", v); }
std::expected<void, std::string> set_rdp_decoder(std::string_view v) { return store_text("rdp_decoder", v); }
std::expected<void, std::string> set_rdp_network(std::string_view v) { return store_text("rdp_network", v); }
std::expected<void, std::string> set_sdl_decoder(std::string_view v) { return store_text("sdl_decoder", v); }
std::expected<void, std::string> set_sdl_renderer(std::string_view v) { return store_text("sdl_renderer", v); }
std::expected<void, std::string> set_kelta_bitrate(std::string_view v) { return store_text("kelta_bitrate", v); }
std::expected<void, std::string> set_kelta_fps(std::string_view v) { return store_text("kelta_fps", v); }
std::expected<void, std::string> set_moonlight_decoder(std::string_view v) {
  return store_text("moonlight_decoder", v);
}

// Returns true when the VM is now the favorite and false when the favorite was cleared. The id
// alone decides, so a changed name with the same id still clears both entries.
bool toggle_favorite_vm(std::string_view vm_id, std::string_view vm_name) {
  auto current = get_string("favorite_vm_id");
  // Compared as stored: an id past the stored length is kept cut.
  if (current && !current->empty() && *current == stored_text("favorite_vm_id", vm_id)) {
    kelta_log::log_message(LogLevel::Info, "ui_config", "Clearing favorite VM");
    set_string("favorite_vm_id", "");
    set_string("favorite_vm_name", "");
    return false;
  }
  kelta_log::log_fmt(LogLevel::Info, "ui_config", "Setting favorite VM: {} ({})", vm_name, vm_id);
  set_string("favorite_vm_id", vm_id);
  set_string("favorite_vm_name", vm_name);
  return true;
}

std::string scramble_password(std::string_view text) {
  if (text.empty()) return {};
  auto chars = kelta_util::utf8_decode(text);
  // Invalid UTF-8 is replaced before shifting, so such text does not come back unchanged;
  // set_saved_password relies on its comparison to refuse it.
  if (!chars) chars = kelta_util::utf8_decode(kelta_util::utf8_lossy(text));
  return kelta_util::base64_encode(kelta_util::utf8_encode(shift(*chars, +1)));
}

// Undoes the steps in reverse order: Base64, UTF-8, then the shift downwards. Empty text is a
// valid empty result, not an error.
std::expected<std::string, std::string> unscramble_password(std::string_view text) {
  if (text.empty()) return std::string();
  auto bytes = kelta_util::base64_decode(text);
  if (!bytes) return std::unexpected(fmt::format("Base64 decode failed: {}", bytes.error()));
  auto chars = kelta_util::utf8_decode(*bytes);
  if (!chars) return std::unexpected(std::string("UTF-8 conversion failed: invalid utf-8 sequence"));
  return kelta_util::utf8_encode(shift(*chars, -1));
}

std::string get_saved_password() {
  auto stored = get_string("password");
  if (!stored || stored->empty()) return {};
  auto plain = unscramble_password(*stored);
  // A stored value that does not unscramble is returned as it stands.
  return plain ? *plain : *stored;
}

std::expected<void, std::string> set_saved_password(std::string_view password) {
  std::string scrambled = scramble_password(password);
  // The trial run finds characters the shift had to keep. U+D7FF in first place would move up to a
  // surrogate, so it stays, yet the way back turns it into U+D7FE and the comparison fails.
  auto back = unscramble_password(scrambled);
  // A password the scrambled form cannot hold, or holds only cut, would hand another
  // password to the next auto-login.
  if (!back || *back != password || scrambled.size() > stored_text_limit("password")) {
    kelta_log::log_message(LogLevel::Warn, "kelta_config",
                           "Saved password not stored: it cannot be kept in the scrambled form");
    // The earlier password is cleared too, so a refused save leaves none behind. An empty password
    // passes the checks above and is stored as empty text with success.
    set_string("password", "");
    return std::unexpected(std::string("Password cannot be saved"));
  }
  set_string("password", scrambled);
  return {};
}

std::string server_version() {
  auto& slot = version_slot();
  std::shared_lock lock(slot.mutex);
  // The copy is made while the shared lock is held, so a later set_server_version cannot change
  // what the caller got.
  return slot.text;
}

void set_server_version(std::string_view version) {
  auto& slot = version_slot();
  std::unique_lock lock(slot.mutex);
  slot.text = version;
}

}  // namespace kelta_config
