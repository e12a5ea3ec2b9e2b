// The cipher checked against the openssl command-line tool under this build's key values. The
// key values are only ever passed on the tool's command line, never printed.
#include "kelta/sdk/cipher/cipher.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelta/sdk/cipher/keys.hpp"
#include "kelta/sdk/util/util.hpp"
#include "kelta/testing/support.hpp"

using kelta_cipher::decrypt_hex;
using kelta_cipher::encrypt_deeplink_hex;
using kelta_cipher::encrypt_hex;
namespace keys = kelta_cipher::keys;

namespace {

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::string to_hex(const std::string& bytes) {
  return to_hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

struct KeyPair {
  std::string key_hex, iv_hex;
};
KeyPair shared_pair() { return {to_hex(keys::SHARED_AES_KEY), to_hex(keys::SHARED_AES_IV)}; }
KeyPair deeplink_pair() { return {to_hex(keys::DEEPLINK_AES_KEY), to_hex(keys::DEEPLINK_AES_IV)}; }

// Runs `openssl enc -aes-256-cbc` over `input` and returns the raw output bytes, or nothing
// when the tool fails. `extra` is "-d" and/or "-nopad".
std::optional<std::string> openssl(const KeyPair& kp, const std::string& input,
                                   const std::string& extra = "") {
  kelta_testing::TempDir dir;
  const auto in = dir.path() / "in";
  const auto out = dir.path() / "out";
  kelta_testing::write_file(in, input);
  const std::string cmd = "openssl enc -aes-256-cbc " + extra + " -K " + kp.key_hex + " -iv " +
                          kp.iv_hex + " -in '" + in.string() + "' -out '" + out.string() +
                          "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return kelta_testing::read_file(out);
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// True when decrypted blocks end in well-formed PKCS#7 padding.
bool padding_valid(const std::string& raw) {
  if (raw.empty()) return false;
  const auto last = static_cast<unsigned char>(raw.back());
  if (last < 1 || last > 16 || last > raw.size()) return false;
  for (std::size_t i = raw.size() - last; i < raw.size(); ++i)
    if (static_cast<unsigned char>(raw[i]) != last) return false;
  return true;
}

}  // namespace

TEST(Cipher, EncryptionMatchesOpensslAndDecryptsBack) {
  const std::string texts[] = {
      "",
      "fifteen bytes!!",                     // one short of a block
      "sixteen bytes!!!",                    // a whole block: a full block of padding follows
      "seventeen bytes!!",                   // one past a block
      "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAF\x86\xE7\xA0\x81",  // CJK, multi-byte UTF-8
      "{\"user\":\"alice\",\"password\":\"p\xC3\xA4ss w\xC3\xB6rd \xF0\x9F\x98\x80\"}",
  };
  // A session record is dozens of blocks: every block's chaining counts.
  std::string record;
  for (int i = 0; record.size() < 1500; ++i) record += "{\"rdp_args\":[\"/v:10.0.0." + std::to_string(i) + "\"]},";
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  all.push_back(record);
  for (const auto& text : all) {
    SCOPED_TRACE(text);
    auto expected = openssl(shared_pair(), text);
    ASSERT_TRUE(expected) << "openssl enc failed";
    const std::string hex = encrypt_hex(text);
    EXPECT_EQ(hex, to_hex(*expected));
    EXPECT_EQ(hex.size(), (text.size() / 16 + 1) * 32);

    auto expected_link = openssl(deeplink_pair(), text);
    ASSERT_TRUE(expected_link);
    EXPECT_EQ(encrypt_deeplink_hex(text), to_hex(*expected_link));

    EXPECT_EQ(decrypt_hex(to_hex(*expected)), text);
    EXPECT_EQ(decrypt_hex(upper(to_hex(*expected))), text);
  }
}

TEST(Cipher, RoundTripAtEveryLengthAroundTheBlockSize) {
  const std::string source = "0123456789abcdef\xC3\xA9\xE4\xB8\xAD-ghijklmnopqrstuvwxyz!";
  for (std::size_t n = 0; n <= source.size(); ++n) {
    const std::string text = source.substr(0, n);  // may cut a character: still bytes in, bytes out
    const std::string hex = encrypt_hex(text);
    EXPECT_EQ(hex.size() % 32, 0u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A cut multi-byte character comes back as U+FFFD, exactly as the lossy reading gives it.
    EXPECT_EQ(decrypt_hex(hex), kelta_util::utf8_lossy(text)) << n;
  }
}

TEST(Cipher, DecryptReturnsInvalidInputUnchanged) {
  const std::string valid = encrypt_hex("a password");  // one block, 32 digits
  std::string with_g = valid;
  with_g[10] = 'g';
  const std::string inputs[] = {
      "",
      "abc",                   // odd length
      valid.substr(1),         // odd length, otherwise hex
      "P@ssw0rd",              // a plain password: even length, not hex
      "0x00112233445566778899aabbccddeeff",  // a prefix is no hex digit
      with_g,                  // one non-hex digit in a real ciphertext
      valid.substr(0, 30),     // 15 bytes: a partial block
      valid + "00",            // 17 bytes
      valid + valid.substr(0, 16),  // a block and a half
  };
  for (const auto& in : inputs) {
    EXPECT_EQ(decrypt_hex(in), in) << in;
  }
}

// Ciphertexts whose padding is made bad on purpose: the tool encrypts the exact blocks with its
// padding switched off.
TEST(Cipher, DecryptChecksEveryPaddingByte) {
  struct Case {
    std::string plain;  // whole blocks, as they decrypt
    std::optional<std::string> result;  // nothing: the input comes back
  } cases[] = {
      {std::string(15, 'x') + '\x00', std::nullopt},                  // last byte 0
      {std::string(15, 'x') + '\x11', std::nullopt},                  // 17
      {std::string(15, 'x') + '\xFF', std::nullopt},
      {std::string(13, 'x') + "\x03\x02\x03", std::nullopt},          // one byte differs
      {std::string(1, '\x0F') + std::string(14, '\x10') + '\x10', std::nullopt},  // 16, first off
      {std::string(16, 'x') + std::string(15, 'y') + '\x02', std::nullopt},  // second block bad
      {std::string(14, 'x') + "\x02\x02", std::string(14, 'x')},
      {std::string(16, '\x10'), std::string()},                       // padding only: empty text
      {std::string(15, 'x') + '\x01', std::string(15, 'x')},
      {std::string(16, 'x') + std::string(16, '\x10'), std::string(16, 'x')},
      // Invalid UTF-8 inside valid padding is read lossily.
      {"ok\xFF" "a\xC3" + std::string(11, '\x0B'), "ok\xEF\xBF\xBD" "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto cipher = openssl(shared_pair(), c.plain, "-nopad");
    ASSERT_TRUE(cipher) << to_hex(c.plain);
    const std::string hex = to_hex(*cipher);
    EXPECT_EQ(decrypt_hex(hex), c.result.value_or(hex)) << to_hex(c.plain);
    EXPECT_EQ(decrypt_hex(upper(hex)), c.result.value_or(upper(hex))) << to_hex(c.plain);
  }
}

TEST(Cipher, LinkCiphertextIsNotReadWithTheSharedKey) {
  for (std::string text : {"kelta://stream?host=10.0.0.5&app=desktop", "x", ""}) {
    SCOPED_TRACE(text);
    const std::string link = encrypt_deeplink_hex(text);
    EXPECT_NE(link, encrypt_hex(text));
    // What the bytes decrypt to under the shared key, padding left on: unless that happens to
    // end in valid padding, the link ciphertext must come back untouched.
    auto raw = openssl(shared_pair(), from_hex(link), "-d -nopad");
    ASSERT_TRUE(raw);
    if (padding_valid(*raw))
      EXPECT_NE(decrypt_hex(link), text);
    else
      EXPECT_EQ(decrypt_hex(link), link);
  }
}
