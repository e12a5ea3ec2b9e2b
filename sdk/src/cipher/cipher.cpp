#include "kelta/sdk/cipher/cipher.hpp"

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelta/sdk/cipher/keys.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_cipher {
namespace {

constexpr std::size_t block_size = AES_BLOCK_SIZE;

using Key = std::array<unsigned char, AES256_KEY_SIZE>;
using Iv = std::array<unsigned char, AES_BLOCK_SIZE>;

// Plaintext buffers may hold passwords: wipe them before the memory goes back.
struct Wiped {
  std::vector<unsigned char> bytes;
  explicit Wiped(std::size_t n) : bytes(n) {}
  ~Wiped() {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
};

// nettle's block functions in the form its CBC mode calls them.
void encrypt_blocks(const void* ctx, std::size_t n, std::uint8_t* dst, const std::uint8_t* src) {
  aes256_encrypt(static_cast<const aes256_ctx*>(ctx), n, dst, src);
}
void decrypt_blocks(const void* ctx, std::size_t n, std::uint8_t* dst, const std::uint8_t* src) {
  aes256_decrypt(static_cast<const aes256_ctx*>(ctx), n, dst, src);
}

// AES-256-CBC over whole blocks (nettle uses the processor's AES instructions where it has
// them); the padding is added and checked by the callers, so exactly the PKCS#7 rule applies.
struct CbcKeys {
  const Key& key;
  const Iv& iv;
};

// `out` holds as many bytes as `in`.
void run_cbc(bool encrypt, const CbcKeys& keys, std::span<const unsigned char> in, unsigned char* out) {
  aes256_ctx ctx;
  Iv chain = keys.iv;  // CBC moves it along block by block
  if (encrypt) {
    aes256_set_encrypt_key(&ctx, keys.key.data());
    cbc_encrypt(&ctx, encrypt_blocks, block_size, chain.data(), in.size(), out, in.data());
  } else {
    aes256_set_decrypt_key(&ctx, keys.key.data());
    cbc_decrypt(&ctx, decrypt_blocks, block_size, chain.data(), in.size(), out, in.data());
  }
}

std::string encrypt_with(std::string_view text, const Key& key, const Iv& iv) {
  const std::size_t pad = block_size - text.size() % block_size;  // 1..16
  Wiped plain(text.size() + pad);
  std::copy(text.begin(), text.end(), plain.bytes.begin());
  std::fill(plain.bytes.begin() + static_cast<std::ptrdiff_t>(text.size()), plain.bytes.end(),
            static_cast<unsigned char>(pad));

  std::vector<unsigned char> cipher(plain.bytes.size());
  run_cbc(true, {.key = key, .iv = iv}, plain.bytes, cipher.data());

  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(cipher.size() * 2);
  for (unsigned char b : cipher) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0x0F]);
  }
  return hex;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<unsigned char>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

std::string encrypt_hex(std::string_view text) {
  return encrypt_with(text, keys::SHARED_AES_KEY, keys::SHARED_AES_IV);
}

std::string encrypt_deeplink_hex(std::string_view text) {
  return encrypt_with(text, keys::DEEPLINK_AES_KEY, keys::DEEPLINK_AES_IV);
}

std::string decrypt_hex(std::string_view text) {
  auto cipher = hex_decode(text);
  // Empty input is zero blocks, which is no ciphertext either.
  if (!cipher || cipher->empty() || cipher->size() % block_size != 0) return std::string(text);

  Wiped plain(cipher->size());
  run_cbc(false, {.key = keys::SHARED_AES_KEY, .iv = keys::SHARED_AES_IV}, *cipher, plain.bytes.data());

  const unsigned char pad = plain.bytes.back();
  if (pad == 0 || pad > block_size) return std::string(text);
  const std::size_t keep = plain.bytes.size() - pad;
  for (std::size_t i = keep; i < plain.bytes.size(); ++i)
    if (plain.bytes[i] != pad) return std::string(text);

  return kelta_util::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(plain.bytes.data()), keep));
}

}  // namespace kelta_cipher
