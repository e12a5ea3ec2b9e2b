// Typed accessors over the configuration store: per-key setters of the settings window, the
// favourite VM, the scrambled saved password and the server version of the last login.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kelta_config {

// Each stores its text under the key of the same name and always succeeds.
std::expected<void, std::string> set_rdp_bpp(std::string_view value);
std::expected<void, std::string> set_rdp_mic(std::string_view value);
std::expected<void, std::string> set_rdp_scale(std::string_view value);
std::expected<void, std::string> set_rdp_sounds(std::string_view value);
std::expected<void, std::string> set_rdp_decoder(std::string_view value);
std::expected<void, std::string> set_rdp_network(std::string_view value);
std::expected<void, std::string> set_sdl_decoder(std::string_view value);
std::expected<void, std::string> set_sdl_renderer(std::string_view value);
std::expected<void, std::string> set_kelta_bitrate(std::string_view value);
std::expected<void, std::string> set_kelta_fps(std::string_view value);
std::expected<void, std::string> set_moonlight_decoder(std::string_view value);

// True when the VM is now the favourite, false when it was and no longer is.
bool toggle_favorite_vm(std::string_view vm_id, std::string_view vm_name);

// The saved password in plain text, or the empty text.
std::string get_saved_password();
// Scrambles the password and stores it under `password`. A password whose scrambled form
// would not give it back is not stored (the saved password is emptied instead).
std::expected<void, std::string> set_saved_password(std::string_view password);

std::string scramble_password(std::string_view text);
std::expected<std::string, std::string> unscramble_password(std::string_view text);

std::string server_version();
void set_server_version(std::string_view version);

}  // namespace kelta_config
