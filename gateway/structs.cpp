/*
 * Turns the JSON bodies of gateway datagrams into payload structs and back. For rxpk, stat and
 * txpk objects, a table built from pointers to members gives each key its reader and writer.
 * Reading goes from parseDocument through forEachField to the entry's read function and readValue,
 * which picks the parser by the member's C++ type. Writing nests ObjectWriters that append to one
 * shared string, so an inner writer has to End before the outer one goes on.
 */
#include "gateway/structs.h"

#include <array>
#include <optional>
#include <type_traits>

#include "gateway/json_reader.h"
#include "gateway/json_writer.h"

namespace ferrowick::gateway {

namespace {

using namespace json;

// One field of a record: its key, the name its errors give it, and how it
// is read and written. Each record's fields are listed once, in protocol
// order, in a table of these that drives both its reader and its writer.
template <class R>
struct Field {
  std::string_view key;
  std::string_view path;  // "rxpk.freq"
  Error (*read)(od::value, std::string_view path, R&);
  void (*write)(ObjectWriter&, std::string_view key, const R&);
};

enum class Omit { Never, WhenEmpty };

// An integer type used in a record needs a line here, as an unlisted one would reach the end
// without a return value.
template <class T>
constexpr std::string_view intTypeName() {
  if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  if constexpr (std::is_same_v<T, int8_t>) return "int8";
  if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  if constexpr (std::is_same_v<T, int16_t>) return "int16";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The branch is chosen at compile time from the member's type. bool has to be tested before the
// integers, because std::is_integral holds for it too. R plays no part in the choice and is only
// passed on in the recursion.
template <class R, class T>
Error readValue(od::value v, std::string_view path, T& f) {
  if constexpr (std::is_same_v<T, bool>) {
    return readBool(v, path, f);
  } else if constexpr (std::is_integral_v<T>) {
    return readInt(v, path, intTypeName<T>(), f);
  } else if constexpr (std::is_same_v<T, double>) {
    return readFloat(v, path, f);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return readString(v, path, f);
  } else if constexpr (IsOptional<T>::value) {
    // An optional value: null takes it away, anything else fills a new one.
    od::json_type kind;
    if (auto e = v.type().get(kind)) return syntaxError(e);
    if (kind == od::json_type::null) {
      bool null;
      if (auto err = kindOf(v, kind, null)) return err;
      f.reset();
      return {};
    }
    // Starts from a default value, so nothing of an earlier one survives, then reads by the inner
    // type: a std::optional<double> ends in readFloat. If that fails, the optional stays filled.
    f.emplace();
    return readValue<R>(v, path, *f);
  } else {
    return readForm(v, f);  // a value form with a reader of its own
  }
}

// An optional is empty only when it holds nothing, so one holding 0 is still written, while a
// plain integer 0 in a WhenEmpty field is left out.
template <class T>
bool isEmpty(const T& v) {
  if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else
    return v == T{};
}

template <class T>
void writeValue(ObjectWriter& w, std::string_view key, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(key, v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Int(key, v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Float(key, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(key, v);
  } else if constexpr (std::is_same_v<T, gateway::DatR>) {
    w.DatR(key, v);
  } else if constexpr (IsOptional<T>::value) {
    // Needs a value to be there; a WhenEmpty field ensures it, since its writer returns before
    // reaching this.
    writeValue(w, key, *v);
  } else {
    w.Key(key) += v.MarshalJSON();
  }
}

// Splits a pointer to member into its record and its value type, so that field<&RXPK::Freq> needs
// no further type arguments. Only the specialisation is defined, so other arguments do not
// compile.
template <auto M>
struct Member;
template <class R, class T, T R::*M>
struct Member<M> {
  using Record = R;
  using Type = T;
};

template <auto M, Omit omit = Omit::Never>
constexpr Field<typename Member<M>::Record> field(std::string_view key, std::string_view path) {
  using R = typename Member<M>::Record;
  using T = typename Member<M>::Type;
  // M is a template argument, not a captured value, so both lambdas capture nothing and convert to
  // the plain function pointers Field holds.
  return {key, path, [](od::value v, std::string_view p, R& r) { return readValue<R, T>(v, p, r.*M); },
          [](ObjectWriter& w, std::string_view k, const R& r) {
            if constexpr (omit == Omit::WhenEmpty)
              if (isEmpty(r.*M)) return;
            writeValue(w, k, r.*M);
          }};
}

constexpr auto E = Omit::WhenEmpty;

// An entry's position is the index forEachField hands to its callback, and table order is the
// order written: moving an entry changes the output but not which member a key fills.
const Field<RXPK> rxpkFields[] = {
    field<&RXPK::Time>("time", "rxpk.time"),   field<&RXPK::Tmst>("tmst", "rxpk.tmst"),
    field<&RXPK::Freq>("freq", "rxpk.freq"),   field<&RXPK::Chan>("chan", "rxpk.chan"),
    field<&RXPK::RFCh>("rfch", "rxpk.rfch"),   field<&RXPK::Stat>("stat", "rxpk.stat"),
    field<&RXPK::Modu>("modu", "rxpk.modu"),   field<&RXPK::DatR>("datr", "rxpk.datr"),
    field<&RXPK::CodR>("codr", "rxpk.codr"),   field<&RXPK::RSSI>("rssi", "rxpk.rssi"),
    field<&RXPK::LSNR>("lsnr", "rxpk.lsnr"),   field<&RXPK::Size>("size", "rxpk.size"),
    field<&RXPK::Data>("data", "rxpk.data"),
};

const Field<Stat> statFields[] = {
    field<&Stat::Time>("time", "stat.time"), field<&Stat::Lati>("lati", "stat.lati"),
    field<&Stat::Long>("long", "stat.long"), field<&Stat::Alti>("alti", "stat.alti"),
    field<&Stat::RXNb>("rxnb", "stat.rxnb"), field<&Stat::RXOK>("rxok", "stat.rxok"),
    field<&Stat::RXFW>("rxfw", "stat.rxfw"), field<&Stat::ACKR>("ackr", "stat.ackr"),
    field<&Stat::DWNb>("dwnb", "stat.dwnb"), field<&Stat::TXNb>("txnb", "stat.txnb"),
    field<&Stat::Pfrm>("pfrm", "stat.pfrm"), field<&Stat::Mail>("mail", "stat.mail"),
    field<&Stat::Desc>("desc", "stat.desc"),
};

const Field<TXPK> txpkFields[] = {
    field<&TXPK::Imme>("imme", "txpk.imme"),    field<&TXPK::Tmst, E>("tmst", "txpk.tmst"),
    field<&TXPK::Time, E>("time", "txpk.time"), field<&TXPK::Freq>("freq", "txpk.freq"),
    field<&TXPK::RFCh>("rfch", "txpk.rfch"),    field<&TXPK::Powe>("powe", "txpk.powe"),
    field<&TXPK::Modu>("modu", "txpk.modu"),    field<&TXPK::DatR>("datr", "txpk.datr"),
    field<&TXPK::CodR, E>("codr", "txpk.codr"), field<&TXPK::FDev, E>("fdev", "txpk.fdev"),
    field<&TXPK::IPol>("ipol", "txpk.ipol"),    field<&TXPK::Prea, E>("prea", "txpk.prea"),
    field<&TXPK::Size>("size", "txpk.size"),    field<&TXPK::NCRC, E>("ncrc", "txpk.ncrc"),
    field<&TXPK::Data>("data", "txpk.data"),
};

// The depth is 0 for the root object, 1 for an object directly under it and 2 for an element of
// the rxpk array.
template <class R, size_t N>
Error readRecord(od::object obj, R& r, int depth, const Field<R> (&fields)[N]) {
  return forEachField(obj, fields, depth,
                      [&](int i, od::value v) { return fields[i].read(v, fields[i].path, r); });
}

template <class R, size_t N>
void writeRecord(ObjectWriter& w, const R& r, const Field<R> (&fields)[N]) {
  for (const auto& f : fields) f.write(w, f.key, r);
}

}  // namespace

std::string DatR::MarshalJSON() const {
  std::string out;
  if (!LoRa.empty()) {
    out.reserve(LoRa.size() + 2);
    out += '"';
    out += LoRa;
    out += '"';
  } else {
    AppendJSONInt(out, FSK);
  }
  return out;
}

// Takes the raw JSON token and returns no error for any input. 50000 goes to FSK; "SF7BW125" loses
// its quotes and goes to LoRa. Digits beyond uint32_t, such as 4294967296, make from_chars fail
// and are kept in LoRa as text.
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
  // An estimate to avoid regrowth, not a limit: eight records reserve 64 + 8 * 256 = 2112 bytes.
  out.reserve(64 + RXPK.size() * 256);
  ObjectWriter root(out);
  if (!RXPK.empty()) {
    std::string& o = root.Key("rxpk");
    o += '[';
    for (size_t i = 0; i < RXPK.size(); i++) {
      if (i > 0) o += ',';
      ObjectWriter w(o);
      writeRecord(w, RXPK[i], rxpkFields);
      w.End();
      // Asked after each record, so the first one that cannot be written ends the call and the
      // half-built text is dropped.
      if (auto err = w.Err()) return Unexpected(err);
    }
    o += ']';
  }
  if (Stat) {
    ObjectWriter w(root.Key("stat"));
    writeRecord(w, *Stat, statFields);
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
          // Added before the element is looked at, so one that objectOf reports as not present
          // still leaves a default record and positions match the array's. The reference stays
          // valid because nothing is added until the next round.
          gateway::RXPK& r = RXPK.emplace_back();
          od::object o;
          bool present;
          if (auto err = objectOf(el, "rxpk", "RXPK", o, present)) return err;
          if (!present) continue;
          // A number its field cannot hold costs only its own rxpk.
          auto err = forEachField(o, rxpkFields, 2, [&](int f, od::value fv) {
            ::ferrowick::Error e = rxpkFields[f].read(fv, rxpkFields[f].path, r);
            // Success leaves here too, as an empty e is not ErrNumberDoesNotFit. Other errors are
            // passed up; a misfit is kept in Unfit, the first one only, and the empty Error
            // returned lets reading go on. The stat and txpk objects have no such filter.
            if (!e.Is(ErrNumberDoesNotFit)) return e;
            if (!r.Unfit) r.Unfit = std::move(e);
            return ::ferrowick::Error{};
          });
          if (err) return err;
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
      // An existing Stat is read into rather than replaced, so members the object does not name
      // are left alone; RXPK, by contrast, is emptied first.
      if (!Stat) Stat.emplace();
      return readRecord(o, *Stat, 1, statFields);
    });
  });
}

Result<std::string> PullRespPayload::MarshalJSON() const {
  std::string out;
  out.reserve(320);
  ObjectWriter root(out);
  ObjectWriter w(root.Key("txpk"));
  writeRecord(w, TXPK, txpkFields);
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
      // When objectOf reports no object, TXPK stays as it was and no error is given.
      return present ? readRecord(o, TXPK, 1, txpkFields) : ::ferrowick::Error{};
    });
  });
}

Result<std::string> TXACKPayload::MarshalJSON() const {
  std::string out;
  ObjectWriter root(out);
  ObjectWriter w(root.Key("txpk_ack"));
  // Written without a test for emptiness, unlike the WhenEmpty fields of txpk.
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
      // The outer key list picks the object and ackKeys its member; each has one entry, so both
      // callbacks ignore the index.
      return forEachField(o, ackKeys, 1, [&](int, od::value ev) {
        return readString(ev, "txpk_ack.error", TXPKACK.Error);
      });
    });
  });
}

}  // namespace ferrowick::gateway
