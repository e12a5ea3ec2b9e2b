// The context a test builds kelta-client's screens from: complete, and with the test
// process's own focus answer, API client slot and run times rather than the program's, so a
// screen that reached past its context for one of them is seen by the test instead of
// passing unnoticed. Repaints, frame holds, the clock and the thread start are the program's:
// the headless window serves that repaint schedule each frame, as the real window does.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <utility>

#include "kelta/client/context.hpp"
#include "kelta/gui/repaint.hpp"
#include "kelta/sdk/api/runtime.hpp"
#include "kelta/sdk/api/slot.hpp"

namespace kelta_testing {

// What the test context's parts act on. One per test process and never destroyed, as the
// program's objects are: a request task or a thread a screen started may outlive its case.
struct TestParts {
  // The window's focus as the screens are told it.
  std::atomic<bool> focused{true};
  // The API client slot the screens send through and a Save renews.
  kelta_api::ApiClientSlot slot;
};

inline TestParts& test_parts() {
  static auto* parts = new TestParts;  // never destroyed, see above
  return *parts;
}

inline kelta_api::ApiClientSlot& test_slot() { return test_parts().slot; }
inline void set_test_focused(bool focused) { test_parts().focused = focused; }

// The test process's run times, made on first use and never destroyed (as the program's).
inline kelta_api::Runtime& test_http_runtime() {
  static auto* runtime = new kelta_api::Runtime(1);
  return *runtime;
}
inline kelta_api::Runtime& test_main_runtime() {
  static auto* runtime = new kelta_api::Runtime(2);
  return *runtime;
}

// A complete context: `config` (or the values read from the store now, the test's home)
// and test_parts()' focus and slot and the test's run times, over the program's repaint,
// frame hold, clock and thread start. A test replaces the parts it watches.
inline kelta_client::Context test_context(std::shared_ptr<kelta_client::ClientConfig> config = nullptr) {
  TestParts& parts = test_parts();
  kelta_client::Context c = kelta_client::Context::system();
  if (config) c.config = std::move(config);
  c.api_client = &parts.slot;
  c.main_runtime = []() -> kelta_api::Runtime& { return test_main_runtime(); };
  c.http_runtime = []() -> kelta_api::Runtime& { return test_http_runtime(); };
  c.focused = [&parts] { return parts.focused.load(); };
  return c;
}

}  // namespace kelta_testing
