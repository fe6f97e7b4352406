#include "cmd/ferrowick/process_tuning.h"

#include <malloc.h>

#include "common/log.h"
#include "common/thread_priority.h"

// jemalloc's control call, present where the process runs on jemalloc (the
// bridge itself); absent (null) on glibc's allocator, as in the tests.
extern "C" int mallctl(const char*, void*, size_t*, void*, size_t) __attribute__((weak));

namespace ferrowick {

namespace {

// Allocators keep what was freed for themselves; without this a bridge that
// once served many gateways would hold their memory for good. jemalloc would
// return it by itself, but only as later allocations come along.
void returnFreedMemory() {
  malloc_trim(0);
  if (mallctl) mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // every arena
}

}  // namespace

ProcessTuning::ProcessTuning(Clock& clock, Duration every, Duration trimEvery)
    : clock_(clock), every_(every), trimEvery_(trimEvery) {
  {
    MutexLock lock(&mu_);
    lastTrim_ = clock_.Monotonic();
  }
  round();
}

ProcessTuning::~ProcessTuning() {
  MutexLock lock(&mu_);
  stopped_ = true;
  if (timer_) clock_.Cancel(timer_);
}

void ProcessTuning::round() {
  MutexLock lock(&mu_);
  if (stopped_) return;
  raiseTransport();
  MonoTime now = clock_.Monotonic();
  if (now - lastTrim_ >= trimEvery_) {
    lastTrim_ = now;
    returnFreedMemory();
  }
  timer_ = clock_.Schedule(every_, [this] { round(); });
}

// gRPC does the router connection's transport work, every gateway's
// uplinks, on one of its own threads at a time. On a busy host the
// scheduler's equal share per thread left that one thread so little
// (runnable but waiting 70 % of the time) that uplinks backed up while the
// bridge's own threads kept taking more; raised above them it keeps up.
// gRPC's executor ("default-executor", cut to the 15 characters a thread
// name holds) and the threads that drive its callback API's queue hold the
// transport most often; whichever thread waits on a completion queue may be
// the one left polling the connection, and our status streams' queue
// thread, idle nearly always, was that one in some runs, carrying a seventh
// of the bridge's CPU at normal priority.
void ProcessTuning::raiseTransport() {
  if (raiseRefused_) return;
  Error err;
  for (std::string_view name : kTransportThreads) RaiseThreadsNamed(name, kTransportNiceSteps, err);
  if (!err) return;
  raiseRefused_ = true;
  log::Warning(
      "backend/thethingsnetwork: could not raise the router connection's transport threads, uplinks may "
      "back up on a busy host",
      log::F("error", err));
}

}  // namespace ferrowick
