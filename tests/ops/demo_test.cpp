// `make demo` as a newcomer sees it: a real data uplink and the downlink
// that came back, decoded.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/ops_support.h"

namespace ferrowick::ops::testing {
namespace {

TEST(Demo, ShowsARealDataUplinkAndTheDownlinkItCarried) {
  // The script runs the programs of the source tree's build/.
  if (std::filesystem::path(FERROWICK_BINARY) != std::filesystem::path(FERROWICK_SOURCE_DIR "/build/bin/ferrowick")) {
    GTEST_SKIP() << "the demo runs build/bin; this is another build tree";
  }
  auto r = RunShell("cd " FERROWICK_SOURCE_DIR " && timeout 60 bash scripts/demo.sh");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* want : {"\"mtype\": \"UnconfirmedDataUp\"", "\"mic_valid\": true",
                           "\"frm_payload\": \"68656c6c6f2c2066657272", "router got:\n   uplink from eui-aa555a0000000001",
                           "UnconfirmedDataUp, devaddr 26011bda, FCnt 1, MIC valid True, payload 'hello, ferrowick'",
                           "ferrowick_downlinks_sent_total 1\n", "PULL_RESP received           1\n"}) {
    SCOPED_TRACE(want);
    EXPECT_NE(r.output.find(want), std::string::npos) << r.output;
  }
}

}  // namespace
}  // namespace ferrowick::ops::testing
