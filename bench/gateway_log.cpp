// bench_gateway_log: log bytes per byte of hostile input at the default log
// level. Each case sends a bounded list of hostile datagrams from loopback
// to a fresh gateway backend, paced so that every datagram reaches it (the
// sender waits for the backend's count of datagrams handled), then lets a
// minute pass on the backend's clock so that the summaries due are written
// too, and counts what the logger was given. Reported per case: input bytes,
// log bytes and lines, the longest line and the ratio; and the worst ratio
// of the floods (a one-off datagram costs its one full line, a few hundred
// bytes, whatever its size).
//
//   bench_gateway_log
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "gateway/backend.h"
#include "gateway/datagram.h"
#include "tests/support/fake_clock.h"

using namespace ferrowick;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

class CountingSink final : public log::Sink {
 public:
  void Write(std::string_view line) override {
    bytes += line.size();
    lines++;
    uint64_t l = line.size();
    for (uint64_t m = longest.load(); l > m && !longest.compare_exchange_weak(m, l);) {
    }
  }
  std::atomic<uint64_t> bytes{0}, lines{0}, longest{0};
};

Bytes header(uint8_t type, uint64_t eui, size_t room) {
  Bytes b(12 + room);
  b[0] = 2;
  b[1] = 0x12;
  b[2] = 0x34;
  b[3] = type;
  for (size_t k = 0; k < 8; k++) b[4 + k] = static_cast<uint8_t>(eui >> (56 - 8 * k));
  return b;
}

Bytes withJSON(uint8_t type, uint64_t eui, const std::string& json) {
  Bytes b = header(type, eui, json.size());
  std::copy(json.begin(), json.end(), b.begin() + 12);
  return b;
}

std::string frames(size_t n, const std::string& frame) {
  std::string b = R"({"rxpk":[)";
  for (size_t i = 0; i < n; i++) b += (i ? "," : "") + frame;
  return b + "]}";
}

const std::string badFreq = R"({"freq":1e300,"stat":1,"modu":"LORA","datr":"SF7BW125","data":"AQID"})";
const std::string badCRC = R"({"freq":868.1,"stat":-1,"modu":"LORA","datr":"SF7BW125","data":"QAEBAQGAAQABqtJnDdVDFbzAtQ=="})";
const std::string badRate = R"({"freq":868.1,"stat":1,"modu":"LORA","datr":"SF7BX125","data":"AQID"})";

struct Datagram {
  uint8_t source;  // last byte of the 127.0.0.x address it comes from
  Bytes bytes;
};

struct Case {
  const char* name;
  std::function<std::vector<Datagram>()> make;
};

uint64_t handled(const gateway::Counters& c) {
  uint64_t n = 0;
  for (size_t t = 0; t < static_cast<size_t>(gateway::DatagramType::Count); t++)
    n += c.datagramsReceived[static_cast<gateway::DatagramType>(t)].Value();
  return n + c.datagramsDropped[gateway::DropReason::FairShare].Value();
}

struct Measured {
  uint64_t input = 0, bytes = 0, lines = 0, longest = 0, lost = 0;
};

Measured run(const Case& c) {
  FakeClock clock;
  CountingSink sink;
  log::SetSink(&sink);
  gateway::Backend::Options o;
  o.clock = &clock;
  o.sockets = 2;
  auto b = gateway::Backend::NewBackend("127.0.0.1:0", nullptr, nullptr, o);
  if (!b) {
    std::fprintf(stderr, "bench_gateway_log: %s\n", std::string(b.error().Text()).c_str());
    std::exit(1);
  }
  auto& backend = **b;
  std::thread drain([&] {
    std::vector<gw::RXPacketBytes> batch;
    while (backend.Frames(0).TakeBatch(batch, 64)) batch.clear();
  });
  std::vector<std::thread> drains;
  for (size_t i = 1; i < backend.FrameShards(); i++)
    drains.emplace_back([&, i] {
      std::vector<gw::RXPacketBytes> batch;
      while (backend.Frames(i).TakeBatch(batch, 64)) batch.clear();
    });
  drains.emplace_back([&] {
    std::vector<gw::GatewayStatsPacket> batch;
    while (backend.Stats().TakeBatch(batch, 64)) batch.clear();
  });
  uint64_t before = sink.bytes.load(), linesBefore = sink.lines.load();
  sink.longest = 0;

  std::vector<int> fds(256, -1);
  const gateway::UDPAddr& to = backend.LocalAddr();
  Measured r;
  uint64_t sent = 0, base = handled(backend.Counters());
  for (const Datagram& d : c.make()) {
    int& fd = fds[d.source];
    if (fd < 0) {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(0x7F000000u | d.source);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::sendto(fd, d.bytes.data(), d.bytes.size(), 0, to.Raw(), to.length);
    r.input += d.bytes.size();
    sent++;
    // Paced by what the backend has taken: no datagram lost in the kernel.
    for (auto until = std::chrono::steady_clock::now() + 2s;
         handled(backend.Counters()) - base + 256 < sent && std::chrono::steady_clock::now() < until;)
      std::this_thread::yield();
  }
  for (auto until = std::chrono::steady_clock::now() + 5s;
       handled(backend.Counters()) - base < sent && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  r.lost = sent - (handled(backend.Counters()) - base);
  // A minute on the backend's clock; the loops write the summaries due on
  // their next idle wake.
  clock.Advance(61s);
  std::this_thread::sleep_for(600ms);
  log::FlushAll();
  r.bytes = sink.bytes.load() - before;
  r.lines = sink.lines.load() - linesBefore;
  r.longest = sink.longest.load();
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  (void)backend.Close();
  for (size_t i = 0; i < backend.FrameShards(); i++) backend.Frames(i).Close();
  backend.Stats().Close();
  drain.join();
  for (auto& t : drains) t.join();
  b->reset();
  log::SetSink(nullptr);
  return r;
}

std::vector<Datagram> repeat(size_t n, uint8_t source, const Bytes& d) { return std::vector<Datagram>(n, {source, d}); }

}  // namespace

int main() {
  log::SetThreshold(4);
  const uint64_t gw = 0xB0B0000000000001;
  const Case cases[] = {
      {"1,000 datagrams with one bad rxpk", [&] { return repeat(1000, 2, withJSON(0, gw, frames(1, badFreq))); }},
      {"one 50 KB datagram of 2,000 bad frames",
       [&] { return repeat(1, 2, withJSON(0, gw, frames(700, badFreq) + std::string(50000 - 700 * 71, ' '))); }},
      {"five 58 KB datagrams of bad frames", [&] { return repeat(5, 2, withJSON(0, gw, frames(800, badRate))); }},
      {"600 CRC-failed frames, one a datagram", [&] { return repeat(600, 2, withJSON(0, gw, frames(1, badCRC))); }},
      {"150 TX_ACKs with a 30,000-character error",
       [&] {
         return repeat(150, 2, withJSON(5, gw, R"({"txpk_ack":{"error":")" + std::string(30000, 'E') + "\"}}"));
       }},
      {"10,000 4-byte datagrams of an unknown type", [&] { return repeat(10000, 2, Bytes{2, 0, 0, 9}); }},
      {"10,000 datagrams of bad JSON, each a new gateway",
       [&] {
         std::vector<Datagram> v;
         for (uint64_t i = 0; i < 10000; i++) v.push_back({2, withJSON(0, gw + i, "{\"rxpk\":[{\"freq\":")});
         return v;
       }},
      {"bad JSON from 200 addresses, 50 each",
       [&] {
         std::vector<Datagram> v;
         for (int k = 0; k < 50; k++)
           for (uint8_t s = 10; s < 210; s++) v.push_back({s, withJSON(0, gw + s, "{\"stat\":nope}")});
         return v;
       }},
      {"10,000 TX_ACKs not asked for", [&] { return repeat(10000, 2, header(5, gw, 0)); }},
      {"10,000 statistics objects (accepted)", [&] { return repeat(10000, 2, withJSON(0, gw, R"({"stat":{}})")); }},
      {"1,000 datagrams of 10 good 1-byte frames (accepted)",
       [&] {
         return repeat(1000, 2, withJSON(0, gw, frames(10, R"({"stat":1,"datr":"SF7BW125","data":"AQ=="})")));
       }},
      {"1,000 datagrams of a forwarder's 23-byte frame (accepted)",
       [&] {
         return repeat(1000, 2,
                       withJSON(0, gw,
                                R"({"rxpk":[{"time":"2026-12-22T01:28:44.123456Z","tmst":3512348611,"chan":2,"rfch":0,)"
                                R"("freq":868.300000,"stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":7.5,)"
                                R"("rssi":-42,"size":23,"data":"QAEBAQGAAQABqtJnDdVDFbzAtQ=="}]})"));
       }},
      {"one 4-byte datagram of an unknown type (one-off)", [&] { return repeat(1, 2, Bytes{2, 0, 0, 9}); }},
      {"1,000 keep-alives, each a new gateway (admitted)",
       [&] {
         std::vector<Datagram> v;
         for (uint64_t i = 0; i < 1000; i++) v.push_back({3, header(2, gw + 0x1000 + i, 0)});
         return v;
       }},
  };
  std::printf("%-52s %12s %12s %8s %10s %10s %s\n", "hostile input (default log level)", "input bytes", "log bytes",
              "lines", "longest", "log/input", "lost");
  double worstRefused = 0;
  for (const Case& c : cases) {
    Measured r = run(c);
    double ratio = r.input ? static_cast<double>(r.bytes) / static_cast<double>(r.input) : 0;
    std::string name = c.name;
    if (name.find("one-off") == std::string::npos && name.find("(accepted") == std::string::npos)
      worstRefused = std::max(worstRefused, ratio);
    std::printf("%-52s %12llu %12llu %8llu %10llu %10.4f %llu\n", c.name, static_cast<unsigned long long>(r.input),
                static_cast<unsigned long long>(r.bytes), static_cast<unsigned long long>(r.lines),
                static_cast<unsigned long long>(r.longest), ratio, static_cast<unsigned long long>(r.lost));
  }
  std::printf("worst log/input of the hostile floods: %.4f  (goal: well below 1; accepted traffic keeps its\n"
              "  line per frame handed on)\n",
              worstRefused);
  return 0;
}
