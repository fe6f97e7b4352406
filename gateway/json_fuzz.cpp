// Arbitrary text for the JSON objects and value forms. Whatever reads
// successfully must write and read back to the same bytes, and must go
// through the conversions to the packet model without undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gateway/conversions.h"
#include "gateway/structs.h"

using namespace ferrowick::gateway;

template <class P>
void check(std::string_view text) {
  P p;
  if (p.UnmarshalJSON(text)) return;
  auto first = p.MarshalJSON();
  if (!first) return;  // e.g. a DatR text that cannot stand in JSON
  P again;
  if (again.UnmarshalJSON(*first)) abort();
  auto second = again.MarshalJSON();
  if (!second || *second != *first) abort();
}

void convert(std::string_view text) {
  PushDataPayload p;
  if (p.UnmarshalJSON(text)) return;
  const ferrowick::lorawan::EUI64 mac{};
  for (const auto& rxpk : p.RXPK) (void)newRXPacketFromRXPK(mac, rxpk);
  if (p.Stat) {
    static Registry registry(ferrowick::SystemClock(), nullptr, nullptr);
    (void)newGatewayStatsPacketFromStat(mac, *p.Stat, UDPAddr{}, registry);
  }
  PullRespPayload r;
  if (!r.UnmarshalJSON(text)) (void)newDataRateFromDatR(r.TXPK.DatR);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  convert(text);
  check<PushDataPayload>(text);
  check<PullRespPayload>(text);
  check<TXACKPayload>(text);
  CompactTime c;
  if (!c.UnmarshalJSON(text)) (void)c.MarshalJSON();
  ExpandedTime e;
  if (!e.UnmarshalJSON(text)) (void)e.MarshalJSON();
  DatR d;
  (void)d.UnmarshalJSON(text);
  (void)d.MarshalJSON();
  return 0;
}
