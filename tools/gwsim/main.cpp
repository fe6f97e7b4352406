// ferrowick-gwsim: a fleet of simulated packet forwarders against a bridge.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "common/hex.h"
#include "tools/gwsim/simulator.h"

namespace {

// Global because a signal handler receives nothing but the signal number. main passes this
// source's token to Run, and a repeated signal changes nothing after the first.
std::stop_source stopSource;

void onSignal(int) { stopSource.request_stop(); }

// Options are given in fractional seconds, so the value goes through a double-based duration
// first; 0.3 would be lost if it were converted to whole seconds.
ferrowick::gwsim::Duration seconds(double s) {
  return std::chrono::duration_cast<ferrowick::gwsim::Duration>(std::chrono::duration<double>(s));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ferrowick::gwsim;
  Config c;
  double duration = 10, pull = 10, stat = 30, linger = 0.3;
  std::string firstEUI = "aa555a0000000001";
  int protocol = 2;

  CLI::App app{"Simulates packet-forwarder gateways against a Ferrowick bridge and prints one summary."};
  app.add_option("--bridge", c.bridge, "bridge address, host:port or [ipv6]:port")->capture_default_str();
  app.add_option("--gateways", c.gateways, "number of gateways, each with its own EUI and socket")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  app.add_option("--sources", c.sources,
                 "loopback addresses the gateways send from in turn, counting up from --source, so that a fleet "
                 "is not held to one address's allowance of new gateways")
      ->check(CLI::Range(1, 65536))
      ->capture_default_str();
  app.add_option("--source", c.source, "IP the gateways send from (with --sources, the first; default 127.0.0.1)");
  app.add_option("--protocol", protocol, "protocol version (1 or 2)")->check(CLI::IsMember({1, 2}))->capture_default_str();
  app.add_option("--rate", c.rate, "PUSH_DATA with frames per second, all gateways together (0: closed loop)")
      ->check(CLI::Range(0.0, 10'000'000.0))
      ->capture_default_str();
  app.add_option("--window", c.window, "closed loop: unacknowledged PUSH_DATA per gateway")
      ->check(CLI::Range(1, 128))
      ->capture_default_str();
  app.add_option("--frames", c.framesPerPush, "rxpk objects per PUSH_DATA")->check(CLI::Range(1, 64))->capture_default_str();
  app.add_option("--payload-size", c.payloadSize, "bytes per frame")->check(CLI::Range(0, 255))->capture_default_str();
  std::string payload;
  app.add_option("--payload", payload, "the PHY payload of every frame, in hex (instead of made-up bytes)");
  bool showDownlinks = false;
  app.add_flag("--show-downlinks", showDownlinks, "print each PULL_RESP's JSON as a line \"downlink <json>\"");
  app.add_option("--stat-interval", stat, "seconds between stat objects per gateway (0: none)")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  app.add_option("--pull-interval", pull, "seconds between PULL_DATA keep-alives (0: none)")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  app.add_option("--duration", duration, "seconds to send (at most 86400)")
      ->check(CLI::Range(0.001, 86400.0))
      ->capture_default_str();
  app.add_option("--count", c.count, "stop after this many PUSH_DATA with frames (0: duration only)")->capture_default_str();
  app.add_option("--first-eui", firstEUI, "EUI of the first gateway; the others count up")->capture_default_str();
  app.add_option("--threads", c.threads, "sending threads")->check(CLI::Range(1, 64))->capture_default_str();
  app.add_option("--tx-ack-error", c.txAckError, "error text of every TX_ACK (empty: 12-byte TX_ACK)");
  app.add_option("--linger", linger, "seconds to wait for late answers after sending")
      ->check(CLI::Range(0.0, 60.0))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  c.protocolVersion = static_cast<uint8_t>(protocol);
  c.duration = seconds(duration);
  c.pullInterval = seconds(pull);
  c.statInterval = seconds(stat);
  c.linger = seconds(linger);
  try {
    size_t used = 0;
    c.firstEUI = std::stoull(firstEUI, &used, 16);
    if (used != firstEUI.size() || firstEUI.size() > 16) throw std::invalid_argument("eui");
  } catch (const std::exception&) {
    std::cerr << "--first-eui: 16 hexadecimal digits expected\n";
    return 2;
  }

  if (!payload.empty()) {
    auto bytes = ferrowick::HexDecode(payload);
    if (!bytes || bytes->size() > 255) {
      std::cerr << "--payload: at most 255 bytes in hexadecimal expected\n";
      return 2;
    }
    c.payload = std::move(*bytes);
  }
  if (showDownlinks) {
    c.onDownlink = [](std::string_view json) {
      std::cout << "downlink " << json << "\n" << std::flush;
    };
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  auto summary = Run(c, stopSource.get_token());
  if (!summary) {
    std::cerr << "ferrowick-gwsim: " << summary.error().Text() << "\n";
    return 1;
  }
  std::fputs(summary->Table().c_str(), stdout);
  return 0;
}
