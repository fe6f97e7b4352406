/*
 * Converts bytes to lower-case hex text and back. Decoding goes pair by pair and stops at the
 * first character that digit rejects with -1, returning an error in place of the bytes.
 */
#include "common/hex.h"

#include "fmt/format.h"

namespace ferrowick {

namespace {
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One shared object, so all odd-length errors compare equal, while invalidByte makes an error with
// a new identity on each call.
const Error errOddLength = Error::New("odd number of hex digits");

// Names the character when it can be printed, its code otherwise.
Error invalidByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return Error::New(fmt::format("not a hex digit: '{}'", static_cast<char>(c)));
  return Error::New(fmt::format("not a hex digit: byte 0x{:02X}", c));
}
}  // namespace

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); i++) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xF];
  }
  return out;
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  // Rounds down: three characters give room for one byte, and the leftover one is dealt with after
  // the loop.
  std::vector<uint8_t> out(text.size() / 2);
  // Invalid characters before the odd-length check, as the first fault found reading left to right.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = digit(text[i]);
    if (hi < 0) return Unexpected(invalidByte(static_cast<unsigned char>(text[i])));
    int lo = digit(text[i + 1]);
    if (lo < 0) return Unexpected(invalidByte(static_cast<unsigned char>(text[i + 1])));
    // The first character is the high half: "A0" gives 10 << 4 | 0 = 0xA0.
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (text.size() % 2 == 1) {
    if (digit(text.back()) < 0) return Unexpected(invalidByte(static_cast<unsigned char>(text.back())));
    return Unexpected(errOddLength);
  }
  return out;
}

}  // namespace ferrowick
