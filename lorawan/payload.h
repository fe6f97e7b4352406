#pragma once

// Payload: what a PHY payload or a MAC payload carries, and DataPayload, the
// opaque kind that holds bytes as they are.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace ferrowick::lorawan {

// The abstract payload kind. Its kinds are MACPayload, DataPayload,
// MACCommand, JoinRequestPayload and JoinAcceptPayload; callers find out
// which one they hold with dynamic_cast. Payloads are owned through
// std::unique_ptr by the record that holds them and are not shared; a payload
// may be used by one thread at a time.
class Payload {
 public:
  virtual ~Payload() = default;

  // The wire bytes. Never changes the record. By default built on
  // AppendBinary.
  [[nodiscard]] virtual Result<std::vector<uint8_t>> MarshalBinary() const;

  // Fills the record from `data`; `uplink` is true for a frame sent by a
  // device. Decoders set fields as they go, so a failure leaves the fields
  // set before it: decode into a freshly created record.
  virtual Error UnmarshalBinary(bool uplink, std::span<const uint8_t> data) = 0;

  // Appends the wire bytes to `out`. The same result as MarshalBinary without
  // a buffer of its own; frames are built from many small parts, and this
  // keeps them in one allocation. On failure `out` is left at its old size.
  virtual Error AppendBinary(std::vector<uint8_t>& out) const = 0;
};

namespace internal {
// The type test of the frame library's own code: the same answer as
// dynamic_cast for the final kinds, at the cost of one type_info
// comparison instead of a walk over the class hierarchy, which on this
// path weighed as much as the frame decoding itself.
template <class T, class P>
auto* As(P* p) {
  static_assert(std::is_final_v<T>);
  using R = std::conditional_t<std::is_const_v<P>, const T, T>;
  return p != nullptr && typeid(*p) == typeid(T) ? static_cast<R*>(p) : nullptr;
}
}  // namespace internal

// The name of a payload's kind as error texts show it
// (e.g. "ferrowick::lorawan::MACCommand").
std::string PayloadKindName(const Payload& payload);

// Bytes as they are: a frame payload before or after decryption, or a join
// accept that is still encrypted.
class DataPayload final : public Payload {
 public:
  DataPayload() = default;
  explicit DataPayload(std::vector<uint8_t> bytes) : Bytes(std::move(bytes)) {}
  DataPayload(const DataPayload&) = default;
  DataPayload(DataPayload&&) = default;
  DataPayload& operator=(const DataPayload&) = default;
  DataPayload& operator=(DataPayload&&) = default;
  // Keeps the buffer of Bytes for the next payload decoded on this thread
  // (spare_vectors.h).
  ~DataPayload() override;

  std::vector<uint8_t> Bytes;

  // Nearly every frame creates and drops one: the memory is reused per
  // thread (block_pool.h).
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size) noexcept;

  // Copies `data` (any length), into a kept buffer where one fits; the
  // direction is ignored. Never fails.
  Error UnmarshalBinary(bool uplink, std::span<const uint8_t> data) override;
  Error AppendBinary(std::vector<uint8_t>& out) const override;
};

}  // namespace ferrowick::lorawan
