/*
 * Holds the latest record of each gateway in a map behind one shared mutex. Records enter or are
 * replaced through set, are read by get, and leave through cleanup after silence or through
 * forgetAddress when their address fails. Callbacks run under the write lock and before the map
 * changes, so a veto leaves the entry as it was.
 */
#include "gateway/registry.h"

#include <mutex>

#include "common/log.h"

namespace ferrowick::gateway {

const Error errGatewayDoesNotExist = Error::New("gateway does not exist");

Registry::Registry(Clock& clock, Callback onNew, Callback onDelete, PeerLog* peers)
    : clock_(clock), peers_(peers), onNew_(std::move(onNew)), onDelete_(std::move(onDelete)) {}

Result<Gateway> Registry::get(const lorawan::EUI64& mac) const {
  std::shared_lock lock(mu_);
  auto it = gateways_.find(mac);
  if (it == gateways_.end()) return Unexpected(errGatewayDoesNotExist);
  return it->second;
}

bool Registry::needsKeepalive(const lorawan::EUI64& mac) const {
  // gatewayCleanupDuration is negative, so adding half of it goes back 30 seconds. At 100 s, due
  // is 70 s: a gateway last seen at 69 s needs its keep-alive, one seen at 70 s does not.
  MonoTime due = clock_.Monotonic() + gatewayCleanupDuration / 2;
  std::shared_lock lock(mu_);
  auto it = gateways_.find(mac);
  return it == gateways_.end() || it->second.lastSeen < due;
}

Error Registry::set(const lorawan::EUI64& mac, const Gateway& record, std::optional<Gateway>* before) {
  std::unique_lock lock(mu_);
  auto it = gateways_.find(mac);
  if (it == gateways_.end()) {
    if (onNew_)
      if (auto err = onNew_(mac)) return err;
    gateways_.emplace(mac, record);
    // Clears what the caller's variable may hold from earlier, so that a new gateway is not taken
    // for a replaced one.
    if (before) before->reset();
    return {};
  }
  if (before) *before = it->second;
  it->second = record;
  return {};
}

Error Registry::cleanup() {
  std::unique_lock lock(mu_);
  MonoTime now = clock_.Monotonic();
  MonoTime threshold = now + gatewayCleanupDuration;
  for (auto it = gateways_.begin(); it != gateways_.end();) {
    if (it->second.lastSeen >= threshold) {
      ++it;
      continue;
    }
    if (onDelete_)
      if (auto err = onDelete_(it->first)) {
        log::Flush();
        return err;
      }
    // Without a peer log each removal is written here; with one, only those for which Note returns
    // true.
    if (!peers_ || peers_->Note(PeerEvent::Forgotten, PeerSource::Gateway(it->first), it->second.addr.String()))
      log::Info("gateway: gateway forgotten after silence", log::F("addr", it->second.addr),
                log::F("mac", it->first),
                log::F("silent_seconds",
                       std::chrono::duration_cast<std::chrono::seconds>(now - it->second.lastSeen).count()));
    it = gateways_.erase(it);
  }
  log::Flush();
  return {};
}

std::vector<lorawan::EUI64> Registry::forgetAddress(const UDPAddr& addr) {
  std::vector<lorawan::EUI64> gone;
  std::unique_lock lock(mu_);
  for (auto it = gateways_.begin(); it != gateways_.end();) {
    // The address is compared first, so onDelete_ runs only for matches. Its error keeps that
    // gateway but the loop goes on, where cleanup would stop.
    if (!(it->second.addr == addr) || (onDelete_ && onDelete_(it->first))) {
      ++it;
      continue;
    }
    log::Info("gateway: gateway's downlink address unreachable, gateway forgotten", log::F("addr", addr),
              log::F("mac", it->first));
    gone.push_back(it->first);
    it = gateways_.erase(it);
  }
  if (!gone.empty()) log::Flush();
  return gone;
}

size_t Registry::size() const {
  std::shared_lock lock(mu_);
  return gateways_.size();
}

}  // namespace ferrowick::gateway
