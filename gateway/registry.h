#pragma once

// The gateways known by their PULL_DATA keep-alives: where downlinks go and
// with which protocol version.
//
// Thread-safe. get takes the read lock; set and cleanup take the write lock
// for their whole run and call the callbacks while holding it, so callbacks
// must not call back into the registry. Lock order: this registry's lock
// before any lock a callback takes.
//
// A gateway leaving is logged at info level with its identifier, by cleanup
// ("gateway: gateway forgotten after silence") and forgetAddress ("gateway:
// gateway's downlink address unreachable, gateway forgotten"); the calling
// thread's lines are written before the lock is let go, so that a line
// about the gateway's return cannot come first.

#include <functional>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/result.h"
#include "gateway/udp_addr.h"
#include "gateway/peer_log.h"
#include "lorawan/eui64.h"

namespace ferrowick::gateway {

// Called when a gateway is about to be added (onNew) or removed (onDelete);
// an error vetoes the change. May be empty.
using Callback = std::function<Error(const lorawan::EUI64&)>;

// "gateway does not exist"; compared by identity.
extern const Error errGatewayDoesNotExist;

// A gateway is forgotten once its last PULL_DATA lies strictly more than this
// before the cleanup's current time.
inline constexpr Duration gatewayCleanupDuration = std::chrono::minutes(-1);

struct Gateway {
  UDPAddr addr;          // sender of the last PULL_DATA
  MonoTime lastSeen{};  // when it was handled, on the monotonic clock
  uint8_t protocolVersion = 0;
};

class Registry {
 public:
  // `clock` and `peers` (when given) must outlive the registry. With
  // `peers`, the lines of gateways forgotten after silence go through it.
  Registry(Clock& clock, Callback onNew, Callback onDelete, PeerLog* peers = nullptr);

  // The gateway's record, or errGatewayDoesNotExist.
  Result<Gateway> get(const lorawan::EUI64& mac) const;

  // Whether a keep-alive from `mac` is needed to keep its downlinks: the
  // gateway is not known, or its last PULL_DATA lies more than half of
  // the time after which it is forgotten back.
  bool needsKeepalive(const lorawan::EUI64& mac) const;

  // Stores `record` whole. For an identifier not yet known, onNew runs first;
  // its error is returned and nothing is stored. `before`, when given, gets
  // the record replaced (nullopt for a new gateway).
  Error set(const lorawan::EUI64& mac, const Gateway& record, std::optional<Gateway>* before = nullptr);

  // Removes every gateway last seen before one minute ago, calling onDelete
  // first for each; the first onDelete error is returned at once and leaves
  // that gateway and those not yet visited in place.
  Error cleanup();

  // Removes every gateway whose downlink address is `addr`, calling onDelete
  // first for each (a gateway whose onDelete fails stays); returns those
  // removed.
  std::vector<lorawan::EUI64> forgetAddress(const UDPAddr& addr);

  size_t size() const;

 private:
  Clock& clock_;
  PeerLog* const peers_;
  Callback onNew_;
  Callback onDelete_;
  mutable std::shared_mutex mu_;
  std::unordered_map<lorawan::EUI64, Gateway> gateways_;  // guarded by mu_
};

}  // namespace ferrowick::gateway
