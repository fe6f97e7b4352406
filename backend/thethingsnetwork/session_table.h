#pragma once

// The gateways' sessions by EUI: find, create, the idle sweep and the cap.
//
// A session is built without the table's lock, so that whatever building
// costs (opening streams, a lookup's registration) never holds up the
// publishers, who find their sessions under the read lock. Two threads that
// meet a new gateway at once may both build one: the first to insert wins,
// everyone gets the winner, and the loser goes to the caller's discard
// function, never used. The table's write lock is held only to insert and
// to erase.
//
// S needs `bool LooksIdle(MonoTime cutoff) const` (a look without locks,
// which may be proved wrong) and `bool CloseIfIdle(MonoTime cutoff)` (the
// decision, made under the table's write lock; S's own locks nest inside
// it). Thread-safe; no function is called back with the table's lock held
// but LooksIdle, CloseIfIdle and ForEach's.

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "common/check.h"
#include "common/clock.h"
#include "lorawan/eui64.h"

namespace ferrowick::thethingsnetwork {

enum class Refusal { None, Closed, MaxGateways };

template <class S>
class SessionTable {
 public:
  struct Found {
    std::shared_ptr<S> session;  // null when refused
    Refusal refusal = Refusal::None;
    bool created = false;  // this call's build is the one kept
  };

  // At most `cap` sessions (0: no cap).
  explicit SessionTable(size_t cap) : cap_(cap) {}

  std::shared_ptr<S> Find(const lorawan::EUI64& mac) const ABSL_LOCKS_EXCLUDED(mu_) {
    ReaderMutexLock lock(&mu_);
    auto it = sessions_.find(mac);
    return it == sessions_.end() ? nullptr : it->second;
  }

  // The gateway's session; made by `build()` (returning std::shared_ptr<S>)
  // when there is none and the table is neither closed nor full. A build
  // that loses the race, or finds the table closed or full by the time it
  // is done, is handed to `discard(std::shared_ptr<S>)`.
  template <class Build, class Discard>
  Found FindOrCreate(const lorawan::EUI64& mac, Build build, Discard discard) ABSL_LOCKS_EXCLUDED(mu_) {
    {
      ReaderMutexLock lock(&mu_);
      if (auto it = sessions_.find(mac); it != sessions_.end()) return {it->second};
      if (Refusal r = refusalLocked(); r != Refusal::None) return {nullptr, r};
    }
    std::shared_ptr<S> built = build();
    FERROWICK_CHECK(built != nullptr, "a session build gives a session");
    Found found;
    {
      WriterMutexLock lock(&mu_);
      if (auto it = sessions_.find(mac); it != sessions_.end()) {
        found.session = it->second;
      } else if (Refusal r = refusalLocked(); r != Refusal::None) {
        found.refusal = r;
      } else {
        sessions_.emplace(mac, built);
        found = {std::move(built), Refusal::None, true};
      }
    }
    if (!found.created) discard(std::move(built));
    return found;
  }

  // Calls fn(mac, S&) for every session under the read lock.
  template <class Fn>
  void ForEach(Fn fn) const ABSL_LOCKS_EXCLUDED(mu_) {
    ReaderMutexLock lock(&mu_);
    for (const auto& [mac, s] : sessions_) fn(mac, *s);
  }

  // Takes out of the table the sessions among `candidates` that CloseIfIdle
  // agrees to close; none once the table is closed.
  std::vector<std::shared_ptr<S>> TakeIdle(const std::vector<lorawan::EUI64>& candidates, MonoTime cutoff)
      ABSL_LOCKS_EXCLUDED(mu_) {
    std::vector<std::shared_ptr<S>> idle;
    if (candidates.empty()) return idle;
    WriterMutexLock lock(&mu_);
    if (closed_) return idle;
    for (const auto& mac : candidates) {
      auto it = sessions_.find(mac);
      if (it == sessions_.end() || !it->second->CloseIfIdle(cutoff)) continue;
      idle.push_back(std::move(it->second));
      sessions_.erase(it);
    }
    return idle;
  }

  // No session is made from now on; returns every session there is (they
  // stay in the table, found as before).
  std::vector<std::shared_ptr<S>> Close() ABSL_LOCKS_EXCLUDED(mu_) {
    WriterMutexLock lock(&mu_);
    closed_ = true;
    std::vector<std::shared_ptr<S>> all;
    all.reserve(sessions_.size());
    for (const auto& [mac, s] : sessions_) all.push_back(s);
    return all;
  }

  size_t Size() const ABSL_LOCKS_EXCLUDED(mu_) {
    ReaderMutexLock lock(&mu_);
    return sessions_.size();
  }

 private:
  Refusal refusalLocked() const ABSL_SHARED_LOCKS_REQUIRED(mu_) {
    if (closed_) return Refusal::Closed;
    if (cap_ != 0 && sessions_.size() >= cap_) return Refusal::MaxGateways;
    return Refusal::None;
  }

  const size_t cap_;
  mutable SharedMutex mu_;
  std::unordered_map<lorawan::EUI64, std::shared_ptr<S>> sessions_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace ferrowick::thethingsnetwork
