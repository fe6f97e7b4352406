#include "lorawan/aes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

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

EVP_MAC* cmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  return mac;
}

// One key with its contexts, each keyed lazily on first use.
struct Slot {
  AES128Key key;
  bool used = false;
  uint64_t lastUse = 0;
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  bool encKeyed = false, decKeyed = false, macKeyed = false;
  // Whether the context has its algorithm already: re-keying one that has
  // is several times cheaper than setting it up (the CMAC would fetch its
  // cipher again).
  bool encReady = false, decReady = false, macReady = false;

  ~Slot() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_MAC_CTX_free(mac);
    OPENSSL_cleanse(key.bytes.data(), key.bytes.size());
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
    victim->key = key;
    victim->used = true;
    victim->encKeyed = victim->decKeyed = victim->macKeyed = false;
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

Result<std::array<uint8_t, 16>> AESCMAC(const AES128Key& key,
                                        std::initializer_list<std::span<const uint8_t>> parts) {
  Slot& s = cache.find(key);
  if (s.mac == nullptr && cmacAlgorithm() != nullptr) s.mac = EVP_MAC_CTX_new(cmacAlgorithm());
  if (s.mac == nullptr) return Unexpected(errCipher);
  int ok;
  if (!s.macKeyed) {
    char cipherName[] = "AES-128-CBC";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipherName, 0),
        OSSL_PARAM_construct_end(),
    };
    ok = EVP_MAC_init(s.mac, s.key.bytes.data(), s.key.bytes.size(), s.macReady ? nullptr : params);
    s.macReady = s.macKeyed = ok == 1;
  } else {
    // Without a key, CMAC starts over under the key it already holds: the
    // subkeys are not derived again.
    ok = EVP_MAC_init(s.mac, nullptr, 0, nullptr);
  }
  if (ok != 1) return Unexpected(errCipher);
  for (auto part : parts) {
    if (!part.empty() && EVP_MAC_update(s.mac, part.data(), part.size()) != 1) {
      return Unexpected(errCipher);
    }
  }
  std::array<uint8_t, 16> out{};
  size_t n = 0;
  if (EVP_MAC_final(s.mac, out.data(), &n, out.size()) != 1 || n != out.size()) {
    return Unexpected(errCipher);
  }
  return out;
}

}  // namespace ferrowick::lorawan::internal
