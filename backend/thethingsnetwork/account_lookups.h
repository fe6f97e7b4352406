#pragma once

// Account-server lookups for the whole backend: GET
// <server>/api/v2/gateways/<id>, many at once on one thread (libcurl's multi
// interface), never a thread per lookup. Each lookup carries the credential
// it was given and nothing else.
//
// A watched gateway is looked up until a lookup succeeds: after a failure
// it is tried again after a back-off that doubles from `firstBackoff` up to
// `maxBackoff`. A gateway's first failure is logged at warning level in full
// ("backend/thethingsnetwork: could not get config for gateway", fields
// GatewayID, error, retry_s; never a credential), ten gateways' at most per
// `warnEvery`; every other failure is counted into one summary line per
// `warnEvery` ("backend/thethingsnetwork: account lookups failed, retrying
// with back-off", fields failed, GatewayID and error of the last one).
//
// Threads: every member may be called from any thread. `Done` callbacks run
// on the lookup thread, one at a time; they must not block and must not call
// back into the AccountLookups. After the destructor returns no callback
// runs; lookups under way are abandoned, not waited for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/thethingsnetwork/account.h"
#include "common/clock.h"
#include "common/heartbeat.h"
#include "common/result.h"

namespace ferrowick::thethingsnetwork {

// What a lookup authenticates with.
struct AccountCredential {
  enum class Scheme { None, Basic, Key, Bearer };
  Scheme scheme = Scheme::None;
  std::string user;    // client ID (Basic)
  std::string secret;  // client secret, access key or token

  static AccountCredential Basic(std::string id, std::string secret);
  static AccountCredential Key(std::string key);
  static AccountCredential Bearer(std::string token);
};

struct AccountLookupOptions {
  Clock* clock = &SystemClock();  // drives the back-off and the warning interval
  std::string rootCAs;            // PEM roots for https; empty: libcurl's default
  size_t maxWatched = 25'000;     // gateways watched at once; Watch refuses beyond
  size_t maxConcurrent = 128;     // transfers under way at once
  std::chrono::milliseconds timeout = std::chrono::seconds(30);  // one lookup, in real time
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  Duration firstBackoff = std::chrono::seconds(5);
  Duration maxBackoff = std::chrono::minutes(5);
  Duration warnEvery = std::chrono::minutes(1);
  // Where the lookup thread beats ("ttn-account"); none when null. Must
  // outlive the lookups.
  Heartbeats* heartbeats = nullptr;
};

class AccountLookups {
 public:
  using Done = std::function<void(const Result<AccountGateway>&)>;
  using WatchID = uint64_t;

  // `server` is the base address, https:// (or http:// for the local
  // stand-in). Redirects are not followed, so no credential reaches another
  // host.
  AccountLookups(std::string server, AccountLookupOptions options = {});
  ~AccountLookups();
  AccountLookups(const AccountLookups&) = delete;
  AccountLookups& operator=(const AccountLookups&) = delete;

  // Looks `gatewayID` up with `credential` until it succeeds; `done` runs
  // after every attempt with its outcome. Returns nothing (and does nothing)
  // when maxWatched gateways are already watched.
  std::optional<WatchID> Watch(std::string gatewayID, AccountCredential credential, Done done);

  // Stops watching: no further attempt and no callback that has not begun.
  void Cancel(WatchID id);

  // Gateways watched now.
  size_t Watched() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ferrowick::thethingsnetwork
