// A message box showing outside text (a server's refusal, an error page): the first byte
// picks the kind, the rest is the message, drawn through the real box in headless frames.
#include "kelta/gui/message_box.hpp"
#include "screen_harness.hpp"

KELTA_FUZZ_SETUP {
  kelta_fuzz::headless_ui();
  return 0;
}

KELTA_FUZZ_ENTRY {
  if (size == 0) return 0;
  auto text = kelta_fuzz::text_of(data, size);
  kelta_gui::MessageBoxManager boxes;
  boxes.show(static_cast<kelta_gui::MessageBoxKind>(data[0] % 4), "Error", text.substr(1), false);
  for (int i = 0; i < 2; ++i) {
    kelta_fuzz::headless_ui().frame([&] { boxes.render(); });
    kelta_fuzz::require_bounded_frame();
  }
  kelta_fuzz::require(boxes.current && kelta_fuzz::within_shown_bound(boxes.current->message));
  return 0;
}
