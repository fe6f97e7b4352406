#include "common/heartbeat.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace ferrowick {

namespace {

// The test-only fault hook: FERROWICK_TEST_STALL_LOOP names a loop and
// FERROWICK_TEST_STALL_FILE a path; while that file exists, the named loop
// blocks in its Beat, as a loop stuck in a system call or a lock would. It
// lets a process-level test stop one loop without a debugger.
bool faultArmedFor(std::string_view name) {
  const char* loop = std::getenv("FERROWICK_TEST_STALL_LOOP");
  return loop != nullptr && std::getenv("FERROWICK_TEST_STALL_FILE") != nullptr && name == loop;
}

void blockWhileFaultFileExists() {
  const char* path = std::getenv("FERROWICK_TEST_STALL_FILE");
  while (path != nullptr && ::access(path, F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

Heartbeat::Heartbeat(Heartbeats& owner, std::string name, Duration period, MonoTime now)
    : owner_(owner),
      name_(std::move(name)),
      period_(period),
      last_(now.time_since_epoch().count()),
      faultArmed_(faultArmedFor(name_)) {}

Heartbeat::~Heartbeat() { owner_.unregister(this); }

void Heartbeat::Beat() {
  if (faultArmed_) blockWhileFaultFileExists();
  last_.store(owner_.clock_.Monotonic().time_since_epoch().count(), std::memory_order_relaxed);
}

std::unique_ptr<Heartbeat> Heartbeats::Register(std::string name, Duration period) {
  std::unique_ptr<Heartbeat> h(new Heartbeat(*this, std::move(name), period, clock_.Monotonic()));
  std::lock_guard lock(mu_);
  beats_.push_back(h.get());
  return h;
}

std::vector<std::string> Heartbeats::Stuck() {
  const int64_t now = clock_.Monotonic().time_since_epoch().count();
  std::vector<std::string> stuck;
  std::lock_guard lock(mu_);
  for (const Heartbeat* h : beats_) {
    if (now - h->last_.load(std::memory_order_relaxed) > h->period_.count()) stuck.push_back(h->name_);
  }
  return stuck;
}

std::vector<std::string> Heartbeats::Registered() {
  std::vector<std::string> names;
  std::lock_guard lock(mu_);
  for (const Heartbeat* h : beats_) names.push_back(h->name_);
  return names;
}

void Heartbeats::unregister(Heartbeat* h) {
  std::lock_guard lock(mu_);
  beats_.erase(std::remove(beats_.begin(), beats_.end(), h), beats_.end());
}

Heartbeats& ProcessHeartbeats() {
  // Never destroyed: loops on threads that outlive main may still beat.
  static Heartbeats* beats = new Heartbeats(SystemClock());
  return *beats;
}

}  // namespace ferrowick
