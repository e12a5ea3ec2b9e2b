// Thread start-up shared by the session runner's modules.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

namespace kelta_connect::detail {

// Runs `body` on a detached thread of its own. False when the system gives no thread (a
// process limit): the caller then ends its piece of work the normal way; nothing exits here.
template <typename F>
[[nodiscard]] bool start_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace kelta_connect::detail
