/*
 * Appends escaped text and numbers to the caller's string, after whatever it already holds, and
 * checks names one ASCII character at a time; no state is kept between calls.
 */
#include "ops/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace ferrowick::ops {

void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

void AppendHelpText(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void AppendSampleValue(std::string& out, double v) {
  // NaN and infinities must leave here, since to_chars would spell them "nan" and "inf".
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  std::to_chars_result r;
  // The shortest form of 1e6 is "1e+06"; a counter reads better whole.
  constexpr double exact = 9007199254740992.0;  // 2^53
  // The bound also keeps the cast within int64_t: 1e6 gives "1000000", -0.0 gives "0", 0.5 takes
  // the other branch.
  if (v == std::trunc(v) && std::fabs(v) < exact) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v);
  }
  // to_chars writes no terminating null, so r.ptr marks the end.
  out.append(buf, r.ptr);
}

namespace {

bool nameChars(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
    bool digit = c >= '0' && c <= '9';
    // A digit may not come first: "p99" passes, "9p" fails.
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace

bool ValidMetricName(std::string_view name) { return nameChars(name, true); }
bool ValidLabelName(std::string_view name) {
  // Prometheus reserves the "__" prefix for internal labels; a single underscore, as in "_a",
  // passes.
  return nameChars(name, false) && !name.starts_with("__");
}

}  // namespace ferrowick::ops
