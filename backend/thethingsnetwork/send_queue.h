#pragma once

// SendQueue: what one send stream (uplink or status) holds for the router,
// and the rules for it, apart from the transport that carries it.
//
// A message is handed in (Push), taken to be written (Next), and once its
// write has completed it waits in the resend window (Written) until the
// connection it went out on has been seen alive for confirmAfter more
// (Confirm): the router acknowledges nothing, and a connection that then
// dies takes with it what it had not yet passed on. When a call ends in a
// failure (Failed), what the window still holds goes back to the front of
// the queue, in the order it was first written, ahead of what came later;
// such messages are counted as repeats when they are taken again.
//
// A message let go of before it is confirmed is counted as unconfirmed
// when a write of it has completed (a copy may well have arrived, and the
// router would not say), else as dropped: no copy of it can have arrived.
//
// Limits: at most `messages` held (queued and in the window, not the one in
// flight), none queued longer than `age` since it was handed in, and every
// held message's size taken from the shared budget. To make room the window
// lets go of its oldest first (counted as confirmed when the connection it
// went out on is the one alive now, else as unconfirmed), then the queue
// its oldest.
//
// Not thread-safe: the stream calls it under its own lock. `Bytes` is the
// message's serialized form; it is moved, never copied.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "common/check.h"
#include "backend/thethingsnetwork/queue_budget.h"
#include "common/clock.h"

namespace ferrowick::thethingsnetwork {

struct SendQueueLimits {
  size_t messages = 1000;
  Duration age = std::chrono::seconds(30);
  // How long after its write a message is kept in case its connection
  // dies: the keepalive timeout and a margin for the death to be seen.
  Duration confirmAfter = std::chrono::seconds(22);
  std::shared_ptr<QueueBudget> budget;  // may be null
};

// What one operation on the queue did besides its result, for the stream
// to count and report once it has let go of its lock.
struct SendQueueTally {
  size_t dropped = 0;      // never written: no room, or aged out while queued
  size_t unconfirmed = 0;  // written, never confirmed: a copy may have arrived
  size_t confirmed = 0;    // written on a connection seen alive afterwards
  SendQueueTally& operator+=(const SendQueueTally& o) {
    dropped += o.dropped;
    unconfirmed += o.unconfirmed;
    confirmed += o.confirmed;
    return *this;
  }
};

// Where one call of a send stream is. One operation at most is under way
// at a time (start, a write or the half-close); the router's answer is
// asked for once the call is over from this side.
enum class CallPhase {
  Starting,     // the start is under way
  Idle,         // open, nothing under way
  Writing,      // a write is under way
  HalfClosing,  // the half-close is under way
  Over,         // over from this side (half-closed, or an operation failed)
  Finishing,    // the router's answer is asked for
  Finished,     // the call has ended
};

inline bool Busy(CallPhase p) {
  return p == CallPhase::Starting || p == CallPhase::Writing || p == CallPhase::HalfClosing;
}

// Whether the connection a call started on (callEpoch, as RouterConn's
// Epoch read when its start completed) is gone by `epoch`. An even epoch at
// the start is one the connection's watcher had not yet counted up: only a
// change after that (two steps on) says the call's connection is gone.
inline bool ConnectionGone(uint64_t callEpoch, uint64_t epoch) {
  return epoch != callEpoch && (callEpoch % 2 == 1 || epoch > callEpoch + 1);
}

// What the owner's periodic look at a call finds.
enum class CallVerdict {
  Fine,
  // Its start, a write or its retirement has been under way longer than
  // the queue's age: everything queued behind it has aged out, so it is of
  // no more use.
  Stalled,
  // Idle on a connection gone since it started, while it holds messages
  // not yet confirmed or a new connection is up: it is to be retired (see
  // below) rather than left for its next write to find out.
  Retire,
};

// A call is retired by half-closing it and asking for the router's answer.
// A connection leaves its ready state as much when the router drains it
// (a graceful GOAWAY: a restart, a maximum connection age) as when it dies,
// and only the call can tell the two apart: on a draining connection the
// router answers the half-close, which confirms what the call wrote; on a
// dead one the half-close or the answer fails, and what was not confirmed
// is written again as after any failure.
inline CallVerdict CheckCall(CallPhase phase, bool retiring, MonoTime busySince, uint64_t callEpoch,
                             MonoTime now, uint64_t epoch, bool up, Duration queueAge,
                             bool unconfirmed) {
  const bool underWay =
      Busy(phase) || (retiring && (phase == CallPhase::Over || phase == CallPhase::Finishing));
  if (underWay && now - busySince > queueAge) return CallVerdict::Stalled;
  if (phase == CallPhase::Idle && ConnectionGone(callEpoch, epoch) && (unconfirmed || up))
    return CallVerdict::Retire;
  return CallVerdict::Fine;
}

template <class Bytes>
class SendQueue {
 public:
  struct Message {
    Bytes bytes;
    int64_t size = 0;    // its share of the budget
    MonoTime at{};       // when it was handed in
    bool repeat = false;  // written before, on a call that failed
  };

  explicit SendQueue(SendQueueLimits limits) : limits_(std::move(limits)) {}
  ~SendQueue() { giveBack(held_); }
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Queues a message of `size` bytes (its share of the budget); what had to
  // go to make room is in the tally. The message itself is dropped, and
  // counted so, when even an empty queue has no room for it. `epoch` is the
  // connection alive now (see Written).
  SendQueueTally Push(Bytes bytes, int64_t size, MonoTime now, uint64_t epoch) {
    SendQueueTally t;
    while (!queue_.empty() && now - queue_.front().at > limits_.age) popQueued(t);
    while (held() > 0 && held() >= limits_.messages) makeRoom(t, epoch);
    while (limits_.budget && !limits_.budget->Take(size)) {
      if (held() == 0) {
        t.dropped++;
        return t;
      }
      makeRoom(t, epoch);
    }
    held_ += size;
    queue_.push_back({std::move(bytes), size, now, false});
    return t;
  }

  // The next message to write, if one is queued; what aged out on the way
  // is in the tally. The message keeps its share of the budget until it is
  // given to Written, Failed or Discard.
  std::optional<Message> Next(MonoTime now, SendQueueTally& t) {
    while (!queue_.empty() && now - queue_.front().at > limits_.age) popQueued(t);
    if (queue_.empty()) return std::nullopt;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    if (m.repeat) repeated_++;
    return m;
  }

  bool Empty() const { return queue_.empty(); }
  size_t Queued() const { return queue_.size(); }
  size_t InWindow() const { return window_.size(); }
  // When the oldest queued message was handed in; none when none is queued.
  // The queue is in the order of handing in: what Failed puts back first
  // was handed in before what waits behind it.
  std::optional<MonoTime> OldestQueued() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.front().at;
  }
  // Since the queue was made: messages taken again after a failure, writes
  // completed (a message written again counts again), messages confirmed.
  uint64_t Repeated() const { return repeated_; }
  uint64_t WriteCount() const { return writes_; }
  uint64_t ConfirmCount() const { return confirms_; }

  // The message's write has completed at `now` on connection `epoch`
  // (any number that changes whenever the connection is lost).
  void Written(Message m, MonoTime now, uint64_t epoch) {
    window_.push_back({std::move(m), now, epoch});
    writes_++;
  }

  // Confirms what was written on connection `epoch` at least confirmAfter
  // before `now`, that connection being alive at `now`.
  SendQueueTally Confirm(MonoTime now, uint64_t epoch) {
    SendQueueTally t;
    while (!window_.empty() && window_.front().epoch == epoch &&
           now - window_.front().writtenAt >= limits_.confirmAfter) {
      giveBack(window_.front().msg.size);
      window_.pop_front();
      t.confirmed++;
    }
    confirms_ += t.confirmed;
    return t;
  }

  // The call ended as its side asked for it (the router answered the
  // half-close): everything written on it arrived.
  SendQueueTally ConfirmAll() {
    SendQueueTally t;
    t.confirmed = window_.size();
    confirms_ += t.confirmed;
    while (!window_.empty()) {
      giveBack(window_.front().msg.size);
      window_.pop_front();
    }
    return t;
  }

  // The call failed: `inFlight` (the message whose write failed, if any)
  // and what the window holds go back to the front, oldest first.
  void Failed(std::optional<Message> inFlight) {
    if (inFlight) queue_.push_front(std::move(*inFlight));
    while (!window_.empty()) {
      Message m = std::move(window_.back().msg);
      window_.pop_back();
      m.repeat = true;
      queue_.push_front(std::move(m));
    }
  }

  // Drops a message taken by Next that is not going to be written.
  void Forget(const Message& m) { giveBack(m.size); }

  // Lets go of everything queued and of the window, counted as when they
  // age out or make room.
  SendQueueTally Discard(uint64_t epoch) {
    SendQueueTally t;
    while (!queue_.empty()) popQueued(t);
    while (!window_.empty()) releaseOldest(t, epoch);
    return t;
  }

 private:
  struct Sent {
    Message msg;
    MonoTime writtenAt;
    uint64_t epoch;
  };

  size_t held() const { return queue_.size() + window_.size(); }

  void makeRoom(SendQueueTally& t, uint64_t epoch) {
    if (!window_.empty()) releaseOldest(t, epoch);
    else popQueued(t);
  }

  void releaseOldest(SendQueueTally& t, uint64_t epoch) {
    if (window_.front().epoch == epoch) {
      t.confirmed++;
      confirms_++;
    } else {
      t.unconfirmed++;
    }
    giveBack(window_.front().msg.size);
    window_.pop_front();
  }

  void popQueued(SendQueueTally& t) {
    // Only what was in the window comes back as a repeat: its write completed.
    (queue_.front().repeat ? t.unconfirmed : t.dropped)++;
    giveBack(queue_.front().size);
    queue_.pop_front();
  }

  void giveBack(int64_t size) {
    held_ -= size;
    // What the queue gives back it took: more would hand other streams
    // budget that is still in use.
    FERROWICK_CHECK(held_ >= 0, "the queue never holds fewer than no bytes of the budget");
    if (limits_.budget && size) limits_.budget->Give(size);
  }

  const SendQueueLimits limits_;
  std::deque<Message> queue_;
  std::deque<Sent> window_;
  int64_t held_ = 0;  // budget taken by everything held, the one in flight included
  uint64_t repeated_ = 0;
  uint64_t writes_ = 0;
  uint64_t confirms_ = 0;
};

}  // namespace ferrowick::thethingsnetwork
