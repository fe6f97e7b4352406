/*
 * One thread pops feeds from a queue guarded by mu_ and calls HandOne with the lock released, so a
 * blocked consumer holds up neither Notify nor DiscardPending. Setting stop_ under the same lock
 * ends both posting and the loop.
 */
#include "backend/thethingsnetwork/downlink_dispatcher.h"

#include <pthread.h>

#include <unordered_set>

namespace ferrowick::thethingsnetwork {

DownlinkDispatcher::DownlinkDispatcher(Heartbeats& heartbeats, std::string name)
    : heartbeat_(heartbeats.Register(name)) {
  thread_ = std::thread([this] { run(); });
  // Linux thread names hold 15 characters plus the terminator; a longer one would be rejected.
  pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

DownlinkDispatcher::~DownlinkDispatcher() {
  DiscardPending();
  if (thread_.joinable()) thread_.join();
}

void DownlinkDispatcher::Notify(std::shared_ptr<Feed> feed) {
  {
    MutexLock lock(&mu_);
    if (stop_) return;
    notices_.push_back(std::move(feed));
  }
  cv_.notify_one();
}

size_t DownlinkDispatcher::DiscardPending() {
  std::deque<std::shared_ptr<Feed>> left;
  {
    MutexLock lock(&mu_);
    if (stop_) return 0;
    stop_ = true;
    left.swap(notices_);
  }
  cv_.notify_all();
  // A feed has a notice per downlink it queued: each feed is emptied once.
  std::unordered_set<Feed*> seen;
  size_t discarded = 0;
  for (auto& f : left) {
    // The pointers in `left` keep the feeds alive, so addresses stay unique: a feed with two
    // notices and two queued downlinks adds 2, then nothing.
    if (seen.insert(f.get()).second) discarded += f->Discard();
  }
  return discarded;
}

void DownlinkDispatcher::run() {
  auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop_ || !notices_.empty(); };
  const Duration wait = heartbeat_->WaitBound();
  for (;;) {
    heartbeat_->Beat();
    std::shared_ptr<Feed> feed;
    {
      MutexLock lock(&mu_);
      cv_.wait_for(mu_, wait, ready);
      if (stop_) return;
      // The wait timed out: go round again just to beat.
      if (notices_.empty()) continue;
      feed = std::move(notices_.front());
      notices_.pop_front();
    }
    feed->HandOne();
  }
}

}  // namespace ferrowick::thethingsnetwork
