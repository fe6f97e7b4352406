#pragma once

// Shared by the TTN tests: captured log lines and the stand-in's event lines,
// both waited for with a real-time bound (they come from other threads).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log.h"

namespace ferrowick::thethingsnetwork::testing_support {

using Json = nlohmann::json;
constexpr std::chrono::milliseconds kWait = std::chrono::seconds(10);

class Lines {
 public:
  void Add(const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(const std::function<bool(const std::string&)>& pred) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += pred(l) ? 1 : 0;
    return n;
  }
  // Waits until at least n lines satisfy pred; false after kWait.
  bool WaitCount(size_t n, const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds within = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] {
      size_t c = 0;
      for (const auto& l : lines_) c += pred(l) ? 1 : 0;
      return c >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The stand-in's JSON lines.
class Events : public Lines {
 public:
  static std::function<bool(const std::string&)> Is(std::string event,
                                                    std::function<bool(const Json&)> more = {}) {
    return [event, more](const std::string& l) {
      auto j = Json::parse(l, nullptr, false);
      return !j.is_discarded() && j.value("event", "") == event && (!more || more(j));
    };
  }
  std::vector<Json> Of(const std::string& event) {
    std::vector<Json> out;
    for (const auto& l : All()) {
      auto j = Json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.value("event", "") == event) out.push_back(j);
    }
    return out;
  }
};

// Log lines of the process logger, captured while alive.
class LogCapture : public log::Sink, public Lines {
 public:
  LogCapture() {
    log::SetThreshold(5);
    log::SetSink(this);
  }
  ~LogCapture() override {
    log::SetSink(nullptr);
    // A failed test shows what was logged, gRPC's own lines included.
    if (::testing::Test::HasFailure()) {
      for (const auto& l : All()) std::fprintf(stderr, "log: %s", l.c_str());
    }
    log::SetThreshold(4);
  }
  void Write(std::string_view line) override { Add(std::string(line)); }
  static std::function<bool(const std::string&)> Has(std::string text) {
    return [text](const std::string& l) { return l.find(text) != std::string::npos; };
  }
};

}  // namespace ferrowick::thethingsnetwork::testing_support
