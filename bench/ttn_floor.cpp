// bench_ttn_floor: the TTN side's CPU per uplink against gRPC's own floor.
//
// Two clients drive the same router (ferrowick-localnet --count-only, a
// child process on cores of its own) over one plaintext connection each
// (the floor over several with --floor-channels, to show what one
// connection limits):
//   floor   a minimal asynchronous gRPC client: one completion queue per
//           thread, one open Uplink stream per gateway, the same
//           router.UplinkMessage, each stream writing its next message as
//           soon as the last one completed (or at a paced rate);
//   bridge  the bridge's TTN side, thethingsnetwork::Backend, fed by
//           PublishGatewayRX from as many threads, the same gateways and
//           frames, no UDP.
// Each client is a child process of its own, so that its CPU time (getrusage
// in the child, from the start of a run until the last of its uplinks is
// written) is the client's alone: not the router's, not this process's busy
// threads. With --breakdown, each client's CPU and context switches by
// thread, per uplink. Both children keep their streams open for the
// whole size; runs alternate between them, and each round gives the ratio of
// the bridge's CPU per uplink to the floor's, as min / median / max over
// rounds, quiet and with busy threads on the clients' own cores. Uplinks
// are those the router counted.
//
// Saturated: every floor stream keeps one write in flight; the bridge's
// feeders keep as many uplinks handed in but not yet written as there are
// gateways. Middling: 500 gateways offering 1,000 uplinks/s in all, each
// client pacing its own threads.
//
//   bench_ttn_floor [--streams 1000,20000] [--rounds 3] [--seconds 3]
//                   [--middling-seconds 5] [--threads 4] [--skip-saturated]
//                   [--skip-middling] [--breakdown] [--floor-channels 1]
//                   [--base-bridge PATH]
// With --base-bridge, the TTN side of another build of this benchmark (its
// binary at PATH) runs as a third client in the same rounds, so that a
// change is measured against what it changes in one run.
// Every run is bounded by its seconds plus fixed margins; loopback only.

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "backend/thethingsnetwork/backend.h"
#include "backend/thethingsnetwork/convert.h"
#include "bench/harness.h"
#include "bench/proc_status.h"
#include "bench/stand_in_lines.h"
#include "bench/typical_uplink.h"
#include "common/log.h"
#include "proto/router.grpc.pb.h"
#include "tests/e2e/process.h"
#include "common/grpc_deadline.h"

using namespace std::chrono_literals;
using ferrowick::e2e::Process;
namespace bench = ferrowick::bench;
namespace ttn = ferrowick::thethingsnetwork;

namespace {

using Steady = std::chrono::steady_clock;

// The CPUs the benchmark may use, read before any thread is pinned: a
// pinned thread's own set is all that sched_getaffinity reports afterwards.
std::vector<int>& allCPUs() {
  static std::vector<int> all = bench::AllowedCPUs();
  return all;
}

// Streams of either client opening, and the router counting what it got.
constexpr auto kOpenLimit = 120s;
// What a run waits at most after its offered time for its uplinks to be
// written and counted.
constexpr auto kDrainLimit = 15s;

ferrowick::lorawan::EUI64 eui(uint32_t n) {
  ferrowick::lorawan::EUI64 m;
  m.bytes = {0xb8, 0x27, 0xeb, 0x00, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  return m;
}

struct Usage {
  double cpu = 0;        // user + system seconds
  long voluntary = 0;    // context switches: waits
  long involuntary = 0;  // and preemptions
};

Usage usageNow() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {sec(u.ru_utime) + sec(u.ru_stime), u.ru_nvcsw, u.ru_nivcsw};
}

// CPU time and context switches of this process's threads, by name with
// the trailing digits left out (the four "ttn-uplink-N" together), so that
// a run shows which of them its uplinks cost.
struct ThreadUse {
  double cpu = 0;
  long voluntary = 0, involuntary = 0;
};

std::map<std::string, ThreadUse> threadsNow() {
  std::map<std::string, ThreadUse> use;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    {
      std::ifstream in(task.path() / "comm");
      std::getline(in, name);
    }
    while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '-'))
      name.pop_back();
    std::replace(name.begin(), name.end(), ' ', '_');
    ThreadUse& u = use[name.empty() ? "?" : name];
    // Nanoseconds on a CPU: the clock ticks of /proc/<pid>/stat are too
    // coarse for a thread's share of a few seconds.
    std::ifstream sched(task.path() / "schedstat");
    double ns = 0;
    if (sched >> ns) u.cpu += ns / 1e9;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.voluntary += std::atol(line.c_str() + 24);
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) u.involuntary += std::atol(line.c_str() + 27);
    }
  }
  return use;
}

// What a client child is asked to do in one run: offer for `seconds`, at
// `rate` uplinks/s in all, or as fast as it takes them with `rate` 0.
struct RunOrder {
  double seconds = 0;
  double rate = 0;
};

// ---------------------------------------------------------------------------
// The floor: a minimal asynchronous client.

class FloorClient {
 public:
  // `channels` connections, the streams spread over them in turn.
  FloorClient(const std::string& router, size_t streams, size_t threads, size_t channels) {
    // The distribution's Abseil checks the order of every lock gRPC takes
    // against one process-wide graph; the bridge turns that off for its
    // whole process, so the floor does too.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    grpc::ChannelArguments args;
    // gRPC's retry layer keeps every message of a client stream for a
    // possible replay; the bridge turns it off too.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    // A connection of each channel's own, not one subchannel shared.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    for (size_t i = 0; i < std::max<size_t>(1, channels); i++)
      stubs_.push_back(router::Router::NewStub(grpc::CreateCustomChannel(router, grpc::InsecureChannelCredentials(), args)));
    for (size_t i = 0; i < threads; i++) workers_.push_back(std::make_unique<Worker>());
    for (size_t i = 0; i < streams; i++) {
      auto s = std::make_unique<Stream>();
      const auto mac = eui(static_cast<uint32_t>(i));
      s->msg = ttn::convertRXPacket(bench::TypicalUplink(mac), ferrowick::SystemClock().Now());
      s->ctx.AddMetadata("id", "eui-" + mac.String());
      s->ctx.AddMetadata("token", std::string(ttn::kPlaceholderToken));
      s->start = {s.get(), Tag::start};
      s->write = {s.get(), Tag::write};
      workers_[i % threads]->streams.push_back(std::move(s));
    }
    size_t nextStub = 0;
    for (auto& w : workers_) {
      for (auto& s : w->streams) {
        s->writer = stubs_[nextStub++ % stubs_.size()]->PrepareAsyncUplink(&s->ctx, &s->resp, &w->cq);
        s->writer->StartCall(&s->start);
      }
    }
    for (auto& w : workers_) {
      w->thread = std::thread([this, w = w.get()] { loop(*w); });
      pthread_setname_np(w->thread.native_handle(), "floor-cq");
    }
  }

  ~FloorClient() {
    quit_ = true;
    for (auto& w : workers_) w->thread.join();
    // The streams are left to the process's end: the router sees them go.
  }

  // Streams open, once all have answered or `limit` has passed.
  size_t WaitOpen(std::chrono::seconds limit) {
    const auto end = Steady::now() + limit;
    while (answered_.load() < streams() && Steady::now() < end) std::this_thread::sleep_for(10ms);
    return opened_.load();
  }

  // Offers as ordered, then waits for every write in flight; returns the
  // writes issued and completed.
  std::pair<uint64_t, uint64_t> Run(const RunOrder& order) {
    const uint64_t issued0 = issued_.load(), written0 = written_.load();
    order_ = order;
    end_ = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(order.seconds));
    idle_.store(0);
    epoch_.fetch_add(1);
    // Waiting costs this thread's wake-ups too, and they are counted as the
    // client's: one at the end, then a few while the last writes complete.
    std::this_thread::sleep_until(end_);
    const auto limit = end_ + kDrainLimit;
    while (idle_.load() < workers_.size() && Steady::now() < limit) std::this_thread::sleep_for(1ms);
    return {issued_.load() - issued0, written_.load() - written0};
  }

 private:
  struct Stream;
  struct Tag {
    enum Kind { start, write };
    Stream* s = nullptr;
    Kind kind = start;
  };
  struct Stream {
    grpc::ClientContext ctx;
    google::protobuf::Empty resp;
    std::unique_ptr<grpc::ClientAsyncWriter<router::UplinkMessage>> writer;
    router::UplinkMessage msg;
    Tag start, write;
    bool open = false, busy = false;
    uint32_t owed = 0;  // paced messages due while a write was in flight
  };
  struct Worker {
    grpc::CompletionQueue cq;
    std::vector<std::unique_ptr<Stream>> streams;
    std::thread thread;
  };

  size_t streams() const {
    size_t n = 0;
    for (auto& w : workers_) n += w->streams.size();
    return n;
  }

  void write(Stream& s) {
    s.busy = true;
    issued_.fetch_add(1, std::memory_order_relaxed);
    s.writer->Write(s.msg, &s.write);
  }

  void loop(Worker& w) {
    uint64_t seen = epoch_.load();
    bool running = false, drained = true;
    RunOrder order;
    Steady::time_point end{}, next{};
    Steady::duration interval{};
    size_t rr = 0, busy = 0;
    while (!quit_.load(std::memory_order_relaxed)) {
      if (!running && drained && epoch_.load() != seen) {
        seen = epoch_.load();
        order = order_;
        end = end_;
        running = true;
        drained = false;
        if (order.rate <= 0) {
          for (auto& s : w.streams) {
            if (s->open && !s->busy) {
              write(*s);
              busy++;
            }
          }
        } else {
          interval = std::chrono::duration_cast<Steady::duration>(
              std::chrono::duration<double>(static_cast<double>(workers_.size()) / order.rate));
          next = Steady::now();
        }
      }
      Steady::time_point deadline = Steady::now() + 50ms;
      if (running) deadline = std::min(deadline, order.rate > 0 ? std::min(next, end) : end);
      void* tag;
      bool ok;
      const auto got = w.cq.AsyncNext(&tag, &ok, ferrowick::GRPCDeadlineAfter(deadline - Steady::now()));
      if (got == grpc::CompletionQueue::SHUTDOWN) return;
      const auto now = Steady::now();
      if (got == grpc::CompletionQueue::GOT_EVENT) {
        auto* t = static_cast<Tag*>(tag);
        Stream& s = *t->s;
        if (t->kind == Tag::start) {
          s.open = ok;
          if (ok) opened_.fetch_add(1);
          answered_.fetch_add(1);
        } else {
          s.busy = false;
          busy--;
          if (ok) written_.fetch_add(1, std::memory_order_relaxed);
          else s.open = false;
          if (running && now < end && s.open) {
            if (order.rate <= 0) {
              write(s);
              busy++;
            } else if (s.owed > 0) {
              s.owed--;
              write(s);
              busy++;
            }
          }
        }
      }
      if (running && order.rate > 0) {
        while (next <= now && next < end) {
          Stream& s = *w.streams[rr++ % w.streams.size()];
          next += interval;
          if (!s.open) continue;
          if (s.busy) {
            s.owed++;
          } else {
            write(s);
            busy++;
          }
        }
      }
      if (running && now >= end) {
        running = false;
        for (auto& s : w.streams) s->owed = 0;
      }
      if (!running && !drained && busy == 0) {
        drained = true;
        idle_.fetch_add(1);
      }
    }
  }

  std::vector<std::unique_ptr<router::Router::Stub>> stubs_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<bool> quit_{false};
  std::atomic<uint64_t> epoch_{0};
  RunOrder order_;         // written before epoch_ moves
  Steady::time_point end_;  // likewise
  std::atomic<size_t> idle_{0}, answered_{0}, opened_{0};
  std::atomic<uint64_t> issued_{0}, written_{0};
};

// ---------------------------------------------------------------------------
// The bridge's TTN side, fed as the service's uplink pumps feed it.

class BridgeClient {
 public:
  BridgeClient(const std::string& router, size_t gateways, size_t threads) : threads_(threads) {
    ttn::BackendOptions o;
    o.plaintext = true;
    o.maxGateways = 0;
    auto b = ttn::Backend::NewBackend("", router, o);
    if (!b) {
      std::fprintf(stderr, "NewBackend: %s\n", std::string(b.error().Text()).c_str());
      std::exit(1);
    }
    backend_ = std::move(*b);
    for (size_t i = 0; i < gateways; i++) {
      macs_.push_back(eui(static_cast<uint32_t>(i)));
      frames_.push_back(bench::TypicalUplink(macs_.back()));
    }
  }

  // Sessions with their uplink stream carrying a first uplink each, once
  // all have or `limit` has passed.
  size_t WaitOpen(std::chrono::seconds limit) {
    const uint64_t w0 = written();
    for (size_t i = 0; i < macs_.size(); i++) (void)backend_->PublishGatewayRX(macs_[i], frames_[i]);
    const auto end = Steady::now() + limit;
    while (written() - w0 < macs_.size() && Steady::now() < end) std::this_thread::sleep_for(10ms);
    return static_cast<size_t>(written() - w0);
  }

  std::pair<uint64_t, uint64_t> Run(const RunOrder& order) {
    const uint64_t w0 = written(), d0 = dropped();
    std::atomic<uint64_t> handed{0};
    const auto end = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                         std::chrono::duration<double>(order.seconds));
    const auto window = static_cast<int64_t>(macs_.size());
    std::vector<std::thread> feeders;
    for (size_t t = 0; t < threads_; t++) {
      feeders.emplace_back([&, t] {
        pthread_setname_np(pthread_self(), "feeder");
        struct Account {
          BridgeClient& c;
          ~Account() {
            rusage u{};
            getrusage(RUSAGE_THREAD, &u);
            std::lock_guard l(c.feedersMu_);
            c.feeders_.cpu += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                              static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
            c.feeders_.voluntary += u.ru_nvcsw;
            c.feeders_.involuntary += u.ru_nivcsw;
          }
        } account{*this};
        size_t rr = t;
        auto publish = [&] {
          (void)backend_->PublishGatewayRX(macs_[rr], frames_[rr]);
          handed.fetch_add(1, std::memory_order_relaxed);
          rr += threads_;
          if (rr >= macs_.size()) rr = t;
        };
        if (order.rate <= 0) {
          while (Steady::now() < end) {
            const auto out = static_cast<int64_t>(handed.load(std::memory_order_relaxed)) -
                             static_cast<int64_t>((written() - w0) + (dropped() - d0));
            if (out < window) {
              for (int k = 0; k < 32; k++) publish();
            } else {
              std::this_thread::sleep_for(50us);
            }
          }
        } else {
          const auto interval = std::chrono::duration_cast<Steady::duration>(
              std::chrono::duration<double>(static_cast<double>(threads_) / order.rate));
          for (auto next = Steady::now(); next < end; next += interval) {
            std::this_thread::sleep_until(next);
            publish();
          }
        }
      });
    }
    for (auto& f : feeders) f.join();
    const auto limit = Steady::now() + kDrainLimit;
    while ((written() - w0) + (dropped() - d0) < handed.load() && Steady::now() < limit)
      std::this_thread::sleep_for(1ms);
    return {handed.load(), written() - w0};
  }

  // What the feeder threads of the runs so far used: they end with their
  // run, and the process's list of threads forgets them.
  ThreadUse Feeders() {
    std::lock_guard l(feedersMu_);
    return feeders_;
  }

  uint64_t dropped() const {
    uint64_t n = 0;
    for (size_t r = 0; r < static_cast<size_t>(ttn::DropReason::Count); r++)
      n += backend_->Counters().uplinksDropped[static_cast<ttn::DropReason>(r)].Value();
    return n;
  }

 private:
  uint64_t written() const { return backend_->Counters().uplinksWritten.Value(); }

  const size_t threads_;
  std::mutex feedersMu_;
  ThreadUse feeders_;  // guarded by feedersMu_
  std::unique_ptr<ttn::Backend> backend_;
  std::vector<ferrowick::lorawan::EUI64> macs_;
  std::vector<ferrowick::gw::RXPacketBytes> frames_;
};

// A client child: opens its streams, says "ready N", then for each line
// "run SECONDS RATE" offers and, once everything it took is written,
// answers "thread NAME CPU VOLUNTARY INVOLUNTARY" for each kind of thread
// that ran and then "offered ISSUED WRITTEN DROPPED CPU VOLUNTARY
// INVOLUNTARY" for the whole process over the run; "quit" ends it.
template <class Client, class... Extra>
int clientMain(const std::string& router, size_t streams, size_t threads, Extra... extra) {
  std::optional<Client> c;
  c.emplace(router, streams, threads, extra...);
  std::printf("ready %zu\n", c->WaitOpen(std::chrono::duration_cast<std::chrono::seconds>(kOpenLimit)));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string what;
    in >> what;
    if (what == "run") {
      RunOrder o;
      in >> o.seconds >> o.rate;
      auto threads0 = threadsNow();
      if constexpr (std::is_same_v<Client, BridgeClient>) threads0["feeder"] = c->Feeders();
      const Usage from = usageNow();
      uint64_t dropped0 = 0;
      if constexpr (std::is_same_v<Client, BridgeClient>) dropped0 = c->dropped();
      auto [issued, written] = c->Run(o);
      const Usage u = usageNow();
      uint64_t dropped = 0;
      if constexpr (std::is_same_v<Client, BridgeClient>) dropped = c->dropped() - dropped0;
      auto threads1 = threadsNow();
      if constexpr (std::is_same_v<Client, BridgeClient>) threads1["feeder"] = c->Feeders();
      for (const auto& [name, t] : threads1) {
        auto was = threads0.find(name);
        const ThreadUse t0 = was == threads0.end() ? ThreadUse{} : was->second;
        if (t.cpu - t0.cpu <= 0 && t.voluntary == t0.voluntary && t.involuntary == t0.involuntary) continue;
        std::printf("thread %s %.6f %ld %ld\n", name.c_str(), t.cpu - t0.cpu, t.voluntary - t0.voluntary,
                    t.involuntary - t0.involuntary);
      }
      std::printf("offered %" PRIu64 " %" PRIu64 " %" PRIu64 " %.6f %ld %ld\n", issued, written, dropped,
                  u.cpu - from.cpu, u.voluntary - from.voluntary, u.involuntary - from.involuntary);
    } else if (what == "quit") {
      break;
    }
    std::fflush(stdout);
  }
  // Closing thousands of streams one by one is not what is measured.
  std::fflush(stdout);
  _exit(0);
}

// ---------------------------------------------------------------------------
// The driver.

struct Plan {
  std::vector<size_t> streams{1000, 20000};
  size_t rounds = 3;
  double seconds = 3;
  double middlingSeconds = 5;
  size_t middlingGateways = 500;
  double middlingRate = 1000;
  size_t threads = 4;
  size_t floorChannels = 1;  // connections of the floor client
  bool saturated = true, middling = true;
  bool breakdown = false;  // each client's CPU by thread
  std::string baseBridge;   // another build's binary for a third client
  bench::Cores cores;
};

// The router stand-in, counting only; its counts come every 250 ms.
class Router {
 public:
  explicit Router(const std::vector<int>& cores) {
    bench::PinThisThread(cores);
    proc_.emplace(std::vector<std::string>{FERROWICK_LOCALNET, "--router", "127.0.0.1:0", "--discovery",
                                           "127.0.0.1:0", "--account", "127.0.0.1:0", "--count-only"},
                  std::map<std::string, std::string>{}, [this](const std::string& line) {
                    std::lock_guard l(mu_);
                    if (line.find("\"event\":\"counts\"") != std::string::npos) {
                      uplinks_ = bench::LineNumber(line, "uplink");
                      lines_++;
                    } else if (line.find("\"event\":\"ready\"") != std::string::npos) {
                      addr_ = bench::LineText(line, "router");
                    }
                  });
    bench::PinThisThread(allCPUs());
    for (int i = 0; i < 500 && Addr().empty(); i++) std::this_thread::sleep_for(10ms);
  }
  ~Router() {
    proc_->Signal(SIGTERM);
    proc_->Wait(10s);
  }
  std::string Addr() {
    std::lock_guard l(mu_);
    return addr_;
  }
  // The stand-in's CPU time so far, in seconds.
  double CPUSeconds() { return bench::CPUSeconds(std::to_string(proc_->Pid())); }
  // The uplinks counted once at least `atLeast` are and the count has held
  // still over a report, or `limit` has passed.
  long Settled(long atLeast, std::chrono::milliseconds limit) {
    const auto end = Steady::now() + limit;
    long last = -1;
    long lines = -1;
    for (;;) {
      long n, l;
      {
        std::lock_guard lk(mu_);
        n = uplinks_;
        l = lines_;
      }
      if (l != lines) {
        if (n == last && n >= atLeast) return n;
        last = n;
        lines = l;
      }
      if (Steady::now() > end) return n;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  std::mutex mu_;
  long uplinks_ = 0;  // guarded by mu_
  long lines_ = 0;    // counts lines so far; guarded by mu_
  std::string addr_;  // guarded by mu_
  std::optional<Process> proc_;
};

struct RunResult {
  uint64_t issued = 0, written = 0, dropped = 0;
  long delivered = 0;  // counted by the router
  double seconds = 0;  // offered
  Usage usage;
  std::map<std::string, ThreadUse> threads;  // the client's, by kind
  // The router's cores busy from the order until it had counted the run's
  // last uplink (a few idle tenths of a second included): near its four,
  // the router is what limits the run.
  double routerCores = 0;
  double MicrosEach() const { return delivered > 0 ? 1e6 * usage.cpu / static_cast<double>(delivered) : 0; }
  double Rate() const { return seconds > 0 ? static_cast<double>(delivered) / seconds : 0; }
  double SwitchesEach() const {
    return delivered > 0 ? static_cast<double>(usage.voluntary + usage.involuntary) / static_cast<double>(delivered) : 0;
  }
};

class Child {
 public:
  Child(const char* kind, const std::string& router, size_t streams, size_t threads, size_t channels,
        const std::vector<int>& cores, const std::string& binary = "/proc/self/exe") {
    bench::PinThisThread(cores);
    proc_.emplace(std::vector<std::string>{binary, "--client", kind, "--router", router,
                                           "--streams", std::to_string(streams), "--threads",
                                           std::to_string(threads), "--channels", std::to_string(channels)});
    bench::PinThisThread(allCPUs());
    auto ready = proc_->WaitStdout([](const std::string& l) { return l.rfind("ready ", 0) == 0; },
                                   std::chrono::duration_cast<std::chrono::milliseconds>(kOpenLimit + 30s));
    opened_ = ready ? std::stol(ready->substr(6)) : -1;
    seen_ = proc_->StdoutLines().size();
  }
  ~Child() {
    proc_->WriteStdin("quit\n");
    if (proc_->Wait(10s) < 0) proc_->Signal(SIGKILL);
    for (const auto& l : proc_->StderrLines()) {
      if (errors_++ < 5) std::fprintf(stderr, "client: %s\n", l.c_str());
    }
  }
  long Opened() const { return opened_; }

  RunResult Run(Router& router, const RunOrder& order) {
    RunResult r;
    r.seconds = order.seconds;
    const long before = router.Settled(0, 2s);
    const double routerFrom = router.CPUSeconds();
    const auto from = Steady::now();
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "run %.3f %.1f\n", order.seconds, order.rate);
    proc_->WriteStdin(cmd);
    auto offered = next("offered ", order.seconds + 30, &r.threads);
    if (offered)
      std::sscanf(offered->c_str(), "offered %" SCNu64 " %" SCNu64 " %" SCNu64 " %lf %ld %ld", &r.issued,
                  &r.written, &r.dropped, &r.usage.cpu, &r.usage.voluntary, &r.usage.involuntary);
    r.delivered = router.Settled(before + static_cast<long>(r.written), 5s) - before;
    r.routerCores = (router.CPUSeconds() - routerFrom) / std::chrono::duration<double>(Steady::now() - from).count();
    return r;
  }

 private:
  // The next line beginning with `prefix`, with the "thread" lines before
  // it gathered into `threads`.
  std::optional<std::string> next(const std::string& prefix, double seconds,
                                  std::map<std::string, ThreadUse>* threads = nullptr) {
    const auto end = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
    while (Steady::now() < end) {
      auto lines = proc_->StdoutLines();
      for (; seen_ < lines.size(); seen_++) {
        const std::string& l = lines[seen_];
        if (threads != nullptr && l.rfind("thread ", 0) == 0) {
          char name[64];
          ThreadUse t;
          if (std::sscanf(l.c_str(), "thread %63s %lf %ld %ld", name, &t.cpu, &t.voluntary, &t.involuntary) == 4)
            (*threads)[name] = t;
        }
        if (l.rfind(prefix, 0) == 0) return lines[seen_++];
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  std::optional<Process> proc_;
  long opened_ = -1;
  size_t seen_ = 0;
  int errors_ = 0;
};

struct Round {
  RunResult floor, bridge;
  RunResult base;  // the other build's TTN side, with --base-bridge
};

void printRounds(const char* title, size_t streams, const std::vector<Round>& rounds, const char* goal,
                 bool breakdown, bool base) {
  auto spread = [&](auto f) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(f(r));
    return bench::SpreadOf(v);
  };
  std::printf("\n%s, %zu streams, min / median / max of %zu rounds (load average now %s)\n", title,
              streams, rounds.size(), bench::LoadAverage().c_str());
  auto row = [](const char* name, const bench::Spread& s, const char* format, const char* g) {
    std::printf("  %-50s %-28s %s\n", name, bench::Text(s, format).c_str(), g);
  };
  row("uplinks/s at the router, floor", spread([](const Round& r) { return r.floor.Rate(); }), "%.0f", "");
  row("uplinks/s at the router, TTN side", spread([](const Round& r) { return r.bridge.Rate(); }), "%.0f", "");
  row("CPU per uplink, floor (us)", spread([](const Round& r) { return r.floor.MicrosEach(); }), "%.1f", "");
  row("CPU per uplink, TTN side (us)", spread([](const Round& r) { return r.bridge.MicrosEach(); }), "%.1f",
      std::strstr(title, "middling") ? "<= 60" : "");
  row("CPU per uplink, TTN side / floor", spread([](const Round& r) {
        return r.floor.MicrosEach() > 0 ? r.bridge.MicrosEach() / r.floor.MicrosEach() : 0;
      }),
      "%.2f", goal);
  if (base) {
    row("CPU per uplink, base build's TTN side (us)", spread([](const Round& r) { return r.base.MicrosEach(); }),
        "%.1f", "");
    row("CPU per uplink, base build's TTN side / floor", spread([](const Round& r) {
          return r.floor.MicrosEach() > 0 ? r.base.MicrosEach() / r.floor.MicrosEach() : 0;
        }),
        "%.2f", "");
    row("CPU per uplink, TTN side / base build's", spread([](const Round& r) {
          return r.base.MicrosEach() > 0 ? r.bridge.MicrosEach() / r.base.MicrosEach() : 0;
        }),
        "%.2f", "");
    row("context switches per uplink, base build's", spread([](const Round& r) { return r.base.SwitchesEach(); }),
        "%.2f", "");
    row("uplinks/s at the router, base build's", spread([](const Round& r) { return r.base.Rate(); }), "%.0f", "");
  }
  row("cores busy, floor", spread([](const Round& r) { return r.floor.usage.cpu / r.floor.seconds; }), "%.2f", "");
  row("cores busy, TTN side", spread([](const Round& r) { return r.bridge.usage.cpu / r.bridge.seconds; }), "%.2f", "");
  row("router cores busy, floor's runs", spread([](const Round& r) { return r.floor.routerCores; }), "%.2f", "");
  row("router cores busy, TTN side's runs", spread([](const Round& r) { return r.bridge.routerCores; }), "%.2f", "");
  row("context switches per uplink, floor", spread([](const Round& r) { return r.floor.SwitchesEach(); }), "%.2f", "");
  row("context switches per uplink, TTN side", spread([](const Round& r) { return r.bridge.SwitchesEach(); }), "%.2f", "");
  row("uplinks handed in, not at the router, TTN side", spread([](const Round& r) {
        return static_cast<double>(r.bridge.issued) - static_cast<double>(r.bridge.delivered);
      }),
      "%.0f", "0");
  row("  of them dropped and counted", spread([](const Round& r) { return static_cast<double>(r.bridge.dropped); }),
      "%.0f", "");
  row("writes issued, not at the router, floor", spread([](const Round& r) {
        return static_cast<double>(r.floor.issued) - static_cast<double>(r.floor.delivered);
      }),
      "%.0f", "0");
  if (breakdown) {
    // Summed over the rounds, per uplink the router counted.
    std::vector<const char*> whos{"floor", "TTN side"};
    if (base) whos.push_back("base build's TTN side");
    for (const char* who : whos) {
      std::map<std::string, ThreadUse> sum;
      long delivered = 0;
      for (const auto& r : rounds) {
        const RunResult& run = std::strcmp(who, "floor") == 0 ? r.floor : std::strcmp(who, "TTN side") == 0 ? r.bridge : r.base;
        delivered += run.delivered;
        for (const auto& [name, t] : run.threads) {
          sum[name].cpu += t.cpu;
          sum[name].voluntary += t.voluntary;
          sum[name].involuntary += t.involuntary;
        }
      }
      if (delivered <= 0) continue;
      std::printf("  %s by thread: us per uplink, waits and preemptions per uplink\n", who);
      const double d = static_cast<double>(delivered);
      for (const auto& [name, t] : sum) {
        std::printf("    %-20s %8.2f %8.2f %8.2f\n", name.c_str(), 1e6 * t.cpu / d,
                    static_cast<double>(t.voluntary) / d, static_cast<double>(t.involuntary) / d);
      }
    }
  }
  std::fflush(stdout);
}

// Rounds of the clients, each round starting one further along.
std::vector<Round> measure(Router& router, Child& floor, Child& bridge, Child* base, const Plan& plan,
                           const RunOrder& order) {
  std::vector<Round> rounds;
  const size_t clients = base ? 3 : 2;
  for (size_t i = 0; i < plan.rounds; i++) {
    Round r;
    for (size_t k = 0; k < clients; k++) {
      switch ((k + i) % clients) {
        case 0: r.floor = floor.Run(router, order); break;
        case 1: r.bridge = bridge.Run(router, order); break;
        default: r.base = base->Run(router, order); break;
      }
    }
    rounds.push_back(r);
  }
  return rounds;
}

void runSize(const Plan& plan, size_t streams, const RunOrder& order, const char* title, const char* goal) {
  Router router(plan.cores.driver);
  if (router.Addr().empty()) {
    std::printf("bench_ttn_floor: the router stand-in did not start\n");
    std::exit(1);
  }
  Child floor("floor", router.Addr(), streams, plan.threads, plan.floorChannels, plan.cores.subject);
  Child bridge("bridge", router.Addr(), streams, plan.threads, 1, plan.cores.subject);
  std::optional<Child> base;
  if (!plan.baseBridge.empty())
    base.emplace("bridge", router.Addr(), streams, plan.threads, 1, plan.cores.subject, plan.baseBridge);
  Child* basePtr = base ? &*base : nullptr;
  std::printf("\n%s: %zu streams asked, %ld opened by the floor, %ld sessions carrying uplinks on the TTN side\n",
              title, streams, floor.Opened(), bridge.Opened());
  if (base) std::printf("  base build's TTN side (%s): %ld sessions carrying uplinks\n", plan.baseBridge.c_str(), base->Opened());
  std::vector<Round> quiet = measure(router, floor, bridge, basePtr, plan, order);
  std::vector<Round> loaded;
  {
    const auto bound = std::chrono::seconds(static_cast<long>(
        static_cast<double>(plan.rounds) * 3 * (order.seconds + 60) + 30));
    bench::Load load(plan.cores.subject, bound);
    loaded = measure(router, floor, bridge, basePtr, plan, order);
  }
  printRounds((std::string(title) + ", quiet").c_str(), streams, quiet, goal, plan.breakdown, base.has_value());
  printRounds((std::string(title) + ", loaded").c_str(), streams, loaded, goal, plan.breakdown, base.has_value());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--client") {
    std::string kind, router;
    size_t streams = 0, threads = 1, channels = 1;
    for (int i = 3; i + 1 < argc; i += 2) {
      std::string k = argv[i];
      if (k == "--router") router = argv[i + 1];
      if (k == "--streams") streams = std::stoul(argv[i + 1]);
      if (k == "--threads") threads = std::max<size_t>(1, std::stoul(argv[i + 1]));
      if (k == "--channels") channels = std::max<size_t>(1, std::stoul(argv[i + 1]));
    }
    kind = argv[2];
    ferrowick::log::SetThreshold(2);  // a loaded run's stream warnings are not the figures
    if (kind == "floor") return clientMain<FloorClient>(router, streams, threads, channels);
    if (kind == "bridge") return clientMain<BridgeClient>(router, streams, threads);
    return 2;
  }

  (void)allCPUs();
  Plan plan;
  CLI::App app{"The TTN side's CPU per uplink against a minimal gRPC client's, quiet and loaded."};
  app.add_option("--streams", plan.streams, "open Uplink streams (gateways) of the saturated rows")
      ->delimiter(',')
      ->check(CLI::Range(size_t{1}, size_t{20000}))
      ->capture_default_str();
  app.add_option("--rounds", plan.rounds, "rounds, quiet and loaded each")->check(CLI::Range(1, 20))->capture_default_str();
  app.add_option("--seconds", plan.seconds, "seconds each saturated run offers")->check(CLI::Range(0.5, 60.0))->capture_default_str();
  app.add_option("--middling-seconds", plan.middlingSeconds, "seconds each middling run offers")
      ->check(CLI::Range(1.0, 120.0))
      ->capture_default_str();
  app.add_option("--threads", plan.threads, "client threads, and the cores the clients run on")
      ->check(CLI::Range(1, 16))
      ->capture_default_str();
  app.add_option("--floor-channels", plan.floorChannels,
                 "connections of the floor client (the TTN side keeps its one): does one connection limit it?")
      ->check(CLI::Range(1, 16))
      ->capture_default_str();
  app.add_option("--base-bridge", plan.baseBridge,
                 "another build of this benchmark, whose TTN side runs as a third client in the same rounds");
  bool skipSaturated = false, skipMiddling = false;
  app.add_flag("--skip-saturated", skipSaturated, "only the middling rows");
  app.add_flag("--skip-middling", skipMiddling, "only the saturated rows");
  app.add_flag("--breakdown", plan.breakdown, "each client's CPU and context switches by thread");
  CLI11_PARSE(app, argc, argv);
  plan.saturated = !skipSaturated;
  plan.middling = !skipMiddling;

  // The stand-in needs about two cores at 150,000 uplinks/s; four leave it
  // room, so that what is measured is the client.
  plan.cores = bench::SplitCores(plan.threads, 4);
  std::printf(
      "clients (floor or TTN side, %zu threads each) on CPUs %s, router stand-in on CPUs %s; loaded: "
      "busy threads on the clients' CPUs (load average %s)\n",
      plan.threads, bench::CPUList(plan.cores.subject).c_str(), bench::CPUList(plan.cores.driver).c_str(),
      bench::LoadAverage().c_str());
  std::fflush(stdout);
  if (plan.saturated) {
    for (size_t s : plan.streams) {
      runSize(plan, s, {plan.seconds, 0}, "saturated",
              s >= 20000 ? "<= 1.50" : s <= 1000 ? "<= 1.30" : "");
    }
  }
  if (plan.middling) {
    char title[96];
    std::snprintf(title, sizeof title, "middling load, %.0f uplinks/s offered", plan.middlingRate);
    runSize(plan, plan.middlingGateways, {plan.middlingSeconds, plan.middlingRate}, title, "");
  }
  return 0;
}
