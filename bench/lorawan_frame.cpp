// One typical uplink (UnconfirmedDataUp, no FOpts, port 1, 20-byte payload):
//   receive = decode + full FCnt + ValidateMIC + DecryptFRMPayload
//   send    = build + EncryptFRMPayload + SetMIC + MarshalBinary
// against the bare OpenSSL work in them: one AES-CMAC over B0 and the
// message and the two AES blocks of the key stream, with contexts keyed once
// ("same key") or keyed again for every frame ("new key", as a network
// server that serves many devices sees it). Prints a table with the ratios.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lorawan/phypayload.h"

using namespace ferrowick;
using namespace ferrowick::lorawan;

namespace {

constexpr size_t kKeys = 1024;  // well beyond the per-thread context cache
constexpr uint32_t kFCnt = 0x00010001;
const DevAddr kDevAddr{{0x26, 0x01, 0x1b, 0xc4}};

AES128Key keyNumber(size_t i) {
  AES128Key k;
  for (size_t j = 0; j < k.bytes.size(); j++) k.bytes[j] = static_cast<uint8_t>(i * 31 + j * 7 + 1);
  return k;
}

struct Keys {
  std::vector<AES128Key> nwk, app;
  Keys() {
    for (size_t i = 0; i < kKeys; i++) {
      nwk.push_back(keyNumber(2 * i));
      app.push_back(keyNumber(2 * i + 1));
    }
  }
};
const Keys& keys() {
  static Keys k;
  return k;
}

std::vector<uint8_t> plaintext() {
  std::vector<uint8_t> p(20);
  for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>(0x10 + i);
  return p;
}

PHYPayload buildUplink() {
  PHYPayload p;
  p.MHDR.MType = MType::UnconfirmedDataUp;
  auto m = std::make_unique<MACPayload>();
  m->FHDR.DevAddr = kDevAddr;
  m->FHDR.FCtrl.ADR = true;
  m->FHDR.FCnt = kFCnt;
  m->FPort = 1;
  m->FRMPayload.push_back(std::make_unique<DataPayload>(plaintext()));
  p.MACPayload = std::move(m);
  return p;
}

std::vector<uint8_t> sendOne(const AES128Key& nwk, const AES128Key& app) {
  PHYPayload p = buildUplink();
  if (p.EncryptFRMPayload(app) || p.SetMIC(nwk)) std::abort();
  auto wire = p.MarshalBinary();
  if (!wire) std::abort();
  return std::move(*wire);  // moved: a copy is the harness's cost, no part of sending
}

// Wire frames, one per key pair.
const std::vector<std::vector<uint8_t>>& frames() {
  static std::vector<std::vector<uint8_t>> f = [] {
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < kKeys; i++) out.push_back(sendOne(keys().nwk[i], keys().app[i]));
    return out;
  }();
  return f;
}

bool receiveOne(std::span<const uint8_t> wire, const AES128Key& nwk, const AES128Key& app) {
  PHYPayload p;
  if (p.UnmarshalBinary(wire)) return false;
  auto* m = static_cast<MACPayload*>(p.MACPayload.get());
  m->FHDR.FCnt = kFCnt;
  auto ok = p.ValidateMIC(nwk);
  if (!ok || !*ok) return false;
  if (p.DecryptFRMPayload(app)) return false;
  return static_cast<DataPayload&>(*m->FRMPayload[0]).Bytes[0] == 0x10;
}

void BM_Receive(benchmark::State& state) {
  const bool newKey = state.range(0) != 0;
  size_t i = 0;
  for (auto _ : state) {
    size_t k = newKey ? i++ % kKeys : 0;
    if (!receiveOne(frames()[k], keys().nwk[k], keys().app[k])) {
      state.SkipWithError("frame did not verify");
      break;
    }
  }
}

void BM_Send(benchmark::State& state) {
  const bool newKey = state.range(0) != 0;
  size_t i = 0;
  for (auto _ : state) {
    size_t k = newKey ? i++ % kKeys : 0;
    auto wire = sendOne(keys().nwk[k], keys().app[k]);
    benchmark::DoNotOptimize(wire.data());
  }
}

// The OpenSSL calls the frame needs and nothing else: B0 and the message
// prepared once, the CMAC context and the ECB context keyed once (same key)
// or re-keyed per frame on contexts that exist already (new key).
class Bare {
 public:
  Bare() {
    mac_ = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    macCtx_ = EVP_MAC_CTX_new(mac_);
    cipher_ = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    enc_ = EVP_CIPHER_CTX_new();
    char cipherName[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipherName, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(macCtx_, keys().nwk[0].bytes.data(), 16, params);
    EVP_EncryptInit_ex2(enc_, cipher_, keys().app[0].bytes.data(), nullptr, nullptr);
    EVP_CIPHER_CTX_set_padding(enc_, 0);
    const auto& wire = frames()[0];
    const size_t msgLen = wire.size() - 4;
    input_ = {0x49, 0,    0,    0,    0,    0,    0xc4, 0x1b,
              0x01, 0x26, 0x01, 0x00, 0x01, 0x00, 0,    static_cast<uint8_t>(msgLen)};
    input_.insert(input_.end(), wire.begin(), wire.begin() + static_cast<long>(msgLen));
    a_[0] = a_[16] = 0x01;
    a_[15] = 1;
    a_[31] = 2;
  }
  ~Bare() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_free(cipher_);
    EVP_MAC_CTX_free(macCtx_);
    EVP_MAC_free(mac_);
  }

  void Frame(size_t k, bool newKey) {
    if (newKey) {
      EVP_MAC_init(macCtx_, keys().nwk[k].bytes.data(), 16, nullptr);
      EVP_EncryptInit_ex2(enc_, nullptr, keys().app[k].bytes.data(), nullptr, nullptr);
    } else {
      EVP_MAC_init(macCtx_, nullptr, 0, nullptr);
    }
    EVP_MAC_update(macCtx_, input_.data(), input_.size());
    std::array<uint8_t, 16> out;
    size_t n = 0;
    EVP_MAC_final(macCtx_, out.data(), &n, out.size());
    int len = 0;
    EVP_EncryptUpdate(enc_, stream_.data(), &len, a_.data(), static_cast<int>(a_.size()));
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(stream_.data());
  }

 private:
  EVP_MAC* mac_;
  EVP_MAC_CTX* macCtx_;
  EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* enc_;
  std::vector<uint8_t> input_;
  std::array<uint8_t, 32> a_{}, stream_{};
};

void BM_BareOpenSSL(benchmark::State& state) {
  const bool newKey = state.range(0) != 0;
  Bare bare;
  size_t i = 0;
  for (auto _ : state) bare.Frame(newKey ? i++ % kKeys : 0, newKey);
}

BENCHMARK(BM_Receive)->ArgName("new_key")->Arg(0)->Arg(1)->MinTime(0.3);
BENCHMARK(BM_Send)->ArgName("new_key")->Arg(0)->Arg(1)->MinTime(0.3);
BENCHMARK(BM_BareOpenSSL)->ArgName("new_key")->Arg(0)->Arg(1)->MinTime(0.3);

// The ratios. Run one after the other, the benchmarks above see different
// moments of a shared machine's load; here the paths take turns in short
// batches, and each keeps its fastest batch, so that every ratio compares
// the paths under the same conditions.
struct Interleaved {
  double receive[2], send[2], bare[2];  // ns per frame; [new key]
};

template <class F>
double batchNs(F&& frame, size_t frames) {
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < frames; i++) frame(i);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         static_cast<double>(frames);
}

Interleaved measureInterleaved() {
  constexpr size_t kRounds = 150, kBatch = 1000;
  Bare bare;
  Interleaved best;
  for (int nk = 0; nk < 2; nk++) best.receive[nk] = best.send[nk] = best.bare[nk] = 1e18;
  for (size_t round = 0; round < kRounds; round++) {
    for (int nk = 0; nk < 2; nk++) {
      auto key = [nk](size_t i) { return nk ? i % kKeys : 0; };
      best.receive[nk] = std::min(best.receive[nk],
                                  batchNs(
                                      [&](size_t i) {
                                        size_t k = key(i);
                                        if (!receiveOne(frames()[k], keys().nwk[k], keys().app[k]))
                                          std::abort();
                                      },
                                      kBatch));
      best.send[nk] = std::min(best.send[nk], batchNs(
                                                  [&](size_t i) {
                                                    size_t k = key(i);
                                                    auto wire =
                                                        sendOne(keys().nwk[k], keys().app[k]);
                                                    benchmark::DoNotOptimize(wire.data());
                                                  },
                                                  kBatch));
      best.bare[nk] =
          std::min(best.bare[nk], batchNs([&](size_t i) { bare.Frame(key(i), nk); }, kBatch));
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  frames();  // build the frames before anything is timed
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const Interleaved m = measureInterleaved();
  std::printf(
      "\nuplink, 20-byte payload: ns per frame, paths interleaved, best batch of 150 x 1000\n");
  std::printf("%-32s %10s %10s %8s\n", "", "library", "bare", "ratio");
  const char* keyName[2] = {"same key", "new key every frame"};
  for (int nk = 0; nk < 2; nk++) {
    std::printf("%-32s %10.1f %10.1f %7.2fx\n", (std::string("receive, ") + keyName[nk]).c_str(),
                m.receive[nk], m.bare[nk], m.receive[nk] / m.bare[nk]);
    std::printf("%-32s %10.1f %10.1f %7.2fx\n", (std::string("send, ") + keyName[nk]).c_str(),
                m.send[nk], m.bare[nk], m.send[nk] / m.bare[nk]);
  }
  std::printf("(target: at most 2x the bare work with the same key)\n");
  return 0;
}
