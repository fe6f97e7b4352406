// ferrowick-frame as operators run it: the real binary, its JSON on
// standard output, its messages and exit status. The frames and their MICs
// were computed with the openssl command-line tool (see
// lorawan/phypayload_crypto_test.cpp).

#include "tools/frame/frame_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace ferrowick::frame {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The session keys belong to the data frames and kAppKey to the join frames. They are only usable
// with the frames below, whose MICs were computed from them, so a key and its frames must change
// together.
const std::string kNwkSKey = "000102030405060708090a0b0c0d0e0f";
const std::string kAppSKey = "f0e0d0c0b0a090807060504030201000";
const std::string kAppKey = "2b3f4c92420bce57e3989dce43c2c7c5";
// UnconfirmedDataUp, DevAddr 26011bc4, full FCnt 0x00010001, port 1.
const std::string kUplinkBase64 = "QMQbASaAAQABXpMtC7lQzIkNPFTr3vmVqyuDp7toXULA";
// A port-0 downlink whose upper counter bits are zero, so its MIC verifies without --fcnt.
const std::string kDownlinkHex = "60c41b012620050000872b22007514ba34af56";
const std::string kJoinRequestHex = "0008070605040302011817161514131211cdab758c4d8c";
const std::string kJoinAcceptHex =
    "20531c1205aad230ebbee598203f7bb16b0640e47a4c0026cd94d0e12e24085a22";

// status is the exit code, or -1 when the tool could not be started or did not exit normally; real
// exit codes are never negative.
struct ToolRun {
  int status;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the binary through the shell, which splits args at blanks and interprets special
// characters, so an argument containing them would need quoting. popen captures one stream only;
// standard error therefore goes to a temporary file that is read afterwards.
ToolRun run(const std::string& args) {
  char errPath[] = "/tmp/ferrowick-frame-test-XXXXXX";
  int fd = mkstemp(errPath);
  // mkstemp is needed only to create a unique name; the shell opens the file again for the
  // redirection.
  if (fd >= 0) close(fd);
  std::string cmd = std::string(FERROWICK_FRAME_BIN) + " " + args + " 2>" + errPath;
  ToolRun r{-1, {}, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  // pclose waits for the process to end, so the error file is complete when it is read below. It
  // returns a wait status that has to be unpacked to get the exit code.
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (FILE* e = fopen(errPath, "r")) {
    while ((n = fread(buf.data(), 1, buf.size(), e)) > 0) r.err.append(buf.data(), n);
    fclose(e);
  }
  unlink(errPath);
  return r;
}

// For runs that should succeed. A failed run is recorded with the tool's error text, and output
// that is not JSON gives a discarded value instead of an exception.
nlohmann::json json(const ToolRun& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  return nlohmann::json::parse(r.out, nullptr, false);
}

// 65537 is 0x00010001: its low half, 1, matches the counter on air, and the upper half is what
// makes both the MIC and the decryption come out right.
TEST(FrameTool, UplinkWithSessionKeysAndFullCounter) {
  auto j = json(run("--nwk-s-key " + kNwkSKey + " --app-s-key " + kAppSKey + " --fcnt 65537 " +
                    kUplinkBase64));
  EXPECT_EQ(j["mtype"], "UnconfirmedDataUp");
  EXPECT_EQ(j["major"], 0);
  EXPECT_EQ(j["mic"], "685d42c0");
  EXPECT_EQ(j["dev_addr"], "26011bc4");
  EXPECT_EQ(j["fctrl"]["adr"], true);
  EXPECT_EQ(j["fctrl"]["ack"], false);
  EXPECT_EQ(j["fcnt"], 65537);
  EXPECT_EQ(j["fopts"], nlohmann::json::array());
  EXPECT_EQ(j["fport"], 1);
  EXPECT_EQ(j["frm_payload"], "101112131415161718191a1b1c1d1e1f20212223");
  EXPECT_EQ(j["frm_payload_decrypted"], true);
  EXPECT_EQ(j["mic_valid"], true);
}

// A failed MIC check is a result, not an error: the tool still exits with 0, which json() checks.
TEST(FrameTool, WhatDependsOnTheKeysGiven) {
  // Without the upper counter bits the MIC does not verify.
  auto low = json(run("--nwk-s-key " + kNwkSKey + " " + kUplinkBase64));
  EXPECT_EQ(low["fcnt"], 1);
  EXPECT_EQ(low["mic_valid"], false);
  // Without keys: the payload as on air and no verdict on the MIC.
  auto bare = json(run(kUplinkBase64));
  EXPECT_EQ(bare["frm_payload"], "5e932d0bb950cc890d3c54ebdef995ab2b83a7bb");
  EXPECT_EQ(bare["frm_payload_decrypted"], false);
  EXPECT_FALSE(bare.contains("mic_valid"));
}

// The plaintext holds two commands back to back: 03 52 07 00 01 is LinkADRReq with its four
// payload bytes, and 06 is DevStatusReq, which has none. In the first, the upper half of 52 is
// data rate 5, and the mask bytes 07 00 are 0x0007, low byte first, hence channels 0, 1 and 2.
TEST(FrameTool, PortZeroShowsMACCommands) {
  auto j = json(run("--nwk-s-key " + kNwkSKey + " " + kDownlinkHex));
  EXPECT_EQ(j["mtype"], "UnconfirmedDataDown");
  EXPECT_EQ(j["fport"], 0);
  EXPECT_EQ(j["mic_valid"], true);
  EXPECT_EQ(j["frm_payload"], "035207000106");
  ASSERT_EQ(j["mac_commands"].size(), 2u);
  EXPECT_EQ(j["mac_commands"][0]["name"], "LinkADRReq");
  EXPECT_EQ(j["mac_commands"][0]["payload"]["data_rate"], 5);
  EXPECT_EQ(j["mac_commands"][0]["payload"]["ch_mask"], nlohmann::json({0, 1, 2}));
  EXPECT_EQ(j["mac_commands"][1]["name"], "DevStatusReq");
}

// Identifiers and nonces travel low byte first and are printed the other way round: the nonce is
// cd ab in the request's bytes and "abcd" in the JSON.
TEST(FrameTool, JoinMessages) {
  auto req = json(run("--app-key " + kAppKey + " " + kJoinRequestHex));
  EXPECT_EQ(req["mtype"], "JoinRequest");
  EXPECT_EQ(req["app_eui"], "0102030405060708");
  EXPECT_EQ(req["dev_eui"], "1112131415161718");
  EXPECT_EQ(req["dev_nonce"], "abcd");
  EXPECT_EQ(req["mic_valid"], true);

  auto acc = json(run("--app-key " + kAppKey + " " + kJoinAcceptHex));
  EXPECT_EQ(acc["mtype"], "JoinAccept");
  EXPECT_EQ(acc["app_nonce"], "010203");
  EXPECT_EQ(acc["net_id"], "000013");
  EXPECT_EQ(acc["dev_addr"], "26011bc4");
  EXPECT_EQ(acc["dl_settings"]["rx1_dr_offset"], 1);
  EXPECT_EQ(acc["rx_delay"], 1);
  EXPECT_EQ(acc["cf_list"],
            nlohmann::json({867100000, 867300000, 867500000, 867700000, 867900000}));
  EXPECT_EQ(acc["mic"], "2065f1b7");
  EXPECT_EQ(acc["mic_valid"], true);

  auto sealed = json(run(kJoinAcceptHex));
  // 56 hex digits are 28 bytes: 12 bytes of fixed fields and the 16-byte channel list, without the
  // header byte and the MIC.
  EXPECT_EQ(sealed["encrypted_payload"].get<std::string>().size(), 56u);
  EXPECT_FALSE(sealed.contains("mic_valid"));
}

// Covers errors from the option parser, the key check, the text decoder and the frame decoder; all
// must end in status 1, the tool's prefix and an empty standard output. The last case is 14 bytes
// long: after the header byte 13 remain, which is not a multiple of the 16-byte AES block. Both
// key-like arguments begin with the same digits, so one search is enough to show that neither is
// echoed.
TEST(FrameTool, BadInputExitsWithOneAndAMessage) {
  struct Case {
    std::string args;
    const char* message;
  } cases[] = {
      {"not*base64", "the payload is neither hexadecimal nor Base64"},
      {"40010203",
       "cannot decode the PHY payload: lorawan: at least 5 bytes needed to decode PHYPayload"},
      {"--nwk-s-key 00112233445566778899aabbccddeeXX " + kUplinkBase64,
       "--nwk-s-key must be 32 hexadecimal digits"},
      {"--fcnt 2 " + kUplinkBase64, "--fcnt 2 does not match the frame counter on air"},
      {"--fcnt -1 " + kUplinkBase64, "--fcnt"},
      {"", "PAYLOAD"},
      {"00112233445566778899aabbccddeeff " + kUplinkBase64, "exactly one PAYLOAD is expected"},
      {"--app-key " + kNwkSKey + " 20" + std::string(26, '0'),
       "cannot decrypt the join accept: lorawan: plaintext must be a multiple of 16 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, HasSubstr("ferrowick-frame: "));
    EXPECT_THAT(r.err, Not(HasSubstr("00112233445566778899")));  // no key material
    EXPECT_EQ(r.out, "");
  }
}

// Calls the function directly, without the binary: the same two bytes must come out of prefixed
// hex, hex with blanks around it, and Base64.
TEST(PayloadFromText, HexOrBase64) {
  EXPECT_EQ(*PayloadFromText("0x40c4"), (std::vector<uint8_t>{0x40, 0xc4}));
  EXPECT_EQ(*PayloadFromText(" 40C4\n"), (std::vector<uint8_t>{0x40, 0xc4}));
  EXPECT_EQ(*PayloadFromText("QMQ="), (std::vector<uint8_t>{0x40, 0xc4}));
  EXPECT_FALSE(PayloadFromText("40c").has_value());  // odd digits: not hex, not Base64
}

}  // namespace
}  // namespace ferrowick::frame
