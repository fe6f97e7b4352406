#pragma once

// The gateways' configurations (given at start-up, completed by the account
// server) and the backend's use of the account lookups: the configured
// gateways are looked up with their own credential, the others with the
// operator's. Every lookup's outcome is counted in Counters::accountLookups.
//
// Threads: UseAccountServer and Configure are for start-up, before any
// other call; the rest may be called from any thread. Callbacks run on the
// lookup thread (see account_lookups.h) and must not call back into this
// object but Find. After Close no lookup starts and no callback runs.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "backend/thethingsnetwork/account.h"
#include "backend/thethingsnetwork/account_lookups.h"
#include "backend/thethingsnetwork/counters.h"
#include "lorawan/eui64.h"

namespace ferrowick::thethingsnetwork {

// A gateway's configuration: from AddGateway, completed by the account
// server.
struct GatewayConf {
  std::string id;
  std::string key;  // kept, never sent to the router
  std::string token;
  AccountGateway settings;
};

class GatewayConfigs {
 public:
  // Told of a configured gateway's completed configuration.
  using Applied = std::function<void(const lorawan::EUI64&, const GatewayConf&)>;

  // `counters` must outlive this object.
  explicit GatewayConfigs(Counters& counters) : counters_(counters) {}
  ~GatewayConfigs() { Close(); }
  GatewayConfigs(const GatewayConfigs&) = delete;
  GatewayConfigs& operator=(const GatewayConfigs&) = delete;

  // Looks gateways up with `lookups`; those without configuration with
  // `operatorCredential`.
  void UseAccountServer(std::unique_ptr<AccountLookups> lookups, AccountCredential operatorCredential)
      ABSL_LOCKS_EXCLUDED(lookupsMu_);

  // Stores the gateway's configuration. With an account server and a token
  // (bearer) or else an access key, the gateway is looked up with that
  // credential alone until it answers; the answer completes the stored
  // configuration (a token in it replaces the token) and goes to `applied`.
  void Configure(const lorawan::EUI64& mac, GatewayConf conf, Applied applied)
      ABSL_LOCKS_EXCLUDED(mu_, lookupsMu_);

  std::optional<GatewayConf> Find(const lorawan::EUI64& mac) const ABSL_LOCKS_EXCLUDED(mu_);

  // Whether gateways without configuration are looked up (an account server
  // is set and the object is not closed).
  bool LooksUp() const ABSL_LOCKS_EXCLUDED(lookupsMu_);

  // Looks a gateway without configuration up by `id` with the operator's
  // credential; `done` gets every attempt's outcome. Nothing when there is
  // no account server, it is closed, or it watches all it may.
  std::optional<AccountLookups::WatchID> WatchUnconfigured(std::string id, AccountLookups::Done done)
      ABSL_LOCKS_EXCLUDED(lookupsMu_);
  void Cancel(AccountLookups::WatchID id) ABSL_LOCKS_EXCLUDED(lookupsMu_);

  // Abandons the lookups under way (waits for a callback running, not for
  // the network). Idempotent.
  void Close() ABSL_LOCKS_EXCLUDED(lookupsMu_);

 private:
  void count(bool ok) { counters_.accountLookups[ok ? LookupResult::OK : LookupResult::Error].Add(); }
  void onConfiguredLookup(const lorawan::EUI64& mac, const Result<AccountGateway>& r,
                          const Applied& applied) ABSL_LOCKS_EXCLUDED(mu_);

  Counters& counters_;
  mutable SharedMutex mu_;
  std::map<lorawan::EUI64, GatewayConf> confs_ ABSL_GUARDED_BY(mu_);
  // Taken before the lookups' own lock, never inside a callback.
  mutable SharedMutex lookupsMu_;
  std::unique_ptr<AccountLookups> lookups_ ABSL_GUARDED_BY(lookupsMu_);
  AccountCredential operatorCredential_ ABSL_GUARDED_BY(lookupsMu_);
};

}  // namespace ferrowick::thethingsnetwork
