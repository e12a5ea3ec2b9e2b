// The connection-related configuration, read at once into a record a launch owns.
#pragma once

#include <cstdint>
#include <string>

namespace kelta_config {

struct ConnectionSettings {
  std::string username;
  std::string password;  // the unscrambled saved password
  std::string sdl_decoder;
  std::string sdl_renderer;
  std::string server_address;  // without "https://" and "http://"
  std::string language;
  std::string moonlight_bitrate;
  std::string moonlight_fps;
  std::string moonlight_encoder;
  std::string moonlight_decoder;
  std::string rdp_decoder;
  std::string rdp_bpp;
  std::string rdp_sounds;
  std::string rdp_mic;
  std::string rdp_scale;
  std::string rdp_network;
  std::uint32_t kelta_bitrate = 10;
  std::uint32_t kelta_fps = 60;
  bool fullscreen = false;
  bool multimon = false;
  bool debug = false;
  bool menubar = true;
  bool freerdp_usermode = false;
  bool ipv6 = false;
  bool kelta_external_mode = false;
  bool kelta_use_relay = false;
  bool moonlight_game = false;
  bool moonlight_hdr = false;
  bool moonlight_444 = false;
  bool usbautoconnect = false;
  bool rdp_admin = false;
  bool ignore_ssl = false;  // RDP clients skip the certificate check too
};

ConnectionSettings load_connection_settings();

}  // namespace kelta_config
