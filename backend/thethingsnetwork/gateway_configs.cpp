/*
 * Stores gateway configurations and merges the account server's answers into them. Configure saves
 * an entry and starts its lookup; the answer arrives in onConfiguredLookup, which updates the
 * entry and passes a copy on. The entries and the lookups have separate locks that are never held
 * together here, so a callback can use the entries while another thread holds the lookups' lock.
 */
#include "backend/thethingsnetwork/gateway_configs.h"

#include "common/log.h"

namespace ferrowick::thethingsnetwork {

void GatewayConfigs::UseAccountServer(std::unique_ptr<AccountLookups> lookups,
                                      AccountCredential operatorCredential) {
  // Declared outside the locked block so that the replaced lookups are destroyed after the lock is
  // released.
  std::unique_ptr<AccountLookups> old;
  {
    WriterMutexLock lock(&lookupsMu_);
    old = std::move(lookups_);
    lookups_ = std::move(lookups);
    operatorCredential_ = std::move(operatorCredential);
  }
}

void GatewayConfigs::Configure(const lorawan::EUI64& mac, GatewayConf conf, Applied applied) {
  std::optional<AccountCredential> cred;
  // The gateway's own credential, for its own lookup only; a token wins.
  if (!conf.token.empty()) cred = AccountCredential::Bearer(conf.token);
  else if (!conf.key.empty()) cred = AccountCredential::Key(conf.key);
  // Copied first, as conf is moved into the map before the lookup needs the id.
  std::string id = conf.id;
  {
    WriterMutexLock lock(&mu_);
    // Stored before the lookup starts; an answer that found no entry would be dropped.
    confs_[mac] = std::move(conf);
  }
  if (!cred) return;
  WriterMutexLock lock(&lookupsMu_);
  if (!lookups_) return;
  lookups_->Watch(std::move(id), std::move(*cred),
                  [this, mac, applied = std::move(applied)](const Result<AccountGateway>& r) {
                    onConfiguredLookup(mac, r, applied);
                  });
}

void GatewayConfigs::onConfiguredLookup(const lorawan::EUI64& mac, const Result<AccountGateway>& r,
                                        const Applied& applied) {
  // Counted before the callback, so whoever is told of an outcome already finds it in the counter.
  // A failed attempt changes nothing else.
  count(r.has_value());
  if (!r) return;
  GatewayConf conf;
  {
    WriterMutexLock lock(&mu_);
    auto it = confs_.find(mac);
    if (it == confs_.end()) return;
    it->second.settings = *r;
    // With "own-token" stored, an answer carrying "fresh" replaces it, while one with no token or
    // an empty one leaves "own-token" in place.
    if (r->AccessToken && !r->AccessToken->empty()) it->second.token = *r->AccessToken;
    // Copied so that the callback runs without mu_; a Find from inside it would otherwise
    // deadlock.
    conf = it->second;
  }
  if (applied) applied(mac, conf);
}

std::optional<GatewayConf> GatewayConfigs::Find(const lorawan::EUI64& mac) const {
  ReaderMutexLock lock(&mu_);
  auto it = confs_.find(mac);
  if (it == confs_.end()) return std::nullopt;
  return it->second;
}

bool GatewayConfigs::LooksUp() const {
  ReaderMutexLock lock(&lookupsMu_);
  return lookups_ != nullptr;
}

std::optional<AccountLookups::WatchID> GatewayConfigs::WatchUnconfigured(std::string id,
                                                                         AccountLookups::Done done) {
  WriterMutexLock lock(&lookupsMu_);
  if (!lookups_) return std::nullopt;
  return lookups_->Watch(std::move(id), operatorCredential_,
                         [this, done = std::move(done)](const Result<AccountGateway>& r) {
                           count(r.has_value());
                           done(r);
                         });
}

void GatewayConfigs::Cancel(AccountLookups::WatchID id) {
  WriterMutexLock lock(&lookupsMu_);
  if (lookups_) lookups_->Cancel(id);
}

void GatewayConfigs::Close() {
  std::unique_ptr<AccountLookups> lookups;
  {
    WriterMutexLock lock(&lookupsMu_);
    // Leaves lookups_ null, which makes LooksUp false, turns later watches and cancels into no-ops
    // and lets Close run again from the destructor.
    lookups = std::move(lookups_);
  }
  // Destroyed outside the lock: a callback running meanwhile may Find.
  lookups.reset();
}

}  // namespace ferrowick::thethingsnetwork
