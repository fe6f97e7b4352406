// One typical uplink (UnconfirmedDataUp, no FOpts, port 1, 20-byte payload):
//   receive = decode + full FCnt + ValidateMIC + DecryptFRMPayload
//   send    = build + EncryptFRMPayload + SetMIC + MarshalBinary
// against the bare OpenSSL work in them: one AES-CMAC over B0 and the
// message and the two AES blocks of the key stream, with contexts keyed once
// ("same key") or keyed again for every frame ("new key", as a network
// server that serves many devices sees it). Two baselines: OpenSSL's own
// CMAC, and the same tag from bare AES-ECB blocks (what the library does).
// Prints the ratios per round, quiet and with the machine loaded.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/harness.h"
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
// or re-keyed per frame on contexts that exist already (new key). This is
// OpenSSL's own CMAC (EVP_MAC), the baseline of earlier measurements.
class BareMAC {
 public:
  BareMAC() {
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
    input_ = macInput();
    a_[0] = a_[16] = 0x01;
    a_[15] = 1;
    a_[31] = 2;
  }
  ~BareMAC() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_free(cipher_);
    EVP_MAC_CTX_free(macCtx_);
    EVP_MAC_free(mac_);
  }

  // B0 followed by the message of frame 0.
  static std::vector<uint8_t> macInput() {
    const auto& wire = frames()[0];
    const size_t msgLen = wire.size() - 4;
    const uint8_t b0[16] = {0x49, 0,    0,    0,    0,    0,    0xc4, 0x1b,
                            0x01, 0x26, 0x01, 0x00, 0x01, 0x00, 0,    static_cast<uint8_t>(msgLen)};
    std::vector<uint8_t> in(16 + msgLen);
    std::memcpy(in.data(), b0, 16);
    std::memcpy(in.data() + 16, wire.data(), msgLen);
    return in;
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

// The floor: the same tag computed with bare block operations on keyed ECB
// contexts (CBC-MAC, last block masked by a subkey), the subkeys derived once
// per key, plus the two key-stream blocks. With a new key every frame the
// contexts are re-keyed and the subkeys derived again.
class BareECB {
 public:
  BareECB() {
    cipher_ = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    mac_ = EVP_CIPHER_CTX_new();
    enc_ = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(mac_, cipher_, keys().nwk[0].bytes.data(), nullptr, nullptr);
    EVP_CIPHER_CTX_set_padding(mac_, 0);
    EVP_EncryptInit_ex2(enc_, cipher_, keys().app[0].bytes.data(), nullptr, nullptr);
    EVP_CIPHER_CTX_set_padding(enc_, 0);
    subkeys();
    input_ = BareMAC::macInput();
    a_[0] = a_[16] = 0x01;
    a_[15] = 1;
    a_[31] = 2;
  }
  ~BareECB() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(mac_);
    EVP_CIPHER_free(cipher_);
  }

  void Frame(size_t k, bool newKey) {
    if (newKey) {
      EVP_EncryptInit_ex2(mac_, nullptr, keys().nwk[k].bytes.data(), nullptr, nullptr);
      EVP_EncryptInit_ex2(enc_, nullptr, keys().app[k].bytes.data(), nullptr, nullptr);
      subkeys();
    }
    uint8_t x[16] = {};
    int len = 0;
    const size_t n = input_.size();
    size_t at = 0;
    for (; at + 16 < n; at += 16) {
      for (int i = 0; i < 16; i++) x[i] ^= input_[at + static_cast<size_t>(i)];
      EVP_EncryptUpdate(mac_, x, &len, x, 16);
    }
    uint8_t last[16] = {};
    std::memcpy(last, input_.data() + at, n - at);
    const uint8_t* k2 = k2_;
    if (n - at == 16) {
      k2 = k1_;
    } else {
      last[n - at] = 0x80;
    }
    for (int i = 0; i < 16; i++) x[i] ^= last[i] ^ k2[i];
    EVP_EncryptUpdate(mac_, x, &len, x, 16);
    EVP_EncryptUpdate(enc_, stream_.data(), &len, a_.data(), static_cast<int>(a_.size()));
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(stream_.data());
  }

 private:
  void subkeys() {
    uint8_t l[16] = {};
    int len = 0;
    EVP_EncryptUpdate(mac_, l, &len, l, 16);
    dbl(l, k1_);
    dbl(k1_, k2_);
  }
  static void dbl(const uint8_t* in, uint8_t* out) {
    for (int i = 0; i < 15; i++) out[i] = static_cast<uint8_t>(in[i] << 1 | in[i + 1] >> 7);
    out[15] = static_cast<uint8_t>(in[15] << 1 ^ ((in[0] >> 7) ? 0x87 : 0));
  }
  EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* mac_;
  EVP_CIPHER_CTX* enc_;
  uint8_t k1_[16], k2_[16];
  std::vector<uint8_t> input_;
  std::array<uint8_t, 32> a_{}, stream_{};
};

void BM_BareOpenSSLMAC(benchmark::State& state) {
  const bool newKey = state.range(0) != 0;
  BareMAC bare;
  size_t i = 0;
  for (auto _ : state) bare.Frame(newKey ? i++ % kKeys : 0, newKey);
}

void BM_BareOpenSSLECB(benchmark::State& state) {
  const bool newKey = state.range(0) != 0;
  BareECB bare;
  size_t i = 0;
  for (auto _ : state) bare.Frame(newKey ? i++ % kKeys : 0, newKey);
}

BENCHMARK(BM_Receive)->ArgName("new_key")->Arg(0)->Arg(1)->MinTime(0.3);
BENCHMARK(BM_Send)->ArgName("new_key")->Arg(0)->Arg(1)->MinTime(0.3);
BENCHMARK(BM_BareOpenSSLMAC)->ArgName("new_key")->Arg(0)->Arg(1)->MinTime(0.3);
BENCHMARK(BM_BareOpenSSLECB)->ArgName("new_key")->Arg(0)->Arg(1)->MinTime(0.3);

// The ratios. Run one after the other, the benchmarks above see different
// moments of a shared machine's load; here the four paths take turns in short
// batches within each round, and each round gives one ratio per pair.
enum Path { Receive, Send, MAC, ECB, Paths };

template <class F>
double batchNs(F&& frame, size_t frames) {
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < frames; i++) frame(i);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// Per round, ns per frame of each path; [round][path].
std::vector<std::array<double, Paths>> measureRounds(bool newKey, size_t rounds) {
  constexpr size_t kTurns = 40, kBatch = 500;
  BareMAC mac;
  BareECB ecb;
  auto key = [newKey](size_t i) { return newKey ? i % kKeys : 0; };
  std::vector<std::array<double, Paths>> out;
  for (size_t r = 0; r < rounds; r++) {
    std::array<double, Paths> ns{};
    for (size_t turn = 0; turn < kTurns; turn++) {
      ns[Receive] += batchNs(
          [&](size_t i) {
            size_t k = key(i);
            if (!receiveOne(frames()[k], keys().nwk[k], keys().app[k])) std::abort();
          },
          kBatch);
      ns[Send] += batchNs(
          [&](size_t i) {
            size_t k = key(i);
            auto wire = sendOne(keys().nwk[k], keys().app[k]);
            benchmark::DoNotOptimize(wire.data());
          },
          kBatch);
      ns[MAC] += batchNs([&](size_t i) { mac.Frame(key(i), newKey); }, kBatch);
      ns[ECB] += batchNs([&](size_t i) { ecb.Frame(key(i), newKey); }, kBatch);
    }
    for (double& x : ns) x /= static_cast<double>(kTurns * kBatch);
    out.push_back(ns);
  }
  return out;
}

void printRows(const char* load, bool newKey,
               const std::vector<std::array<double, Paths>>& rounds) {
  auto spread = [&](Path a, Path b) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(b == Paths ? r[a] : r[a] / r[b]);
    return bench::SpreadOf(v);
  };
  const char* keyName = newKey ? "new key every frame" : "same key";
  std::printf("%-7s %-20s receive %s ns, send %s ns, bare EVP_MAC %s ns, bare ECB %s ns\n", load,
              keyName, bench::Text(spread(Receive, Paths), "%.0f").c_str(),
              bench::Text(spread(Send, Paths), "%.0f").c_str(),
              bench::Text(spread(MAC, Paths), "%.0f").c_str(),
              bench::Text(spread(ECB, Paths), "%.0f").c_str());
  // The goal is against the bare OpenSSL calls; bare ECB blocks are the
  // floor below them, what is left once OpenSSL's CMAC is not used.
  std::printf("%-28s receive / bare EVP_MAC  %s   (goal <= 1.20)\n", "",
              bench::Text(spread(Receive, MAC)).c_str());
  std::printf("%-28s receive / bare ECB      %s   (floor)\n", "",
              bench::Text(spread(Receive, ECB)).c_str());
  std::printf("%-28s send / bare EVP_MAC     %s\n", "", bench::Text(spread(Send, MAC)).c_str());
  std::printf("%-28s send / bare ECB         %s\n", "", bench::Text(spread(Send, ECB)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // What Google Benchmark left: --rounds N (0 skips the ratio rounds).
  size_t kRounds = 7;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string(argv[i]) == "--rounds") kRounds = std::stoul(argv[i + 1]);
  }
  const bench::Cores cores = bench::SplitCores(1, 1);
  bench::PinThisThread(cores.subject);
  frames();  // build the frames before anything is timed
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (kRounds == 0) return 0;
  std::printf(
      "\nuplink, 20-byte payload: ns per frame and ratios, min / median / max of %zu rounds,\n"
      "paths alternating in batches of 500 within each round, pinned to CPU %s;\n"
      "bare EVP_MAC: OpenSSL's CMAC; bare ECB: the same tag from keyed AES-ECB blocks\n",
      kRounds, bench::CPUList(cores.subject).c_str());
  for (int loaded = 0; loaded < 2; loaded++) {
    std::optional<bench::Load> load;
    if (loaded) load.emplace(cores.load, std::chrono::seconds(60));
    for (int nk = 0; nk < 2; nk++) {
      printRows(loaded ? "loaded" : "quiet", nk != 0, measureRounds(nk != 0, kRounds));
    }
  }
  std::printf("(loaded: busy threads on CPUs %s; load average now %s)\n",
              bench::CPUList(cores.load).c_str(), bench::LoadAverage().c_str());
  return 0;
}
