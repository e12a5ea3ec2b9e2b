#include "kelta/vm/screen_options.hpp"

#include "kelta/sdk/config.hpp"
#include "kelta/sdk/config_accessors.hpp"
#include "kelta/sdk/host_info.hpp"

namespace kelta_vm {

namespace {

int long_press_delay_from_store() {
  auto v = kelta_config::get_value("long_press_delay");
  if (v && v->is_number_integer()) {
    auto ms = v->get<long long>();
    if (ms > 0 && ms < 60'000) return static_cast<int>(ms);
  }
  return default_long_press_delay_ms;
}

}  // namespace

VmScreenOptions vm_screen_options_from_store() {
  VmScreenOptions o;
  o.favorite_vm_id = kelta_config::get_string("favorite_vm_id").value_or("");
  o.background = kelta_config::get_bool_or("bg", true);
  o.mac_mode = kelta_config::get_bool_or("macmode", false);
  if (o.mac_mode) o.mac_address = kelta_system::get_mac_address();
  o.long_press_delay_ms = long_press_delay_from_store();
  o.connection_type = kelta_config::get_string_or("connecttype", "kelta");
  o.autologin = kelta_config::get_bool_or("autologin", false);
  o.toggle_favorite = [](std::string_view vm_id, std::string_view vm_name) {
    return kelta_config::toggle_favorite_vm(vm_id, vm_name);
  };
  return o;
}

}  // namespace kelta_vm
