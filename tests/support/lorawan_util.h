#pragma once

// Helpers shared by the frame library's tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/log.h"
#include "common/plain_log.h"
#include "tests/support/test_lines.h"
#include "lorawan/aes128_key.h"
#include "lorawan/join_payloads.h"

namespace ferrowick::lorawan::testing {

inline std::vector<uint8_t> Hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  auto decoded = HexDecode(digits);
  return decoded ? *decoded : std::vector<uint8_t>{};
}

inline AES128Key Key(std::string_view hex) {
  AES128Key k;
  EXPECT_FALSE(k.UnmarshalText(hex));
  return k;
}

// A join accept without CFList, for the tests that encrypt and sign one.
inline JoinAcceptPayload SampleAccept() {
  JoinAcceptPayload ja;
  ja.AppNonce = {1, 2, 3};
  ja.NetID = {0, 0, 0x13};
  ja.DevAddr = DevAddr{{0x26, 0x01, 0x1b, 0xc4}};
  ja.DLSettings.RX1DROffset = 1;
  ja.RXDelay = 1;
  return ja;
}

// Captures plain log lines for as long as it lives.
class PlainLines : public ::ferrowick::testing::SinkLines {
 public:
  PlainLines() { SetPlainLogSink(this); }
  ~PlainLines() override { SetPlainLogSink(nullptr); }
  std::vector<std::string> Lines() { return All(); }
};

}  // namespace ferrowick::lorawan::testing
