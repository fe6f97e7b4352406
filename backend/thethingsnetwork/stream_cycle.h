#pragma once

// Internal to the client: the cycle every stream goes through.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/thethingsnetwork/client.h"
#include "common/check.h"
#include "common/log.h"

namespace ferrowick::thethingsnetwork::internal {

inline constexpr auto kHealthyAfter = std::chrono::seconds(10);
// How long a Subscribe may wait for the router's first answer (its
// headers) on a connection that works before it is taken for stalled.
inline constexpr auto kOpeningBound = std::chrono::seconds(30);

// The open -> back-off -> reopen cycle of one stream, written once for
// every kind: the attempt count behind the back-off, the generation of the
// current call, the two timers, and the state the stream is in. Used under
// the stream's mutex; the transitions it allows are checked (TTN_CHECK).
class StreamCycle {
 public:
  enum class State { Idle, Opening, Open, Backoff, Closed };

  StreamCycle(const ClientOptions& options, StreamKind kind, const char* stream,
              const std::string& id)
      : options_(options), clock_(*options.clock), kind_(kind), stream_(stream), id_(id) {}
  ~StreamCycle() { to(State::Closed); }

  State state() const { return state_; }
  bool closed() const { return state_ == State::Closed; }

  // A call begins, from Idle or from the back-off's timer; returns its
  // generation.
  uint64_t Begin() {
    FERROWICK_CHECK(state_ == State::Idle || state_ == State::Backoff, "a stream opens only from idle or after its back-off");
    retryTimer_ = 0;
    to(State::Opening);
    return ++gen_;
  }
  // The call of this generation has reached the router.
  void Opened(uint64_t gen) {
    if (gen != gen_ || state_ != State::Opening) return;
    to(State::Open);
  }
  // `fire` runs once the call has been up for a while; it is to lock the
  // stream and call Healthy. Nothing to watch when the call has already
  // ended (it may, on another thread, before its starter gets here).
  void WatchHealth(std::function<void()> fire) {
    if (state_ != State::Opening && state_ != State::Open) return;
    healthTimer_ = clock_.Schedule(kHealthyAfter, std::move(fire));
  }
  void Healthy(uint64_t gen, bool current) {
    if (current) attempt_ = 0;
    if (gen == gen_) healthTimer_ = 0;
  }
  void ResetBackoff() { attempt_ = 0; }
  // No more reopening.
  void Stop() {
    if (retryTimer_) clock_.Cancel(retryTimer_);
    if (healthTimer_) clock_.Cancel(healthTimer_);
    retryTimer_ = healthTimer_ = 0;
    to(State::Closed);
  }
  // The current call was ended by its own side to move to another
  // connection, and nothing failed: the next call begins at once, with no
  // back-off and no reconnection counted.
  void Retired() {
    if (healthTimer_) clock_.Cancel(healthTimer_);
    healthTimer_ = 0;
    if (state_ == State::Closed) return;
    FERROWICK_CHECK(state_ == State::Open, "only an open call is retired");
    to(State::Idle);
  }
  // The current call has ended: unless the stream is closed, `start` runs
  // after the back-off, and the failure is logged.
  void Ended(std::function<void()> start, std::string_view error) {
    if (healthTimer_) clock_.Cancel(healthTimer_);
    healthTimer_ = 0;
    if (state_ == State::Closed) return;
    FERROWICK_CHECK(state_ == State::Opening || state_ == State::Open, "only an opening or open call can end");
    FERROWICK_CHECK(retryTimer_ == 0, "a failing stream has no retry pending");
    Duration delay = BackoffDelay(attempt_, options_.jitter());
    attempt_++;
    to(State::Backoff);
    if (options_.counters) options_.counters->routerReconnects.Add();
    retryTimer_ = clock_.Schedule(delay, std::move(start));
    // Logged once the timer exists, so whoever reads the line can move the
    // clock past it, and under the stream's mutex, so that a Close, which
    // takes it, never returns while a line about the stream is still being
    // written (the sink may be gone once it has).
    tell(error, std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
  }
  // The current call has ended with the connection it was on (a router
  // restarting, a connection found dead): a failure, counted and logged as
  // one, but the router refused nothing, so there is no back-off; the caller
  // begins the next call at once, to wait for the connection that replaces
  // this one.
  void EndedWithConnection(std::string_view error) {
    if (healthTimer_) clock_.Cancel(healthTimer_);
    healthTimer_ = 0;
    if (state_ == State::Closed) return;
    FERROWICK_CHECK(state_ == State::Opening || state_ == State::Open, "only an opening or open call can end");
    FERROWICK_CHECK(retryTimer_ == 0, "a failing stream has no retry pending");
    to(State::Idle);
    if (options_.counters) options_.counters->routerReconnects.Add();
    tell(error, 0);
  }

 private:
  void tell(std::string_view error, int64_t backoff) {
    if (options_.onStreamFailure) {
      log::Debug("router: stream failed, reopening", log::F("stream", stream_), log::F("id", id_),
                 log::F("error", error), log::F("backoff_ms", backoff));
      options_.onStreamFailure(kind_, id_, error);
    } else {
      log::Warning("router: stream failed, reopening", log::F("stream", stream_), log::F("id", id_),
                   log::F("error", error), log::F("backoff_ms", backoff));
    }
  }

  void to(State next) {
    if (next == state_) return;
    if (options_.counters) {
      auto& g = options_.counters->streams[kind_];
      if (auto s = gauged(state_)) g[*s].Sub();
      if (auto s = gauged(next)) g[*s].Add();
    }
    state_ = next;
  }
  static std::optional<StreamGaugeState> gauged(State s) {
    switch (s) {
      case State::Opening: return StreamGaugeState::Opening;
      case State::Open: return StreamGaugeState::Open;
      case State::Backoff: return StreamGaugeState::Backoff;
      default: return std::nullopt;
    }
  }

  const ClientOptions& options_;
  Clock& clock_;
  const StreamKind kind_;
  const char* stream_;
  const std::string& id_;
  State state_ = State::Idle;
  unsigned attempt_ = 0;
  uint64_t gen_ = 0;
  Clock::TimerId retryTimer_ = 0;
  Clock::TimerId healthTimer_ = 0;
};

}  // namespace ferrowick::thethingsnetwork::internal
