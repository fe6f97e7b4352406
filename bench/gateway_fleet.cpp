// bench-gateway-fleet: simulated gateways spread over many loopback source
// addresses, for bench_bridge. The bridge admits only so many new gateway
// identifiers per source address (one address must not make it hold
// sessions for an unbounded spray of identifiers), so a fleet of thousands
// that all sent from 127.0.0.1 would be measured against that limit instead
// of against the bridge's capacity. Each group of `--per-source` gateways
// sends from its own address 127.1.x.y; the groups run at once and one
// table with their sums is printed in the simulator's form.
//
//   bench-gateway-fleet --bridge HOST:PORT --gateways N --rate R --duration S
//                       [--first-eui HEX] [--per-source K] [--source-index I] [--spin 0|1]
// Ends after S seconds or at SIGINT / SIGTERM, whichever comes first.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tools/gwsim/simulator.h"

using namespace ferrowick;
using namespace std::chrono_literals;

namespace {
std::stop_source stop;
void onSignal(int) { stop.request_stop(); }
}  // namespace

int main(int argc, char** argv) {
  gwsim::Config base;
  base.statInterval = 0s;
  base.pullInterval = 10s;
  base.linger = 2s;
  base.threads = 1;
  long gateways = 1000, perSource = 500, sourceIndex = 0;
  double seconds = 10;
  std::string firstEUI, spin = "0";
  CLI::App app{"Simulated gateways for bench_bridge, each group of --per-source on its own loopback source address."};
  app.add_option("--bridge", base.bridge, "bridge address, host:port")->required();
  app.add_option("--gateways", gateways, "gateways in all")->check(CLI::Range(1L, 100000L))->capture_default_str();
  app.add_option("--rate", base.rate, "PUSH_DATA with frames per second, all gateways together")
      ->check(CLI::Range(0.0, 10'000'000.0))
      ->capture_default_str();
  app.add_option("--duration", seconds, "seconds to send")->check(CLI::Range(0.1, 3600.0))->capture_default_str();
  app.add_option("--first-eui", firstEUI, "the first gateway's EUI, 16 hex digits")
      ->check([](const std::string& v) {
        return v.size() == 16 && v.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos
                   ? std::string()
                   : std::string("16 hex digits expected");
      });
  app.add_option("--per-source", perSource, "gateways per source address")
      ->check(CLI::Range(1L, 1000L))
      ->capture_default_str();
  app.add_option("--source-index", sourceIndex, "source addresses before this fleet's first one")
      ->check(CLI::Range(0L, 60000L))
      ->capture_default_str();
  // Read as bench_bridge reads it: anything but "0" polls.
  app.add_option("--spin", spin, "1: poll for answers, 0: sleep until they come")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  if (!firstEUI.empty()) base.firstEUI = std::stoull(firstEUI, nullptr, 16);
  base.spin = spin != "0";
  base.duration =
      std::chrono::duration_cast<gwsim::Duration>(std::chrono::duration<double>(seconds));
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  const long groups = (gateways + perSource - 1) / perSource;
  std::vector<Result<gwsim::Summary>> results(static_cast<size_t>(groups),
                                              Unexpected(Error::New("not run")));
  std::vector<std::thread> runs;
  for (long g = 0; g < groups; g++) {
    gwsim::Config c = base;
    c.gateways = static_cast<size_t>(std::min(perSource, gateways - g * perSource));
    c.rate = base.rate * static_cast<double>(c.gateways) / static_cast<double>(gateways);
    c.firstEUI = base.firstEUI + static_cast<uint64_t>(g * perSource);
    const long n = sourceIndex + g + 1;  // 127.1.0.1, 127.1.0.2, ...
    c.source = "127.1." + std::to_string(n / 256) + "." + std::to_string(n % 256);
    runs.emplace_back(
        [&results, g, c] { results[static_cast<size_t>(g)] = gwsim::Run(c, stop.get_token()); });
  }
  for (auto& t : runs) t.join();

  gwsim::Summary sum;
  for (const auto& r : results) {
    if (!r) {
      std::fprintf(stderr, "bench-gateway-fleet: %s\n", std::string(r.error().Text()).c_str());
      return 1;
    }
    sum += *r;
    // Latencies: the worst group's; the sending time: the longest.
    sum.p50 = std::max(sum.p50, r->p50);
    sum.p99 = std::max(sum.p99, r->p99);
    sum.max = std::max(sum.max, r->max);
    sum.seconds = std::max(sum.seconds, r->seconds);
  }
  std::fputs(sum.Table().c_str(), stdout);
  return 0;
}
