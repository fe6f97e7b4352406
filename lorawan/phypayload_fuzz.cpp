// Every decoder of the frame library on arbitrary bytes, in both directions,
// with and without MAC-command decoding, and the crypto operations on
// whatever decodes. The first input byte chooses the extra steps.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/plain_log.h"
#include "lorawan/phypayload.h"

using namespace ferrowick;
using namespace ferrowick::lorawan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static log::DiscardSink discard;
  SetPlainLogSink(&discard);  // the FOpts walk warns; keep the output quiet
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  const AES128Key key{{0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09,
                       0xcf, 0x4f, 0x3c}};

  PHYPayload p;
  if (!p.UnmarshalBinary(in)) {
    if (mode & 1) (void)p.DecodeFRMPayloadToMACCommands();
    (void)p.ValidateMIC(key);
    if (mode & 2) (void)p.DecryptFRMPayload(key);
    if (mode & 4) {
      if (!p.DecryptJoinAcceptPayload(key)) (void)p.ValidateMIC(key);
    }
    if (mode & 8) (void)p.SetMIC(key);
    (void)p.MarshalBinary();
  }

  for (bool uplink : {false, true}) {
    MACPayload m;
    if (!m.UnmarshalBinary(uplink, in)) {
      if (m.FPort == uint8_t{0}) (void)m.decodeFRMPayloadToMACCommands(uplink);
      (void)m.MarshalBinary();
    }
    MACCommand c;
    (void)c.UnmarshalBinary(uplink, in);
    (void)c.MarshalBinary();
  }
  JoinAcceptPayload ja;
  if (!ja.UnmarshalBinary(false, in)) (void)ja.MarshalBinary();
  return 0;
}
