#pragma once

// Helpers shared by the frame library's tests.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "common/log.h"
#include "common/plain_log.h"

namespace ferrowick::lorawan::testing {

inline std::vector<uint8_t> Hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  auto decoded = HexDecode(digits);
  return decoded ? *decoded : std::vector<uint8_t>{};
}

// Captures plain log lines for as long as it lives.
class PlainLines : public log::Sink {
 public:
  PlainLines() { SetPlainLogSink(this); }
  ~PlainLines() override { SetPlainLogSink(nullptr); }
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace ferrowick::lorawan::testing
