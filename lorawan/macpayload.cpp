/*
 * Encodes and decodes the part of a data frame between the MHDR byte and the MIC: frame header,
 * optional port byte and frame payload. Encoding asks plainSize first; a nonzero answer lets
 * writePlain fill a buffer sized once, while 0 sends the frame through the general path, which
 * appends part by part and reports errors. Decoding stores the frame payload as one opaque
 * DataPayload, because it may still be encrypted; decodeFRMPayloadToMACCommands splits it into
 * commands as a separate step.
 */
#include "lorawan/macpayload.h"

#include <algorithm>

#include "lorawan/block_pool.h"
#include "lorawan/mac_command_walk.h"
#include "lorawan/spare_vectors.h"

namespace ferrowick::lorawan {

namespace {
const Error errFPortNotSet = Error::New("lorawan: FPort must be set when FRMPayload is not empty");
const Error errFPortZeroWithFOpts = Error::New("lorawan: FPort must not be 0 when FOpts are set");
const Error errMACCommandPort = Error::New("lorawan: a MAC command is only allowed when FPort=0");
const Error errAtLeast7 = Error::New("lorawan: at least 7 bytes needed to decode FHDR");
const Error errShortFHDR = Error::New("lorawan: not enough bytes to decode FHDR");
const Error errPortNotZero =
    Error::New("lorawan: FPort must be 0 when calling decodeFRMPayloadToMACCommands");
const Error errNotOnePayload = Error::New("lorawan: exactly 1 Payload was expected in FRMPayload");
}  // namespace

namespace {
using SpareItems = internal::SpareVectors<std::vector<std::unique_ptr<Payload>>, 4>;
}  // namespace

MACPayload::~MACPayload() { SpareItems::Give(FRMPayload); }

void* MACPayload::operator new(size_t size) { return internal::BlockPool<MACPayload>::Take(size); }

void MACPayload::operator delete(void* p, size_t size) noexcept {
  internal::BlockPool<MACPayload>::Give(p, size);
}

size_t MACPayload::plainSize() const {
  if (!FHDR.FOpts.empty()) return 0;
  // The header without FOpts takes 7 bytes, so a plain frame never has size 0 and 0 is free to
  // mean "not plain". A port and 3 payload bytes give 7 + 1 + 3 = 11.
  size_t size = 7;
  if (!FPort) return FRMPayload.empty() ? size : 0;
  size++;
  for (const auto& item : FRMPayload) {
    const auto* data = internal::As<DataPayload>(item.get());
    if (data == nullptr) return 0;
    size += data->Bytes.size();
  }
  return size;
}

void MACPayload::writePlain(uint8_t* out) const {
  FHDR.writeHeader(out, 0);
  if (!FPort) return;
  out[7] = *FPort;
  out += 8;
  for (const auto& item : FRMPayload) {
    // The unchecked cast relies on plainSize having returned nonzero for this same record, which
    // proves that each item is a DataPayload.
    const auto& bytes = static_cast<const DataPayload&>(*item).Bytes;
    out = std::copy(bytes.begin(), bytes.end(), out);
  }
}

Error MACPayload::AppendBinary(std::vector<uint8_t>& out) const {
  size_t mark = out.size();
  if (size_t size = plainSize()) {
    out.resize(mark + size);
    writePlain(out.data() + mark);
    return {};
  }
  if (Error err = FHDR.AppendBinary(out)) return err;
  if (!FPort) {
    if (!FRMPayload.empty()) {
      out.resize(mark);
      return errFPortNotSet;
    }
    return {};
  }
  if (*FPort == 0 && !FHDR.FOpts.empty()) {
    out.resize(mark);
    return errFPortZeroWithFOpts;
  }
  out.push_back(*FPort);
  if (Error err = marshalPayload(out)) {
    out.resize(mark);
    return err;
  }
  return {};
}

Error MACPayload::marshalPayload(std::vector<uint8_t>& out) const {
  size_t mark = out.size();
  for (const auto& item : FRMPayload) {
    Error err;
    if (const auto* data = internal::As<DataPayload>(item.get())) {
      err = data->AppendBinary(out);
    } else if (internal::As<MACCommand>(item.get()) != nullptr && FPort != uint8_t{0}) {
      err = errMACCommandPort;
    } else {
      err = item->AppendBinary(out);
    }
    if (err) {
      // Drops the bytes of the items before the failing one too, so the caller sees either the
      // whole payload or none of it.
      out.resize(mark);
      return err;
    }
  }
  return {};
}

Error MACPayload::UnmarshalBinary(bool uplink, std::span<const uint8_t> data) {
  const size_t size = data.size();
  if (size < 7) return errAtLeast7;
  // The low four bits hold the FOpts length, 0 to 15. With 3, the header is data[0] to data[9],
  // the port is data[10] and the payload starts at data[11].
  const size_t fOptsLen = data[4] & 0x0F;
  if (size < 7 + fOptsLen) return errShortFHDR;
  if (Error err = FHDR.UnmarshalBinary(uplink, data.first(7 + fOptsLen))) return err;
  if (size >= 8 + fOptsLen) FPort = data[7 + fOptsLen];
  if (size > 8 + fOptsLen) {
    if (*FPort == 0 && fOptsLen > 0) return errFPortZeroWithFOpts;
    auto payload = std::make_unique<DataPayload>();
    (void)payload->UnmarshalBinary(uplink, data.subspan(8 + fOptsLen));
    FRMPayload.clear();
    SpareItems::Take(FRMPayload, 1);
    FRMPayload.push_back(std::move(payload));
  }
  return {};
}

Error MACPayload::decodeFRMPayloadToMACCommands(bool uplink) {
  // An absent FPort compares unequal to 0, so a frame without a port is refused here as well.
  if (FPort != uint8_t{0}) return errPortNotZero;
  if (FRMPayload.size() != 1) return errNotOnePayload;
  auto* data = internal::As<DataPayload>(FRMPayload[0].get());
  if (data == nullptr) {
    return Error::New("lorawan: expected *DataPayload, got " + PayloadKindName(*FRMPayload[0]));
  }
  // Keeps the DataPayload alive during the walk: `data` points into it, and clearing FRMPayload
  // would otherwise destroy the bytes being read while the callback refills the vector.
  std::unique_ptr<Payload> held = std::move(FRMPayload[0]);
  FRMPayload.clear();
  return internal::WalkMACCommands(uplink, data->Bytes, [this](MACCommand&& c) {
    FRMPayload.push_back(std::make_unique<MACCommand>(std::move(c)));
  });
}

}  // namespace ferrowick::lorawan
