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

template <class T, class F>
void pump(BatchQueue<T>& queue, Heartbeat& beat, F&& publish) {
  std::vector<T> batch;
  batch.reserve(pumpBatch);
  const Duration bound = beat.WaitBound();
  for (;;) {
    beat.Beat();
    if (!queue.TakeBatchFor(batch, pumpBatch, bound)) return;
    for (const T& record : batch) publish(record);
    batch.clear();
  }
}

}  // namespace

Pumps::Pumps(GatewaySide& gateway, TTNSide& ttn, Heartbeats& heartbeats, Duration period)
    : gateway_(gateway), ttn_(ttn) {
  auto start = [&](std::string name, auto body) {
    beats_.push_back(heartbeats.Register(name, period));
    threads_.emplace_back([body, beat = beats_.back().get()] { body(*beat); });
    pthread_setname_np(threads_.back().native_handle(), name.c_str());
  };
  GatewaySide* g = &gateway;
  TTNSide* t = &ttn;
  for (size_t i = 0; i < g->FrameShards(); i++) {
    start("uplink-pump-" + std::to_string(i), [q = &g->Frames(i), t](Heartbeat& beat) {
      pump(*q, beat, [t](const gw::RXPacketBytes& rx) {
        if (Error e = t->PublishGatewayRX(rx.RXInfo.MAC, rx)) logFailure("could not publish RXPacket: %s", e);
      });
    });
  }
  start("stats-pump", [g, t](Heartbeat& beat) {
    pump(g->Stats(), beat, [t](const gw::GatewayStatsPacket& stats) {
      if (Error e = t->PublishGatewayStats(stats.MAC, stats)) logFailure("could not publish GatewayStatsPacket: %s", e);
    });
  });
  start("downlink-pump", [g, t](Heartbeat& beat) {
    const Duration bound = beat.WaitBound();
    for (;;) {
      beat.Beat();
      std::optional<gw::TXPacketBytes> tx;
      if (!t->TXPacketChan().TakeFor(tx, bound)) return;
      if (!tx) continue;
      if (Error e = g->Send(*tx)) logFailure("could not send TXPacket: %s", e);
    }
  });
}

Pumps::~Pumps() { Stop(); }

void Pumps::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (size_t i = 0; i < gateway_.FrameShards(); i++) gateway_.Frames(i).Close();
  gateway_.Stats().Close();
  ttn_.TXPacketChan().Close();
  for (auto& t : threads_) t.join();
}

}  // namespace ferrowick
