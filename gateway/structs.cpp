#include "gateway/structs.h"

#include <simdjson.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <span>

#include "common/utf8.h"

namespace ferrowick::gateway {

namespace {

using namespace std::chrono;
namespace od = simdjson::ondemand;

// ---------------------------------------------------------------------------
// Time forms

constexpr std::string_view zeroCompact = "\"0001-01-01T00:00:00Z\"";
constexpr std::string_view zeroExpanded = "\"0001-01-01 00:00:00 UTC\"";

void append2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void appendCivil(std::string& out, TimePoint t, char sep) {
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  hh_mm_ss<nanoseconds> hms{t - days};
  char y[16];
  auto r = std::to_chars(y, y + sizeof y, static_cast<int>(ymd.year()));
  for (ptrdiff_t pad = 4 - (r.ptr - y); pad > 0; pad--) out += '0';
  out.append(y, r.ptr);
  out += '-';
  append2(out, static_cast<unsigned>(ymd.month()));
  out += '-';
  append2(out, static_cast<unsigned>(ymd.day()));
  out += sep;
  append2(out, static_cast<unsigned>(hms.hours().count()));
  out += ':';
  append2(out, static_cast<unsigned>(hms.minutes().count()));
  out += ':';
  append2(out, static_cast<unsigned>(hms.seconds().count()));
}

struct WallTime {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
};

Error timeError(std::string_view raw, std::string_view reason) {
  std::string text = "parsing time ";
  text += raw;
  text += ": ";
  text += reason;
  return Error::New(std::move(text));
}

bool digitsAt(std::string_view s, size_t pos, size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// Reads "YYYY-MM-DD?hh:mm:ss" with `sep` in place of '?'; returns the
// position after it, or 0.
size_t parseCivil(std::string_view s, char sep, WallTime& w) {
  unsigned y;
  if (!digitsAt(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != sep ||
      s[13] != ':' || s[16] != ':')
    return 0;
  if (!digitsAt(s, 5, 2, w.month) || !digitsAt(s, 8, 2, w.day) || !digitsAt(s, 11, 2, w.hour) ||
      !digitsAt(s, 14, 2, w.minute) || !digitsAt(s, 17, 2, w.second))
    return 0;
  w.year = static_cast<int>(y);
  return 19;
}

// Checks the ranges of the fields; empty text when valid.
std::string_view checkCivil(const WallTime& w) {
  if (w.month < 1 || w.month > 12) return "month out of range";
  year_month_day ymd{year{w.year}, month{w.month}, day{w.day}};
  if (!ymd.ok()) return "day out of range";
  if (w.hour > 23) return "hour out of range";
  if (w.minute > 59) return "minute out of range";
  if (w.second > 59) return "second out of range";
  return {};
}

bool isZeroTime(const WallTime& w, int64_t offsetSeconds) {
  return w.year == 1 && w.month == 1 && w.day == 1 && w.hour == 0 && w.minute == 0 &&
         w.second == 0 && w.nanos == 0 && offsetSeconds == 0;
}

// Nanosecond time points only span about 1677-09 to 2262-04; whole years
// inside that span are accepted.
bool representable(const WallTime& w) { return w.year >= 1678 && w.year <= 2261; }

TimePoint toTimePoint(const WallTime& w, int64_t offsetSeconds) {
  sys_days d{year_month_day{year{w.year}, month{w.month}, day{w.day}}};
  return TimePoint(d) + hours(w.hour) + minutes(w.minute) + seconds(w.second) +
         nanoseconds(w.nanos) - seconds(offsetSeconds);
}

// The end of every time form's decoding: the zero time stands for "no
// time", anything else must fit a time point.
Error assignTime(std::optional<TimePoint>& out, std::string_view raw, const WallTime& w,
                 int64_t offset) {
  if (isZeroTime(w, offset)) {
    out.reset();
    return {};
  }
  if (!representable(w)) return timeError(raw, "year out of range");
  out = toTimePoint(w, offset);
  return {};
}

// Strips the quotes of a JSON text token; false when it is not one.
bool unquote(std::string_view raw, std::string_view& inner) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  inner = raw.substr(1, raw.size() - 2);
  return true;
}

// Offset (seconds east of UTC) that the local zone gives the abbreviation
// `abbr` for the wall-clock time `w`, if the local zone uses it.
std::optional<int64_t> localOffset(std::string_view abbr, const WallTime& w) {
  // tzset rereads TZ, so a changed zone counts from the next datagram on.
  tzset();
  for (int dst = 0; dst < 2; dst++) {
    const char* name = tzname[dst];
    if (name == nullptr || abbr != std::string_view(name)) continue;
    std::tm tm{};
    tm.tm_year = w.year - 1900;
    tm.tm_mon = static_cast<int>(w.month) - 1;
    tm.tm_mday = static_cast<int>(w.day);
    tm.tm_hour = static_cast<int>(w.hour);
    tm.tm_min = static_cast<int>(w.minute);
    tm.tm_sec = static_cast<int>(w.second);
    tm.tm_isdst = dst;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    sys_days d{year_month_day{year{w.year}, month{w.month}, day{w.day}}};
    int64_t asUTC = duration_cast<seconds>(d.time_since_epoch()).count() + w.hour * 3600 +
                    w.minute * 60 + w.second;
    return asUTC - static_cast<int64_t>(t);
  }
  return std::nullopt;
}

// Zone abbreviations as time parsers know them: three capital letters, or
// four or five ending in T.
bool isZoneAbbrev(std::string_view z) {
  if (z.size() < 3 || z.size() > 5) return false;
  for (char c : z)
    if (c < 'A' || c > 'Z') return false;
  return z.size() == 3 || z.back() == 'T';
}

// ---------------------------------------------------------------------------
// Writing

// A small writer of our own: the byte output (key order, omitted keys,
// number forms, raw DatR values) must be exact, and the JSON libraries here
// either reorder nothing but format numbers their own way (RapidJSON writes
// 1000000.0, simdjson has no number-form control) or cost a DOM per datagram.

void appendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    if (c >= 0x80) {
      if (size_t n = UTF8SequenceLength(s, i); n != 0) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        out += "\\ufffd";  // invalid UTF-8 cannot stand in a JSON text
        i++;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    i++;
  }
  out += '"';
}

template <class T>
void appendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

const ::ferrowick::Error errUnsupportedFloat = Error::New("json: unsupported value: NaN or Inf");

class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void End() { out_ += '}'; }

  std::string& Key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;
    out_ += "\":";
    return out_;
  }
  template <class T>
  void Int(std::string_view k, T v) { appendInt(Key(k), v); }
  void Bool(std::string_view k, bool v) { Key(k) += v ? "true" : "false"; }
  void String(std::string_view k, std::string_view v) { appendString(Key(k), v); }
  void Float(std::string_view k, double v) {
    if (!AppendJSONFloat(Key(k), v)) err_ = errUnsupportedFloat;
  }
  void DatR(std::string_view k, const gateway::DatR& d) {
    for (char c : d.LoRa)
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
        err_ = Error::New("json: error calling MarshalJSON for type DatR: invalid character in string");
    Key(k) += d.MarshalJSON();
  }
  ::ferrowick::Error Err() const { return err_; }

 private:
  std::string& out_;
  bool first_ = true;
  ::ferrowick::Error err_;
};

void writeRXPK(ObjectWriter& w, const RXPK& r) {
  w.Key("time") += r.Time.MarshalJSON();
  w.Int("tmst", r.Tmst);
  w.Float("freq", r.Freq);
  w.Int("chan", r.Chan);
  w.Int("rfch", r.RFCh);
  w.Int("stat", r.Stat);
  w.String("modu", r.Modu);
  w.DatR("datr", r.DatR);
  w.String("codr", r.CodR);
  w.Int("rssi", r.RSSI);
  w.Float("lsnr", r.LSNR);
  w.Int("size", r.Size);
  w.String("data", r.Data);
}

void writeStat(ObjectWriter& w, const Stat& s) {
  w.Key("time") += s.Time.MarshalJSON();
  w.Float("lati", s.Lati);
  w.Float("long", s.Long);
  w.Int("alti", s.Alti);
  w.Int("rxnb", s.RXNb);
  w.Int("rxok", s.RXOK);
  w.Int("rxfw", s.RXFW);
  w.Float("ackr", s.ACKR);
  w.Int("dwnb", s.DWNb);
  w.Int("txnb", s.TXNb);
  w.String("pfrm", s.Pfrm);
  w.String("mail", s.Mail);
  w.String("desc", s.Desc);
}

void writeTXPK(ObjectWriter& w, const TXPK& t) {
  w.Bool("imme", t.Imme);
  if (t.Tmst != 0) w.Int("tmst", t.Tmst);
  if (t.Time) w.Key("time") += t.Time->MarshalJSON();
  w.Float("freq", t.Freq);
  w.Int("rfch", t.RFCh);
  w.Int("powe", t.Powe);
  w.String("modu", t.Modu);
  w.DatR("datr", t.DatR);
  if (!t.CodR.empty()) w.String("codr", t.CodR);
  if (t.FDev != 0) w.Int("fdev", t.FDev);
  w.Bool("ipol", t.IPol);
  if (t.Prea != 0) w.Int("prea", t.Prea);
  w.Int("size", t.Size);
  if (t.NCRC) w.Bool("ncrc", t.NCRC);
  w.String("data", t.Data);
}

// ---------------------------------------------------------------------------
// Reading

Error syntaxError(simdjson::error_code e) {
  return Error::WithDetail("json: %s", simdjson::error_message(e));
}

std::string_view kindName(od::json_type t) {
  switch (t) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "bool";
    case od::json_type::null: return "null";
  }
  return "value";
}

Error cannotUnmarshal(std::string_view what, std::string_view field, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text += what;
  text += " into field ";
  text += field;
  text += " of type ";
  text += type;
  return Error::New(std::move(text));
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

constexpr int maxDepth = 64;

// Consumes (and so validates) a value whose content is not needed.
Error skipValue(od::value v, int depth) {
  if (depth > maxDepth) return Error::New("json: exceeded max depth");
  od::json_type t;
  if (auto e = v.type().get(t)) return syntaxError(e);
  switch (t) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return syntaxError(e);
      for (auto fr : obj) {
        od::field f;
        if (auto e = std::move(fr).get(f)) return syntaxError(e);
        std::string_view k;
        if (auto e = f.unescaped_key().get(k)) return syntaxError(e);
        if (auto err = skipValue(f.value(), depth + 1)) return err;
      }
      return {};
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return syntaxError(e);
      for (auto er : arr) {
        od::value el;
        if (auto e = std::move(er).get(el)) return syntaxError(e);
        if (auto err = skipValue(el, depth + 1)) return err;
      }
      return {};
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return syntaxError(e);
      return {};
    }
    case od::json_type::number: {
      od::number n;
      if (auto e = v.get_number().get(n)) return syntaxError(e);
      return {};
    }
    case od::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return syntaxError(e);
      return {};
    }
    case od::json_type::null: {
      bool n;
      if (auto e = v.is_null().get(n)) return syntaxError(e);
      if (!n) return syntaxError(simdjson::N_ATOM_ERROR);
      return {};
    }
  }
  return {};
}

// Kind of `v`; true in `null` (and the null consumed) for a JSON null.
Error kindOf(od::value& v, od::json_type& t, bool& null) {
  null = false;
  if (auto e = v.type().get(t)) return syntaxError(e);
  if (t == od::json_type::null) {
    if (auto e = v.is_null().get(null)) return syntaxError(e);
    if (!null) return syntaxError(simdjson::N_ATOM_ERROR);
  }
  return {};
}

// Checks that a value is of the kind a field takes; a null leaves the field
// as it is (`null` is then set and no error returned).
Error expectKind(od::value& v, std::string_view field, od::json_type want, std::string_view type,
                 bool& null) {
  od::json_type t;
  if (auto err = kindOf(v, t, null)) return err;
  if (!null && t != want) return cannotUnmarshal(kindName(t), field, type);
  return {};
}

template <class T>
Error readInt(od::value v, std::string_view field, std::string_view type, T& out) {
  bool null;
  if (auto err = expectKind(v, field, od::json_type::number, type, null); err || null) return err;
  std::string_view raw = trimRight(v.raw_json_token());
  if constexpr (std::is_unsigned_v<T>) {
    uint64_t x;
    auto e = v.get_uint64().get(x);
    if (e == simdjson::NUMBER_ERROR) return syntaxError(e);
    if (e || x > std::numeric_limits<T>::max())
      return cannotUnmarshal("number " + std::string(raw), field, type);
    out = static_cast<T>(x);
  } else {
    int64_t x;
    auto e = v.get_int64().get(x);
    if (e == simdjson::NUMBER_ERROR) return syntaxError(e);
    if (e || x > std::numeric_limits<T>::max() || x < std::numeric_limits<T>::min())
      return cannotUnmarshal("number " + std::string(raw), field, type);
    out = static_cast<T>(x);
  }
  return {};
}

Error readFloat(od::value v, std::string_view field, double& out) {
  bool null;
  if (auto err = expectKind(v, field, od::json_type::number, "float64", null); err || null) return err;
  if (auto e = v.get_double().get(out)) return syntaxError(e);
  return {};
}

Error readString(od::value v, std::string_view field, std::string& out) {
  bool null;
  if (auto err = expectKind(v, field, od::json_type::string, "string", null); err || null) return err;
  std::string_view s;
  if (auto e = v.get_string().get(s)) return syntaxError(e);
  out.assign(s);
  return {};
}

Error readBool(od::value v, std::string_view field, bool& out) {
  bool null;
  if (auto err = expectKind(v, field, od::json_type::boolean, "bool", null); err || null) return err;
  if (auto e = v.get_bool().get(out)) return syntaxError(e);
  return {};
}

// The complete raw text of a value (quotes included), consuming it. Value
// forms with a reader of their own are handed this text.
Error rawValue(od::value v, std::string_view& raw) {
  od::json_type t;
  if (auto e = v.type().get(t)) return syntaxError(e);
  if (t == od::json_type::object) {
    od::object obj;
    if (auto e = v.get_object().get(obj)) return syntaxError(e);
    if (auto e = obj.raw_json().get(raw)) return syntaxError(e);
    return {};
  }
  if (t == od::json_type::array) {
    od::array arr;
    if (auto e = v.get_array().get(arr)) return syntaxError(e);
    if (auto e = arr.raw_json().get(raw)) return syntaxError(e);
    return {};
  }
  raw = trimRight(v.raw_json_token());
  return skipValue(v, 0);
}

template <class Form>
Error readForm(od::value v, Form& out) {
  std::string_view raw;
  if (auto err = rawValue(v, raw)) return err;
  return out.UnmarshalJSON(raw);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Index of the field for `key`: an exact match first, else the first key
// equal regardless of case; -1 for an unknown key.
template <size_t N>
int matchKey(std::string_view key, const std::array<std::string_view, N>& keys) {
  for (size_t i = 0; i < N; i++)
    if (keys[i] == key) return static_cast<int>(i);
  for (size_t i = 0; i < N; i++)
    if (equalFold(keys[i], key)) return static_cast<int>(i);
  return -1;
}

// Runs `onField(index, value)` for every key of the object; unknown keys are
// validated and skipped.
template <size_t N, class F>
Error forEachField(od::object obj, const std::array<std::string_view, N>& keys, int depth, F&& onField) {
  if (depth > maxDepth) return Error::New("json: exceeded max depth");
  for (auto fr : obj) {
    od::field f;
    if (auto e = std::move(fr).get(f)) return syntaxError(e);
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return syntaxError(e);
    int idx = matchKey(key, keys);
    if (idx < 0) {
      if (auto err = skipValue(f.value(), depth + 1)) return err;
      continue;
    }
    if (auto err = onField(idx, f.value())) return err;
  }
  return {};
}

// Object of `v` in `obj`; `present` false for a JSON null.
Error objectOf(od::value& v, std::string_view field, std::string_view type, od::object& obj, bool& present) {
  od::json_type t;
  bool null;
  present = false;
  if (auto err = kindOf(v, t, null)) return err;
  if (null) return {};
  if (t != od::json_type::object) return cannotUnmarshal(kindName(t), field, type);
  if (auto e = v.get_object().get(obj)) return syntaxError(e);
  present = true;
  return {};
}

constexpr std::array<std::string_view, 13> rxpkKeys = {
    "time", "tmst", "freq", "chan", "rfch", "stat", "modu",
    "datr", "codr", "rssi", "lsnr", "size", "data"};

Error readRXPK(od::object obj, RXPK& r, int depth) {
  return forEachField(obj, rxpkKeys, depth, [&](int i, od::value v) -> Error {
    switch (i) {
      case 0: return readForm(v, r.Time);
      case 1: return readInt(v, "rxpk.tmst", "uint32", r.Tmst);
      case 2: return readFloat(v, "rxpk.freq", r.Freq);
      case 3: return readInt(v, "rxpk.chan", "uint8", r.Chan);
      case 4: return readInt(v, "rxpk.rfch", "uint8", r.RFCh);
      case 5: return readInt(v, "rxpk.stat", "int8", r.Stat);
      case 6: return readString(v, "rxpk.modu", r.Modu);
      case 7: return readForm(v, r.DatR);
      case 8: return readString(v, "rxpk.codr", r.CodR);
      case 9: return readInt(v, "rxpk.rssi", "int16", r.RSSI);
      case 10: return readFloat(v, "rxpk.lsnr", r.LSNR);
      case 11: return readInt(v, "rxpk.size", "uint16", r.Size);
      default: return readString(v, "rxpk.data", r.Data);
    }
  });
}

constexpr std::array<std::string_view, 13> statKeys = {
    "time", "lati", "long", "alti", "rxnb", "rxok", "rxfw", "ackr", "dwnb", "pfrm", "mail", "desc", "txnb"};

Error readStat(od::object obj, Stat& s, int depth) {
  return forEachField(obj, statKeys, depth, [&](int i, od::value v) -> Error {
    switch (i) {
      case 0: return readForm(v, s.Time);
      case 1: return readFloat(v, "stat.lati", s.Lati);
      case 2: return readFloat(v, "stat.long", s.Long);
      case 3: return readInt(v, "stat.alti", "int32", s.Alti);
      case 4: return readInt(v, "stat.rxnb", "uint32", s.RXNb);
      case 5: return readInt(v, "stat.rxok", "uint32", s.RXOK);
      case 6: return readInt(v, "stat.rxfw", "uint32", s.RXFW);
      case 7: return readFloat(v, "stat.ackr", s.ACKR);
      case 8: return readInt(v, "stat.dwnb", "uint32", s.DWNb);
      case 9: return readString(v, "stat.pfrm", s.Pfrm);
      case 10: return readString(v, "stat.mail", s.Mail);
      case 11: return readString(v, "stat.desc", s.Desc);
      default: return readInt(v, "stat.txnb", "uint32", s.TXNb);
    }
  });
}

constexpr std::array<std::string_view, 15> txpkKeys = {
    "imme", "tmst", "time", "freq", "rfch", "powe", "modu", "datr",
    "codr", "fdev", "ipol", "prea", "size", "ncrc", "data"};

Error readTXPK(od::object obj, TXPK& t, int depth) {
  return forEachField(obj, txpkKeys, depth, [&](int i, od::value v) -> Error {
    switch (i) {
      case 0: return readBool(v, "txpk.imme", t.Imme);
      case 1: return readInt(v, "txpk.tmst", "uint32", t.Tmst);
      case 2: {
        // An optional value: null takes it away, anything else fills a new one.
        od::json_type kind;
        if (auto e = v.type().get(kind)) return syntaxError(e);
        if (kind == od::json_type::null) {
          bool null;
          if (auto err = kindOf(v, kind, null)) return err;
          t.Time.reset();
          return {};
        }
        t.Time.emplace();
        return readForm(v, *t.Time);
      }
      case 3: return readFloat(v, "txpk.freq", t.Freq);
      case 4: return readInt(v, "txpk.rfch", "uint8", t.RFCh);
      case 5: return readInt(v, "txpk.powe", "uint8", t.Powe);
      case 6: return readString(v, "txpk.modu", t.Modu);
      case 7: return readForm(v, t.DatR);
      case 8: return readString(v, "txpk.codr", t.CodR);
      case 9: return readInt(v, "txpk.fdev", "uint16", t.FDev);
      case 10: return readBool(v, "txpk.ipol", t.IPol);
      case 11: return readInt(v, "txpk.prea", "uint16", t.Prea);
      case 12: return readInt(v, "txpk.size", "uint16", t.Size);
      case 13: return readBool(v, "txpk.ncrc", t.NCRC);
      default: return readString(v, "txpk.data", t.Data);
    }
  });
}

// simdjson wants readable padding behind the text; datagram bodies are
// copied once into a per-thread buffer that has it.
template <class F>
Error parseDocument(std::string_view json, F&& onRoot) {
  thread_local od::parser parser;
  thread_local std::string padded;
  if (simdjson::validate_utf8(json.data(), json.size())) {
    padded.assign(json);
  } else {
    // simdjson refuses a document with any invalid UTF-8; each byte that
    // starts no valid sequence becomes U+FFFD, as Go's decoder reads it.
    // Outside a string the replacement is still a syntax error.
    padded.clear();
    for (size_t i = 0; i < json.size();) {
      size_t n = UTF8SequenceLength(json, i);
      if (n == 0) {
        padded += "\xef\xbf\xbd";
        i++;
      } else {
        padded.append(json.substr(i, n));
        i += n;
      }
    }
  }
  size_t length = padded.size();
  padded.resize(length + simdjson::SIMDJSON_PADDING);
  od::document doc;
  if (auto e = parser.iterate(padded.data(), length, padded.size()).get(doc)) return syntaxError(e);
  od::json_type t;
  if (auto e = doc.type().get(t)) return syntaxError(e);
  if (t == od::json_type::null) {
    bool null;
    if (auto e = doc.is_null().get(null)) return syntaxError(e);
    if (!null) return syntaxError(simdjson::N_ATOM_ERROR);
  } else if (t != od::json_type::object) {
    return cannotUnmarshal(kindName(t), "(root)", "object");
  } else {
    od::object obj;
    if (auto e = doc.get_object().get(obj)) return syntaxError(e);
    if (auto err = onRoot(obj)) return err;
  }
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
    return syntaxError(simdjson::TRAILING_CONTENT);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

bool AppendJSONFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[40];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  int exp = 0;
  if (size_t e = s.find('e'); e != std::string_view::npos) std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  if (v != 0 && (exp < -4 || exp >= 6)) {
    out.append(s);  // to_chars already writes a signed exponent of two digits or more
    return true;
  }
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, fix.ptr);
  return true;
}

std::string CompactTime::MarshalJSON() const {
  if (!Time) return std::string(zeroCompact);
  std::string out = "\"";
  appendCivil(out, *Time, 'T');
  int64_t ns = (Time->time_since_epoch() % seconds(1)).count();
  if (ns < 0) ns += 1'000'000'000;
  if (ns != 0) {
    char digits[10];
    for (int i = 8; i >= 0; i--) {
      digits[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int n = 9;
    while (digits[n - 1] == '0') n--;
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  }
  out += "Z\"";
  return out;
}

Error CompactTime::UnmarshalJSON(std::string_view raw) {
  std::string_view s;
  WallTime w;
  if (!unquote(raw, s)) return timeError(raw, "not a quoted RFC 3339 time");
  size_t pos = parseCivil(s, 'T', w);
  if (pos == 0) return timeError(raw, "cannot parse as RFC 3339 date and time");
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    size_t n = pos - start;
    if (n == 0 || n > 9) return timeError(raw, "bad fraction of a second");
    int64_t f = 0;
    for (size_t i = start; i < pos; i++) f = f * 10 + (s[i] - '0');
    for (size_t i = n; i < 9; i++) f *= 10;
    w.nanos = f;
  }
  int64_t offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else {
    unsigned hh, mm;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !digitsAt(zone, 1, 2, hh) || !digitsAt(zone, 4, 2, mm))
      return timeError(raw, "cannot parse zone as Z or ±hh:mm");
    if (hh > 23 || mm > 59) return timeError(raw, "time zone offset out of range");
    offset = static_cast<int64_t>(hh * 3600 + mm * 60) * (zone[0] == '-' ? -1 : 1);
  }
  if (auto why = checkCivil(w); !why.empty()) return timeError(raw, why);
  return assignTime(Time, raw, w, offset);
}

std::string ExpandedTime::MarshalJSON() const {
  if (!Time) return std::string(zeroExpanded);
  std::string out = "\"";
  appendCivil(out, floor<seconds>(*Time), ' ');
  out += " UTC\"";
  return out;
}

Error ExpandedTime::UnmarshalJSON(std::string_view raw) {
  std::string_view s;
  WallTime w;
  if (!unquote(raw, s)) return timeError(raw, "not a quoted time");
  size_t pos = parseCivil(s, ' ', w);
  if (pos == 0 || pos >= s.size() || s[pos] != ' ')
    return timeError(raw, "cannot parse as \"2006-01-02 15:04:05 MST\"");
  std::string_view zone = s.substr(pos + 1);
  if (!isZoneAbbrev(zone)) return timeError(raw, "cannot parse zone abbreviation");
  if (auto why = checkCivil(w); !why.empty()) return timeError(raw, why);
  int64_t offset = 0;
  if (zone != "UTC") {
    if (auto local = localOffset(zone, w)) offset = *local;
  }
  return assignTime(Time, raw, w, offset);
}

std::string DatR::MarshalJSON() const {
  std::string out;
  if (!LoRa.empty()) {
    out.reserve(LoRa.size() + 2);
    out += '"';
    out += LoRa;
    out += '"';
  } else {
    appendInt(out, FSK);
  }
  return out;
}

Error DatR::UnmarshalJSON(std::string_view raw) {
  bool digits = !raw.empty();
  for (char c : raw)
    if (c < '0' || c > '9') digits = false;
  if (digits) {
    uint32_t v;
    auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (r.ec == std::errc() && r.ptr == raw.data() + raw.size()) {
      FSK = v;
      return {};
    }
  }
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  LoRa.assign(raw);
  return {};
}

Result<std::string> PushDataPayload::MarshalJSON() const {
  std::string out;
  out.reserve(64 + RXPK.size() * 256);
  ObjectWriter root(out);
  if (!RXPK.empty()) {
    std::string& o = root.Key("rxpk");
    o += '[';
    for (size_t i = 0; i < RXPK.size(); i++) {
      if (i > 0) o += ',';
      ObjectWriter w(o);
      writeRXPK(w, RXPK[i]);
      w.End();
      if (auto err = w.Err()) return Unexpected(err);
    }
    o += ']';
  }
  if (Stat) {
    ObjectWriter w(root.Key("stat"));
    writeStat(w, *Stat);
    w.End();
    if (auto err = w.Err()) return Unexpected(err);
  }
  root.End();
  return out;
}

::ferrowick::Error PushDataPayload::UnmarshalJSON(std::string_view json) {
  static constexpr std::array<std::string_view, 2> keys = {"rxpk", "stat"};
  return parseDocument(json, [&](od::object obj) {
    return forEachField(obj, keys, 0, [&](int i, od::value v) -> ::ferrowick::Error {
      od::json_type t;
      bool null;
      if (auto err = kindOf(v, t, null)) return err;
      if (i == 0) {
        if (null) {
          RXPK.clear();
          return {};
        }
        if (t != od::json_type::array) return cannotUnmarshal(kindName(t), "rxpk", "[]RXPK");
        od::array arr;
        if (auto e = v.get_array().get(arr)) return syntaxError(e);
        RXPK.clear();
        for (auto er : arr) {
          od::value el;
          if (auto e = std::move(er).get(el)) return syntaxError(e);
          gateway::RXPK& r = RXPK.emplace_back();
          od::object o;
          bool present;
          if (auto err = objectOf(el, "rxpk", "RXPK", o, present)) return err;
          if (present)
            if (auto err = readRXPK(o, r, 2)) return err;
        }
        return {};
      }
      if (null) {
        Stat.reset();
        return {};
      }
      if (t != od::json_type::object) return cannotUnmarshal(kindName(t), "stat", "Stat");
      od::object o;
      if (auto e = v.get_object().get(o)) return syntaxError(e);
      if (!Stat) Stat.emplace();
      return readStat(o, *Stat, 1);
    });
  });
}

Result<std::string> PullRespPayload::MarshalJSON() const {
  std::string out;
  out.reserve(320);
  ObjectWriter root(out);
  ObjectWriter w(root.Key("txpk"));
  writeTXPK(w, TXPK);
  w.End();
  if (auto err = w.Err()) return Unexpected(err);
  root.End();
  return out;
}

::ferrowick::Error PullRespPayload::UnmarshalJSON(std::string_view json) {
  static constexpr std::array<std::string_view, 1> keys = {"txpk"};
  return parseDocument(json, [&](od::object obj) {
    return forEachField(obj, keys, 0, [&](int, od::value v) -> ::ferrowick::Error {
      od::object o;
      bool present;
      if (auto err = objectOf(v, "txpk", "TXPK", o, present)) return err;
      return present ? readTXPK(o, TXPK, 1) : ::ferrowick::Error{};
    });
  });
}

Result<std::string> TXACKPayload::MarshalJSON() const {
  std::string out;
  ObjectWriter root(out);
  ObjectWriter w(root.Key("txpk_ack"));
  w.String("error", TXPKACK.Error);
  w.End();
  root.End();
  return out;
}

::ferrowick::Error TXACKPayload::UnmarshalJSON(std::string_view json) {
  static constexpr std::array<std::string_view, 1> keys = {"txpk_ack"};
  static constexpr std::array<std::string_view, 1> ackKeys = {"error"};
  return parseDocument(json, [&](od::object obj) {
    return forEachField(obj, keys, 0, [&](int, od::value v) -> ::ferrowick::Error {
      od::object o;
      bool present;
      if (auto err = objectOf(v, "txpk_ack", "TXPKACK", o, present)) return err;
      if (!present) return {};
      return forEachField(o, ackKeys, 1, [&](int, od::value ev) {
        return readString(ev, "txpk_ack.error", TXPKACK.Error);
      });
    });
  });
}

}  // namespace ferrowick::gateway
