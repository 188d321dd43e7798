/*
 * Turns instants into calendar fields and text and back, and does arithmetic on signed nanosecond
 * spans. A Time counts seconds from January 1 of year 1 plus nanoseconds in [0, 1e9), with a zone
 * offset and name fixed when it is made. Make sets these fields; calendar input passes through
 * FromWall first, which turns wall time into an instant. Format and ParseImpl walk a layout token
 * by token through NextStdChunk, so a new token has to be handled in all three. Zone names sit in
 * one mutex-guarded table for the life of the process, which lets a Time carry a plain pointer.
 */
#include "utils/time.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

namespace tarqo {

namespace {

// Seconds from January 1 of year 1 to January 1 1970 (both UTC).
constexpr int64_t kUnixToInternal = 62135596800;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;

// The first three letters of each month and weekday name double as its abbreviation in Format and
// Lookup, and the position is the month minus one or the weekday number, so spelling and order
// both matter.
const char* const kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Rounds toward negative infinity where C++ division rounds toward zero, so that instants before
// an epoch fall into the right day: FloorDiv(-1, 86400) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// The remainder of FloorDiv, in [0, b) for b > 0; a - FloorDiv(a, b) * b
// could overflow near the smallest 64-bit value.
int64_t FloorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last, where it shifts no other month.
  y -= m <= 2;
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  // Day within the March-based year, from 0. The fraction 153/5 gives the month lengths from March
  // on; January 1 has month index 10 and comes out as (1530 + 2) / 5 = 306.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between March 1 of year 0 and January
  // 1 1970. For 1970-01-01 the year is 1969, era 4, yoe 369, doe 135080, and 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and eras; day 0 gives era 4, doe
// 135080, yoe 369 and doy 306, which is January 1 1970.
void CivilFromDays(int64_t z, int64_t* year, int* month, int* day) {
  z += 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far in the era, so that dividing by 365 gives the year in
  // 0..399 even on the last day of a leap year.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = y + (*month <= 2);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be in 1..12, since it indexes the table unchecked; ParseImpl calls this only once
// its month has been checked or defaulted.
int DaysIn(int month, int64_t year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return days[month - 1];
}

// Zone names live for the whole process so that times can point at them.
const char* Intern(std::string_view name) {
  // Null stands for UTC throughout, and ZoneName turns it back into the text. An empty name is
  // different: it is stored as an empty string.
  if (name == "UTC") return nullptr;
  // The mutex and the set are allocated once and not destroyed, so names stay readable while the
  // process exits. A set's nodes do not move on insertion, so the pointers handed out earlier
  // remain valid as names are added.
  static std::mutex* mu = new std::mutex;
  static std::set<std::string, std::less<>>* names = new std::set<std::string, std::less<>>;
  std::lock_guard<std::mutex> lock(*mu);
  auto it = names->find(name);
  if (it == names->end()) it = names->emplace(name).first;
  return it->c_str();
}

// The local zone's offset and name at a Unix second.
void LocalZone(int64_t unixSec, int* offset, const char** name) {
  time_t t = static_cast<time_t>(unixSec);
  struct tm tm;
  // The conversion fails when the year does not fit struct tm; such an instant is then treated as
  // UTC, with offset 0 and a null name.
  if (localtime_r(&t, &tm) == nullptr) {
    *offset = 0;
    *name = nullptr;
    return;
  }
  *offset = static_cast<int>(tm.tm_gmtoff);
  *name = Intern(tm.tm_zone ? tm.tm_zone : "");
}

// Go's time.quote: ASCII as is (with " and \ escaped), everything else as \x bytes.
std::string TimeQuote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  // Works byte by byte, so a multi-byte character becomes several escapes: the micro sign comes
  // out as \xc2\xb5.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// ---- Duration ----------------------------------------------------------

// Writes v/10^prec's fraction (".12345", trailing zeros dropped) before w.
void FmtFrac(char* buf, int* w, uint64_t* v, int prec) {
  // Digits come off the low end, so zeros are skipped until the first nonzero digit and the point
  // is written only if one was found. With v = 1500 and prec = 3, ".5" is written and v is left at
  // 1 for FmtInt.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = *v % 10;
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--*w] = '.';
}

void FmtInt(char* buf, int* w, uint64_t v) {
  // The loop below would write nothing for zero, yet "0.5s" and "1h0m0s" need the digit.
  if (v == 0) {
    buf[--*w] = '0';
    return;
  }
  while (v > 0) {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Both arguments must be non-negative. The doubling is done unsigned because x + x can pass the
// largest signed value.
bool LessThanHalf(int64_t x, int64_t y) {
  return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
}

}  // namespace

double Duration::Seconds() const {
  // Whole seconds and the remainder are converted apart, so a long span keeps more of its fraction
  // than one conversion of the full count would.
  return static_cast<double>(ns_ / 1000000000) + static_cast<double>(ns_ % 1000000000) / 1e9;
}
double Duration::Minutes() const {
  int64_t m = Minute.Nanoseconds();
  return static_cast<double>(ns_ / m) + static_cast<double>(ns_ % m) / (60 * 1e9);
}
double Duration::Hours() const {
  int64_t h = Hour.Nanoseconds();
  return static_cast<double>(ns_ / h) + static_cast<double>(ns_ % h) / (60 * 60 * 1e9);
}

// Fills the buffer from its end backwards, smallest unit first, so no length has to be known
// ahead. Below one second a single unit (ns, µs or ms) is used; from one second on, the form is
// hours, minutes and seconds.
std::string Duration::String() const {
  // The longest text, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(ns_);
  bool neg = ns_ < 0;
  // Negated as unsigned, because the smallest 64-bit value has no positive counterpart; its
  // magnitude 2^63 fits here.
  if (neg) u = 0 - u;
  if (u < static_cast<uint64_t>(Second.Nanoseconds())) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before the "s" for the unit's first letter; for zero it takes the digit
    // instead, giving "0s".
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      --w;  // "µ" is two bytes
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    FmtFrac(buf, &w, &u, prec);
    FmtInt(buf, &w, u);
  } else {
    buf[--w] = 's';
    FmtFrac(buf, &w, &u, 9);
    // FmtFrac has left whole seconds in u. For 5400 of them this writes "0", then "30m" and "1h"
    // go in front: "1h30m0s". Once a larger unit appears, the smaller ones are printed even when
    // zero.
    FmtInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Rounds toward zero, as the remainder takes the sign of ns_: -90s to a minute is -90 + 30 = -60s.
// A step of zero or less leaves the value unchanged.
Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  return Duration(ns_ - ns_ % m.ns_);
}

Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  int64_t d = ns_, r = d % m.ns_;
  if (d < 0) {
    r = -r;
    if (LessThanHalf(r, m.ns_)) return Duration(d + r);
    int64_t d1;
    if (!__builtin_sub_overflow(d - m.ns_, -r, &d1) && d1 < d) return Duration(d1);
    return MinDuration;
  }
  // A remainder of exactly half goes away from zero: 90s to a minute has r = 30s, which is not
  // less than half, so the result is 90 + 30 = 120s.
  if (LessThanHalf(r, m.ns_)) return Duration(d - r);
  int64_t d1;
  // Rounding up can pass the largest value, and the result then stays at MaxDuration instead of
  // wrapping.
  if (!__builtin_add_overflow(d, m.ns_ - r, &d1) && d1 > d) return Duration(d1);
  return MaxDuration;
}

Duration Duration::Abs() const {
  if (ns_ >= 0) return *this;
  // Negating the smallest value would overflow, so the nearest representable duration is returned.
  if (ns_ == INT64_MIN) return MaxDuration;
  return Duration(-ns_);
}

Result<Duration> ParseDuration(std::string_view orig) { return ParseDuration(orig, {}); }

// Reads an optional sign, then one or more number and unit pairs that are added up, as in "1h30m".
// The sign covers the whole sum, and errors quote the complete input rather than the part left
// over.
Result<Duration> ParseDuration(std::string_view orig, std::span<const DurationUnit> extra) {
  auto invalid = [&] { return Error::New("time: invalid duration " + TimeQuote(orig)); };
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, also after a sign.
  if (s == "0") return Duration();
  if (s.empty()) return invalid();
  // One more than the largest positive count: the magnitude is gathered unsigned up to 2^63 so
  // that the smallest negative duration can be read, and the positive case is narrowed at the end.
  constexpr uint64_t kLimit = uint64_t(1) << 63;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    size_t pl = s.size();
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Checked before multiplying, so the product cannot wrap and slip past the second check.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    s.remove_prefix(i);
    bool pre = pl != s.size();
    // Fraction.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl2 = s.size();
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        // Digits beyond what f can hold are still consumed but no longer counted. The scale stops
        // growing with them, so f / scale stays the right fraction.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      s.remove_prefix(j);
      post = pl2 != s.size();
    }
    // A lone "." has digits on neither side and is refused, while "1.s" and ".5s" are both
    // accepted.
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    // The unit runs up to the next digit or point, which is what separates "h" from "30m" in
    // "1h30m".
    for (; k < s.size(); k++) {
      char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return Error::New("time: missing unit in duration " + TimeQuote(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    // Microseconds have three spellings: "us", the micro sign U+00B5 and the Greek letter mu
    // U+03BC. The built-in names are compared first, so an entry in extra cannot redefine them.
    uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000;
    else if (u == "m") unit = 60ULL * 1000000000;
    else if (u == "h") unit = 3600ULL * 1000000000;
    else if (auto e = std::find_if(extra.begin(), extra.end(), [&](const DurationUnit& x) { return x.name == u; });
             e != extra.end())
      unit = static_cast<uint64_t>(e->length.Nanoseconds());
    else return Error::New("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
    // Dividing the limit tests the product before it is formed; with hours it lets 2562047 through
    // and refuses 2562048.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale is 10, which adds 5 * 360000000000 ns, or 30 minutes. The
      // result is cut to whole nanoseconds.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Negation happens in unsigned arithmetic, so a magnitude of exactly 2^63 becomes the smallest
  // duration. The check below refuses that magnitude for positive input.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

// ---- Time ---------------------------------------------------------------

Time Time::Make(int64_t absSec, int64_t nsec, Loc loc, std::string_view zone, int offset) {
  Time t;
  // Callers may pass nanoseconds outside a second, even negative ones: -1 takes one second away
  // and leaves 999999999. The other methods rely on nsec_ being in [0, 1e9).
  absSec += FloorDiv(nsec, kNanosPerSecond);
  nsec = FloorMod(nsec, kNanosPerSecond);
  t.sec_ = absSec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.loc_ = loc;
  if (loc == kUTC) {
    t.offset_ = 0;
    t.zone_ = nullptr;
  } else if (loc == kLocal) {
    int off;
    const char* name;
    // The zone rules are applied at this instant and the answer is stored, so a local Time keeps
    // its offset until it is passed through Make again.
    LocalZone(absSec - kUnixToInternal, &off, &name);
    t.offset_ = off;
    t.zone_ = name;
  } else {
    t.offset_ = offset;
    t.zone_ = Intern(zone);
  }
  return t;
}

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Make(ts.tv_sec + kUnixToInternal, ts.tv_nsec, kLocal, {}, 0);
}

Time Time::NowUTC() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Make(ts.tv_sec + kUnixToInternal, ts.tv_nsec, kUTC, {}, 0);
}

Time Time::Unix(int64_t sec, int64_t nsec) { return Make(sec + kUnixToInternal, nsec, kLocal, {}, 0); }
// Flooring keeps the part below a second non-negative: -1 ms becomes second -1 plus 999000000 ns.
Time Time::UnixMilli(int64_t msec) { return Unix(FloorDiv(msec, 1000), FloorMod(msec, 1000) * 1000000); }
Time Time::UnixMicro(int64_t usec) {
  return Unix(FloorDiv(usec, 1000000), FloorMod(usec, 1000000) * 1000);
}
Time Time::FromSystemClock(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(FloorDiv(ns, kNanosPerSecond), FloorMod(ns, kNanosPerSecond));
}

Time Time::FromWall(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec, Loc loc,
                    std::string_view zone, int offset) {
  // Normalise the month into 1..12, carrying into the year.
  int64_t m = static_cast<int64_t>(month) - 1;
  // Month 13 becomes January of the next year, and month 0 becomes December of the year before.
  year += FloorDiv(m, 12);
  m = FloorMod(m, 12);
  // Counting from the first of the month lets a day outside it run on into its neighbours: day 32
  // of January is February 1, and day 0 is the last day of December.
  int64_t days = DaysFromCivil(year, static_cast<int>(m + 1), 1) + (static_cast<int64_t>(day) - 1);
  int64_t wall = days * kSecondsPerDay + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(min) * 60 + sec;
  wall += FloorDiv(nsec, kNanosPerSecond);
  nsec = FloorMod(nsec, kNanosPerSecond);
  int64_t unix = wall;
  if (loc == kFixed) {
    // The offset is seconds east of UTC, so the instant lies that much before the wall time read
    // as UTC.
    unix -= offset;
  } else if (loc == kLocal) {
    // The offset in effect at the wall time; look again once moved, as Go does.
    int off;
    const char* name;
    LocalZone(wall, &off, &name);
    unix = wall - off;
    int off2;
    LocalZone(unix, &off2, &name);
    // Take a zone going from -5h to -4h at 07:00 UTC. Wall time 03:30 first gives -5h and 08:30
    // UTC, where -4h holds; the second try, 07:30 UTC, agrees with its own offset and is used.
    // Wall time 02:30 does not exist that day: the second try, 06:30 UTC, falls back to -5h, so
    // the first result stands and reads as 03:30.
    if (off2 != off) {
      int64_t alt = wall - off2;
      int off3;
      LocalZone(alt, &off3, &name);
      if (off3 == off2) unix = alt;
    }
  }
  return Make(unix + kUnixToInternal, nsec, loc, zone, offset);
}

Time Time::DateUTC(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec) {
  return FromWall(year, month, day, hour, min, sec, nsec, kUTC, {}, 0);
}
Time Time::DateLocal(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec) {
  return FromWall(year, month, day, hour, min, sec, nsec, kLocal, {}, 0);
}
Time Time::DateIn(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec,
                  std::string_view zoneName, int offsetSeconds) {
  return FromWall(year, month, day, hour, min, sec, nsec, kFixed, zoneName, offsetSeconds);
}

Time Time::UTC() const { return Make(sec_, nsec_, kUTC, {}, 0); }
Time Time::Local() const { return Make(sec_, nsec_, kLocal, {}, 0); }
Time Time::In(std::string_view zoneName, int offsetSeconds) const {
  return Make(sec_, nsec_, kFixed, zoneName, offsetSeconds);
}

int64_t Time::Unix() const { return sec_ - kUnixToInternal; }
// Wrapping arithmetic: an instant near either end of the range still gives
// back the value it was made from.
int64_t Time::UnixMilli() const {
  return static_cast<int64_t>(static_cast<uint64_t>(Unix()) * 1000ULL + static_cast<uint64_t>(nsec_ / 1000000));
}
int64_t Time::UnixMicro() const {
  return static_cast<int64_t>(static_cast<uint64_t>(Unix()) * 1000000ULL + static_cast<uint64_t>(nsec_ / 1000));
}
int64_t Time::UnixNano() const {
  return static_cast<int64_t>(static_cast<uint64_t>(Unix()) * 1000000000ULL + static_cast<uint64_t>(nsec_));
}
// Goes through a 64-bit nanosecond count, so it is meant for instants within about 292 years of
// 1970.
std::chrono::system_clock::time_point Time::ToSystemClock() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

// The year pointer is required; the other three may be null. All fields follow the wall clock of
// the stored offset, not UTC.
void Time::Civil(int64_t* year, int* month, int* day, int* yday) const {
  int64_t days = FloorDiv(WallSeconds() - kUnixToInternal, kSecondsPerDay);
  int m, d;
  CivilFromDays(days, year, &m, &d);
  if (month) *month = m;
  if (day) *day = d;
  // January 1 is day 1, hence the one added to the distance.
  if (yday) *yday = static_cast<int>(days - DaysFromCivil(*year, 1, 1)) + 1;
}

int64_t Time::Year() const {
  int64_t y;
  Civil(&y, nullptr, nullptr, nullptr);
  return y;
}
int Time::Month() const {
  int64_t y;
  int m;
  Civil(&y, &m, nullptr, nullptr);
  return m;
}
int Time::Day() const {
  int64_t y;
  int m, d;
  Civil(&y, &m, &d, nullptr);
  return d;
}
int Time::YearDay() const {
  int64_t y;
  int m, d, yd;
  Civil(&y, &m, &d, &yd);
  return yd;
}
int Time::Hour() const {
  // Time of day needs no calendar: the count starts at a midnight, so the floored remainder is the
  // seconds since the last midnight, also for negative counts.
  int64_t s = WallSeconds();
  return static_cast<int>(FloorMod(s, kSecondsPerDay) / 3600);
}
int Time::Minute() const {
  int64_t s = WallSeconds();
  return static_cast<int>(FloorMod(s, 3600) / 60);
}
int Time::Second() const {
  int64_t s = WallSeconds();
  return static_cast<int>(FloorMod(s, 60));
}
int Time::Weekday() const {
  // January 1 of year 1 was a Monday.
  int64_t days = FloorDiv(WallSeconds(), kSecondsPerDay);
  // Day 0 must give 1 for Monday, because the numbering starts with Sunday as 0, the order of
  // kLongDays.
  return static_cast<int>(FloorMod(days + 1, 7));
}
std::string_view Time::ZoneName() const { return zone_ ? std::string_view(zone_) : std::string_view("UTC"); }

Time Time::Add(Duration d) const {
  int64_t dsec = d.Nanoseconds() / kNanosPerSecond;
  // The remainder keeps the sign of d, so this may be negative or reach past a second; Make
  // carries it into the seconds.
  int64_t nsec = nsec_ + d.Nanoseconds() % kNanosPerSecond;
  return Make(sec_ + dsec, nsec, loc_, zone_ ? std::string_view(zone_) : std::string_view(), offset_);
}

Duration Time::Sub(const Time& u) const {
  // Computed in 128 bits because a gap of more than about 292 years does not fit 64 bits as
  // nanoseconds. Such gaps give MaxDuration or MinDuration.
  __int128 d = static_cast<__int128>(sec_ - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  if (d > INT64_MAX) return MaxDuration;
  if (d < INT64_MIN) return MinDuration;
  return Duration(static_cast<int64_t>(d));
}

// Moves the calendar fields and keeps the wall clock's time of day, so a day added across a clock
// change need not be 24 hours. A day past the end of the month runs over: January 31 2023 plus one
// month is February 31, which FromWall turns into March 3.
Time Time::AddDate(int64_t years, int64_t months, int64_t days) const {
  int64_t y;
  int m, d;
  Civil(&y, &m, &d, nullptr);
  int64_t s = WallSeconds();
  int64_t sod = FloorMod(s, kSecondsPerDay);
  return FromWall(y + years, static_cast<int>(m + months), static_cast<int>(d + days), static_cast<int>(sod / 3600),
                  static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60), nsec_, loc_,
                  zone_ ? std::string_view(zone_) : std::string_view(), offset_);
}

Time Time::Truncate(Duration d) const {
  if (d.Nanoseconds() <= 0) return *this;
  // Multiples of d are counted from January 1 of year 1 in UTC, not from the wall clock: an hour
  // step in a zone at +05:30 lands on half past. As that day was a Monday, a step of seven days
  // lands on Mondays.
  __int128 total = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_;
  __int128 r = total % d.Nanoseconds();
  // Makes the remainder non-negative, so instants before year 1 are also moved to the earlier
  // multiple.
  if (r < 0) r += d.Nanoseconds();
  return Add(Duration(-static_cast<int64_t>(r)));
}

Time Time::Round(Duration d) const {
  if (d.Nanoseconds() <= 0) return *this;
  __int128 total = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_;
  __int128 r128 = total % d.Nanoseconds();
  if (r128 < 0) r128 += d.Nanoseconds();
  int64_t r = static_cast<int64_t>(r128);
  // An instant exactly halfway goes to the later multiple.
  if (LessThanHalf(r, d.Nanoseconds())) return Add(Duration(-r));
  return Add(Duration(d.Nanoseconds() - r));
}

// Both functions compare with CLOCK_REALTIME, so a change of the system clock between the two
// readings shows up in the result.
Duration Since(const Time& t) { return Time::Now().Sub(t); }
Duration Until(const Time& t) { return t.Sub(Time::Now()); }

std::string_view MonthName(int month) {
  if (month < 1 || month > 12) return "%!Month()";
  return kLongMonths[month - 1];
}
std::string_view WeekdayName(int weekday) {
  if (weekday < 0 || weekday > 6) return "%!Weekday()";
  return kLongDays[weekday];
}

// ---- Layouts ------------------------------------------------------------

namespace {

// The tokens NextStdChunk recognises in a layout. The ISO8601 kinds come from the "Z07" family and
// write offset 0 as "Z"; the Num kinds come from "-07" and always write digits.
enum Std {
  kNone = 0,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  // A run of zeros fixes the number of digits written and read; a run of nines drops trailing
  // zeros on output and makes the whole fraction optional on input.
  kFracSecond0,
  kFracSecond9,
};

// The views point into the layout passed in, which must outlive the chunk. With std at kNone no
// token was found and prefix is the whole layout.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  int digits = 0;       // fractional seconds
  char separator = '.';  // fractional seconds
  std::string_view suffix;
};

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Splits the layout at its first standard token.
Chunk NextStdChunk(std::string_view layout) {
  auto at = [&](size_t i, Std std, size_t len) {
    Chunk c;
    c.prefix = layout.substr(0, i);
    c.std = std;
    c.suffix = layout.substr(i + len);
    return c;
  };
  // Near the end substr returns fewer characters, so the comparison fails without reading past the
  // layout.
  auto has = [&](size_t i, std::string_view what) { return layout.substr(i, what.size()) == what; };
  for (size_t i = 0; i < layout.size(); i++) {
    switch (layout[i]) {
      case 'J':
        if (has(i, "Jan")) {
          if (has(i, "January")) return at(i, kLongMonth, 7);
          // A lowercase letter after "Jan" makes it part of a word, so "Janet" stays literal text.
          // "Mon" is treated the same way below.
          if (!StartsWithLower(layout.substr(i + 3))) return at(i, kMonth, 3);
        }
        break;
      case 'M':
        if (layout.size() >= i + 3) {
          if (has(i, "Mon")) {
            if (has(i, "Monday")) return at(i, kLongWeekDay, 6);
            if (!StartsWithLower(layout.substr(i + 3))) return at(i, kWeekDay, 3);
          }
          if (has(i, "MST")) return at(i, kTZ, 3);
        }
        break;
      case '0':
        if (layout.size() >= i + 2 && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          // Indexed by the second digit: "01" is the month, "02" the day, "03" the hour of twelve,
          // "04" the minute, "05" the second and "06" the two-digit year.
          static const Std std0x[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
          return at(i, std0x[layout[i + 1] - '1'], 2);
        }
        if (layout.size() >= i + 3 && layout[i + 1] == '0' && layout[i + 2] == '2') return at(i, kZeroYearDay, 3);
        break;
      case '1':
        // "15" has to be tried before the bare "1", which would otherwise read it as a month
        // followed by a literal 5.
        if (layout.size() >= i + 2 && layout[i + 1] == '5') return at(i, kHour, 2);
        return at(i, kNumMonth, 1);
      case '2':
        if (has(i, "2006")) return at(i, kLongYear, 4);
        return at(i, kDay, 1);
      case '_':
        if (layout.size() >= i + 2 && layout[i + 1] == '2') {
          // "_2006" is a literal "_" followed by the long year.
          if (has(i + 1, "2006")) return at(i + 1, kLongYear, 4);
          return at(i, kUnderDay, 2);
        }
        if (layout.size() >= i + 3 && layout[i + 1] == '_' && layout[i + 2] == '2') return at(i, kUnderYearDay, 3);
        break;
      case '3':
        return at(i, kHour12, 1);
      case '4':
        return at(i, kMinute, 1);
      case '5':
        return at(i, kSecond, 1);
      case 'P':
        if (layout.size() >= i + 2 && layout[i + 1] == 'M') return at(i, kPM, 2);
        break;
      case 'p':
        if (layout.size() >= i + 2 && layout[i + 1] == 'm') return at(i, kpm, 2);
        break;
      case '-':
        // Longer forms come before their own beginnings: "-07" would match all of these and leave
        // the rest as literal text. The "Z" forms below follow the same order.
        if (has(i, "-070000")) return at(i, kNumSecondsTz, 7);
        if (has(i, "-07:00:00")) return at(i, kNumColonSecondsTZ, 9);
        if (has(i, "-0700")) return at(i, kNumTZ, 5);
        if (has(i, "-07:00")) return at(i, kNumColonTZ, 6);
        if (has(i, "-07")) return at(i, kNumShortTZ, 3);
        break;
      case 'Z':
        if (has(i, "Z070000")) return at(i, kISO8601SecondsTZ, 7);
        if (has(i, "Z07:00:00")) return at(i, kISO8601ColonSecondsTZ, 9);
        if (has(i, "Z0700")) return at(i, kISO8601TZ, 5);
        if (has(i, "Z07:00")) return at(i, kISO8601ColonTZ, 6);
        if (has(i, "Z07")) return at(i, kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) j++;
          // Only a run of one digit that ends here is a fractional second.
          if (!IsDigitAt(layout, j)) {
            Chunk c = at(i, ch == '0' ? kFracSecond0 : kFracSecond9, j - i);
            // The count leaves out the separator, so ".000" has three digits; Format and ParseImpl
            // add the separator back themselves.
            c.digits = static_cast<int>(j - (i + 1));
            c.separator = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  Chunk c;
  c.prefix = layout;
  return c;
}

// Pads with zeros to width digits, not counting the sign: -5 at width 4 gives "-0005". Longer
// numbers are not cut.
void AppendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b += '-';
    u = 0 - u;
  }
  char buf[24];
  int w = sizeof buf;
  do {
    buf[--w] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int n = static_cast<int>(sizeof buf) - w; n < width; n++) b += '0';
  b.append(buf + w, sizeof buf - w);
}

}  // namespace

// Copies the text before each token, writes the token's value and goes on with the rest. All
// fields are worked out once up front from the same wall time, so they agree with each other.
std::string Time::Format(std::string_view layout) const {
  std::string b;
  b.reserve(layout.size() + 10);
  int64_t year;
  int month, day, yday;
  Civil(&year, &month, &day, &yday);
  int64_t s = WallSeconds();
  int64_t sod = FloorMod(s, kSecondsPerDay);
  int hour = static_cast<int>(sod / 3600), min = static_cast<int>(sod / 60 % 60), sec = static_cast<int>(sod % 60);
  while (!layout.empty()) {
    Chunk c = NextStdChunk(layout);
    b += c.prefix;
    if (c.std == kNone) break;
    layout = c.suffix;
    switch (c.std) {
      case kYear: {
        int64_t y = year % 100;
        if (y < 0) y = -y;
        AppendInt(b, y, 2);
        break;
      }
      case kLongYear: AppendInt(b, year, 4); break;
      case kMonth: b.append(kLongMonths[month - 1], 3); break;
      case kLongMonth: b += kLongMonths[month - 1]; break;
      case kNumMonth: AppendInt(b, month, 0); break;
      case kZeroMonth: AppendInt(b, month, 2); break;
      case kWeekDay: b.append(kLongDays[Weekday()], 3); break;
      case kLongWeekDay: b += kLongDays[Weekday()]; break;
      case kDay: AppendInt(b, day, 0); break;
      case kUnderDay:
        if (day < 10) b += ' ';
        AppendInt(b, day, 0);
        break;
      case kZeroDay: AppendInt(b, day, 2); break;
      case kUnderYearDay:
        if (yday < 100) {
          b += ' ';
          if (yday < 10) b += ' ';
        }
        AppendInt(b, yday, 0);
        break;
      case kZeroYearDay: AppendInt(b, yday, 3); break;
      case kHour: AppendInt(b, hour, 2); break;
      case kHour12: {
        // Midnight and noon both leave 0 here and are shown as 12; only the AM or PM token tells
        // them apart.
        int hr = hour % 12;
        AppendInt(b, hr == 0 ? 12 : hr, 0);
        break;
      }
      case kZeroHour12: {
        int hr = hour % 12;
        AppendInt(b, hr == 0 ? 12 : hr, 2);
        break;
      }
      case kMinute: AppendInt(b, min, 0); break;
      case kZeroMinute: AppendInt(b, min, 2); break;
      case kSecond: AppendInt(b, sec, 0); break;
      case kZeroSecond: AppendInt(b, sec, 2); break;
      case kPM: b += hour >= 12 ? "PM" : "AM"; break;
      case kpm: b += hour >= 12 ? "pm" : "am"; break;
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumShortTZ:
      case kNumColonSecondsTZ: {
        bool iso = c.std == kISO8601TZ || c.std == kISO8601ColonTZ || c.std == kISO8601SecondsTZ ||
                   c.std == kISO8601ShortTZ || c.std == kISO8601ColonSecondsTZ;
        if (offset_ == 0 && iso) {
          b += 'Z';
          break;
        }
        // Offset in whole minutes: -12600 seconds gives -210, so a "-" is written, then 210 / 60 =
        // 03 and 210 % 60 = 30, making "-03:30" or "-0330".
        int zone = offset_ / 60;
        int absoffset = offset_;
        if (zone < 0) {
          b += '-';
          zone = -zone;
          absoffset = -absoffset;
        } else {
          b += '+';
        }
        AppendInt(b, zone / 60, 2);
        bool colon = c.std == kISO8601ColonTZ || c.std == kNumColonTZ || c.std == kISO8601ColonSecondsTZ ||
                     c.std == kNumColonSecondsTZ;
        if (colon) b += ':';
        if (c.std != kNumShortTZ && c.std != kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
        if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz || c.std == kNumColonSecondsTZ ||
            c.std == kISO8601ColonSecondsTZ) {
          if (c.std == kNumColonSecondsTZ || c.std == kISO8601ColonSecondsTZ) b += ':';
          AppendInt(b, absoffset % 60, 2);
        }
        break;
      }
      case kTZ: {
        std::string_view name = ZoneName();
        // A zone with an empty name, such as one parsed from a bare offset, is shown by its offset
        // instead, as in "+0530".
        if (!name.empty()) {
          b += name;
          break;
        }
        int zone = offset_ / 60;
        if (zone < 0) {
          b += '-';
          zone = -zone;
        } else {
          b += '+';
        }
        AppendInt(b, zone / 60, 2);
        AppendInt(b, zone % 60, 2);
        break;
      }
      case kFracSecond0:
      case kFracSecond9: {
        bool trim = c.std == kFracSecond9;
        // With nines a zero fraction writes nothing, not even the separator.
        if (trim && (c.digits == 0 || nsec_ == 0)) break;
        size_t start = b.size();
        b += c.separator;
        AppendInt(b, nsec_, 9);
        // All nine digits are written first and the surplus cut off, so the fraction is truncated,
        // not rounded: 999999999 ns under ".000" shows ".999".
        if (c.digits < 9) b.resize(b.size() - 9 + c.digits);
        if (trim) {
          while (b.size() > start && b.back() == '0') b.pop_back();
          if (b.size() > start && b.back() == c.separator) b.pop_back();
        }
        break;
      }
      case kNone: break;
    }
  }
  return b;
}

std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

namespace {

// Without a message the error names the value part and the layout part that did not fit; with one,
// the message follows the quoted value and the two parts are not used.
Error ParseError(std::string_view layout, std::string_view value, std::string_view layoutElem,
                 std::string_view valueElem, std::string_view message) {
  if (message.empty()) {
    return Error::New("parsing time " + TimeQuote(value) + " as " + TimeQuote(layout) + ": cannot parse " +
                      TimeQuote(valueElem) + " as " + TimeQuote(layoutElem));
  }
  return Error::New("parsing time " + TimeQuote(value) + std::string(message));
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Removes the literal prefix from value; blanks match any run of blanks.
bool Skip(std::string_view* value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // At least one blank is needed while value has text left; at its end the blanks of the
      // layout may go unmatched.
      if (!value->empty() && (*value)[0] != ' ') return false;
      prefix = CutSpace(prefix);
      *value = CutSpace(*value);
      continue;
    }
    if (value->empty() || (*value)[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value->remove_prefix(1);
  }
  return true;
}

// Takes one or two digits, or exactly two when fixed. On failure neither s nor out is touched.
bool GetNum(std::string_view* s, bool fixed, int* out) {
  if (!IsDigitAt(*s, 0)) return false;
  if (!IsDigitAt(*s, 1)) {
    if (fixed) return false;
    *out = (*s)[0] - '0';
    s->remove_prefix(1);
    return true;
  }
  *out = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
  s->remove_prefix(2);
  return true;
}

// Takes up to three digits for a day of the year, exactly three when fixed; on failure s and out
// stay as they were.
bool GetNum3(std::string_view* s, bool fixed, int* out) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigitAt(*s, i); i++) n = n * 10 + ((*s)[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  *out = n;
  s->remove_prefix(i);
  return true;
}

// Go's atoi: optional sign and decimal digits, nothing else.
bool Atoi(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (x > (uint64_t(1) << 62)) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = neg ? -static_cast<int64_t>(x) : static_cast<int64_t>(x);
  return true;
}

// Compares with the first len letters of each name, or with the whole name when len is 0, ignoring
// ASCII case. The index put out starts at 0, which is why callers add one for a month.
bool Lookup(const char* const* tab, int n, size_t len, std::string_view* val, int* out) {
  for (int i = 0; i < n; i++) {
    std::string_view v = len ? std::string_view(tab[i], len) : std::string_view(tab[i]);
    if (val->size() < v.size()) continue;
    bool ok = true;
    for (size_t k = 0; k < v.size() && ok; k++) {
      char c1 = (*val)[k], c2 = v[k];
      if (c1 != c2) {
        c1 |= 'a' - 'A';
        c2 |= 'a' - 'A';
        // Setting the case bit also makes some punctuation equal, such as "@" and "`", so a match
        // counts only between letters.
        ok = c1 == c2 && c1 >= 'a' && c1 <= 'z';
      }
    }
    if (ok) {
      *out = i;
      val->remove_prefix(v.size());
      return true;
    }
  }
  return false;
}

bool CommaOrPeriod(char c) { return c == '.' || c == ','; }

// Reads the separator and digits of a fraction (nbytes in all) as nanoseconds.
bool ParseNanoseconds(std::string_view value, size_t nbytes, int* ns, std::string* rangeErr) {
  if (!CommaOrPeriod(value[0])) return false;
  // The separator and nine digits are all that nanoseconds can hold; further digits are dropped,
  // not rounded.
  if (nbytes > 10) {
    value = value.substr(0, 10);
    nbytes = 10;
  }
  int64_t v;
  if (!Atoi(value.substr(1, nbytes - 1), &v)) return false;
  if (v < 0) {
    *rangeErr = "fractional second";
    return true;
  }
  // Scales the digits up to nanoseconds: ".25" has nbytes 3 and value 25, and seven
  // multiplications make 250000000.
  for (size_t i = 0; i < 10 - nbytes; i++) v *= 10;
  *ns = static_cast<int>(v);
  return true;
}

size_t ParseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  size_t i = 1;
  uint64_t x = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; i++) {
    x = x * 10 + static_cast<uint64_t>(value[i] - '0');
    if (x > 1000) return 0;
  }
  // A sign without digits or more than 23 hours is no offset, so the length is 0: in "GMT+24" the
  // zone is only "GMT".
  if (i == 1 || x > 23) return 0;
  return i;
}

// Finds how many bytes at the start look like a zone name, without knowing whether the zone
// exists. The two mixed-case names are tested first because the count of capitals below would miss
// them.
bool ParseTimeZone(std::string_view value, size_t* length) {
  if (value.size() < 3) return false;
  if (value.size() >= 4 && (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST")) {
    *length = 4;
    return true;
  }
  if (value.substr(0, 3) == "GMT") {
    *length = 3 + ParseSignedOffset(value.substr(3));
    return true;
  }
  if (value[0] == '+' || value[0] == '-') {
    *length = ParseSignedOffset(value);
    return *length > 0;
  }
  size_t nUpper = 0;
  // Looks one letter past the longest accepted name, so that a run of six or more capitals is
  // refused rather than cut to five.
  for (; nUpper < 6; nUpper++) {
    if (nUpper >= value.size()) break;
    char c = value[nUpper];
    if (c < 'A' || c > 'Z') break;
  }
  switch (nUpper) {
    case 5:
      if (value[4] == 'T') {
        *length = 5;
        return true;
      }
      return false;
    case 4:
      if (value[3] == 'T' || value.substr(0, 4) == "WITA") {
        *length = 4;
        return true;
      }
      return false;
    case 3:
      *length = 3;
      return true;
    default:
      return false;
  }
}

int DaysBefore(int month) {
  // The thirteenth entry lets ParseImpl ask for the month after December. The days are those of a
  // common year; the leap day is handled by the caller.
  static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
  return before[month - 1];
}

}  // namespace

// Differs from ParseInLocal only for a value that carries no zone: it is read as UTC here and as
// local time there.
Result<Time> Time::Parse(std::string_view layout, std::string_view value) { return ParseImpl(layout, value, false); }
Result<Time> Time::ParseInLocal(std::string_view layout, std::string_view value) {
  return ParseImpl(layout, value, true);
}

// First reads every token into plain fields, then checks the date as a whole, and last picks the
// zone. The date must wait for the end because a layout may put the day before the month or year.
Result<Time> Time::ParseImpl(std::string_view alayout, std::string_view avalue, bool defaultLocal) {
  std::string_view layout = alayout, value = avalue;
  std::string rangeErr;
  bool amSet = false, pmSet = false;
  int64_t year = 0;
  // -1 marks a field that was not read, so that a "0" in the input is still told apart and refused
  // as out of range.
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool utc = false;
  int zoneOffset = -1;
  std::string zoneName;

  for (;;) {
    Chunk c = NextStdChunk(layout);
    // The token as written in the layout, kept for error messages.
    std::string_view stdstr = layout.substr(c.prefix.size(), layout.size() - c.prefix.size() - c.suffix.size());
    if (!Skip(&value, c.prefix)) return ParseError(alayout, avalue, c.prefix, value, "");
    if (c.std == kNone) {
      if (!value.empty()) return ParseError(alayout, avalue, "", value, ": extra text: " + TimeQuote(value));
      break;
    }
    layout = c.suffix;
    // Some cases advance value before they know whether it fits, so errors quote this copy from
    // before the token.
    std::string_view hold = value;
    bool ok = true;
    switch (c.std) {
      case kYear: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        int64_t y;
        ok = Atoi(value.substr(0, 2), &y);
        value.remove_prefix(2);
        // Two-digit years from 69 on belong to the 1900s and the rest to the 2000s: 69 is 1969 and
        // 68 is 2068.
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case kLongYear:
        if (value.size() < 4 || !IsDigitAt(value, 0)) {
          ok = false;
          break;
        }
        ok = Atoi(value.substr(0, 4), &year);
        value.remove_prefix(4);
        break;
      case kMonth:
        ok = Lookup(kLongMonths, 12, 3, &value, &month);
        month++;
        break;
      case kLongMonth:
        ok = Lookup(kLongMonths, 12, 0, &value, &month);
        month++;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(&value, c.std == kZeroMonth, &month);
        if (ok && (month <= 0 || month > 12)) rangeErr = "month";
        break;
      case kWeekDay: {
        int wd;
        // The weekday must be a valid name but is then dropped; it is not compared with the date.
        ok = Lookup(kLongDays, 7, 3, &value, &wd);
        break;
      }
      case kLongWeekDay: {
        int wd;
        ok = Lookup(kLongDays, 7, 0, &value, &wd);
        break;
      }
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (c.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(&value, c.std == kZeroDay, &day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        for (int i = 0; i < 2; i++)
          if (c.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum3(&value, c.std == kZeroYearDay, &yday);
        break;
      case kHour:
        ok = GetNum(&value, false, &hour);
        if (hour < 0 || hour >= 24) rangeErr = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(&value, c.std == kZeroHour12, &hour);
        if (hour < 0 || hour > 12) rangeErr = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(&value, c.std == kZeroMinute, &min);
        if (min < 0 || min >= 60) rangeErr = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(&value, c.std == kZeroSecond, &sec);
        if (!ok) break;
        if (sec < 0 || sec >= 60) {
          rangeErr = "second";
          break;
        }
        // A fraction in the value that the layout does not ask for is read too.
        if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigitAt(value, 1)) {
          Chunk next = NextStdChunk(layout);
          // The next token will read the fraction itself; taking it here would leave that token
          // nothing to match.
          if (next.std == kFracSecond0 || next.std == kFracSecond9) break;
          size_t n = 2;
          while (n < value.size() && IsDigitAt(value, n)) n++;
          ok = ParseNanoseconds(value, n, &nsec, &rangeErr);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        if (p == (c.std == kPM ? "PM" : "pm")) pmSet = true;
        else if (p == (c.std == kPM ? "AM" : "am")) amSet = true;
        else ok = false;
        break;
      }
      case kISO8601TZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ColonSecondsTZ:
        // Only the "Z" layouts accept a literal Z; otherwise they go on to read digits like the
        // numeric ones.
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        [[fallthrough]];
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumColonSecondsTZ: {
        // Each branch checks the length and colons first and then cuts fixed positions. The
        // seconds default to "00" for layouts that have none.
        std::string_view sign, hh, mm, ss = "00";
        if (c.std == kISO8601ColonTZ || c.std == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (c.std == kNumShortTZ || c.std == kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00";
          value.remove_prefix(3);
        } else if (c.std == kISO8601ColonSecondsTZ || c.std == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int hr = 0, mi = 0, se = 0;
        ok = GetNum(&hh, true, &hr) && GetNum(&mm, true, &mi) && GetNum(&ss, true, &se);
        if (hr > 24) rangeErr = "time zone offset hour";
        if (mi > 60) rangeErr = "time zone offset minute";
        if (se > 60) rangeErr = "time zone offset second";
        zoneOffset = (hr * 60 + mi) * 60 + se;
        if (sign[0] == '-') zoneOffset = -zoneOffset;
        else if (sign[0] != '+') ok = false;
        break;
      }
      case kTZ: {
        // Tested ahead of ParseTimeZone so that UTC sets the flag and is not looked up as a name
        // of the local zone.
        if (value.substr(0, 3) == "UTC") {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        size_t n;
        if (!ParseTimeZone(value, &n)) {
          ok = false;
          break;
        }
        zoneName = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        size_t ndigit = 1 + static_cast<size_t>(c.digits);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        ok = ParseNanoseconds(value, ndigit, &nsec, &rangeErr);
        value.remove_prefix(ndigit);
        break;
      }
      case kFracSecond9: {
        // The fraction is optional here: with no separator and digit next, nothing is consumed and
        // nsec stays as it was.
        if (value.size() < 2 || !CommaOrPeriod(value[0]) || value[1] < '0' || value[1] > '9') break;
        size_t i = 0;
        while (i + 1 < value.size() && value[i + 1] >= '0' && value[i + 1] <= '9') i++;
        ok = ParseNanoseconds(value, 1 + i, &nsec, &rangeErr);
        value.remove_prefix(1 + i);
        break;
      }
      case kNone: break;
    }
    // Tested before ok so that a field of the right form but with an impossible value gets the
    // more exact message.
    if (!rangeErr.empty()) return ParseError(alayout, avalue, stdstr, value, ": " + rangeErr + " out of range");
    if (!ok) return ParseError(alayout, avalue, stdstr, hold, "");
  }
  // 12 PM stays 12 and 12 AM becomes 0; from 1 PM on, twelve is added. Done after the loop because
  // the AM or PM token may come before the hour.
  if (pmSet && hour < 12) hour += 12;
  else if (amSet && hour == 12) hour = 0;

  if (yday >= 0) {
    int d = 0, m = 0;
    // Day 60 of a leap year is February 29, which the common-year table lacks. Later days move
    // down by one, so day 61 is looked up as 60, March 1, and day 366 as 365.
    if (IsLeap(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        yday--;
      }
    }
    if (yday < 1 || yday > 365) return ParseError(alayout, avalue, "", value, ": day-of-year out of range");
    if (m == 0) {
      // Dividing by 31 gives the right month or the one before it, and the table corrects that.
      // For day 60 the guess is 59 / 31 + 1 = 2; as 59 days come before March, the month becomes 3
      // and the day 1.
      m = (yday - 1) / 31 + 1;
      if (DaysBefore(m + 1) < yday) m++;
      d = yday - DaysBefore(m);
    }
    // A month or day given as well must agree with the day of the year.
    if (month >= 0 && month != m) return ParseError(alayout, avalue, "", value, ": day-of-year does not match month");
    month = m;
    if (day >= 0 && day != d) return ParseError(alayout, avalue, "", value, ": day-of-year does not match day");
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  if (day < 1 || day > DaysIn(month, year)) return ParseError(alayout, avalue, "", value, ": day out of range");

  if (utc) return FromWall(year, month, day, hour, min, sec, nsec, kUTC, {}, 0);
  if (zoneOffset != -1) {
    // Reads the fields as UTC and then takes the offset away: 10:00 at +02:00 becomes 08:00 UTC.
    Time t = FromWall(year, month, day, hour, min, sec, nsec, kUTC, {}, 0);
    t = t.Add(Duration(-static_cast<int64_t>(zoneOffset) * kNanosPerSecond));
    // The local zone, when it had that offset (and name) at that time.
    int off;
    const char* name;
    LocalZone(t.Unix(), &off, &name);
    // Prefers the local zone when it fits, so the result carries its real name instead of a bare
    // offset.
    if (off == zoneOffset && (zoneName.empty() || (name && zoneName == name))) return t.Local();
    return t.In(zoneName, zoneOffset);
  }
  if (!zoneName.empty()) {
    Time t = FromWall(year, month, day, hour, min, sec, nsec, kUTC, {}, 0);
    // A name of the local zone at about that time gives its offset.
    for (int64_t guess : {t.Unix(), t.Unix() - 86400 * 183}) {
      int off;
      const char* name;
      LocalZone(guess, &off, &name);
      if (name && zoneName == name) {
        // The guesses, the second half a year earlier, can find the zone's summer or its winter
        // name. Local then looks the zone up again at the corrected instant.
        return t.Add(Duration(-static_cast<int64_t>(off) * kNanosPerSecond)).Local();
      }
    }
    int offset = 0;
    // "GMT+3" carries its own offset, 10800 seconds. Other names without a match keep offset 0, so
    // their wall time is taken as UTC under that name.
    if (zoneName.size() > 3 && zoneName.compare(0, 3, "GMT") == 0) {
      int64_t h = 0;
      Atoi(std::string_view(zoneName).substr(3), &h);
      offset = static_cast<int>(h * 3600);
    }
    return t.In(zoneName, offset);
  }
  return FromWall(year, month, day, hour, min, sec, nsec, defaultLocal ? kLocal : kUTC, {}, 0);
}

}  // namespace tarqo
