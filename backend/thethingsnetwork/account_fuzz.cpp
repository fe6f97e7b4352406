// The texts the backend takes from outside without gRPC's own checks: the
// account server's reply and the data-rate text of a downlink.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/thethingsnetwork/account.h"
#include "backend/thethingsnetwork/data_rate_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto gw = ferrowick::thethingsnetwork::DecodeAccountGateway(text);
  if (gw.has_value() && gw->Location) {
    volatile double sink = gw->Location->Latitude + gw->Altitude;
    (void)sink;
  }
  auto dr = ferrowick::thethingsnetwork::ParseDataRate(text);
  if (dr.has_value()) {
    // Only the listed values may come out.
    if (dr->SpreadFactor < 7 || dr->SpreadFactor > 12) __builtin_trap();
    if (dr->Bandwidth != 125 && dr->Bandwidth != 250 && dr->Bandwidth != 500) __builtin_trap();
  }
  return 0;
}
