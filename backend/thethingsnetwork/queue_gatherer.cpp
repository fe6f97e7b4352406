#include "backend/thethingsnetwork/queue_gatherer.h"

#include <pthread.h>

#include <algorithm>

#include <thread>

#include "backend/thethingsnetwork/stream_state.h"
#include "common/grpc_deadline.h"

namespace ferrowick::thethingsnetwork::internal {

void GatheredQueue::Begin() {
  // The gatherer may be waiting on its first queue without a time limit,
  // having seen nothing under way here. Its own first queue needs no
  // wake-up: the event comes where it waits.
  if (ops_.fetch_add(1) == 0 && this != owner_.queues_.front().get()) owner_.wake();
}

void GatheredQueue::TakeReady() {
  // Only while the thread dozes: then no wake-up of its own is under way,
  // and taking the event here spares its look or its wake-up.
  thread_local bool taking = false;
  if (taking || owner_.state_.load(std::memory_order_relaxed) != QueueGatherer::kDozing) return;
  taking = true;
  void* tag;
  bool ok;
  size_t taken = 0;
  while (ops_.load() > 0 &&
         cq_.AsyncNext(&tag, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC)) == grpc::CompletionQueue::GOT_EVENT)
    taken += owner_.handle(*this, tag, ok, true) ? 1 : 0;
  taking = false;
  if (taken) owner_.takenByWriters_.fetch_add(taken, std::memory_order_relaxed);
}

QueueGatherer::QueueGatherer(size_t queues) {
  for (size_t i = 0; i < std::max<size_t>(1, queues); i++)
    queues_.push_back(std::make_unique<GatheredQueue>(*this));
}

std::shared_ptr<QueueGatherer> QueueGatherer::Start(const std::string& name, size_t queues,
                                                    Heartbeats* heartbeats) {
  std::shared_ptr<QueueGatherer> g(new QueueGatherer(queues));
  std::thread t([g, name, heartbeats] {
    current = g.get();
    std::unique_ptr<Heartbeat> beat;
    if (heartbeats) beat = heartbeats->Register(name);
    const std::chrono::nanoseconds bound =
        beat ? std::chrono::nanoseconds(beat->WaitBound()) : std::chrono::seconds(1);
    while (!g->finishIfStopped()) {
      g->turn(bound);
      if (beat) beat->Beat();
    }
    beat.reset();
    g->ended_.set_value();
  });
  pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
  t.detach();
  return g;
}

void QueueGatherer::Stop() {
  stopped_.store(true);
  wake();
}

thread_local QueueGatherer* QueueGatherer::current = nullptr;

bool QueueGatherer::WaitEnded(std::chrono::milliseconds limit) {
  if (current == this) return false;
  return endedSeen_.wait_for(limit) == std::future_status::ready;
}

bool QueueGatherer::finishIfStopped() {
  // A wake-up on its way is taken first: its alarm may not be set yet, and
  // must not be set on a queue shut down.
  if (!stopped_.load() || state_.load() == kWaking) return false;
  for (auto& q : queues_)
    if (q->ops_.load() > 0) return false;
  for (auto& q : queues_) {
    q->cq_.Shutdown();
    void* tag;
    bool ok;
    while (q->cq_.Next(&tag, &ok)) {
    }
  }
  return true;
}

SendQueues::SendQueues(const char* name, size_t threads, size_t queuesEach,
                       Heartbeats* heartbeats) {
  for (size_t i = 0; i < threads; i++)
    gatherers_.push_back(QueueGatherer::Start(name + std::to_string(i), queuesEach, heartbeats));
  // In turn over the threads first, so that consecutive streams land on
  // different ones.
  for (size_t q = 0; q < queuesEach; q++)
    for (auto& g : gatherers_) queues_.push_back(g->Queue(q));
}

SendQueues::~SendQueues() {
  for (auto& g : gatherers_) g->Stop();
  // Nothing is under way any more when the last connection holding the
  // queues has gone, so the threads end within a turn; waited for, they
  // beat no registry and read no clock that their owner is about to free.
  // One of them may be the caller, letting go of the last connection.
  for (auto& g : gatherers_) (void)g->WaitEnded(kEndWait);
}

bool QueueGatherer::handle(GatheredQueue& q, void* tag, bool ok, bool byWriter) {
  if (tag == &wakeTag_) {
    // A writer may take it when the thread has parked while it was taking:
    // the thread waits for it, so it goes back where it waits.
    if (byWriter)
      alarm_.Set(queues_.front()->cq(), gpr_inf_past(GPR_CLOCK_MONOTONIC), &wakeTag_);
    else
      state_.store(kRunning);
    return false;
  }
  q.ops_.fetch_sub(1);
  static_cast<AsyncOp*>(tag)->done(ok);
  return true;
}

size_t QueueGatherer::probe() {
  size_t taken = 0;
  void* tag;
  bool ok;
  for (size_t i = 0; i < queues_.size(); i++) {
    GatheredQueue& q = *queues_[i];
    // A look at an empty queue is not free (it may take the process's turn
    // at polling the network), so only queues with something to come are
    // looked at. The first one also carries the wake-up.
    if (q.ops_.load() == 0 && (i != 0 || state_.load() != kWaking)) continue;
    while (q.cq_.AsyncNext(&tag, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC)) == grpc::CompletionQueue::GOT_EVENT)
      taken += handle(q, tag, ok) ? 1 : 0;
  }
  return taken;
}

size_t QueueGatherer::underWay() const {
  size_t n = 0;
  for (const auto& q : queues_) n += static_cast<size_t>(std::max<int64_t>(0, q->ops_.load()));
  return n;
}

void QueueGatherer::worked(size_t taken, std::chrono::nanoseconds span,
                           std::chrono::steady_clock::time_point now) {
  if (taken == 0) return;
  lastActive_ = now;
  // Busy: kBusyLook events or more per kLingerStep of the span the look
  // covered, so that a doze's long look full of a middling rate's events
  // does not count as busy; or any event while many operations are under
  // way, as with few streams each waiting for its last write to complete
  // (a doze there held every such stream up for a look's length).
  if (underWay() >= kBusyOps ||
      static_cast<double>(taken) * static_cast<double>(kLingerStep.count()) >=
          static_cast<double>(kBusyLook) *
              static_cast<double>(std::max(span, std::chrono::nanoseconds(kLingerStep)).count()))
    lastWork_ = now;
}

void QueueGatherer::turn(std::chrono::nanoseconds bound) {
  const auto now = std::chrono::steady_clock::now();
  if (now - lastWork_ < kLingerFor) {
    std::this_thread::sleep_for(kLingerStep);
    worked(probe(), kLingerStep, std::chrono::steady_clock::now());
    return;
  }
  if (takenByWriters_.exchange(0, std::memory_order_relaxed)) lastActive_ = now;
  int running = kRunning;
  if (now - lastActive_ < kDozeFor && state_.compare_exchange_strong(running, kDozing)) {
    // With little under way, asleep rather than waiting on a queue: a
    // thread waiting there is kicked by every event its queue gets, the
    // very wake-ups dozing is to spare, and the writers take most events
    // meanwhile. With much under way, a pause in the events (a busy host,
    // the router's flow control) is no middling rate, and the kick that
    // ends the wait keeps those operations' streams from waiting a look.
    const std::chrono::nanoseconds look = std::min<std::chrono::nanoseconds>(kDozeLook, bound);
    size_t taken = 0;
    if (underWay() >= kBusyOps) {
      GatheredQueue& first = *queues_.front();
      void* tag;
      bool ok;
      auto got = first.cq_.AsyncNext(&tag, &ok, GRPCDeadlineAfter(look));
      taken = got == grpc::CompletionQueue::GOT_EVENT && handle(first, tag, ok) ? 1 : 0;
    } else {
      std::this_thread::sleep_for(look);
    }
    // Nobody else changes the state while the thread dozes.
    state_.store(kRunning);
    // What the writers took meanwhile counts: at full rate they would take
    // nearly everything, each paying a look of its own, and the thread
    // would doze on for good.
    worked(taken + probe() + takenByWriters_.exchange(0, std::memory_order_relaxed), look,
           std::chrono::steady_clock::now());
    return;
  }
  int expected = kRunning;
  // Not parked when a wake-up is already on its way: the first queue
  // returns it at the latest.
  const bool parked = state_.compare_exchange_strong(expected, kParked);
  auto unpark = [&] {
    int p = kParked;
    // Fails when an operation's beginning has set the alarm meanwhile; its
    // event then puts the state back to running.
    if (parked) state_.compare_exchange_strong(p, kRunning);
  };
  // Asked after parking, so that an operation begun on another queue before
  // that is seen here, and one begun after it finds the thread parked and
  // wakes it (GatheredQueue::Begin).
  bool others = false;
  for (size_t i = 1; i < queues_.size() && !others; i++) others = queues_[i]->ops_.load() > 0;
  GatheredQueue& first = *queues_.front();
  void* tag;
  bool ok;
  size_t taken = 0;
  if (!others) {
    // Bounded, so that the heartbeat shows the thread alive while idle.
    auto got = first.cq_.AsyncNext(&tag, &ok, GRPCDeadlineAfter(bound));
    unpark();
    taken = got == grpc::CompletionQueue::GOT_EVENT && handle(first, tag, ok) ? 1 : 0;
  } else {
    auto got = first.cq_.AsyncNext(&tag, &ok, GRPCDeadlineAfter(kOthersWait));
    unpark();
    taken = got == grpc::CompletionQueue::GOT_EVENT && handle(first, tag, ok) ? 1 : 0;
    taken += probe();
  }
  // Parked, it was woken for what it took: no span to count it against.
  worked(taken, kLingerStep, std::chrono::steady_clock::now());
}

void QueueGatherer::wake() {
  int expected = kParked;
  if (!state_.compare_exchange_strong(expected, kWaking)) return;
  alarm_.Set(queues_.front()->cq(), gpr_inf_past(GPR_CLOCK_MONOTONIC), &wakeTag_);
}

}  // namespace ferrowick::thethingsnetwork::internal
