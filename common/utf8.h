#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferrowick {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or
// 0 when the bytes there are not one: a stray continuation byte, an overlong
// form, a surrogate, a code point above U+10FFFF, or a sequence cut short.
// `i` must be less than s.size().
inline size_t UTF8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return n;
}

// Walks `s` a character at a time, the one loop under every escaper (log
// values, JSON strings, HTML text), which differ only in what they make of
// each piece: ascii(c) for a byte below 0x80, sequence(v) for a well-formed
// multi-byte character, invalid(c) for a byte that starts none (the walk
// goes on at the next byte).
template <class Ascii, class Sequence, class Invalid>
void WalkUTF8(std::string_view s, Ascii&& ascii, Sequence&& sequence, Invalid&& invalid) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ascii(c);
      i++;
    } else if (size_t n = UTF8SequenceLength(s, i); n != 0) {
      sequence(s.substr(i, n));
      i += n;
    } else {
      invalid(c);
      i++;
    }
  }
}

// The length of the longest prefix of `s` of at most `max` bytes that does
// not cut a well-formed character in two (a byte that starts none counts as
// one), so that a cut text stays UTF-8 where its sender wrote UTF-8.
inline size_t UTF8PrefixLength(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t end = 0;
  while (end < max) {
    size_t n = UTF8SequenceLength(s, end);
    if (n == 0) n = 1;
    if (end + n > max) break;
    end += n;
  }
  return end;
}

// `text` cut to at most `max` bytes at a character's start, the cut marked
// with "...": what a line at the default level may carry of a peer's text.
inline std::string BoundedText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  std::string out(text.substr(0, UTF8PrefixLength(text, max)));
  out += "...";
  return out;
}

}  // namespace ferrowick
