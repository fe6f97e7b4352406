// bench_metrics: acknowledged PUSH_DATA per second of the gateway backend
// with the metrics endpoint serving its counters and a scraper reading them
// every 100 ms (150 times more often than Prometheus's default), against the
// same backend with no endpoint; and the same endpoint with the per-gateway
// series of 1,000 known gateways (the default cap) against it without them.
// The counters themselves are always counted (relaxed adds in the backend);
// what this measures is serving them. Runs alternate within each round (no
// endpoint, without series, with series, with, without, none; mirrored
// every other round); the ratios are taken per round, quiet and with busy
// threads on half the cores. Then the cost of one render alone, also with
// 5,000 gateways known of which 1,000 have series.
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
#include "ops/gateway_source.h"
#include "ops/http_endpoint.h"
#include "ops/process_metrics.h"
#include "tests/support/ops_support.h"
#include "tools/gwsim/simulator.h"

using namespace ferrowick;
using namespace std::chrono_literals;

namespace {

constexpr size_t seriesCap = 1000;

// The gateway side's views alone, as the service joins them with a TTN side
// that has no session for any: the TTN side's lookup per gateway is left out.
class UDPViews final : public gw::GatewayViews {
 public:
  explicit UDPViews(gateway::Backend& b) : b_(b) {}
  std::vector<gw::GatewayView> All() override {
    std::vector<gw::GatewayUDPView> gateways = b_.Gateways();
    std::vector<gw::GatewayView> out;
    out.reserve(gateways.size());
    for (auto& g : gateways) out.push_back({std::move(g), std::nullopt});
    return out;
  }
  std::optional<gw::GatewayView> One(const lorawan::EUI64& mac) override {
    auto g = b_.Gateway(mac);
    if (!g) return std::nullopt;
    return gw::GatewayView{std::move(*g), std::nullopt};
  }

 private:
  gateway::Backend& b_;
};

// The backend with consumers that take every record, as the service's
// pumps do, and its counters in two registries: one with the per-gateway
// series, one without.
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
    seriesGatewayMetrics_ = ops::RegisterGatewayMetrics(withSeries_, backend_->Counters());
    seriesProcessMetrics_ = ops::RegisterProcessMetrics(withSeries_, "bench");
    views_.emplace(*backend_);
    shown_ = source_.Attach(*views_);
    perGateway_ = ops::RegisterPerGatewayMetrics(withSeries_, source_, seriesCap);
  }
  ~Subject() {
    perGateway_ = {};
    shown_.reset();
    gatewayMetrics_ = {};
    seriesGatewayMetrics_ = {};
    (void)backend_->Close();
    for (size_t i = 0; i < backend_->FrameShards(); i++) backend_->Frames(i).Close();
    backend_->Stats().Close();
    for (auto& t : consumers_) t.join();
  }
  std::string Addr() const { return backend_->LocalAddr().String(); }
  const ops::Registry& Registry(bool series) const { return series ? withSeries_ : registry_; }
  gw::GatewayViews& Views() { return *views_; }
  size_t Known() { return backend_->Gateways().size(); }

 private:
  ops::Registry registry_, withSeries_;
  ops::Readiness readiness_;
  std::unique_ptr<gateway::Backend> backend_;
  std::vector<std::thread> consumers_;
  std::optional<UDPViews> views_;
  ops::GatewaySource source_;
  ops::GatewaySource::Attachment shown_;
  ops::Registry::Registration gatewayMetrics_, processMetrics_, seriesGatewayMetrics_, seriesProcessMetrics_,
      perGateway_;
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

// Makes `n` more gateways, from `firstEUI` on, known to the backend, each
// with one PUSH_DATA, from as many loopback addresses of their own as their
// admission takes (the driver's allowance stays untouched). A burst of new
// gateways may lose datagrams to the receive buffer: the missing ones send
// again.
void admit(Subject& subject, size_t n, uint64_t firstEUI) {
  const size_t want = subject.Known() + n;
  for (int attempt = 0; attempt < 5 && subject.Known() < want; attempt++) {
    gwsim::Config c;
    c.bridge = subject.Addr();
    c.gateways = n;
    c.sources = n / 500 + 1;
    c.source = "127.0.1.1";
    c.firstEUI = firstEUI;
    c.rate = 0;
    c.window = 1;
    c.count = n;
    c.statInterval = 0s;
    c.pullInterval = 0s;
    c.duration = 30s;
    c.threads = 4;
    c.linger = 1s;
    if (auto s = gwsim::Run(c); !s) {
      std::fprintf(stderr, "bench_metrics: %s\n", std::string(s.error().Text()).c_str());
      std::exit(1);
    }
  }
  if (subject.Known() < want) {
    std::fprintf(stderr, "bench_metrics: %zu gateways known, %zu wanted\n", subject.Known(), want);
    std::exit(1);
  }
}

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
  double off = 0, plain = 0, series = 0;
  uint64_t plainScrapes = 0, seriesScrapes = 0;
};

enum class Mode { Off, Plain, Series };

// One round: none, without, with, with, without, none (or the mirror image
// every other round), so that a drift of the machine's load within the
// round weighs on all alike.
Round measure(size_t index, Subject& subject, const std::vector<int>& subjectCores,
              const std::vector<int>& driverCores, std::chrono::seconds seconds) {
  Round r;
  const Mode order[] = {Mode::Off, Mode::Plain, Mode::Series, Mode::Series, Mode::Plain, Mode::Off};
  for (int k = 0; k < 6; k++) {
    Mode m = order[index % 2 == 0 ? k : 5 - k];
    if (m == Mode::Off) {
      r.off += drive(subject.Addr(), seconds) / 2;
      continue;
    }
    bench::PinThisThread(subjectCores);  // the endpoint's thread beside the backend's
    std::optional<Scraped> scraped(std::in_place, subject.Registry(m == Mode::Series));
    bench::PinThisThread(driverCores);
    scraped->StartScraper();
    double rate = drive(subject.Addr(), seconds) / 2;
    (m == Mode::Series ? r.series : r.plain) += rate;
    (m == Mode::Series ? r.seriesScrapes : r.plainScrapes) += scraped->Scrapes();
  }
  return r;
}

void print(const char* title, const std::vector<Round>& rounds) {
  auto spread = [&](auto f) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(f(r));
    return bench::SpreadOf(v);
  };
  auto row = [](const char* what, const std::string& figures, const char* goal) {
    std::printf("  %-60s %-28s %s\n", what, figures.c_str(), goal);
  };
  std::printf("\n%s, min / median / max of %zu rounds\n", title, rounds.size());
  row("PUSH_ACK/s, closed loop, no endpoint", bench::Text(spread([](const Round& r) { return r.off; }), "%.0f"), "");
  row("PUSH_ACK/s, closed loop, endpoint scraped every 100 ms",
      bench::Text(spread([](const Round& r) { return r.plain; }), "%.0f"), "");
  row("PUSH_ACK/s, the same with the series of 1,000 gateways",
      bench::Text(spread([](const Round& r) { return r.series; }), "%.0f"), "");
  row("scrapes per round without series (two runs)",
      bench::Text(spread([](const Round& r) { return double(r.plainScrapes); }), "%.0f"), "");
  row("scrapes per round with series (two runs)",
      bench::Text(spread([](const Round& r) { return double(r.seriesScrapes); }), "%.0f"), "");
  row("rate with metrics / without", bench::Text(spread([](const Round& r) { return r.plain / r.off; }), "%.3f"),
      ">= 0.97");
  row("rate with per-gateway series / metrics without them",
      bench::Text(spread([](const Round& r) { return r.series / r.plain; }), "%.3f"), ">= 0.97");
}

// One /metrics render, apart from the HTTP exchange: microseconds (min /
// median / max of five batches) and bytes.
std::pair<bench::Spread, size_t> renderCost(const ops::Registry& r, int perBatch) {
  std::vector<double> us;
  size_t bytes = 0;
  for (int k = 0; k < 5; k++) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < perBatch; i++) bytes = r.Render().size();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / perBatch);
  }
  return {bench::SpreadOf(us), bytes};
}

// The joined views' copy alone, as a scrape with series reads them.
std::pair<bench::Spread, size_t> viewsCost(Subject& subject, int perBatch) {
  std::vector<double> us;
  size_t n = 0;
  for (int k = 0; k < 5; k++) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < perBatch; i++) n = subject.Views().All().size();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / perBatch);
  }
  return {bench::SpreadOf(us), n};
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
  std::printf("%zu rounds of %lld s runs: 100 gateways, closed loop (window 8, 4 threads); %zu gateways known, "
              "at most %zu with series\n",
              rounds, static_cast<long long>(seconds.count()), seriesCap, seriesCap);
  std::fflush(stdout);
  log::SetThreshold(2);
  bench::PinThisThread(cores.subject);
  std::optional<Subject> subject(std::in_place);
  bench::PinThisThread(cores.driver);
  drive(subject->Addr(), 1s);  // buffers grown, code paged in; the driver's 100 gateways known
  admit(*subject, seriesCap - subject->Known(), 0xBB00000000000001);
  std::vector<Round> quiet, loaded;
  for (size_t i = 0; i < rounds; i++) quiet.push_back(measure(i, *subject, cores.subject, cores.driver, seconds));
  {
    bench::Load load(cores.load, std::chrono::seconds(rounds * 7 * seconds.count() + 30));
    for (size_t i = 0; i < rounds; i++) loaded.push_back(measure(i, *subject, cores.subject, cores.driver, seconds));
  }
  print("quiet", quiet);
  print("loaded", loaded);

  std::printf("\none /metrics render, quiet: us (min / median / max of 5 batches), bytes (views: gateways)\n");
  auto show = [](const char* what, std::pair<bench::Spread, size_t> c) {
    std::printf("  %-60s %-28s %zu\n", what, bench::Text(c.first, "%.1f").c_str(), c.second);
  };
  show("without per-gateway series", renderCost(subject->Registry(false), 200));
  show("1,000 gateways known, all with series", renderCost(subject->Registry(true), 50));
  show("  of which reading the views alone", viewsCost(*subject, 50));
  admit(*subject, 5 * seriesCap - subject->Known(), 0xCC00000000000001);
  show("5,000 gateways known, 1,000 with series", renderCost(subject->Registry(true), 20));
  show("  of which reading the views alone", viewsCost(*subject, 20));
  std::printf("load average at the end: %s\n", bench::LoadAverage().c_str());
  subject.reset();
  log::SetThreshold(4);
  return 0;
}
