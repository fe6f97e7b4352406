// bench_metrics: acknowledged PUSH_DATA per second of the gateway backend
// with the metrics endpoint serving its counters and a scraper reading them
// every 100 ms (150 times more often than Prometheus's default), against the
// same backend with no endpoint. The counters themselves are always counted
// (relaxed adds in the backend); what this measures is serving them. Runs
// alternate within each round (off, on, on, off, mirrored every other
// round); the ratio is taken per round, quiet and with busy threads on half
// the cores.
//
//   bench_metrics [--rounds N] [--seconds S]   (default 6 rounds of 2 s runs)
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "common/log.h"
#include "gateway/backend.h"
#include "ops/backend_metrics.h"
#include "ops/http_endpoint.h"
#include "ops/process_metrics.h"
#include "tests/support/ops_support.h"
#include "tools/gwsim/simulator.h"

using namespace ferrowick;
using namespace std::chrono_literals;

namespace {

// The backend with consumers that take every record, as the service's
// pumps do, and its counters in a registry.
class Subject {
 public:
  Subject() {
    auto b = gateway::Backend::NewBackend("127.0.0.1:0", nullptr, nullptr);
    if (!b) {
      std::fprintf(stderr, "bench_metrics: %s\n", std::string(b.error().Text()).c_str());
      std::exit(1);
    }
    backend_ = std::move(*b);
    for (size_t i = 0; i < backend_->FrameShards(); i++)
      consumers_.emplace_back([q = &backend_->Frames(i)] {
        std::vector<gw::RXPacketBytes> batch;
        for (; q->TakeBatch(batch, 64); batch.clear()) {
        }
      });
    consumers_.emplace_back([this] {
      std::vector<gw::GatewayStatsPacket> batch;
      while (backend_->Stats().TakeBatch(batch, 64)) batch.clear();
    });
    gatewayMetrics_ = ops::RegisterGatewayMetrics(registry_, backend_->Counters());
    processMetrics_ = ops::RegisterProcessMetrics(registry_, "bench");
  }
  ~Subject() {
    gatewayMetrics_ = {};
    (void)backend_->Close();
    for (size_t i = 0; i < backend_->FrameShards(); i++) backend_->Frames(i).Close();
    backend_->Stats().Close();
    for (auto& t : consumers_) t.join();
  }
  std::string Addr() const { return backend_->LocalAddr().String(); }
  const ops::Registry& Registry() const { return registry_; }

 private:
  ops::Registry registry_;
  ops::Readiness readiness_;
  std::unique_ptr<gateway::Backend> backend_;
  std::vector<std::thread> consumers_;
  ops::Registry::Registration gatewayMetrics_, processMetrics_;
};

// The endpoint and a scraper for as long as it lives.
class Scraped {
 public:
  explicit Scraped(const ops::Registry& r) {
    auto e = ops::HTTPEndpoint::Start("127.0.0.1:0", r, readiness_);
    if (!e) {
      std::fprintf(stderr, "bench_metrics: %s\n", std::string(e.error().Text()).c_str());
      std::exit(1);
    }
    endpoint_ = std::move(*e);
  }
  // The scraper stands in for a Prometheus server, which runs elsewhere: it
  // is started on the driver's cores, the endpoint's thread on the subject's.
  void StartScraper() {
    scraper_ = std::thread([this, url = "http://" + endpoint_->Address() + "/metrics"] {
      while (!stop_.load()) {
        auto reply = ops::testing::Fetch(url);
        if (reply.status == 200) scrapes_++;
        for (int i = 0; i < 10 && !stop_.load(); i++) std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Scraped() {
    stop_ = true;
    if (scraper_.joinable()) scraper_.join();
  }
  uint64_t Scrapes() const { return scrapes_.load(); }

 private:
  ops::Readiness readiness_;
  std::unique_ptr<ops::HTTPEndpoint> endpoint_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> scrapes_{0};
  std::thread scraper_;
};

double drive(const std::string& addr, std::chrono::seconds d) {
  gwsim::Config c;
  c.bridge = addr;
  c.gateways = 100;
  c.rate = 0;  // closed loop: as fast as the backend answers
  c.window = 8;
  c.statInterval = 0s;
  c.pullInterval = 10s;
  c.duration = d;
  c.threads = 4;
  c.linger = 200ms;
  auto s = gwsim::Run(c);
  if (!s) {
    std::fprintf(stderr, "bench_metrics: %s\n", std::string(s.error().Text()).c_str());
    std::exit(1);
  }
  return s->seconds > 0 ? static_cast<double>(s->pushAcks) / s->seconds : 0;
}

struct Round {
  double off = 0, on = 0;
  uint64_t scrapes = 0;
};

// One round: off, on, on, off (or the mirror image every other round), so
// that a drift of the machine's load within the round weighs on both alike.
Round measure(size_t index, Subject& subject, const std::vector<int>& subjectCores,
              const std::vector<int>& driverCores, std::chrono::seconds seconds) {
  Round r;
  for (int k = 0; k < 4; k++) {
    bool on = (k == 1 || k == 2) != (index % 2 == 1);
    if (!on) {
      r.off += drive(subject.Addr(), seconds) / 2;
      continue;
    }
    bench::PinThisThread(subjectCores);  // the endpoint's thread beside the backend's
    std::optional<Scraped> scraped(std::in_place, subject.Registry());
    bench::PinThisThread(driverCores);
    scraped->StartScraper();
    r.on += drive(subject.Addr(), seconds) / 2;
    r.scrapes += scraped->Scrapes();
  }
  return r;
}

void print(const char* title, const std::vector<Round>& rounds) {
  auto spread = [&](auto f) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(f(r));
    return bench::SpreadOf(v);
  };
  std::printf("\n%s, min / median / max of %zu rounds\n", title, rounds.size());
  std::printf("  %-52s %-28s %s\n", "PUSH_ACK/s, closed loop, no endpoint",
              bench::Text(spread([](const Round& r) { return r.off; }), "%.0f").c_str(), "");
  std::printf("  %-52s %-28s %s\n", "PUSH_ACK/s, closed loop, endpoint scraped every 100 ms",
              bench::Text(spread([](const Round& r) { return r.on; }), "%.0f").c_str(), "");
  std::printf("  %-52s %-28s %s\n", "scrapes per round (two runs)",
              bench::Text(spread([](const Round& r) { return double(r.scrapes); }), "%.0f").c_str(), "");
  std::printf("  %-52s %-28s %s\n", "rate with metrics / without",
              bench::Text(spread([](const Round& r) { return r.on / r.off; }), "%.3f").c_str(), ">= 0.97");
}

}  // namespace

int main(int argc, char** argv) {
  size_t rounds = 6;
  auto seconds = 2s;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::max<size_t>(1, std::stoul(argv[++i]));
    if (a == "--seconds" && i + 1 < argc) seconds = std::chrono::seconds(std::clamp(std::stol(argv[++i]), 1L, 60L));
  }
  const bench::Cores cores = bench::SplitCores(4, 4);
  std::printf("gateway backend and endpoint on CPUs %s, simulator on CPUs %s; loaded: busy threads on CPUs %s\n",
              bench::CPUList(cores.subject).c_str(), bench::CPUList(cores.driver).c_str(),
              bench::CPUList(cores.load).c_str());
  std::printf("%zu rounds of %lld s runs: 100 gateways, closed loop (window 8, 4 threads)\n", rounds,
              static_cast<long long>(seconds.count()));
  std::fflush(stdout);
  log::SetThreshold(2);
  bench::PinThisThread(cores.subject);
  std::optional<Subject> subject(std::in_place);
  bench::PinThisThread(cores.driver);
  drive(subject->Addr(), 1s);  // buffers grown, code paged in
  std::vector<Round> quiet, loaded;
  for (size_t i = 0; i < rounds; i++) quiet.push_back(measure(i, *subject, cores.subject, cores.driver, seconds));
  {
    bench::Load load(cores.load, std::chrono::seconds(rounds * 5 * seconds.count() + 30));
    for (size_t i = 0; i < rounds; i++) loaded.push_back(measure(i, *subject, cores.subject, cores.driver, seconds));
  }
  print("quiet", quiet);
  print("loaded", loaded);
  // What one scrape costs the process, apart from the HTTP exchange.
  std::vector<double> renderUs;
  size_t bytes = 0;
  for (int k = 0; k < 5; k++) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; i++) bytes = subject->Registry().Render().size();
    renderUs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / 200);
  }
  std::printf("\n  %-52s %-28s %s\n", "one /metrics render (us), with process figures",
              bench::Text(bench::SpreadOf(renderUs), "%.1f").c_str(), "");
  std::printf("  %-52s %zu\n", "bytes per scrape", bytes);
  subject.reset();
  log::SetThreshold(4);
  return 0;
}
