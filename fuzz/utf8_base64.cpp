// The UTF-8, Base64 and number helpers every reader builds on, with the promises they make.
#include "harness.hpp"
#include "kelta/sdk/util/util.hpp"

// Checks the helpers against each other on the same bytes: lossy repair must change nothing
// exactly when the text is valid, and decoding to code points must succeed in just those cases.
// Base64 that decodes must encode back to the identical text, so a second spelling of the same
// bytes has to be refused.
KELTA_FUZZ_ENTRY {
  using namespace kelta_util;
  auto text = kelta_fuzz::text_of(data, size);
  const bool valid = is_valid_utf8(text);
  const std::string lossy = utf8_lossy(text);
  kelta_fuzz::require(is_valid_utf8(lossy));
  kelta_fuzz::require(valid == (lossy == text));
  auto points = utf8_decode(text);
  kelta_fuzz::require(points.has_value() == valid);
  if (points) kelta_fuzz::require(utf8_encode(*points) == text);

  kelta_fuzz::require(base64_decode(base64_encode(text)) == std::string(text));
  if (auto decoded = base64_decode(text)) kelta_fuzz::require(base64_encode(*decoded) == text);

  if (parse_u32(text)) kelta_fuzz::require(text.front() == '+' || (text.front() >= '0' && text.front() <= '9'));
  (void)parse_i64(text);
  (void)json_depth_within(text);
  return 0;
}
