/*
 * Supplies the default MarshalBinary, which runs a kind's own AppendBinary on an empty buffer, the
 * type names for error texts, and DataPayload, which copies bytes in and out unchanged.
 */
#include "lorawan/payload.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "lorawan/block_pool.h"
#include "lorawan/spare_vectors.h"

namespace ferrowick::lorawan {

Result<std::vector<uint8_t>> Payload::MarshalBinary() const {
  std::vector<uint8_t> out;
  if (Error err = AppendBinary(out)) return Unexpected(err);
  return out;
}

std::string PayloadKindName(const Payload& payload) {
  const char* mangled = typeid(payload).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // Falls back to the mangled name when demangling fails. The text is copied into `name` before
  // the free below, since __cxa_demangle returns a malloc'ed buffer.
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

void* DataPayload::operator new(size_t size) {
  return internal::BlockPool<DataPayload>::Take(size);
}

void DataPayload::operator delete(void* p, size_t size) noexcept {
  internal::BlockPool<DataPayload>::Give(p, size);
}

namespace {
// A radio frame's payload fits; larger buffers are rare and not kept.
using SpareBytes = internal::SpareVectors<std::vector<uint8_t>, 256>;
}  // namespace

DataPayload::~DataPayload() { SpareBytes::Give(Bytes); }

Error DataPayload::UnmarshalBinary(bool, std::span<const uint8_t> data) {
  // Comes before the assign, so that the copy can go into the kept buffer's capacity instead of a
  // new allocation.
  SpareBytes::Take(Bytes, data.size());
  Bytes.assign(data.begin(), data.end());
  return {};
}

Error DataPayload::AppendBinary(std::vector<uint8_t>& out) const {
  out.insert(out.end(), Bytes.begin(), Bytes.end());
  return {};
}

}  // namespace ferrowick::lorawan
