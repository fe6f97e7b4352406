#pragma once

// Shared by the TTN tests: captured log lines and the stand-in's event lines,
// both waited for with a real-time bound (they come from other threads).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "tests/support/test_lines.h"

namespace ferrowick::thethingsnetwork::testing_support {

using Json = nlohmann::json;
constexpr std::chrono::milliseconds kWait = std::chrono::seconds(10);

using Lines = ferrowick::testing::LineLog;

// Waits (real time, at most kWait) for a condition another thread makes true.
inline bool eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + kWait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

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
class LogCapture : public ferrowick::testing::SinkLines {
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
  static Pred Has(std::string text) { return Contains(std::move(text)); }
};

}  // namespace ferrowick::thethingsnetwork::testing_support
