#pragma once

// One thread that hands every gateway's downlinks over, in the order in
// which each gateway's feed queued them, so that neither a gateway nor a
// stream has a thread of its own.
//
// A feed posts one notice per downlink it queued and one when it closes;
// each notice makes the dispatcher call the feed's HandOne once. The
// notices are bounded by what the feeds hold (a downlink queue of a few
// messages per subscription, plus its closing notice).
//
// The thread beats its heartbeat every round and waits at most the
// heartbeat's WaitBound between rounds. A HandOne that blocks (a consumer
// that does not take) shows as this loop being stuck.

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "common/heartbeat.h"

namespace ferrowick::thethingsnetwork {

class DownlinkDispatcher {
 public:
  // One gateway's downlinks as the dispatcher sees them. Both calls may
  // come from different threads at once, and each queued downlink goes to
  // exactly one of them.
  class Feed {
   public:
    virtual ~Feed() = default;
    // Hands one queued downlink over; false when none was queued (the
    // notice was the feed's closing one).
    virtual bool HandOne() = 0;
    // Drops every downlink the feed still holds; returns how many.
    virtual size_t Discard() = 0;
  };

  // Starts the thread, named `name`, beating on `heartbeats` (which must
  // outlive the dispatcher).
  DownlinkDispatcher(Heartbeats& heartbeats, std::string name);
  // Stops taking notices, as DiscardPending, and joins: a HandOne under way
  // must be able to return (its consumer closed or taking).
  ~DownlinkDispatcher();
  DownlinkDispatcher(const DownlinkDispatcher&) = delete;
  DownlinkDispatcher& operator=(const DownlinkDispatcher&) = delete;

  // Posts a notice for `feed`; never blocks. Ignored once stopped. Any
  // thread.
  void Notify(std::shared_ptr<Feed> feed) ABSL_LOCKS_EXCLUDED(mu_);

  // Takes no more notices, lets the thread end after the HandOne under way
  // (without waiting for it), and discards what the feeds with pending
  // notices hold; returns how many downlinks that was. Later calls give 0.
  size_t DiscardPending() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void run();

  Mutex mu_;
  std::condition_variable_any cv_;  // signalled when a notice comes or the dispatcher stops
  std::deque<std::shared_ptr<Feed>> notices_ ABSL_GUARDED_BY(mu_);
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::unique_ptr<Heartbeat> heartbeat_;
  std::thread thread_;
};

}  // namespace ferrowick::thethingsnetwork
