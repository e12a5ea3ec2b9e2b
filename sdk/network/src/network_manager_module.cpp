// The network-state layer's calls into its NetworkManager side, loaded on the first of them.
#include <fmt/format.h>

#include <set>
#include <string>

#include "kelta/sdk/system/network_state.hpp"
#include "kelta/sdk/util/program_library.hpp"
#include "network_manager_module.hpp"

namespace kelta_system {

namespace {

using Error = std::unexpected<NetworkStateError>;

Error error(std::string message) { return Error(NetworkStateError{std::move(message)}); }

using Module = kelta_util::ProgramModule<NetworkManagerCalls>;

// Loaded once per process and kept; a failed load is not tried again.
const Module& module() {
  static const Module loaded =
      kelta_util::load_program_module<NetworkManagerCalls>(kNetworkManagerModule, kNetworkManagerModuleEntry);
  return loaded;
}

}  // namespace

std::expected<NetworkState, NetworkStateError> read_network_state() {
  const Module& m = module();
  if (!m.calls) return error(m.error);
  return m.calls->read();
}

std::expected<void, NetworkStateError> apply_network_state(const NetworkState& desired) {
  // Everything that can be refused is refused before the first change.
  std::set<std::string> names;
  for (const auto& i : desired.interfaces) {
    if (!is_valid_interface_name(i.name)) return error(fmt::format("invalid interface name {}", i.name));
    if (i.state && *i.state != "up" && *i.state != "down")
      return error(fmt::format("interface {}: state {} cannot be applied", i.name, *i.state));
    names.insert(i.name);
  }
  if (desired.routes)
    for (const auto& r : *desired.routes)
      if (r.next_hop_interface && !names.contains(*r.next_hop_interface))
        return error(fmt::format("route through {}, which is not an interface of this state", *r.next_hop_interface));
  const Module& m = module();
  if (!m.calls) return error(m.error);
  return m.calls->apply(desired);
}

}  // namespace kelta_system
