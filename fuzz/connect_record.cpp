// kelta-connect's session record: the plaintext of the hexadecimal ciphertext, the tagged
// and the older untagged reading, and the tagged record written back and read again.
#include "harness.hpp"
#include "kelta/connection/wrapper_args.hpp"
#include "kelta/sdk/cipher/cipher.hpp"
#include "kelta/sdk/util/util.hpp"

KELTA_FUZZ_ENTRY {
  auto text = kelta_fuzz::text_of(data, size);
  const std::string plain = kelta_cipher::decrypt_hex(text);
  for (const std::string_view record : {text, std::string_view(plain)}) {
    if (auto tagged = kelta_connection::parse_wrapper_args(record)) {
      if (auto written = tagged->serialize()) {
        auto again = kelta_connection::parse_wrapper_args(*written);
        kelta_fuzz::require(again && *again == *tagged);
      }
    }
    (void)kelta_connection::parse_legacy_wrapper_args(record);
  }
  // Encryption and decryption are inverse for every text (decryption repairs bad UTF-8).
  if (kelta_util::is_valid_utf8(text)) kelta_fuzz::require(kelta_cipher::decrypt_hex(kelta_cipher::encrypt_hex(text)) == text);
  return 0;
}
