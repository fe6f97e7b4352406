#pragma once

// AES-128 blocks and AES-CMAC for the frame library (internal; the only
// place that sees OpenSSL).
//
// Keyed contexts and the two CMAC subkeys are kept per thread for the few
// most recently used keys, so that a frame after frame under one key costs no
// key set-up, and a new key re-keys an existing context instead of building
// one. Each thread has its own cache; key copies and subkeys in it are wiped
// when they are evicted and when the thread ends. Nothing here allocates once
// a thread's cache has its contexts. All functions may be called from any
// thread.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "common/error.h"
#include "common/result.h"
#include "lorawan/aes128_key.h"

namespace ferrowick::lorawan::internal {

// AES-128 (FIPS 197) on each 16-byte block of `in` on its own, into `out`
// (which may be `in`). Both must be the same length, a multiple of 16.
// Fails only when OpenSSL cannot provide the cipher (out of memory).
Error AESEncryptBlocks(const AES128Key& key, std::span<const uint8_t> in, std::span<uint8_t> out);
Error AESDecryptBlocks(const AES128Key& key, std::span<const uint8_t> in, std::span<uint8_t> out);

// AES-CMAC (RFC 4493) of the concatenated parts, computed on the cached
// encryption context: the same tag as OpenSSL's CMAC.
Result<std::array<uint8_t, 16>> AESCMAC(const AES128Key& key,
                                        std::initializer_list<std::span<const uint8_t>> parts);

}  // namespace ferrowick::lorawan::internal
