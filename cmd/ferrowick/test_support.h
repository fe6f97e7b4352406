#pragma once

// Recorders shared by the service entry's tests.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace ferrowick::testing {

// What fakes were asked, in order, one line each; waits with a real
// time-out because the pumps run on their own threads.
class Journal {
 public:
  void Add(std::string s) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(s));
    cv_.notify_all();
  }
  bool WaitFor(const std::string& s, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return std::find(lines_.begin(), lines_.end(), s) != lines_.end(); });
  }
  size_t Count(const std::string& s) {
    std::lock_guard l(mu_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), s));
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Log lines without their time field, which the logger's own tests cover.
class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view line) override { journal.Add(std::string(line.substr(line.find(' ') + 1))); }
  std::vector<std::string> Lines() { return journal.Lines(); }
  bool Has(std::string_view part) {
    auto lines = Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  Journal journal;
};

}  // namespace ferrowick::testing
