#pragma once
// The boundary between the network-state layer and its NetworkManager side, which is a module
// of its own (libkelta-network-nm.so, on libnm and GLib): the programs load it, and the
// libraries under it, only when the network state is first read or applied.

#include <expected>

#include "kelta/sdk/system/network_state.hpp"

namespace kelta_system {

inline constexpr const char* kNetworkManagerModule = "libkelta-network-nm.so";
inline constexpr const char* kNetworkManagerModuleEntry = "kelta_network_manager_calls";

struct NetworkManagerCalls {
  std::expected<NetworkState, NetworkStateError> (*read)();
  // `desired` has already passed the checks that need no NetworkManager (see apply_network_state).
  std::expected<void, NetworkStateError> (*apply)(const NetworkState& desired);
};

}  // namespace kelta_system

// The module's one entry point.
extern "C" const kelta_system::NetworkManagerCalls* kelta_network_manager_calls();
