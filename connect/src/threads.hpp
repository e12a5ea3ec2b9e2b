// Thread start-up shared by the session runner's modules.
#pragma once

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace kelta_connect::detail {

// Ends the program the way a fatal error ends it: "Error: <text>" on standard error, exit 1.
[[noreturn]] void fatal(std::string_view text);

// A new thread running `body`; a thread that cannot be created is fatal.
template <typename F>
std::thread spawn_thread(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

}  // namespace kelta_connect::detail
