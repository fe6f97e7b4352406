/*
 * Turns the key's 16 bytes into hexadecimal text and back, leaving length checks to the shared
 * fixed-size decoder.
 */
#include "lorawan/aes128_key.h"

#include "common/hex.h"
#include "lorawan/fixed_bytes.h"

namespace ferrowick::lorawan {

std::string AES128Key::String() const { return HexEncode(bytes); }

Error AES128Key::UnmarshalText(std::string_view text) {
  return internal::UnmarshalFixedText(bytes, text);
}

}  // namespace ferrowick::lorawan
