// Display form of internationalised host names: labels in their ASCII "xn--" form are decoded
// back to Unicode (RFC 3492). Decoding only: nothing is encoded or validated, and whatever
// cannot be decoded is returned as it was.
#pragma once

#include <string>
#include <string_view>

namespace kelta_system {

// The host name with every label whose prefix is "xn--" (any case) decoded; other labels, the
// dots and empty labels stay as they are. A name without "xn--" comes back unchanged.
std::string host_to_unicode(std::string_view host);

// One label decoded: the "xn--" prefix (any case) is dropped when present, the rest is decoded
// whole. A label that cannot be decoded (a non-ASCII character, a character other than a letter
// or digit after the basic part, a truncated number, 32-bit overflow, a result that is not a
// Unicode scalar value) comes back unchanged, prefix and case included.
std::string punycode_decode(std::string_view label);

}  // namespace kelta_system
