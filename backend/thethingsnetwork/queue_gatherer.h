#pragma once

// Internal to the client: the completion queues of the send streams, and
// the threads that drain them, each gathering the events of several queues.
//
// A queue with a thread of its own costs every write a wake-up of that
// thread for the write's completion, and gRPC's executor the work of waking
// it. With 16 such threads at 190,000 uplinks/s that was about a fifth of
// the bridge's CPU, and a busy host had the bridge short of CPU first. A
// thread that has had work a moment ago therefore does not wait on a queue:
// it sleeps a short while and then takes what all its queues hold, so that
// the completions arriving meanwhile wake nobody; at a middling rate it
// sleeps longer between looks, and writers take their own events. Only a
// thread idle for a while waits on its first queue, and an operation begun
// on another one wakes it with an alarm posted there.
//
// The queues stay many even so: with few of them, gRPC's check of every
// event against its queue's operations under way becomes the largest cost
// (see send_stream.cpp). The connections of a pool share one set
// (StreamQueues): a stream's queue need not follow its connection, and a
// set per connection would multiply the threads and their wake-ups.

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/heartbeat.h"

namespace ferrowick::thethingsnetwork::internal {

class QueueGatherer;

// A completion queue of send streams, drained by a gatherer. It counts the
// operations begun on it whose events are still to be taken, so that the
// gatherer knows where to look and when it must be woken.
class GatheredQueue {
 public:
  explicit GatheredQueue(QueueGatherer& owner) : owner_(owner) {}
  GatheredQueue(const GatheredQueue&) = delete;
  GatheredQueue& operator=(const GatheredQueue&) = delete;

  grpc::CompletionQueue* cq() { return &cq_; }
  // Called just before an operation tagged for this queue is started.
  void Begin();
  // While the gatherer dozes, hands the events this queue holds now to their
  // operations, on the calling thread; else does nothing. An operation
  // started from within one of them takes nothing here.
  void TakeReady();

 private:
  friend class QueueGatherer;
  grpc::CompletionQueue cq_;
  std::atomic<int64_t> ops_{0};
  QueueGatherer& owner_;
};

class QueueGatherer : public std::enable_shared_from_this<QueueGatherer> {
 public:
  // Starts a thread named `name` for `queues` queues (at least one). Each
  // event's tag is an AsyncOp (stream_state.h). The thread holds the
  // gatherer: it goes once Stop has been called and nothing is under way on
  // its queues any more. With `heartbeats`, the thread beats a heartbeat
  // named `name` every round; it wakes at least every WaitBound() (every
  // second without). The registry must outlive the thread.
  static std::shared_ptr<QueueGatherer> Start(const std::string& name, size_t queues,
                                              Heartbeats* heartbeats = nullptr);

  size_t Queues() const { return queues_.size(); }
  GatheredQueue* Queue(size_t i) { return queues_[i].get(); }
  // Lets the thread end (and the queues with it) once no operation is
  // under way on them; no operation may begin after it. Never waits.
  void Stop();
  // After Stop: waits at most `limit` for the thread to have ended, its
  // heartbeat unregistered; false at once on the thread itself.
  bool WaitEnded(std::chrono::milliseconds limit);

 private:
  friend class GatheredQueue;
  explicit QueueGatherer(size_t queues);

  // One turn of the thread: takes what is due, or waits for it at most
  // `bound`.
  void turn(std::chrono::nanoseconds bound);
  // Operations begun on the queues whose events are still to be taken.
  size_t underWay() const;
  // Takes what each queue with operations under way holds; says how much.
  size_t probe();
  // After a look that took `taken` events that came within `span`:
  // lingers on when that was a busy look, dozes otherwise.
  void worked(size_t taken, std::chrono::nanoseconds span, std::chrono::steady_clock::time_point now);
  // Hands an event to its operation; false for the gatherer's own wake-up,
  // which a writer who took it posts again.
  bool handle(GatheredQueue& q, void* tag, bool ok, bool byWriter = false);
  // Ends the thread's wait on the first queue, if it waits there.
  void wake();
  // Once stopped with nothing under way: shuts the queues down and takes
  // what they still return (the wake-up's event). True when done.
  bool finishIfStopped();

  // Running: the thread is not waiting. Parked: it is, or is about to, and
  // nobody has woken it yet. Waking: the alarm is set or about to be, and
  // its event not yet taken; nothing is parked until it has been. Dozing:
  // it looks every kDozeLook, and nobody wakes it; in between it sleeps,
  // or, with kBusyOps or more operations under way, waits on its first
  // queue. (Waiting there, it is kicked by each of that queue's events: at
  // 1,000 uplinks/s over four threads that and lingering came to 2 wake-ups
  // per uplink, asleep 0.2.)
  enum : int { kRunning, kParked, kWaking, kDozing };

  // A thread that had a busy look within kLingerFor sleeps kLingerStep at
  // a time between looks: waking it costs the one who begins an operation
  // an alarm and both of them a context switch, and at full rate that came
  // to more than the events it was woken for. A look is busy when it took
  // (or writers took meanwhile) kBusyLook events or more per kLingerStep of
  // its span, or any while kBusyOps operations or more are under way; a
  // look that found less is a middling rate, where lingering would cost ten
  // wake-ups for each event taken, and the thread dozes then. A parked
  // thread leaves the queues it does not wait on for at most kOthersWait
  // while they have operations under way.
  static constexpr auto kLingerStep = std::chrono::microseconds(200);
  static constexpr auto kLingerFor = std::chrono::milliseconds(2);
  static constexpr size_t kBusyLook = 2;
  static constexpr size_t kBusyOps = 4;
  static constexpr auto kOthersWait = std::chrono::milliseconds(1);
  // An event begun while the thread dozes waits at most kDozeLook for it
  // when its writer could not take it (and the stream's next message as
  // long); much shorter, the looks would cost what they replace. A thread
  // with no work for kDozeFor parks and is woken again.
  static constexpr auto kDozeLook = std::chrono::milliseconds(20);
  static constexpr auto kDozeFor = std::chrono::seconds(1);

  std::vector<std::unique_ptr<GatheredQueue>> queues_;  // the first is waited on
  grpc::Alarm alarm_;
  std::atomic<int> state_{kRunning};
  std::atomic<bool> stopped_{false};
  std::chrono::steady_clock::time_point lastWork_{};    // the thread's
  std::chrono::steady_clock::time_point lastActive_{};  // the thread's
  std::atomic<size_t> takenByWriters_{0};  // events writers took since the last look
  char wakeTag_ = 0;  // the alarm's tag: only its address is used
  std::promise<void> ended_;  // set by the thread as it ends
  std::future<void> endedSeen_ = ended_.get_future();
  static thread_local QueueGatherer* current;  // the gatherer whose thread this is
};

// The completion queues of one kind of send stream, handed out in turn,
// with the threads that gather them. The destructor stops them (see
// QueueGatherer::Stop) and waits up to kEndWait for each thread to end,
// which it does within a turn when no operation is under way; but for the
// one it may be called on.
class SendQueues {
 public:
  SendQueues(const char* name, size_t threads, size_t queuesEach, Heartbeats* heartbeats);
  ~SendQueues();
  SendQueues(const SendQueues&) = delete;
  SendQueues& operator=(const SendQueues&) = delete;

  static constexpr auto kEndWait = std::chrono::seconds(2);

  GatheredQueue* Next() {
    return queues_[next_.fetch_add(1, std::memory_order_relaxed) % queues_.size()];
  }

 private:
  std::vector<std::shared_ptr<QueueGatherer>> gatherers_;
  std::vector<GatheredQueue*> queues_;
  std::atomic<size_t> next_{0};
};

// The send streams' queues of both kinds for a router connection or a pool
// of them: the uplink streams, which carry nearly all the traffic, spread
// over 16 queues gathered by 4 threads ("ttn-uplink-N"); the status streams,
// a message every half minute or so, share one ("ttn-status-0").
struct StreamQueues {
  explicit StreamQueues(Heartbeats* heartbeats)
      : uplink("ttn-uplink-", 4, 4, heartbeats), status("ttn-status-", 1, 1, heartbeats) {}
  SendQueues uplink, status;
};

}  // namespace ferrowick::thethingsnetwork::internal
