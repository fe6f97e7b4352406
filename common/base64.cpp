/*
 * Converts bytes to padded Base64 text and back, three bytes to four characters at a time.
 * Encoding sizes the output once and writes through a pointer; decoding gathers six-bit values
 * into a quad and emits bytes when it is full or padding closes it. Both directions rest on the
 * one alphabet string, from which the reverse table is computed at compile time.
 */
#include "common/base64.h"

#include <array>

#include "fmt/format.h"

namespace ferrowick {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character's byte value to its six-bit value; -1 marks characters outside the alphabet,
// which include '='.
constexpr std::array<int8_t, 256> makeReverse() {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; i++) r[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr auto reverse = makeReverse();

Error illegalAt(size_t offset) {
  return Error::New(fmt::format("illegal base64 data at input byte {}", offset));
}

}  // namespace

void AppendBase64(std::string& out, std::span<const uint8_t> in) {
  size_t start = out.size();
  // Rounds up to whole quads: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters. Text already in
  // the string is kept.
  out.resize(start + (in.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *p++ = alphabet[v >> 18];
    *p++ = alphabet[(v >> 12) & 63];
    *p++ = alphabet[(v >> 6) & 63];
    *p++ = alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    *p++ = alphabet[v >> 18];
    *p++ = alphabet[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (rest == 2) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    *p++ = alphabet[v >> 18];
    *p++ = alphabet[(v >> 12) & 63];
    *p++ = alphabet[(v >> 6) & 63];
    *p++ = '=';
  }
}

std::string Base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  // Gather quads of alphabet characters, remembering where each came from.
  uint32_t quad[4];
  size_t pos[4];
  size_t n = 0;
  size_t i = 0;
  bool ended = false;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      i++;
      continue;
    }
    // Once padding has closed the data, only line breaks may follow.
    if (ended) return Unexpected(illegalAt(i));
    if (c == '=') {
      // Padding: only in the last two places of a quad, and all of the rest.
      if (n < 2) return Unexpected(illegalAt(i));
      size_t need = 4 - n;
      size_t padAt = i;
      size_t got = 0;
      while (i < text.size() && got < need) {
        if (text[i] == '\r' || text[i] == '\n') {
          i++;
          continue;
        }
        if (text[i] != '=') return Unexpected(illegalAt(i));
        got++;
        i++;
      }
      // The text ended within the padding, so the error points just past the end: "Zg=" reports 3.
      if (got < need) return Unexpected(illegalAt(text.size()));
      (void)padAt;
      // Two characters carry one byte and three carry two, so "Zg==" gives "f" and "Zm8=" gives
      // "fo".
      uint32_t v = (quad[0] << 18) | (quad[1] << 12) | (n > 2 ? quad[2] << 6 : 0);
      out.push_back(static_cast<uint8_t>(v >> 16));
      if (n == 3) out.push_back(static_cast<uint8_t>(v >> 8));
      n = 0;
      ended = true;
      continue;
    }
    // The cast keeps characters above 127 from becoming negative indexes.
    int8_t d = reverse[static_cast<unsigned char>(c)];
    if (d < 0) return Unexpected(illegalAt(i));
    quad[n] = static_cast<uint32_t>(d);
    pos[n] = i;
    n++;
    i++;
    if (n == 4) {
      uint32_t v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out.push_back(static_cast<uint8_t>(v >> 16));
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
      n = 0;
    }
  }
  // An unfinished quad without padding: "Z" reports 0, "Zg" reports 2 and "Zm8" reports 3.
  if (n != 0) return Unexpected(illegalAt(pos[0] + (n == 1 ? 0 : n)));
  return out;
}

}  // namespace ferrowick
