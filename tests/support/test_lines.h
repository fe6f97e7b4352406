#pragma once

// A recorder of text lines for tests: log lines, event lines of a child
// process, what a fake was asked. Lines come from other threads, so the
// waits are bounded in real time. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace ferrowick::testing {

class LineLog {
 public:
  using Pred = std::function<bool(const std::string&)>;
  static constexpr std::chrono::milliseconds kWait = std::chrono::seconds(10);

  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(const Pred& pred) {
    std::lock_guard lock(mu_);
    return countLocked(pred);
  }
  // Waits until at least n lines satisfy pred; false after `within`.
  bool WaitCount(size_t n, const Pred& pred, std::chrono::milliseconds within = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return countLocked(pred) >= n; });
  }

  static Pred Contains(std::string text) {
    return [text = std::move(text)](const std::string& l) { return l.find(text) != std::string::npos; };
  }

 private:
  size_t countLocked(const Pred& pred) const {
    size_t n = 0;
    for (const auto& l : lines_) n += pred(l) ? 1 : 0;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Captures the lines given to a logger sink for as long as it is installed.
class SinkLines : public log::Sink, public LineLog {
 public:
  void Write(std::string_view line) override { Add(std::string(line)); }
};

}  // namespace ferrowick::testing
