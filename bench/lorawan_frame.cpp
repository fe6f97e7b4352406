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

#include <array>
#include <cstdio>
#include <map>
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
  return *wire;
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
void BM_BareOpenSSL(benchmark::State& state) {
  const bool newKey = state.range(0) != 0;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* macCtx = EVP_MAC_CTX_new(mac);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  char cipherName[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipherName, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(macCtx, keys().nwk[0].bytes.data(), 16, params);
  EVP_EncryptInit_ex2(enc, cipher, keys().app[0].bytes.data(), nullptr, nullptr);
  EVP_CIPHER_CTX_set_padding(enc, 0);

  // B0 and the message side by side, prepared once.
  const auto& wire = frames()[0];
  const size_t msgLen = wire.size() - 4;
  std::vector<uint8_t> input{0x49, 0, 0, 0, 0, 0, 0xc4, 0x1b, 0x01, 0x26, 0x01, 0x00, 0x01, 0x00,
                             0, static_cast<uint8_t>(msgLen)};
  input.insert(input.end(), wire.begin(), wire.begin() + static_cast<long>(msgLen));
  std::array<uint8_t, 32> a{}, stream{};
  a[0] = a[16] = 0x01;
  a[15] = 1;
  a[31] = 2;
  size_t i = 0;
  for (auto _ : state) {
    size_t k = newKey ? i++ % kKeys : 0;
    if (newKey) {
      EVP_MAC_init(macCtx, keys().nwk[k].bytes.data(), 16, nullptr);
      EVP_EncryptInit_ex2(enc, nullptr, keys().app[k].bytes.data(), nullptr, nullptr);
    } else {
      EVP_MAC_init(macCtx, nullptr, 0, nullptr);
    }
    EVP_MAC_update(macCtx, input.data(), input.size());
    std::array<uint8_t, 16> out;
    size_t n = 0;
    EVP_MAC_final(macCtx, out.data(), &n, out.size());
    int len = 0;
    EVP_EncryptUpdate(enc, stream.data(), &len, a.data(), static_cast<int>(a.size()));
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(stream.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_free(cipher);
  EVP_MAC_CTX_free(macCtx);
  EVP_MAC_free(mac);
}

// The machine is shared: each figure is the best of several short runs, so
// that a burst of foreign load does not decide a ratio.
BENCHMARK(BM_Receive)->ArgName("new_key")->Arg(0)->Arg(1)->MinTime(0.2)->Repetitions(5);
BENCHMARK(BM_Send)->ArgName("new_key")->Arg(0)->Arg(1)->MinTime(0.2)->Repetitions(5);
BENCHMARK(BM_BareOpenSSL)->ArgName("new_key")->Arg(0)->Arg(1)->MinTime(0.2)->Repetitions(5);

// Console output as usual, and the ns per frame kept for the final table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      // "BM_Receive/new_key:0/min_time:0.200/repeats:5" -> "BM_Receive/new_key:0"
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find("/min_time"));
      double t = r.GetAdjustedRealTime();  // the unit is ns
      auto [it, fresh] = ns.emplace(name, t);
      if (!fresh && t < it->second) it->second = t;
    }
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  frames();  // build the frames before anything is timed
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto get = [&](const char* name) {
    auto it = reporter.ns.find(name);
    return it == reporter.ns.end() ? 0.0 : it->second;
  };
  const double bareSame = get("BM_BareOpenSSL/new_key:0");
  const double bareNew = get("BM_BareOpenSSL/new_key:1");
  std::printf("\nbest of 5 runs each\n%-40s %12s %12s %8s\n", "uplink, 20-byte payload", "ns/frame",
              "bare ns", "ratio");
  struct Row {
    const char* label;
    const char* name;
    double bare;
  } rows[] = {
      {"receive, same key", "BM_Receive/new_key:0", bareSame},
      {"send, same key", "BM_Send/new_key:0", bareSame},
      {"receive, new key every frame", "BM_Receive/new_key:1", bareNew},
      {"send, new key every frame", "BM_Send/new_key:1", bareNew},
  };
  for (const auto& r : rows) {
    double v = get(r.name);
    if (v == 0) continue;
    std::printf("%-40s %12.1f %12.1f %7.2fx\n", r.label, v, r.bare, r.bare > 0 ? v / r.bare : 0.0);
  }
  std::printf("(target: at most 2x the bare work with the same key)\n");
  return 0;
}
