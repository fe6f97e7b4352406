#pragma once

// The writer of the packet-forwarder JSON objects. Our own, small: the byte
// output (key order, omitted keys, number forms, raw DatR values) must be
// exact, and the JSON libraries here either format numbers their own way
// (RapidJSON writes 1000000.0, simdjson has no number-form control) or cost
// a DOM per datagram. Internal to the gateway's JSON code; stateless.

#include <charconv>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_string.h"
#include "gateway/structs.h"

namespace ferrowick::gateway {

// "json: unsupported value: NaN or Inf".
extern const ::ferrowick::Error errUnsupportedFloat;

using ::ferrowick::AppendJSONString;

template <class T>
void AppendJSONInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// One JSON object: '{' on construction, '}' on End. The first error (a
// number that is not finite, a DatR text that cannot stand in JSON) is kept
// for Err.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void End() { out_ += '}'; }

  // Writes the key and its colon; the value is appended to what it returns.
  std::string& Key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;
    out_ += "\":";
    return out_;
  }
  template <class T>
  void Int(std::string_view k, T v) {
    AppendJSONInt(Key(k), v);
  }
  void Bool(std::string_view k, bool v) { Key(k) += v ? "true" : "false"; }
  void String(std::string_view k, std::string_view v) { AppendJSONString(Key(k), v); }
  void Float(std::string_view k, double v) {
    if (!AppendJSONFloat(Key(k), v)) err_ = errUnsupportedFloat;
  }
  void DatR(std::string_view k, const gateway::DatR& d);
  ::ferrowick::Error Err() const { return err_; }

 private:
  std::string& out_;
  bool first_ = true;
  ::ferrowick::Error err_;
};

}  // namespace ferrowick::gateway
