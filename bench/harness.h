#pragma once

// What every benchmark here shares so that its ratios are honest: a ratio is
// taken per round between a path and its baseline measured in the same
// round, the rounds alternate, and the spread of the ratios is printed as
// min / median / max. The subject and its driver run on disjoint cores, and
// a loaded row runs the same rounds with busy threads on half the cores.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace ferrowick::bench {

struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

// "min / median / max" with `format` for each figure.
inline std::string Text(const Spread& s, const char* format = "%.2f") {
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, format, s.min);
  std::snprintf(b, sizeof b, format, s.median);
  std::snprintf(c, sizeof c, format, s.max);
  return std::string(a) + " / " + b + " / " + c;
}

// The kernel's load averages over 1, 5 and 15 minutes, as it prints them:
// the load that other users of a shared machine add is part of every row.
inline std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  double a = 0, b = 0, c = 0;
  if (f == nullptr || std::fscanf(f, "%lf %lf %lf", &a, &b, &c) != 3) a = b = c = -1;
  if (f != nullptr) std::fclose(f);
  char out[64];
  std::snprintf(out, sizeof out, "%.2f %.2f %.2f", a, b, c);
  return out;
}

// The CPUs this process may run on, in order.
inline std::vector<int> AllowedCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int i = 0; i < CPU_SETSIZE; i++) {
      if (CPU_ISSET(i, &set)) cpus.push_back(i);
    }
  }
  return cpus;
}

// Pins the calling thread; threads and processes it starts afterwards
// inherit the set. An empty set allows every CPU again.
inline bool PinThisThread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus.empty() ? AllowedCPUs() : cpus) CPU_SET(c, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Disjoint cores for the thing measured (subject) and for what drives it
// (driver), and half the machine's cores for the load: those left over
// first, so that the load meets the subject through shared caches, memory
// and the hypervisor rather than by taking turns on its cores (which would
// measure the scheduler's time slices); subject and driver cores only when
// too few are left.
struct Cores {
  std::vector<int> subject, driver, load;
};

inline Cores SplitCores(size_t subjectCores, size_t driverCores) {
  const std::vector<int> all = AllowedCPUs();
  Cores c;
  if (all.size() < 2) {
    c.subject = c.driver = all;
  } else {
    subjectCores = std::clamp<size_t>(subjectCores, 1, all.size() / 2);
    driverCores = std::clamp<size_t>(driverCores, 1, all.size() - subjectCores);
    c.subject.assign(all.begin(), all.begin() + static_cast<long>(subjectCores));
    c.driver.assign(all.begin() + static_cast<long>(subjectCores),
                    all.begin() + static_cast<long>(subjectCores + driverCores));
  }
  const size_t half = std::max<size_t>(1, all.size() / 2);
  auto taken = [&](int cpu) {
    return std::find(c.subject.begin(), c.subject.end(), cpu) != c.subject.end() ||
           std::find(c.driver.begin(), c.driver.end(), cpu) != c.driver.end();
  };
  for (int cpu : all) {
    if (c.load.size() < half && !taken(cpu)) c.load.push_back(cpu);
  }
  for (int cpu : all) {
    if (c.load.size() < half && taken(cpu)) c.load.push_back(cpu);
  }
  return c;
}

inline std::string CPUList(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) {
    if (!s.empty()) s += ',';
    s += std::to_string(c);
  }
  return s;
}

// Busy threads, one pinned to each CPU given, spinning until destroyed or
// until `limit` has passed, whichever comes first.
class Load {
 public:
  Load(const std::vector<int>& cpus, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int cpu : cpus) {
      threads_.emplace_back([this, cpu, end] {
        PinThisThread({cpu});
        uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int i = 0; i < 10000; i++) x = x * 6364136223846793005ULL + 1;
          if (std::chrono::steady_clock::now() > end) break;
        }
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~Load() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

}  // namespace ferrowick::bench
