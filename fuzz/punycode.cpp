// Host-name decoding: one label and a whole host.
#include "harness.hpp"
#include "kelta/sdk/system/punycode.hpp"
#include "kelta/sdk/util/util.hpp"

KELTA_FUZZ_ENTRY {
  auto text = kelta_fuzz::text_of(data, size);
  // A decoded label is valid UTF-8 unless it came back unchanged.
  const std::string label = kelta_system::punycode_decode(text);
  kelta_fuzz::require(label == text || kelta_util::is_valid_utf8(label));
  const std::string host = kelta_system::host_to_unicode(text);
  if (text.find("xn--") == std::string_view::npos && text.find("XN--") == std::string_view::npos &&
      text.find("Xn--") == std::string_view::npos && text.find("xN--") == std::string_view::npos)
    kelta_fuzz::require(host == text);
  return 0;
}
