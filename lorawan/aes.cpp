#include "lorawan/aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace ferrowick::lorawan::internal {

namespace {

const Error errCipher = Error::New("lorawan: the AES-128 cipher could not be used");

// Fetching an algorithm costs microseconds; it is done once per process and
// the results are shared (OpenSSL allows that for fetched algorithms).
EVP_CIPHER* ecbCipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return cipher;
}

// One key with its contexts, each keyed lazily on first use, and the CMAC
// subkeys derived from it.
struct Slot {
  AES128Key key;
  bool used = false;
  uint64_t lastUse = 0;
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  bool encKeyed = false, decKeyed = false, subkeysKeyed = false;
  // Whether the context has its algorithm already: re-keying one that has
  // is several times cheaper than setting it up.
  bool encReady = false, decReady = false;
  uint8_t k1[16], k2[16];

  void wipe() {
    OPENSSL_cleanse(key.bytes.data(), key.bytes.size());
    OPENSSL_cleanse(k1, sizeof k1);
    OPENSSL_cleanse(k2, sizeof k2);
  }
  ~Slot() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    wipe();
  }
};

// A few keys: a gateway-side tool or a device sees one or two session keys
// at a time; a network server changes keys every frame, where the cache
// only saves building contexts.
struct Cache {
  static constexpr size_t size = 4;
  Slot slots[size];
  uint64_t clock = 0;
  // Without a call into memcmp, which the array comparison makes: this runs
  // for every block operation and every MIC.
  static bool sameKey(const AES128Key& a, const AES128Key& b) {
    uint64_t x[2], y[2];
    std::memcpy(x, a.bytes.data(), sizeof x);
    std::memcpy(y, b.bytes.data(), sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }

  // A hit is found before any eviction bookkeeping is done.
  Slot& find(const AES128Key& key) {
    for (Slot& s : slots) {
      if (s.used && sameKey(s.key, key)) {
        s.lastUse = ++clock;
        return s;
      }
    }
    Slot* victim = &slots[0];
    for (Slot& s : slots) {
      if (!s.used || (victim->used && s.lastUse < victim->lastUse)) victim = &s;
    }
    victim->wipe();
    victim->key = key;
    victim->used = true;
    victim->encKeyed = victim->decKeyed = victim->subkeysKeyed = false;
    victim->lastUse = ++clock;
    return *victim;
  }
};

thread_local Cache cache;

EVP_CIPHER_CTX* cipherFor(Slot& s, bool encrypt) {
  EVP_CIPHER_CTX*& ctx = encrypt ? s.enc : s.dec;
  bool& keyed = encrypt ? s.encKeyed : s.decKeyed;
  bool& ready = encrypt ? s.encReady : s.decReady;
  if (ctx == nullptr) ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || ecbCipher() == nullptr) return nullptr;
  if (!keyed) {
    if (EVP_CipherInit_ex2(ctx, ready ? nullptr : ecbCipher(), s.key.bytes.data(), nullptr,
                           encrypt ? 1 : 0, nullptr) != 1) {
      ready = false;
      return nullptr;
    }
    if (!ready) EVP_CIPHER_CTX_set_padding(ctx, 0);
    ready = keyed = true;
  }
  return ctx;
}

Error blocks(const AES128Key& key, bool encrypt, std::span<const uint8_t> in,
             std::span<uint8_t> out) {
  if (in.size() != out.size() || in.size() % 16 != 0) return errCipher;
  if (in.empty()) return {};
  EVP_CIPHER_CTX* ctx = cipherFor(cache.find(key), encrypt);
  if (ctx == nullptr) return errCipher;
  int n = 0;
  // ECB keeps no state between blocks, so the keyed context serves call
  // after call without being initialised again.
  if (EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      static_cast<size_t>(n) != in.size()) {
    return errCipher;
  }
  return {};
}

}  // namespace

Error AESEncryptBlocks(const AES128Key& key, std::span<const uint8_t> in, std::span<uint8_t> out) {
  return blocks(key, true, in, out);
}

Error AESDecryptBlocks(const AES128Key& key, std::span<const uint8_t> in, std::span<uint8_t> out) {
  return blocks(key, false, in, out);
}

namespace {

// The doubling in GF(2^128) that derives the CMAC subkeys.
void doubleBlock(const uint8_t in[16], uint8_t out[16]) {
  const uint8_t carry = in[0] >> 7;
  for (size_t i = 0; i < 15; i++) out[i] = static_cast<uint8_t>(in[i] << 1 | in[i + 1] >> 7);
  out[15] = static_cast<uint8_t>(in[15] << 1 ^ (carry ? 0x87 : 0));
}

bool encryptBlock(EVP_CIPHER_CTX* ctx, uint8_t block[16]) {
  int n = 0;
  return EVP_EncryptUpdate(ctx, block, &n, block, 16) == 1 && n == 16;
}

void xorInto(uint8_t* x, const uint8_t* y) {
  uint64_t a[2], b[2];
  std::memcpy(a, x, 16);
  std::memcpy(b, y, 16);
  a[0] ^= b[0];
  a[1] ^= b[1];
  std::memcpy(x, a, 16);
}

}  // namespace

// CMAC is CBC-MAC over the keyed block cipher with the last block masked by
// a subkey. OpenSSL's EVP_MAC sets up a CBC context of its own on every
// init and costs several times the three or four block operations a frame's
// MIC needs; the ECB context here is keyed once per key and the subkeys are
// derived once per key.
Result<std::array<uint8_t, 16>> AESCMAC(const AES128Key& key,
                                        std::initializer_list<std::span<const uint8_t>> parts) {
  Slot& s = cache.find(key);
  EVP_CIPHER_CTX* ctx = cipherFor(s, true);
  if (ctx == nullptr) return Unexpected(errCipher);
  if (!s.subkeysKeyed) {
    uint8_t l[16] = {};
    if (!encryptBlock(ctx, l)) return Unexpected(errCipher);
    doubleBlock(l, s.k1);
    doubleBlock(s.k1, s.k2);
    OPENSSL_cleanse(l, sizeof l);
    s.subkeysKeyed = true;
  }
  std::array<uint8_t, 16> x{};
  // Bytes of the current block that are not yet chained: a full block is
  // held back until more input shows it is not the last one.
  uint8_t pending[16];
  size_t held = 0;
  for (auto part : parts) {
    const uint8_t* p = part.data();
    size_t left = part.size();
    while (left > 0) {
      if (held == 16) {
        xorInto(x.data(), pending);
        if (!encryptBlock(ctx, x.data())) return Unexpected(errCipher);
        held = 0;
      }
      if (held == 0 && left > 16) {
        // Whole blocks straight from the input, all but one that may be last.
        xorInto(x.data(), p);
        if (!encryptBlock(ctx, x.data())) return Unexpected(errCipher);
        p += 16;
        left -= 16;
        continue;
      }
      const size_t n = std::min(16 - held, left);
      std::memcpy(pending + held, p, n);
      held += n;
      p += n;
      left -= n;
    }
  }
  if (held == 16) {
    xorInto(pending, s.k1);
  } else {
    pending[held] = 0x80;
    std::memset(pending + held + 1, 0, 16 - held - 1);
    xorInto(pending, s.k2);
  }
  xorInto(x.data(), pending);
  if (!encryptBlock(ctx, x.data())) return Unexpected(errCipher);
  return x;
}

}  // namespace ferrowick::lorawan::internal
