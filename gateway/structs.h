#pragma once

// The JSON objects that packet forwarders put after the datagram header, and
// the value forms with JSON of their own (two time forms and the data rate).
//
// Each record's fields are listed once, in a table that drives both its
// reader and its writer (structs.cpp); the JSON reader, writer and the time
// forms live in json_reader, json_writer and time_forms.
//
// Writers emit keys in protocol order without whitespace and leave out the
// keys marked "omitted when empty". Readers ignore unknown keys, match keys
// exactly or else regardless of letter case, leave a field unchanged on a
// JSON null, and refuse numbers that do not fit the field's width (in an
// rxpk, that rxpk alone; see PushDataPayload). Readers are meant to be given
// a fresh object: they fill it as they go, and on an error the object may be
// partly filled.
//
// No state is kept between calls; every function may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/gw/packet.h"
#include "common/error.h"
#include "common/result.h"

namespace ferrowick::gateway {

// A point in time written as RFC 3339 in UTC ("2017-03-04T10:11:12.5Z").
// nullopt is the zero time, written "0001-01-01T00:00:00Z".
struct CompactTime {
  gw::Time Time;

  std::string MarshalJSON() const;
  // `raw` is the complete JSON value, quotes included. Accepts a fraction of
  // one to nine digits and a zone Z or ±hh:mm; anything else fails with
  // "parsing time ...". Instants outside the years 1678..2261 cannot be held
  // and fail too, except the zero time itself.
  Error UnmarshalJSON(std::string_view raw);
};

// A point in time written "2017-03-04 10:11:12 UTC". Reading takes the wall
// clock as UTC for UTC, GMT and any abbreviation the local zone does not use;
// an abbreviation of the local zone applies that zone's offset.
struct ExpandedTime {
  gw::Time Time;

  std::string MarshalJSON() const;
  Error UnmarshalJSON(std::string_view raw);
};

// A data rate: a LoRa text ("SF7BW125") or an FSK bit rate.
struct DatR {
  std::string LoRa;
  uint32_t FSK = 0;

  // The LoRa text between quotes, unescaped, or else FSK as a number. A LoRa
  // text that is not valid inside a JSON string makes the enclosing writer
  // fail.
  std::string MarshalJSON() const;
  // Never fails: digits that fit 32 bits go to FSK, anything else (with its
  // outer quotes stripped, not unescaped) to LoRa.
  Error UnmarshalJSON(std::string_view raw);
};

struct RXPK {
  CompactTime Time;
  uint32_t Tmst = 0;
  double Freq = 0;
  uint8_t Chan = 0;
  uint8_t RFCh = 0;
  int8_t Stat = 0;
  std::string Modu;
  gateway::DatR DatR;
  std::string CodR;
  int16_t RSSI = 0;
  double LSNR = 0;
  uint16_t Size = 0;
  std::string Data;

  // Set by the reader, in place of failing the whole payload, when a number
  // does not fit its field (the first such error; it Is
  // json::ErrNumberDoesNotFit). The record is then partly read and must not
  // be forwarded. Never written.
  ::ferrowick::Error Unfit;
};

struct Stat {
  ExpandedTime Time;
  double Lati = 0;
  double Long = 0;
  int32_t Alti = 0;
  uint32_t RXNb = 0;
  uint32_t RXOK = 0;
  uint32_t RXFW = 0;
  double ACKR = 0;
  uint32_t DWNb = 0;
  uint32_t TXNb = 0;
  std::string Pfrm;
  std::string Mail;
  std::string Desc;
};

struct TXPK {
  bool Imme = false;
  // Omitted when absent; 0 is a counter value like any other.
  std::optional<uint32_t> Tmst;
  std::optional<CompactTime> Time;
  double Freq = 0;
  uint8_t RFCh = 0;
  int8_t Powe = 0;  // dBm; the forwarder reads it as a signed byte
  std::string Modu;
  gateway::DatR DatR;
  std::string CodR;
  uint16_t FDev = 0;
  bool IPol = false;
  uint16_t Prea = 0;
  uint16_t Size = 0;
  bool NCRC = false;
  std::string Data;
};

struct TXPKACK {
  std::string Error;
};

// Each payload writes itself as one JSON object, or fails (a DatR text that
// is not valid JSON, a number that is not finite) with "json: ..." errors.
// Reading fails with "json: ..." errors for malformed JSON, a value of the
// wrong kind or a number that does not fit, or with a time parser error;
// except that a number that does not fit an rxpk's field marks only that
// rxpk (RXPK::Unfit) and reading goes on.
struct PushDataPayload {
  std::vector<gateway::RXPK> RXPK;
  std::optional<gateway::Stat> Stat;

  Result<std::string> MarshalJSON() const;
  ::ferrowick::Error UnmarshalJSON(std::string_view json);
};

struct PullRespPayload {
  gateway::TXPK TXPK;

  Result<std::string> MarshalJSON() const;
  ::ferrowick::Error UnmarshalJSON(std::string_view json);
};

struct TXACKPayload {
  gateway::TXPKACK TXPKACK;

  Result<std::string> MarshalJSON() const;
  ::ferrowick::Error UnmarshalJSON(std::string_view json);
};

// Floating-point number in the protocol's form: shortest round trip, in
// exponent form ("1e+06", "1.5e-05") at 10^6 and above or below 10^-4.
// Exposed for tests; false for a value that is not finite.
bool AppendJSONFloat(std::string& out, double v);

}  // namespace ferrowick::gateway
