// The two time forms of the packet-forwarder objects.
#include "gateway/structs.h"

#include <charconv>
#include <chrono>
#include <ctime>

namespace ferrowick::gateway {

namespace {

using namespace std::chrono;

// Whole JSON tokens, quotes included, for an absent time; assignTime turns the same instant back
// into an empty optional, so absence survives a round trip.
constexpr std::string_view zeroCompact = "\"0001-01-01T00:00:00Z\"";
constexpr std::string_view zeroExpanded = "\"0001-01-01 00:00:00 UTC\"";

void append2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void appendCivil(std::string& out, TimePoint t, char sep) {
  // floor rounds to the earlier day even before 1970, so the remainder is never negative: one
  // nanosecond before the epoch gives 1969-12-31 and 23:59:59.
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

// After a failure out may hold a partial value, such as 1 for "1x", so it counts only when the
// result is true.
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
  // The length test precedes the separator tests, so || stops on short text before s[16] or
  // another index runs past its end.
  if (!digitsAt(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != sep ||
      s[13] != ':' || s[16] != ':')
    return 0;
  if (!digitsAt(s, 5, 2, w.month) || !digitsAt(s, 8, 2, w.day) || !digitsAt(s, 11, 2, w.hour) ||
      !digitsAt(s, 14, 2, w.minute) || !digitsAt(s, 17, 2, w.second))
    return 0;
  w.year = static_cast<int>(y);
  // 19 is the length of the form; whatever follows is left to the caller to judge.
  return 19;
}

// Checks the ranges of the fields; empty text when valid.
std::string_view checkCivil(const WallTime& w) {
  if (w.month < 1 || w.month > 12) return "month out of range";
  year_month_day ymd{year{w.year}, month{w.month}, day{w.day}};
  // ok() knows month lengths and leap years: 2023-02-29 fails, 2024-02-29 passes.
  if (!ymd.ok()) return "day out of range";
  if (w.hour > 23) return "hour out of range";
  if (w.minute > 59) return "minute out of range";
  if (w.second > 59) return "second out of range";
  return {};
}

// The offset counts too: 0001-01-01T00:00:00+01:00 is not the zero time and ends as a year out of
// range.
bool isZeroTime(const WallTime& w, int64_t offsetSeconds) {
  return w.year == 1 && w.month == 1 && w.day == 1 && w.hour == 0 && w.minute == 0 &&
         w.second == 0 && w.nanos == 0 && offsetSeconds == 0;
}

// Nanosecond time points only span about 1677-09 to 2262-04; whole years
// inside that span are accepted.
bool representable(const WallTime& w) { return w.year >= 1678 && w.year <= 2261; }

TimePoint toTimePoint(const WallTime& w, int64_t offsetSeconds) {
  sys_days d{year_month_day{year{w.year}, month{w.month}, day{w.day}}};
  // Offsets count east of UTC, so they are subtracted: 12:00 at +02:00 has offset 7200 and becomes
  // 10:00.
  return TimePoint(d) + hours(w.hour) + minutes(w.minute) + seconds(w.second) +
         nanoseconds(w.nanos) - seconds(offsetSeconds);
}

// The end of every time form's decoding: the zero time stands for "no
// time", anything else must fit a time point.
Error assignTime(std::optional<TimePoint>& out, std::string_view raw, const WallTime& w,
                 int64_t offset) {
  // Must come before the range test, which would refuse year 1.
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
  // The size test keeps a lone quote from serving as both ends. Escapes are not decoded; inner is
  // a view into raw and lives no longer than it.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  inner = raw.substr(1, raw.size() - 2);
  return true;
}

// Offset (seconds east of UTC) that the local zone gives the abbreviation
// `abbr` for the wall-clock time `w`, if the local zone uses it.
std::optional<int64_t> localOffset(std::string_view abbr, const WallTime& w) {
  // tzset rereads TZ, so a changed zone counts from the next datagram on.
  tzset();
  // tzname holds the standard name first, then the daylight one; if both are equal, standard time
  // is used.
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
    // The abbreviation, not the date, tells mktime whether the clock reads standard or daylight
    // time.
    tm.tm_isdst = dst;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    // The wall clock read as UTC, less the true instant, is the offset: for 12:00 CET mktime gives
    // 11:00 UTC, so the result is 3600.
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

}  // namespace

std::string CompactTime::MarshalJSON() const {
  if (!Time) return std::string(zeroCompact);
  std::string out = "\"";
  appendCivil(out, *Time, 'T');
  int64_t ns = (Time->time_since_epoch() % seconds(1)).count();
  // Before 1970 the remainder is negative; adding a second matches the floored seconds already
  // written, so -1 becomes 999999999 after 23:59:59.
  if (ns < 0) ns += 1'000'000'000;
  if (ns != 0) {
    char digits[10];
    // Fills nine digits from the right, so 5000000 gives 005000000 and, trimmed, .005. As ns is
    // not 0, some digit stops the trimming.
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

// Time is written only once the checks have passed, so a failed call leaves the earlier value.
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
    // Scales the digits to nanoseconds: .5 gives 5, then eight multiplications give 500000000.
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
    // The sign covers hours and minutes alike: -05:30 gives -(18000 + 1800) = -19800.
    offset = static_cast<int64_t>(hh * 3600 + mm * 60) * (zone[0] == '-' ? -1 : 1);
  }
  // Has to pass before the calendar conversion, which would turn 30 February into a day in March
  // instead of failing.
  if (auto why = checkCivil(w); !why.empty()) return timeError(raw, why);
  return assignTime(Time, raw, w, offset);
}

std::string ExpandedTime::MarshalJSON() const {
  if (!Time) return std::string(zeroExpanded);
  std::string out = "\"";
  // This form carries no fraction: 12:00:00.9 is written as 12:00:00.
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
    // An abbreviation the local zone does not use leaves offset 0, so the time is read as UTC.
    if (auto local = localOffset(zone, w)) offset = *local;
  }
  return assignTime(Time, raw, w, offset);
}


}  // namespace ferrowick::gateway
