#pragma once

// The reader side of the packet-forwarder JSON objects, on simdjson's On
// Demand API: value readers with the error texts of the protocol's own
// decoder ("json: cannot unmarshal number 300 into field rxpk.chan of type
// uint8"), the walk over an object's keys (exact match first, else the
// first key equal regardless of case; unknown keys are validated and
// skipped) and the document itself. Internal to the gateway's JSON code;
// stateless (each thread keeps its own parser).

#include <simdjson.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace ferrowick::gateway::json {

namespace od = simdjson::ondemand;

inline constexpr int maxDepth = 64;

Error syntaxError(simdjson::error_code e);
std::string_view kindName(od::json_type t);
Error cannotUnmarshal(std::string_view what, std::string_view field, std::string_view type);
std::string_view trimRight(std::string_view s);

// Wrapped (Error::Is) by the error for a well-formed number that its field
// cannot hold: beyond the integer type's range, a fraction or exponent for
// an integer, beyond float64 ("json: cannot unmarshal number 300 into field
// rxpk.chan of type uint8"). Such a number is left unconsumed, so that a
// caller may note the error and read on. A malformed number is a syntax
// error instead.
extern const Error ErrNumberDoesNotFit;
Error numberDoesNotFit(std::string_view raw, std::string_view field, std::string_view type);

// True for a complete number token in JSON's grammar.
bool isJSONNumber(std::string_view raw);

// Consumes (and so validates) a value whose content is not needed.
Error skipValue(od::value v, int depth);

// Kind of `v`; true in `null` (and the null consumed) for a JSON null.
Error kindOf(od::value& v, od::json_type& t, bool& null);

// Checks that a value is of the kind a field takes; a null leaves the field
// as it is (`null` is then set and no error returned).
Error expectKind(od::value& v, std::string_view field, od::json_type want, std::string_view type, bool& null);

// Readers of one field's value; a null leaves the field unchanged. `field`
// names it in errors ("rxpk.freq").
template <class T>
inline Error readInt(od::value v, std::string_view field, std::string_view type, T& out) {
  bool null;
  if (auto err = expectKind(v, field, od::json_type::number, type, null); err || null) return err;
  std::string_view raw = trimRight(v.raw_json_token());
  bool fits;
  simdjson::error_code e;
  if constexpr (std::is_unsigned_v<T>) {
    uint64_t x = 0;
    e = v.get_uint64().get(x);
    fits = !e && x <= std::numeric_limits<T>::max();
    if (fits) out = static_cast<T>(x);
  } else {
    int64_t x = 0;
    e = v.get_int64().get(x);
    fits = !e && x <= std::numeric_limits<T>::max() && x >= std::numeric_limits<T>::min();
    if (fits) out = static_cast<T>(x);
  }
  if (fits) return {};
  // simdjson says "wrong type" for "1." as for "1.5": only the grammar
  // tells a malformed number from one that does not fit.
  if (e == simdjson::NUMBER_ERROR || !isJSONNumber(raw)) return syntaxError(simdjson::NUMBER_ERROR);
  return numberDoesNotFit(raw, field, type);
}

Error readFloat(od::value v, std::string_view field, double& out);
Error readString(od::value v, std::string_view field, std::string& out);
Error readBool(od::value v, std::string_view field, bool& out);

// The complete raw text of a value (quotes included), consuming it. Value
// forms with a reader of their own are handed this text.
Error rawValue(od::value v, std::string_view& raw);

template <class Form>
inline Error readForm(od::value v, Form& out) {
  std::string_view raw;
  if (auto err = rawValue(v, raw)) return err;
  return out.UnmarshalJSON(raw);
}

bool equalFold(std::string_view a, std::string_view b);

// Runs `onField(index, value)` for every key of the object, `index` being
// that of the key in `keys` (any range of elements that keyOf names); unknown
// keys are validated and skipped.
inline std::string_view keyOf(std::string_view k) { return k; }
template <class T>
std::string_view keyOf(const T& entry) {
  return entry.key;
}

// The keys of the protocol are a few bytes long, most of them four: a
// length and first-byte check settles nearly every mismatch without a call.
inline bool sameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// Index in `keys` of `key`, else -1. Senders write an object's keys in one
// order, mostly that of `keys`, so the exact search starts behind the key
// matched last (`from`); the keys being distinct, where it starts does not
// change which one matches. The search regardless of case keeps the order
// of `keys`: the first such key wins.
template <class Keys>
int matchKey(std::string_view key, const Keys& keys, int from = 0) {
  const int n = static_cast<int>(std::size(keys));
  for (int j = 0, i = from; j < n; j++, i++) {
    if (i >= n) i = 0;
    if (sameKey(keyOf(std::begin(keys)[i]), key)) return i;
  }
  int i = 0;
  for (const auto& k : keys) {
    if (equalFold(keyOf(k), key)) return i;
    i++;
  }
  return -1;
}

template <class Keys, class F>
Error forEachField(od::object obj, const Keys& keys, int depth, F&& onField) {
  if (depth > maxDepth) return Error::New("json: exceeded max depth");
  int next = 0;
  for (auto fr : obj) {
    od::field f;
    if (auto e = std::move(fr).get(f)) return syntaxError(e);
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return syntaxError(e);
    int idx = matchKey(key, keys, next);
    if (idx < 0) {
      if (auto err = skipValue(f.value(), depth + 1)) return err;
      continue;
    }
    next = idx + 1;
    if (auto err = onField(idx, f.value())) return err;
  }
  return {};
}

// Object of `v`; `present` false for a JSON null.
Error objectOf(od::value& v, std::string_view field, std::string_view type, od::object& obj, bool& present);

// Parses `json` and hands its root object to `onRoot`; a null root is no
// object and no error, any other root an error. Invalid UTF-8 is read with
// each bad byte as U+FFFD, as the protocol's own decoder reads it.
Error parseDocument(std::string_view json, const std::function<Error(od::object)>& onRoot);

}  // namespace ferrowick::gateway::json
