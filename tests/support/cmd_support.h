#pragma once

// Recorders shared by the service entry's tests.

#include <chrono>
#include <string>
#include <vector>

#include "common/log.h"
#include "tests/support/test_lines.h"

namespace ferrowick::testing {

// What fakes were asked, in order, one line each; waits with a real
// time-out because the pumps run on their own threads.
class Journal : public LineLog {
 public:
  bool WaitFor(const std::string& s, std::chrono::milliseconds timeout = kWait) {
    return WaitCount(1, is(s), timeout);
  }
  size_t Count(const std::string& s) { return LineLog::Count(is(s)); }
  std::vector<std::string> Lines() { return All(); }

 private:
  static Pred is(std::string s) {
    return [s = std::move(s)](const std::string& l) { return l == s; };
  }
};

// Log lines without their time field, which the logger's own tests cover.
class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view line) override { journal.Add(std::string(line.substr(line.find(' ') + 1))); }
  std::vector<std::string> Lines() { return journal.Lines(); }
  bool Has(std::string_view part) { return journal.LineLog::Count(LineLog::Contains(std::string(part))) > 0; }
  Journal journal;
};

}  // namespace ferrowick::testing
