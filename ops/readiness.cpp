#include "ops/readiness.h"

namespace ferrowick::ops {

namespace {

const char* conditionName(Condition c) {
  switch (c) {
    case Condition::UDPListening:
      return "the UDP listener";
    case Condition::RouterConnected:
      return "the router connection";
    case Condition::Count:
      break;
  }
  return "";
}

}  // namespace

void Readiness::Follow(Condition c, std::function<bool()> probe) {
  std::lock_guard lock(mu_);
  if (!stopped_) probes_[static_cast<unsigned>(c)] = std::move(probe);
}

void Readiness::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (auto& p : probes_) p = nullptr;
}

Readiness::Answer Readiness::Check() const {
  uint32_t holding = bits_.load(std::memory_order_acquire);
  {
    // Held while the probes run, so that Stop waits for a probe in progress
    // and what it asks can be destroyed once Stop returns.
    std::lock_guard lock(mu_);
    if (stopped_) return {false, "shutting down"};
    for (unsigned i = 0; i < count; i++) {
      if ((holding & (1u << i)) && probes_[i] && !probes_[i]()) holding &= ~(1u << i);
    }
  }
  if (holding == all) return {true, "ready"};
  std::string s = "waiting for: ";
  bool first = true;
  for (unsigned i = 0; i < count; i++) {
    if (holding & (1u << i)) continue;
    if (!first) s += ", ";
    s += conditionName(static_cast<Condition>(i));
    first = false;
  }
  return {false, s};
}

}  // namespace ferrowick::ops
