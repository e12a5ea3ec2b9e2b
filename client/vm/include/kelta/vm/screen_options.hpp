// What the VM screen is configured with, as one plain value handed in at construction, and
// the writes a user action makes as named callbacks: drawing and launching read no store.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kelta/client/context.hpp"

namespace kelta_vm {

inline constexpr int default_long_press_delay_ms = kelta_client::default_long_press_delay_ms;

struct VmScreenOptions {
  // The favourite VM's id; empty for none.
  std::string favorite_vm_id;
  // The background picture behind the cards; the gradient when off.
  bool background = true;
  // The user button shows the MAC address (read once, here) when there is no display name,
  // and the menu has no password change.
  bool mac_mode = false;
  std::string mac_address;
  // A press held this long on a card opens its menu.
  int long_press_delay_ms = default_long_press_delay_ms;
  // What a pool's type "all" connects with.
  std::string connection_type = "kelta";
  // A list's arrival may connect to a VM (or power it on) once per screen.
  bool autologin = false;
  // A star click: true when the VM is the favourite afterwards. Without one the choice
  // lasts as long as the screen.
  std::function<bool(std::string_view vm_id, std::string_view vm_name)> toggle_favorite;
};

// The options as the client's held configuration values give them now, with its favourite
// toggle; the MAC address is read here, once, in MAC mode.
VmScreenOptions vm_screen_options(std::shared_ptr<kelta_client::ClientConfig> config);

}  // namespace kelta_vm
