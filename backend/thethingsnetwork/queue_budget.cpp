#include "backend/thethingsnetwork/queue_budget.h"

#include <algorithm>

namespace ferrowick::thethingsnetwork {

QueueBudget::QueueBudget(int64_t limitBytes)
    : limit(limitBytes), chunk_(std::clamp<int64_t>(limitBytes / 1024, 0, 64 << 10)) {}

bool QueueBudget::reserve(int64_t m) {
  if (reserved_.fetch_add(m, std::memory_order_relaxed) + m > limit) {
    reserved_.fetch_sub(m, std::memory_order_relaxed);
    return false;
  }
  return true;
}

bool QueueBudget::Take(int64_t n) {
  std::atomic<int64_t>& credit = credits_[ThreadStripe()].v;
  int64_t c = credit.load(std::memory_order_relaxed);
  while (c >= n) {
    if (credit.compare_exchange_weak(c, c - n, std::memory_order_relaxed)) return true;
  }
  // A chunk more than asked for, so that the next messages need not come
  // here; near the limit, only what is asked for.
  if (chunk_ > 0 && reserve(n + chunk_)) {
    credit.fetch_add(chunk_, std::memory_order_relaxed);
    return true;
  }
  return reserve(n);
}

void QueueBudget::Give(int64_t n) {
  std::atomic<int64_t>& credit = credits_[ThreadStripe()].v;
  int64_t c = credit.fetch_add(n, std::memory_order_relaxed) + n;
  // Another thread on the same stripe may take from it meanwhile: only what
  // is still there is handed back.
  while (c > 2 * chunk_) {
    if (credit.compare_exchange_weak(c, chunk_, std::memory_order_relaxed)) {
      reserved_.fetch_sub(c - chunk_, std::memory_order_relaxed);
      return;
    }
  }
}

}  // namespace ferrowick::thethingsnetwork
