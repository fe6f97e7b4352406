// ferrowick-localnet: a local stand-in for the TTN discovery server, router
// and account server. See localnet.h for the output lines; standard input
// takes {"id": gateway ID, "message": router.DownlinkMessage JSON} lines.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "tools/localnet/localnet.h"

using ferrowick::localnet::Config;
using ferrowick::localnet::Localnet;

int main(int argc, char** argv) {
  CLI::App app{"ferrowick-localnet: local stand-in for the TTN discovery server, router and account server"};
  Config config;
  std::vector<std::string> gateways;
  bool exitOnEOF = false;
  app.add_option("--router", config.router, "router listen address host:port (port 0: any free one)")
      ->capture_default_str();
  app.add_option("--discovery", config.discovery, "discovery server listen address host:port")
      ->capture_default_str();
  app.add_option("--account", config.account, "account server (plain HTTP) listen address host:port")
      ->capture_default_str();
  app.add_option("--router-id", config.routerID, "the router ID that a discovery lookup finds")
      ->capture_default_str();
  app.add_option("--gateway", gateways,
                 "a known gateway: id=ID,token=T[,access-token=A][,lat=F,lng=F][,alt=F]"
                 "[,brand=B][,model=M][,description=D] (repeatable)");
  app.add_flag("--echo-downlink", config.echoDownlink, "answer every uplink with a downlink");
  app.add_flag("--exit-on-eof", exitOnEOF, "exit when standard input closes");
  app.add_flag("--count-only", config.countOnly,
               "count uplinks and statuses instead of printing each; prints "
               "{\"event\":\"counts\",\"uplink\":N,\"status\":N,\"uplink_streams\":N} every 250 ms");
  long accountDelayMs = 0;
  app.add_option("--account-delay", accountDelayMs, "the account server answers after this many ms")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--account-never-answers", config.accountBehaviour.neverAnswer,
               "the account server reads requests and never answers them");
  app.add_option("--account-fail-status", config.accountBehaviour.failStatus,
                 "the account server answers every request with this HTTP status (e.g. 500)");
  app.add_flag("--account-knows-all", config.accountKnowsAll,
               "the account server answers for any gateway ID, not only the known ones");
  long shutdownGraceMs = config.shutdownGrace.count();
  app.add_option("--shutdown-grace", shutdownGraceMs,
                 "ms that open calls get at SIGTERM to end by themselves before they are cancelled")
      ->check(CLI::Range(0L, 60'000L))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  config.accountBehaviour.delay = std::chrono::milliseconds(accountDelayMs);
  config.shutdownGrace = std::chrono::milliseconds(shutdownGraceMs);

  for (const auto& text : gateways) {
    auto g = ferrowick::localnet::ParseGateway(text);
    if (!g) {
      std::fprintf(stderr, "ferrowick-localnet: %s\n", std::string(g.error().Text()).c_str());
      return 2;
    }
    config.gateways.push_back(*g);
  }
  // One write per line, so that the counts thread never splits one.
  auto writeLine = [](const std::string& line) {
    std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
  };
  config.out = writeLine;
  // gRPC's own messages go to our log on stderr, at debug level only.
  ferrowick::log::SetThreshold(3);

  // The signals are taken by sigwait below; every thread started from here
  // on inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  const bool countOnly = config.countOnly;
  auto ln = Localnet::Start(std::move(config));
  if (!ln) {
    std::fprintf(stderr, "ferrowick-localnet: %s\n", std::string(ln.error().Text()).c_str());
    return 1;
  }

  Localnet* net = ln->get();
  // Reading std::cin would first flush std::cout, which waits for stdout's
  // lock: while an output line waits for a reader that is itself waiting to
  // write our input, input and output would stall each other for good.
  std::cin.tie(nullptr);
  std::thread([net, exitOnEOF] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto sent = net->HandleInputLine(line);
      if (!sent) {
        std::fprintf(stderr, "ferrowick-localnet: %s\n", std::string(sent.error().Text()).c_str());
      } else if (*sent == 0) {
        std::fprintf(stderr, "ferrowick-localnet: no open Subscribe stream for that gateway\n");
      }
    }
    if (exitOnEOF) kill(getpid(), SIGTERM);
  }).detach();

  if (countOnly) {
    std::thread([net, writeLine] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        auto n = net->Received();
        writeLine("{\"event\":\"counts\",\"uplink\":" + std::to_string(n.uplinks) +
                  ",\"status\":" + std::to_string(n.statuses) +
                  ",\"uplink_streams\":" + std::to_string(n.uplinkStreams) + "}");
      }
    }).detach();
  }
  int sig = 0;
  sigwait(&sigs, &sig);
  (*ln)->Shutdown();
  if (countOnly) {
    // The final figures, so that a run that stops the stand-in loses none.
    auto n = net->Received();
    writeLine("{\"event\":\"counts\",\"uplink\":" + std::to_string(n.uplinks) +
              ",\"status\":" + std::to_string(n.statuses) +
              ",\"uplink_streams\":" + std::to_string(n.uplinkStreams) + ",\"final\":true}");
  }
  std::fflush(stdout);
  // _Exit runs no destructors: log lines still batched would be lost.
  ferrowick::log::FlushAll();
  // The input thread may still block on a read; the process ends regardless.
  std::_Exit(0);
}
