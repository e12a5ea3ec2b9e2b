#include "kelta/sdk/cipher.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "kelta/sdk/cipher_keys.hpp"
#include "kelta/sdk/util.hpp"

namespace kelta_cipher {
namespace {

// AES-256 (FIPS 197) in CBC mode, our own: kelta-connect decrypts its session record at every
// start, and loading and initialising the general crypto library cost it more than the rest
// of its start before the RDP client's exec. The keys are compiled into the programs, so what
// the table lookups' timing could tell about a key any reader of the program file knows.
constexpr std::size_t block_size = 16;
constexpr int kRounds = 14;

using Key = std::array<unsigned char, 32>;
using Iv = std::array<unsigned char, 16>;
using Block = std::array<std::uint8_t, block_size>;
using RoundKeys = std::array<std::uint8_t, block_size * (kRounds + 1)>;

constexpr std::uint8_t xtime(std::uint8_t x) {
  return static_cast<std::uint8_t>((x << 1) ^ ((x >> 7) * 0x1b));
}

constexpr std::uint8_t rotl8(std::uint8_t x, int n) {
  return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

// The S-box from its definition: the multiplicative inverse in GF(2^8), then the affine map.
// p walks the field's non-zero elements by multiplying by 3, q by dividing by 3, so q is p's
// inverse throughout.
constexpr std::array<std::uint8_t, 256> make_sbox() {
  std::array<std::uint8_t, 256> s{};
  std::uint8_t p = 1, q = 1;
  do {
    p = static_cast<std::uint8_t>(p ^ xtime(p));
    q = static_cast<std::uint8_t>(q ^ (q << 1));
    q = static_cast<std::uint8_t>(q ^ (q << 2));
    q = static_cast<std::uint8_t>(q ^ (q << 4));
    if (q & 0x80) q ^= 0x09;
    s[p] = static_cast<std::uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  s[0] = 0x63;
  return s;
}

constexpr std::array<std::uint8_t, 256> make_inverse(const std::array<std::uint8_t, 256>& s) {
  std::array<std::uint8_t, 256> inv{};
  for (int i = 0; i < 256; ++i) inv[s[i]] = static_cast<std::uint8_t>(i);
  return inv;
}

constexpr auto kSbox = make_sbox();
constexpr auto kInvSbox = make_inverse(kSbox);
static_assert(kSbox[0x00] == 0x63 && kSbox[0x01] == 0x7c && kSbox[0x53] == 0xed &&
              kSbox[0xff] == 0x16 && kInvSbox[0x63] == 0x00);

RoundKeys expand_key(const Key& key) {
  RoundKeys w{};
  std::copy(key.begin(), key.end(), w.begin());
  std::uint8_t rcon = 1;
  for (std::size_t i = key.size(); i < w.size(); i += 4) {
    std::array<std::uint8_t, 4> t{w[i - 4], w[i - 3], w[i - 2], w[i - 1]};
    if (i % key.size() == 0) {
      t = {static_cast<std::uint8_t>(kSbox[t[1]] ^ rcon), kSbox[t[2]], kSbox[t[3]], kSbox[t[0]]};
      rcon = xtime(rcon);
    } else if (i % key.size() == 16) {
      for (auto& b : t) b = kSbox[b];
    }
    for (std::size_t j = 0; j < 4; ++j) w[i + j] = static_cast<std::uint8_t>(w[i + j - key.size()] ^ t[j]);
  }
  return w;
}

// The state is the block as it comes, column by column: byte r + 4c is row r of column c.
void add_round_key(Block& s, const RoundKeys& w, int round) {
  for (std::size_t i = 0; i < block_size; ++i) s[i] ^= w[round * block_size + i];
}

void encrypt_block(Block& s, const RoundKeys& w) {
  add_round_key(s, w, 0);
  for (int round = 1; round <= kRounds; ++round) {
    Block t;
    for (std::size_t c = 0; c < 4; ++c)  // SubBytes and ShiftRows: row r moves left by r
      for (std::size_t r = 0; r < 4; ++r) t[r + 4 * c] = kSbox[s[r + 4 * ((c + r) % 4)]];
    if (round != kRounds) {
      for (std::size_t c = 0; c < 4; ++c) {  // MixColumns
        const std::uint8_t* a = &t[4 * c];
        const std::uint8_t all = static_cast<std::uint8_t>(a[0] ^ a[1] ^ a[2] ^ a[3]);
        for (std::size_t r = 0; r < 4; ++r)
          s[r + 4 * c] = static_cast<std::uint8_t>(a[r] ^ all ^ xtime(static_cast<std::uint8_t>(a[r] ^ a[(r + 1) % 4])));
      }
    } else {
      s = t;
    }
    add_round_key(s, w, round);
  }
}

void decrypt_block(Block& s, const RoundKeys& w) {
  add_round_key(s, w, kRounds);
  for (int round = kRounds - 1; round >= 0; --round) {
    Block t;
    for (std::size_t c = 0; c < 4; ++c)  // InvShiftRows and InvSubBytes
      for (std::size_t r = 0; r < 4; ++r) t[r + 4 * ((c + r) % 4)] = kInvSbox[s[r + 4 * c]];
    s = t;
    add_round_key(s, w, round);
    if (round == 0) break;
    for (std::size_t c = 0; c < 4; ++c) {  // InvMixColumns: 14, 11, 13, 9 in every row
      std::uint8_t a[4];
      std::copy_n(&s[4 * c], 4, a);
      for (std::size_t r = 0; r < 4; ++r) {
        auto times = [](std::uint8_t x, int k) {
          const std::uint8_t x2 = xtime(x), x4 = xtime(x2), x8 = xtime(x4);
          switch (k) {
            case 9: return static_cast<std::uint8_t>(x8 ^ x);
            case 11: return static_cast<std::uint8_t>(x8 ^ x2 ^ x);
            case 13: return static_cast<std::uint8_t>(x8 ^ x4 ^ x);
            default: return static_cast<std::uint8_t>(x8 ^ x4 ^ x2);  // 14
          }
        };
        s[r + 4 * c] = static_cast<std::uint8_t>(times(a[r], 14) ^ times(a[(r + 1) % 4], 11) ^
                                                 times(a[(r + 2) % 4], 13) ^ times(a[(r + 3) % 4], 9));
      }
    }
  }
}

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

// AES-256-CBC over whole blocks; the padding is added and checked by the callers, so exactly
// the PKCS#7 rule applies.
void run_cbc(bool encrypt, const Key& key, const Iv& iv, const unsigned char* in, std::size_t n,
             unsigned char* out) {
  const RoundKeys w = expand_key(key);
  Block chain;
  std::copy(iv.begin(), iv.end(), chain.begin());
  for (std::size_t at = 0; at < n; at += block_size) {
    Block b;
    std::copy_n(in + at, block_size, b.begin());
    if (encrypt) {
      for (std::size_t i = 0; i < block_size; ++i) b[i] ^= chain[i];
      encrypt_block(b, w);
      chain = b;
    } else {
      const Block cipher = b;
      decrypt_block(b, w);
      for (std::size_t i = 0; i < block_size; ++i) b[i] ^= chain[i];
      chain = cipher;
    }
    std::copy(b.begin(), b.end(), out + at);
    explicit_bzero(b.data(), b.size());
  }
}

std::string encrypt_with(std::string_view text, const Key& key, const Iv& iv) {
  const std::size_t pad = block_size - text.size() % block_size;  // 1..16
  Wiped plain(text.size() + pad);
  std::copy(text.begin(), text.end(), plain.bytes.begin());
  std::fill(plain.bytes.begin() + static_cast<std::ptrdiff_t>(text.size()), plain.bytes.end(),
            static_cast<unsigned char>(pad));

  std::vector<unsigned char> cipher(plain.bytes.size());
  run_cbc(true, key, iv, plain.bytes.data(), plain.bytes.size(), cipher.data());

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
  run_cbc(false, keys::SHARED_AES_KEY, keys::SHARED_AES_IV, cipher->data(), cipher->size(),
          plain.bytes.data());

  const unsigned char pad = plain.bytes.back();
  if (pad == 0 || pad > block_size) return std::string(text);
  const std::size_t keep = plain.bytes.size() - pad;
  for (std::size_t i = keep; i < plain.bytes.size(); ++i)
    if (plain.bytes[i] != pad) return std::string(text);

  return kelta_util::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(plain.bytes.data()), keep));
}

}  // namespace kelta_cipher
