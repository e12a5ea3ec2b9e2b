// AES-256-CBC helpers that turn a text into lowercase hexadecimal ciphertext and back. The
// shared key protects the session record handed to kelta-connect and the account passwords the
// management server sends; the link key protects the stream client's link payload. The IV is
// fixed per key, so equal texts give equal ciphertexts (the peers expect exactly that).
#pragma once

#include <string>
#include <string_view>

namespace kelta_cipher {

// The lowercase hexadecimal AES-256-CBC (PKCS#7) ciphertext of the text's bytes under the
// shared key and IV. Always a non-empty multiple of 32 digits.
std::string encrypt_hex(std::string_view text);

// The same under the stream-client link's key and IV.
std::string encrypt_deeplink_hex(std::string_view text);

// The plaintext of a hexadecimal ciphertext (either case) under the shared key and IV, with
// invalid UTF-8 replaced by U+FFFD. Anything that is not a valid ciphertext (odd length, a
// non-hex character, not whole 16-byte blocks, bad padding, empty) comes back unchanged, so a
// plain-text password passes through.
std::string decrypt_hex(std::string_view text);

}  // namespace kelta_cipher
