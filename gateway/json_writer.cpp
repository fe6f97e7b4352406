/*
 * Turns doubles and DatR values into JSON text; what JSON cannot hold is reported to the caller or
 * kept in the writer's error.
 */
#include "gateway/json_writer.h"

#include <cmath>


namespace ferrowick::gateway {

const ::ferrowick::Error errUnsupportedFloat = Error::New("json: unsupported value: NaN or Inf");

bool AppendJSONFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[40];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  int exp = 0;
  // from_chars takes no plus sign, so one is stepped over.
  if (size_t e = s.find('e'); e != std::string_view::npos) std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  // 868.1 has exponent 2 and stays 868.1; 1000000 has exponent 6 and becomes 1e+06.
  if (v != 0 && (exp < -4 || exp >= 6)) {
    out.append(s);  // to_chars already writes a signed exponent of two digits or more
    return true;
  }
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, fix.ptr);
  return true;
}

// The value is appended even after an error, so Err must be consulted before the output is used.
void ObjectWriter::DatR(std::string_view k, const gateway::DatR& d) {
  for (char c : d.LoRa)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
      err_ = Error::New("json: error calling MarshalJSON for type DatR: invalid character in string");
  Key(k) += d.MarshalJSON();
}

}  // namespace ferrowick::gateway
