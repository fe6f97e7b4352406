/*
 * Checks AES-CMAC and the block functions against published vectors and against tags computed
 * separately through OpenSSL's EVP_MAC. Much of the testing aims at the per-thread key cache: a
 * repeated key reaches a slot that is already keyed, while more keys than slots force eviction and
 * re-keying between calls. The cache outlives a single test, so a test on the main thread may
 * start with slots filled earlier.
 */
#include "lorawan/aes.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <random>
#include <thread>

#include "tests/support/lorawan_util.h"

namespace ferrowick::lorawan::internal {
namespace {

using testing::Hex;
using testing::Key;

// Passes two parts, the second empty by default. A failure is recorded and gives an empty vector,
// which cannot equal a 16-byte tag.
std::vector<uint8_t> cmac(const AES128Key& k, std::span<const uint8_t> a,
                          std::span<const uint8_t> b = {}) {
  auto mac = AESCMAC(k, {a, b});
  EXPECT_TRUE(mac);
  return mac ? std::vector<uint8_t>(mac->begin(), mac->end()) : std::vector<uint8_t>{};
}

// RFC 4493, section 4.
TEST(AESCMAC, RFC4493Vectors) {
  const AES128Key k = Key("2b7e151628aed2a6abf7158809cf4f3c");
  const auto m =
      Hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
  // Lengths 16 and 64 end on a full block and are masked with k1; 0 and 40 are padded and masked
  // with k2.
  struct Case {
    size_t len;
    const char* mac;
  } cases[] = {
      {0, "bb1d6929e95937287fa37d129b756746"},
      {16, "070a16b46b4d4144f79bdd9dd04a287c"},
      {40, "dfa66747de9ae63030ca32611497c827"},
      {64, "51f0bebf7e3b9d92fc49741779363cfe"},
  };
  // Twice over: the second round runs on the cached, already keyed context.
  for (int round = 0; round < 2; round++) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " len " << c.len);
      // At length 40 the split call gets 13 and 27 bytes: 3 bytes complete the held block, 16 are
      // chained straight from the input and 8 are left to be padded.
      EXPECT_EQ(cmac(k, std::span(m).first(c.len)), Hex(c.mac));
      // Split input gives the same code.
      EXPECT_EQ(cmac(k, std::span(m).first(c.len / 3),
                     std::span(m).subspan(c.len / 3, c.len - c.len / 3)),
                Hex(c.mac));
    }
  }
}

// OpenSSL's own CMAC as the reference: every length around the block
// boundaries, input split at random points, keys that come and go from the
// cache.
std::vector<uint8_t> referenceCMAC(const AES128Key& k, std::span<const uint8_t> msg) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // A writable array, because the parameter constructor takes a non-const char pointer; its length
  // argument of 0 makes it measure the string.
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                         OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(16);
  size_t n = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, k.bytes.data(), k.bytes.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &n, out.size()), 1);
  EXPECT_EQ(n, 16u);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

TEST(AESCMAC, SameTagAsOpenSSLMAC) {
  // The fixed seed repeats the same keys, messages and cuts on every run.
  std::mt19937 rng(4493);
  std::vector<AES128Key> keys(7);  // more than the cache holds
  for (auto& k : keys) {
    for (auto& b : k.bytes) b = static_cast<uint8_t>(rng());
  }
  for (size_t len = 0; len <= 100; len++) {
    for (int trial = 0; trial < 6; trial++) {
      const AES128Key& k = keys[rng() % keys.size()];
      std::vector<uint8_t> msg(len);
      for (auto& b : msg) b = static_cast<uint8_t>(rng());
      // Keeps cut1 <= cut2 <= len, so parts may be empty: with len 20 and cut1 5, cut2 falls
      // between 5 and 20.
      size_t cut1 = len ? rng() % (len + 1) : 0;
      size_t cut2 = cut1 + (len - cut1 ? rng() % (len - cut1 + 1) : 0);
      std::span<const uint8_t> m(msg);
      auto mac = AESCMAC(k, {m.first(cut1), m.subspan(cut1, cut2 - cut1), m.subspan(cut2)});
      ASSERT_TRUE(mac);
      ASSERT_EQ(std::vector<uint8_t>(mac->begin(), mac->end()), referenceCMAC(k, m))
          << "len " << len << " cuts " << cut1 << "," << cut2;
    }
  }
}

// FIPS 197, appendix C.1.
TEST(AESBlocks, FIPS197Vector) {
  const AES128Key k = Key("000102030405060708090a0b0c0d0e0f");
  auto block = Hex("00112233445566778899aabbccddeeff 00112233445566778899aabbccddeeff");
  // Works in place, and two equal blocks must give equal ciphertext, which chaining between blocks
  // would break.
  ASSERT_FALSE(AESEncryptBlocks(k, block, block));
  EXPECT_EQ(block, Hex("69c4e0d86a7b0430d8cdb78070b4c55a 69c4e0d86a7b0430d8cdb78070b4c55a"));
  ASSERT_FALSE(AESDecryptBlocks(k, block, block));
  EXPECT_EQ(block, Hex("00112233445566778899aabbccddeeff 00112233445566778899aabbccddeeff"));
  // 15 is not a multiple of 16, so the length check refuses it before a key slot is looked up.
  std::vector<uint8_t> odd(15);
  EXPECT_TRUE(AESEncryptBlocks(k, odd, odd));
}

// More keys than the per-thread cache holds, interleaved, on several
// threads: every result must belong to its own key.
TEST(AESCMAC, ManyKeysAcrossThreads) {
  const auto msg = Hex("6bc1bee22e409f96e93d7e117393172a");
  const AES128Key rfc = Key("2b7e151628aed2a6abf7158809cf4f3c");
  const auto rfcMac = Hex("070a16b46b4d4144f79bdd9dd04a287c");
  const AES128Key fips = Key("000102030405060708090a0b0c0d0e0f");
  auto work = [&] {
    for (int i = 0; i < 50; i++) {
      for (uint8_t j = 0; j < 9; j++) {
        // Nine keys pass through four slots in both cipher directions, pushing out the two known
        // keys in every round.
        AES128Key other{};
        other.bytes[0] = j;
        (void)AESCMAC(other, {msg});
        auto block = Hex("00112233445566778899aabbccddeeff");
        (void)AESEncryptBlocks(other, block, block);
        (void)AESDecryptBlocks(other, block, block);
      }
      // Both keys were evicted by now: their slots were re-keyed.
      EXPECT_EQ(cmac(rfc, msg), rfcMac);
      auto block = Hex("00112233445566778899aabbccddeeff");
      ASSERT_FALSE(AESEncryptBlocks(fips, block, block));
      EXPECT_EQ(block, Hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
      ASSERT_FALSE(AESDecryptBlocks(fips, block, block));
      EXPECT_EQ(block, Hex("00112233445566778899aabbccddeeff"));
    }
  };
  // The joins must come before the return, since the lambda refers to this function's locals.
  std::thread a(work), b(work);
  work();
  a.join();
  b.join();
}

}  // namespace
}  // namespace ferrowick::lorawan::internal
