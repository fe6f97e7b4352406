// The receive path of a data frame (decode, MIC, decryption) takes no memory
// from the heap once a thread has received a frame: every call of operator
// new and of OpenSSL's allocator is counted while frames are received.
//
// A binary of its own: replacing operator new here must not take the
// allocation checks of the sanitizers away from the other frame tests.

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "lorawan/phypayload.h"
#include "tests/support/lorawan_util.h"

namespace {
thread_local size_t allocations = 0;

void* counted(size_t n) {
  allocations++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void* cryptoMalloc(size_t n, const char*, int) {
  allocations++;
  return std::malloc(n);
}
void* cryptoRealloc(void* p, size_t n, const char*, int) {
  allocations++;
  return std::realloc(p, n);
}
void cryptoFree(void* p, const char*, int) { std::free(p); }

// Before anything has asked OpenSSL for memory.
const bool cryptoCounted = CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;
}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace ferrowick::lorawan {
namespace {

struct Frame {
  const char* name;
  MType type;
  size_t payload;  // bytes on port 1; 0: no port, no payload
};

std::vector<uint8_t> build(const Frame& f, const AES128Key& nwk, const AES128Key& app,
                           uint32_t fCnt) {
  PHYPayload p;
  p.MHDR.MType = f.type;
  auto m = std::make_unique<MACPayload>();
  m->FHDR.DevAddr = DevAddr{{0x26, 0x01, 0x1b, 0xc4}};
  m->FHDR.FCnt = fCnt;
  if (f.payload > 0) {
    m->FPort = 1;
    std::vector<uint8_t> plain(f.payload);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i);
    m->FRMPayload.push_back(std::make_unique<DataPayload>(std::move(plain)));
  }
  p.MACPayload = std::move(m);
  EXPECT_FALSE(p.EncryptFRMPayload(app));
  EXPECT_FALSE(p.SetMIC(nwk));
  auto wire = p.MarshalBinary();
  EXPECT_TRUE(wire);
  return wire ? *wire : std::vector<uint8_t>{};
}

// Returns whether the frame verified and decrypted to its plaintext.
bool receive(std::span<const uint8_t> wire, const AES128Key& nwk, const AES128Key& app,
             uint32_t fCnt, size_t payload) {
  PHYPayload p;
  if (p.UnmarshalBinary(wire)) return false;
  auto* m = static_cast<MACPayload*>(p.MACPayload.get());
  m->FHDR.FCnt = fCnt;
  auto ok = p.ValidateMIC(nwk);
  if (!ok || !*ok || p.DecryptFRMPayload(app)) return false;
  if (payload == 0) return m->FRMPayload.empty();
  const auto& bytes = static_cast<const DataPayload&>(*m->FRMPayload.at(0)).Bytes;
  return bytes.size() == payload && bytes.back() == static_cast<uint8_t>(payload - 1);
}

TEST(FrameReceive, AllocatesNothingOnceWarm) {
  ASSERT_TRUE(cryptoCounted);
  const Frame frames[] = {
      {"uplink, 20 bytes", MType::UnconfirmedDataUp, 20},
      {"confirmed uplink, 222 bytes", MType::ConfirmedDataUp, 222},
      {"uplink without payload", MType::UnconfirmedDataUp, 0},
      {"downlink, 1 byte", MType::UnconfirmedDataDown, 1},
  };
  // Two devices' keys, and then more keys than the per-thread context cache
  // holds, so that contexts are re-keyed while frames are counted.
  for (size_t devices : {size_t{2}, size_t{9}}) {
    std::vector<AES128Key> nwk(devices), app(devices);
    for (size_t d = 0; d < devices; d++) {
      nwk[d].bytes[0] = static_cast<uint8_t>(d);
      app[d].bytes[0] = static_cast<uint8_t>(0x80 + d);
    }
    for (const auto& f : frames) {
      SCOPED_TRACE(::testing::Message() << f.name << ", " << devices << " devices");
      const uint32_t fCnt = 0x00020007;
      std::vector<std::vector<uint8_t>> wires;
      for (size_t d = 0; d < devices; d++) wires.push_back(build(f, nwk[d], app[d], fCnt));
      for (size_t d = 0; d < devices; d++)
        ASSERT_TRUE(receive(wires[d], nwk[d], app[d], fCnt, f.payload));
      allocations = 0;
      for (int round = 0; round < 20; round++) {
        for (size_t d = 0; d < devices; d++) {
          if (!receive(wires[d], nwk[d], app[d], fCnt, f.payload)) {
            FAIL() << "device " << d << " did not verify";
          }
        }
      }
      EXPECT_EQ(allocations, 0u);
    }
  }
}

}  // namespace
}  // namespace ferrowick::lorawan
