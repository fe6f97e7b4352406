#include "cmd/ferrowick/pumps.h"

#include <pthread.h>

#include <string>

#include "common/log.h"

namespace ferrowick {

namespace {

// An error line whose message wraps the failure's text; nothing is formatted
// when the threshold drops it (the pumps may fail once per record).
void logFailure(std::string_view format, const Error& e) {
  if (log::Enabled(log::Level::Error)) log::Error(Error::Wrap(format, e).Text());
}

// Records are taken a batch at a time: one lock and at most one wake-up per
// batch. Publishing is short and never blocks (the TTN client queues or
// drops), so one pump per frame queue carries any rate, and their number
// does not grow with gateways; each queue holding whole gateways, one pump
// per queue keeps each gateway's order. When the router cannot keep up the
// queues fill and the gateway side refuses new datagrams before
// acknowledging them, instead of queueing without bound.
constexpr size_t pumpBatch = 64;

}  // namespace

template <class T, class F>
void Pumps::pump(BatchQueue<T>& queue, Heartbeat& beat, std::atomic<uint64_t>& discarded, F&& publish) {
  std::vector<T> batch;
  batch.reserve(pumpBatch);
  const Duration bound = beat.WaitBound();
  for (;;) {
    beat.Beat();
    if (!queue.TakeBatchFor(batch, pumpBatch, bound)) break;
    for (size_t i = 0; i < batch.size(); i++) {
      if (abandon_.load(std::memory_order_acquire)) {
        discarded.fetch_add(batch.size() - i, std::memory_order_relaxed);
        break;
      }
      publish(batch[i]);
    }
    batch.clear();
  }
  if (recordPumpsRunning_.fetch_sub(1, std::memory_order_acq_rel) == 1) recordPumpsDone_.request_stop();
}

void Pumps::downlinks(Heartbeat& beat) {
  const Duration bound = beat.WaitBound();
  for (;;) {
    beat.Beat();
    std::optional<gw::TXPacketBytes> tx;
    if (!ttn_.TXPacketChan().TakeFor(tx, bound)) return;
    if (!tx) continue;
    if (shuttingDown_.load(std::memory_order_acquire)) {
      downlinksDiscarded_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (Error e = gateway_.Send(*tx)) logFailure("could not send TXPacket: %s", e);
  }
}

std::thread Pumps::start(const std::string& name, Duration period, std::function<void(Heartbeat&)> body) {
  beats_.push_back(heartbeats_.Register(name, period));
  std::thread t([body = std::move(body), beat = beats_.back().get()] { body(*beat); });
  pthread_setname_np(t.native_handle(), name.c_str());
  return t;
}

Pumps::Pumps(GatewaySide& gateway, TTNSide& ttn, Heartbeats& heartbeats, Duration period)
    : gateway_(gateway), ttn_(ttn), heartbeats_(heartbeats) {
  recordPumpsRunning_.store(gateway.FrameShards() + 1);
  for (size_t i = 0; i < gateway.FrameShards(); i++) {
    recordThreads_.push_back(
        start("uplink-pump-" + std::to_string(i), period, [this, q = &gateway.Frames(i)](Heartbeat& beat) {
          pump(*q, beat, uplinksDiscarded_, [this](const gw::RXPacketBytes& rx) {
            if (Error e = ttn_.PublishGatewayRX(rx.RXInfo.MAC, rx)) logFailure("could not publish RXPacket: %s", e);
          });
        }));
  }
  recordThreads_.push_back(start("stats-pump", period, [this](Heartbeat& beat) {
    pump(gateway_.Stats(), beat, statusDiscarded_, [this](const gw::GatewayStatsPacket& stats) {
      if (Error e = ttn_.PublishGatewayStats(stats.MAC, stats)) logFailure("could not publish GatewayStatsPacket: %s", e);
    });
  }));
  downlinkThread_ = start("downlink-pump", period, [this](Heartbeat& beat) { downlinks(beat); });
}

Pumps::~Pumps() { (void)Stop(); }

void Pumps::BeginShutdown() { shuttingDown_.store(true, std::memory_order_release); }

void Pumps::Drain(Clock& clock, Duration grace) {
  if (drained_) return;
  drained_ = true;
  for (size_t i = 0; i < gateway_.FrameShards(); i++) gateway_.Frames(i).Seal();
  gateway_.Stats().Seal();
  // Returns as soon as the last pump has emptied its queue.
  (void)clock.SleepFor(grace, recordPumpsDone_.get_token());
  abandon_.store(true, std::memory_order_release);
  for (size_t i = 0; i < gateway_.FrameShards(); i++) uplinksDiscarded_.fetch_add(gateway_.Frames(i).Close());
  statusDiscarded_.fetch_add(gateway_.Stats().Close());
  for (auto& t : recordThreads_) t.join();
}

Pumps::Discarded Pumps::Stop() {
  if (!stopped_) {
    stopped_ = true;
    shuttingDown_.store(true, std::memory_order_release);
    Drain(SystemClock(), Duration::zero());
    ttn_.TXPacketChan().Close();
    downlinkThread_.join();
  }
  return {uplinksDiscarded_.load(), statusDiscarded_.load(), downlinksDiscarded_.load()};
}

}  // namespace ferrowick
