/*
 * Copies the settings the VM screen needs into one struct, with a callback that toggles favourites
 * in the live config.
 */
#include "kelta/vm/screen_options.hpp"

#include "kelta/sdk/system/host_info.hpp"

namespace kelta_vm {

VmScreenOptions vm_screen_options(std::shared_ptr<kelta_client::ClientConfig> config) {
  const auto values = config->values();
  VmScreenOptions o;
  o.favorite_vm_id = values.favorite_vm_id;
  o.background = values.background;
  o.mac_mode = values.mac_mode;
  if (o.mac_mode) o.mac_address = kelta_system::get_mac_address();
  o.long_press_delay_ms = values.long_press_delay_ms;
  o.connection_type = values.connection_type;
  o.autologin = values.autologin;
  // The callback shares ownership of the config; `config` is empty after the move, so read it
  // earlier.
  o.toggle_favorite = [config = std::move(config)](std::string_view vm_id, std::string_view vm_name) {
    return config->toggle_favorite(vm_id, vm_name);
  };
  return o;
}

}  // namespace kelta_vm
