#include "kelta/sdk/cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "kelta/sdk/cipher_keys.hpp"
#include "kelta/sdk/util.hpp"

namespace kelta_cipher {
namespace {

constexpr std::size_t block_size = 16;

using Key = std::array<unsigned char, 32>;
using Iv = std::array<unsigned char, 16>;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Plaintext buffers may hold passwords: wipe them before the memory goes back.
struct Wiped {
  std::vector<unsigned char> bytes;
  explicit Wiped(std::size_t n) : bytes(n) {}
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
};

// Runs AES-256-CBC over whole blocks with OpenSSL's own padding off: the padding is added and
// checked here, so exactly the PKCS#7 rule applies. OpenSSL picks the processor's AES
// instructions by itself when they are there.
bool run_cbc(bool encrypt, const Key& key, const Iv& iv, const unsigned char* in, std::size_t n,
             unsigned char* out) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                        encrypt ? 1 : 0) != 1)
    return false;
  if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) return false;
  // OpenSSL takes lengths as int: feed whole blocks in chunks it can count.
  constexpr std::size_t chunk = std::size_t{1} << 30;
  std::size_t done = 0;
  while (done < n) {
    const std::size_t len = std::min(chunk, n - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), out + done, &written, in + done, static_cast<int>(len)) != 1 ||
        static_cast<std::size_t>(written) != len)
      return false;
    done += len;
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out + done, &tail) != 1) return false;
  return tail == 0;
}

std::string encrypt_with(std::string_view text, const Key& key, const Iv& iv) {
  const std::size_t pad = block_size - text.size() % block_size;  // 1..16
  Wiped plain(text.size() + pad);
  std::copy(text.begin(), text.end(), plain.bytes.begin());
  std::fill(plain.bytes.begin() + static_cast<std::ptrdiff_t>(text.size()), plain.bytes.end(),
            static_cast<unsigned char>(pad));

  std::vector<unsigned char> cipher(plain.bytes.size());
  // With a fixed, valid key and whole blocks the only way OpenSSL fails here is running out of
  // memory for its context.
  if (!run_cbc(true, key, iv, plain.bytes.data(), plain.bytes.size(), cipher.data()))
    throw std::bad_alloc();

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
  if (!run_cbc(false, keys::SHARED_AES_KEY, keys::SHARED_AES_IV, cipher->data(), cipher->size(),
               plain.bytes.data()))
    return std::string(text);

  const unsigned char pad = plain.bytes.back();
  if (pad == 0 || pad > block_size) return std::string(text);
  const std::size_t keep = plain.bytes.size() - pad;
  for (std::size_t i = keep; i < plain.bytes.size(); ++i)
    if (plain.bytes[i] != pad) return std::string(text);

  return kelta_util::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(plain.bytes.data()), keep));
}

}  // namespace kelta_cipher
