// time.*: parsing and formatting with Go's layouts, calendar fields in a
// time zone from the system's zoneinfo, date arithmetic and differences.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "rego/value/number.h"
#include "utils/sprintf.h"
#include "utils/time.h"

namespace rego {
namespace {

using namespace bi;
using tarqo::Error;
using tarqo::Time;

// --- time zones -----------------------------------------------------------

int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counting the year from March puts February last, so a leap day falls at the end and shifts no
  // other month. January and February therefore belong to the previous year.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 from a negative year before dividing
  // makes the truncating division round down, which keeps yoe within 0 to 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves day 0 to 1970-01-01. That date gives y 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}
bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// Plain integer division truncates toward zero, so one is taken off when there is a remainder and
// the signs differ: FloorDiv(-1, 1000000000) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// The time of nanoseconds since the epoch: whole seconds rounded down and the
// rest, without the product of the two overflowing near the ends of the range.
Time UnixNanos(int64_t ns) {
  // For ns = -1 the remainder is -1 and becomes 999999999, which pairs with the rounded-down
  // second -1. The nanosecond part is thus within 0 to 999999999 for times before the epoch too.
  int64_t rest = ns % 1000000000;
  if (rest < 0) rest += 1000000000;
  return Time::Unix(FloorDiv(ns, 1000000000), rest);
}

// A POSIX TZ rule (the footer of TZif files) for times after the last
// transition.
struct TZRule {
  // Julian1 is the "J" form, days 1 to 365 with February 29 left out. Julian0 is a bare day number
  // from 0 that counts it. MonthWeekDay is the "M" form, where week 5 stands for the last such
  // weekday of the month.
  enum Kind { Julian1, Julian0, MonthWeekDay } kind = MonthWeekDay;
  int day = 0, week = 0, mon = 0;
  int64_t time = 7200;  // seconds after local midnight
};
struct PosixTZ {
  // ParsePosixTZ sets this only once the text has been read with success. The other fields may be
  // half filled when it is false, so Lookup tests it before using them.
  bool valid = false;
  std::string stdName, dstName;
  int stdOff = 0, dstOff = 0;  // seconds east of UTC
  bool hasDST = false;
  TZRule start, end;
};

// Reads a zone abbreviation at *i and moves *i past it. The form in angle brackets may hold digits
// and signs, as in "<+03>-3"; the bare form stops at the first non-letter and needs at least three
// letters.
bool ParseTZName(std::string_view s, size_t* i, std::string* name) {
  if (*i < s.size() && s[*i] == '<') {
    size_t j = s.find('>', *i);
    if (j == std::string_view::npos) return false;
    *name = std::string(s.substr(*i + 1, j - *i - 1));
    *i = j + 1;
    return true;
  }
  size_t st = *i;
  while (*i < s.size() && std::isalpha(static_cast<unsigned char>(s[*i]))) (*i)++;
  *name = std::string(s.substr(st, *i - st));
  return *i - st >= 3;
}

// [+-]hh[:mm[:ss]] in seconds.
bool ParseTZOffset(std::string_view s, size_t* i, int64_t* out) {
  // The sign is kept aside and applied to the whole sum, so "-1:30" is -5400 seconds rather than
  // -3600 + 1800.
  int sign = 1;
  if (*i < s.size() && (s[*i] == '+' || s[*i] == '-')) sign = s[(*i)++] == '-' ? -1 : 1;
  int64_t parts[3] = {0, 0, 0};
  for (int k = 0; k < 3; k++) {
    size_t st = *i;
    while (*i < s.size() && std::isdigit(static_cast<unsigned char>(s[*i]))) parts[k] = parts[k] * 10 + (s[(*i)++] - '0');
    // Each part needs a digit, so an empty text or one ending in a colon, such as "5:", is
    // refused. "5:30" gives 5 * 3600 + 30 * 60 = 19800.
    if (*i == st) return false;
    if (k < 2 && *i < s.size() && s[*i] == ':') {
      (*i)++;
      continue;
    }
    break;
  }
  *out = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  return true;
}
// Reads one changeover rule and leaves *i on the first character after it, which lets ParsePosixTZ
// check the comma between the start and end rules itself.
bool ParseTZRule(std::string_view s, size_t* i, TZRule* r) {
  auto num = [&](int* v) {
    size_t st = *i;
    *v = 0;
    while (*i < s.size() && std::isdigit(static_cast<unsigned char>(s[*i]))) *v = *v * 10 + (s[(*i)++] - '0');
    return *i > st;
  };
  if (*i < s.size() && s[*i] == 'J') {
    (*i)++;
    r->kind = TZRule::Julian1;
    if (!num(&r->day)) return false;
  } else if (*i < s.size() && s[*i] == 'M') {
    (*i)++;
    r->kind = TZRule::MonthWeekDay;
    // "M3.2.0" is month 3, week 2, weekday 0 (Sunday). The bounds tests come before each
    // s[(*i)++], so a text cut short fails instead of reading past its end.
    if (!num(&r->mon) || *i >= s.size() || s[(*i)++] != '.' || !num(&r->week) || *i >= s.size() ||
        s[(*i)++] != '.' || !num(&r->day))
      return false;
  } else {
    r->kind = TZRule::Julian0;
    if (!num(&r->day)) return false;
  }
  // A rule without a "/time" part takes effect at 02:00 local time.
  r->time = 7200;
  if (*i < s.size() && s[*i] == '/') {
    (*i)++;
    if (!ParseTZOffset(s, i, &r->time)) return false;
  }
  return true;
}
// Reads texts such as "EST5EDT,M3.2.0,M11.1.0". A failure is reported only through valid staying
// false.
PosixTZ ParsePosixTZ(std::string_view s) {
  PosixTZ tz;
  size_t i = 0;
  int64_t off;
  if (s.empty() || !ParseTZName(s, &i, &tz.stdName) || !ParseTZOffset(s, &i, &off)) return tz;
  // The text counts hours west of UTC as positive while stdOff counts seconds east, hence the
  // negation: "EST5" gives 18000 and so -18000.
  tz.stdOff = static_cast<int>(-off);
  if (i == s.size()) {
    tz.valid = true;
    return tz;
  }
  if (!ParseTZName(s, &i, &tz.dstName)) return tz;
  // Daylight time is one hour ahead of standard time unless the text gives its own offset:
  // "EST5EDT" gives -18000 + 3600 = -14400.
  tz.dstOff = tz.stdOff + 3600;
  if (i < s.size() && s[i] != ',') {
    if (!ParseTZOffset(s, &i, &off)) return tz;
    tz.dstOff = static_cast<int>(-off);
  }
  if (i == s.size()) {
    // The United States' rule when none is given.
    size_t k = 0;
    std::string_view def = "M3.2.0,M11.1.0";
    ParseTZRule(def, &k, &tz.start);
    // The first call stops at the comma, which has to be stepped over before the second rule is
    // read.
    k++;
    ParseTZRule(def, &k, &tz.end);
  } else {
    if (s[i++] != ',' || !ParseTZRule(s, &i, &tz.start) || i >= s.size() || s[i++] != ',' || !ParseTZRule(s, &i, &tz.end))
      return tz;
  }
  tz.hasDST = true;
  tz.valid = true;
  return tz;
}
// Seconds since the epoch of the rule's moment in `year`, local to `off`.
int64_t RuleTime(int64_t year, const TZRule& r, int off) {
  int64_t day;  // days since the epoch
  switch (r.kind) {
    case TZRule::Julian1:
      // Day 60 is March 1 in each year under this form. In a leap year February 29 lies before it,
      // so days from 60 on move one further.
      day = DaysFromCivil(year, 1, 1) + r.day - 1 + (IsLeap(year) && r.day >= 60 ? 1 : 0);
      break;
    case TZRule::Julian0: day = DaysFromCivil(year, 1, 1) + r.day; break;
    default: {
      int64_t first = DaysFromCivil(year, r.mon, 1);
      // first % 7 can be negative before 1970. Adding 11, which is 4 for the Thursday plus 7,
      // keeps the sum positive, so the result is 0 (Sunday) to 6.
      int wdFirst = static_cast<int>(((first % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
      // Goes to the first wanted weekday on or after the 1st, then adds whole weeks. For M3.2.0 in
      // 2024, March 1 is a Friday (5), so the step is 2 + 7 days, to March 10.
      int64_t d = first + ((r.day - wdFirst + 7) % 7) + 7 * (r.week - 1);
      static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      // Week 5 can run past the month's end, and the loop below steps back to the last such
      // weekday. M10.5.0 in 2024 first lands on October 34 and comes back to October 27.
      int64_t dim = mdays[r.mon - 1] + (r.mon == 2 && IsLeap(year) ? 1 : 0);
      while (d >= first + dim) d -= 7;
      day = d;
    }
  }
  return day * 86400 + r.time - off;
}

// One zone's history: tx holds the transition instants and txType, index for index, the entry of
// types that starts at each. The footer covers times from the last transition on. Lookup's binary
// search needs tx in ascending order.
struct Zone {
  struct Type {
    int32_t off = 0;
    bool dst = false;
    std::string abbr;
  };
  // Local-time types, referred to by position from txType. With none at all, Lookup answers UTC.
  std::vector<Type> types;
  std::vector<int64_t> tx;
  std::vector<uint8_t> txType;
  PosixTZ footer;

  // The abbreviation and offset in effect at `t` (Unix seconds).
  std::pair<std::string, int> Lookup(int64_t t) const {
    // The cases are tried in order: no types, before the first transition, from the last one on by
    // the footer, and otherwise by search. Without a valid footer, late times reach the search too
    // and keep the last transition's type.
    if (types.empty()) return {"UTC", 0};
    if (tx.empty() || t < tx.front()) {
      // Before the first transition: the first standard-time type.
      for (const auto& ty : types)
        if (!ty.dst) return {ty.abbr, ty.off};
      // Reached when all the types are daylight time; the first one is as good a choice as there
      // is.
      return {types[0].abbr, types[0].off};
    }
    if (t >= tx.back() && footer.valid) {
      if (!footer.hasDST) return {footer.stdName, footer.stdOff};
      // 31556952 is the mean Gregorian year in seconds, 365.2425 * 86400. The quotient can be one
      // year off close to New Year, which the loop below settles by comparing t with the real year
      // limits.
      int64_t year = 1970 + FloorDiv(t + footer.stdOff, 31556952);
      // Adjust the estimate of the local year.
      for (int64_t y : {year - 1, year, year + 1}) {
        // a and b are the UTC instants of local midnight on January 1 of y and of the year after,
        // in standard time. The three candidates are fixed before the loop starts, so assigning
        // year inside it does not alter them.
        int64_t a = DaysFromCivil(y, 1, 1) * 86400 - footer.stdOff;
        int64_t b = DaysFromCivil(y + 1, 1, 1) * 86400 - footer.stdOff;
        if (t >= a && t < b) year = y;
      }
      // Daylight time begins while the standard clock is showing and ends while the daylight clock
      // is, so the two rules take different offsets.
      int64_t start = RuleTime(year, footer.start, footer.stdOff);
      int64_t end = RuleTime(year, footer.end, footer.dstOff);
      // In the southern hemisphere daylight time spans New Year, so start comes later in the year
      // than end. It is then in force everywhere except from end up to start.
      bool dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
      return dst ? std::pair<std::string, int>{footer.dstName, footer.dstOff}
                 : std::pair<std::string, int>{footer.stdName, footer.stdOff};
    }
    // upper_bound finds the first transition after t, and the one before it is in force, so a t
    // equal to a transition already has the new type. Times before tx.front() returned above,
    // which keeps the subtraction from going below zero.
    size_t k = static_cast<size_t>(std::upper_bound(tx.begin(), tx.end(), t) - tx.begin()) - 1;
    // A type number beyond the table falls back to type 0 rather than indexing out of range.
    const Type& ty = types[txType[k] < types.size() ? txType[k] : 0];
    return {ty.abbr, ty.off};
  }
};

// Reads a TZif file (versions 1 to 4).
bool ReadTZif(const std::string& data, Zone* z) {
  // The file stores its integers big-endian. The bytes go through unsigned char so that values
  // from 0x80 up are not sign-extended into the higher bits. Callers check the length first.
  auto be32 = [&](size_t p) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned char>(data[p])) << 24 |
                                static_cast<uint32_t>(static_cast<unsigned char>(data[p + 1])) << 16 |
                                static_cast<uint32_t>(static_cast<unsigned char>(data[p + 2])) << 8 |
                                static_cast<uint32_t>(static_cast<unsigned char>(data[p + 3])));
  };
  auto be64 = [&](size_t p) {
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(be32(p))) << 32 |
                                static_cast<uint32_t>(be32(p + 4)));
  };
  // The failing returns all come before the first write to z, so LoadZone can pass the same empty
  // Zone again for its next directory.
  if (data.size() < 44 || data.compare(0, 4, "TZif") != 0) return false;
  char version = data[4];
  size_t p = 0;
  auto counts = [&](size_t at, uint32_t c[6]) {
    for (int i = 0; i < 6; i++) c[i] = static_cast<uint32_t>(be32(at + 20 + 4 * static_cast<size_t>(i)));
  };
  uint32_t c[6];
  // The header is 44 bytes with six counts from byte 20, in the order listed below.
  counts(0, c);
  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  size_t v1len = c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
  int timeSize = 4;
  p = 44;
  // From version 2 on, the 32-bit block is followed by a second header and the same kind of data
  // with 64-bit times. The first block is skipped by its computed length, and the counts are read
  // afresh because the second block has its own.
  if (version >= '2') {
    p = 44 + v1len;
    if (data.size() < p + 44 || data.compare(p, 4, "TZif") != 0) return false;
    counts(p, c);
    p += 44;
    timeSize = 8;
  }
  // Covers what is read unconditionally below: transition times, one type number each, six bytes
  // per type and the abbreviation characters. The leap-second and indicator tables are only
  // skipped, and the footer has its own bounds test.
  size_t need = c[3] * static_cast<size_t>(timeSize) + c[3] + c[4] * 6 + c[5];
  if (data.size() < p + need) return false;
  for (uint32_t i = 0; i < c[3]; i++) z->tx.push_back(timeSize == 8 ? be64(p + 8 * i) : be32(p + 4 * i));
  p += c[3] * static_cast<size_t>(timeSize);
  for (uint32_t i = 0; i < c[3]; i++) z->txType.push_back(static_cast<uint8_t>(data[p + i]));
  p += c[3];
  size_t typesAt = p;
  p += c[4] * 6;
  std::string chars = data.substr(p, c[5]);
  // A type record is six bytes: a four-byte offset, the daylight flag and an index into the
  // abbreviation characters.
  for (uint32_t i = 0; i < c[4]; i++) {
    Zone::Type t;
    t.off = be32(typesAt + 6 * i);
    t.dst = data[typesAt + 6 * i + 4] != 0;
    size_t ai = static_cast<unsigned char>(data[typesAt + 6 * i + 5]);
    // Abbreviations are NUL-terminated strings in one shared run: in "LMT\0EST\0" index 4 gives
    // "EST". An index past the run leaves the abbreviation empty.
    if (ai < chars.size()) t.abbr = chars.substr(ai, chars.find('\0', ai) - ai);
    z->types.push_back(std::move(t));
  }
  // Skips the leap-second records, each a time and a four-byte correction, and the two indicator
  // tables, to arrive at the footer.
  p += c[5] + c[2] * static_cast<size_t>(timeSize + 4) + c[1] + c[0];
  if (timeSize == 8 && p < data.size() && data[p] == '\n') {
    size_t e = data.find('\n', p + 1);
    // The footer is the text between two newlines. An empty or unreadable one leaves footer.valid
    // false, and Lookup then goes by the transitions alone.
    if (e != std::string::npos) z->footer = ParsePosixTZ(std::string_view(data).substr(p + 1, e - p - 1));
  }
  return true;
}

// Zones by name, read once from the system's zoneinfo.
tarqo::Result<std::shared_ptr<const Zone>> LoadZone(const std::string& name) {
  // Guards the cache only. It is not held while files are read, so two threads may load the same
  // zone at once; the later one replaces the entry, and the earlier Zone lives on through its
  // shared pointer.
  static std::mutex mu;
  // Allocated once and not deleted, so no destructor runs for it at process exit.
  static auto* cache = new std::map<std::string, std::shared_ptr<const Zone>>();
  {
    std::lock_guard<std::mutex> l(mu);
    auto it = cache->find(name);
    if (it != cache->end()) return it->second;
  }
  // The name becomes part of a file path, so empty and absolute names and those containing ".." or
  // a backslash are reported as unknown without opening a file.
  bool ok = !name.empty() && name[0] != '/' && name.find("..") == std::string::npos && name.find('\\') == std::string::npos;
  auto z = std::make_shared<Zone>();
  if (ok) {
    const char* env = std::getenv("ZONEINFO");
    ok = false;
    // The directory in ZONEINFO is tried first when set and not empty. A file that is absent there
    // or is not valid TZif does not end the search; the system directory comes next.
    for (const char* d : {env && *env ? env : nullptr, "/usr/share/zoneinfo"}) {
      if (!d) continue;
      std::ifstream f(std::string(d) + "/" + name, std::ios::binary);
      if (!f) continue;
      std::stringstream ss;
      ss << f.rdbuf();
      if (ReadTZif(ss.str(), z.get())) {
        ok = true;
        break;
      }
    }
  }
  if (!ok) return tarqo::Error::New("unknown time zone " + name);
  std::lock_guard<std::mutex> l(mu);
  // Once 1000 zones are held, new ones are still returned but are read from disk on each call.
  // Unknown names are not stored, so they are also looked up again.
  if (cache->size() < 1000) (*cache)[name] = z;
  return std::shared_ptr<const Zone>(z);
}

// --- operands -------------------------------------------------------------

Error Nanos(const Value& v, int64_t* out) {
  if (!v.Is(Kind::Number)) return TypeError("operand 1 must be one of {number, array} but got " + std::string(TypeNameOf(v)));
  auto t = num::IntegerText(v);
  std::optional<int64_t> i;
  if (t) {
    // strtoll sets errno on overflow but does not clear it on success, so an older value would
    // look like a failure.
    errno = 0;
    char* end = nullptr;
    long long x = std::strtoll(t->c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0') i = x;
  }
  // A number with no integer text and one outside the int64_t range, such as 9223372036854775808,
  // end in the same error.
  if (!i) return BuiltinError("timestamp too big");
  *out = *i;
  return {};
}

// The instant shown in a zone: "" and "UTC" are UTC, "Local" the process's zone.
Error InZone(int64_t ns, const std::string& tz, Time* out) {
  Time t = UnixNanos(ns);
  if (tz.empty() || tz == "UTC") {
    *out = t.UTC();
    return {};
  }
  if (tz == "Local") {
    *out = t.Local();
    return {};
  }
  auto z = LoadZone(tz);
  if (!z.ok()) return BuiltinError(z.error().Message());
  // The offset is looked up for this very instant, since one zone name has different offsets over
  // the year.
  auto [abbr, off] = (*z)->Lookup(t.Unix());
  *out = t.In(abbr, off);
  return {};
}

// A number of nanoseconds or [ns, zone] (and [ns, zone, layout] for format).
Error TimeParts(const Value& v, int64_t* ns, std::string* tz, std::string* layout = nullptr) {
  // A null layout also means that the three-element form is refused. The caller's layout is left
  // as it was when no third element is present.
  if (v.Is(Kind::Array)) {
    auto es = v.Elems();
    if (es.size() < 2 || es.size() > (layout ? 3u : 2u))
      return BuiltinError("array argument must have " + std::string(layout ? "two or three" : "two") + " elements");
    REGO_BI_TRY(Nanos(es[0].value, ns));
    if (!es[1].value.Is(Kind::String)) return TypeError("time zone must be a string");
    *tz = es[1].value.Str();
    if (layout && es.size() == 3) {
      if (!es[2].value.Is(Kind::String)) return TypeError("layout must be a string");
      *layout = es[2].value.Str();
    }
    return {};
  }
  // A bare number has no zone, and InZone takes the empty name as UTC.
  tz->clear();
  return Nanos(v, ns);
}

// Joins TimeParts and InZone for the built-ins that take one instant and need its fields in the
// operand's own zone.
Error TimeOperand(const Value& v, Time* t, std::string* layout = nullptr) {
  int64_t ns;
  std::string tz;
  REGO_BI_TRY(TimeParts(v, &ns, &tz, layout));
  return InZone(ns, tz, t);
}

// Nanoseconds since the epoch, or the reference's range error.
Error ToNanos(const Time& t, Out out) {
  // The product of seconds and 1000000000 can exceed 64 bits, so it is formed in 128 and compared
  // with the int64_t limits, which lie in the years 1677 and 2262.
  __int128 ns = static_cast<__int128>(t.Unix()) * 1000000000 + t.Nanosecond();
  if (ns < INT64_MIN || ns > INT64_MAX) return BuiltinError("time outside of valid range");
  *out = Value::Int(static_cast<int64_t>(ns));
  return {};
}

// Maps a layout's name to its text and returns any other string as the layout itself. In that case
// the view points into l, so l must outlive the result.
std::string_view NamedLayout(const std::string& l) {
  static const std::pair<const char*, std::string_view> names[] = {
      {"ANSIC", Time::ANSIC},     {"UnixDate", Time::UnixDate}, {"RubyDate", Time::RubyDate},
      {"RFC822", Time::RFC822},   {"RFC822Z", Time::RFC822Z},   {"RFC850", Time::RFC850},
      {"RFC1123", Time::RFC1123}, {"RFC1123Z", Time::RFC1123Z}, {"RFC3339", Time::RFC3339},
      {"RFC3339Nano", Time::RFC3339Nano}};
  for (const auto& [n, v] : names)
    if (l == n) return v;
  return l;
}

// --- built-ins ------------------------------------------------------------

Error ParseNs(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  // The first operand is the layout, by name or as text, and the second is the string to read.
  auto t = Time::Parse(NamedLayout(a[0].Str()), a[1].Str());
  if (!t.ok()) return BuiltinError(t.error().Message());
  return ToNanos(*t, out);
}

Error ParseRFC3339Ns(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  auto t = Time::Parse(Time::RFC3339, a[0].Str());
  if (!t.ok()) return BuiltinError(t.error().Message());
  return ToNanos(*t, out);
}

// Whether `s` is an optional sign and numbers each with a unit of ns, us,
// µs, ms or one lowercase letter: the form in which the reference reads
// days, weeks and years. `unknown` is set to the first unit it does not know.
bool DurationText(std::string_view s, std::string_view* unknown) {
  static constexpr std::string_view known[] = {"ns", "us", "\xC2\xB5s", "ms", "s", "m", "h", "d", "w", "y"};
  auto digits = [&](size_t i) {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i;
  };
  // One optional sign is taken for the whole text; a sign in front of a later number is refused by
  // the loop.
  size_t i = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  while (i < s.size()) {
    size_t start = i;
    i = digits(i);
    bool whole = i > start;
    if (i < s.size() && s[i] == '.') i = digits(i + 1);
    // Refuses a piece with no digit on either side of the point. "." leaves i at start + 1 and
    // fails, while ".5" reaches start + 2 and passes.
    if (!whole && i <= start + 1) return false;
    std::string_view unit;
    // Longer units go first, so "5ms" is read as milliseconds and not as "m" followed by a stray
    // "s".
    for (std::string_view u : std::span(known, 4))  // the units of two characters
      if (s.substr(i).starts_with(u)) unit = u;
    if (unit.empty() && i < s.size() && s[i] >= 'a' && s[i] <= 'z') unit = s.substr(i, 1);
    if (unit.empty()) return false;
    // Only the first unknown unit is kept, and as a view into s, so s must stay alive while the
    // caller uses it.
    if (unknown->empty() && std::find(std::begin(known), std::end(known), unit) == std::end(known)) *unknown = unit;
    i += unit.size();
  }
  return true;
}

// A duration as the reference reads it: in Go's units, or, where they fail
// on a text naming days (d), weeks (w) or years (y), in those too, with
// errors that quote as Go's %q does.
tarqo::Result<tarqo::Duration> RegoDuration(std::string_view s) {
  auto d = tarqo::ParseDuration(s);
  // The plain reading wins when it succeeds. Its error is also passed on unchanged when the text
  // has none of the letters d, w and y.
  if (d.ok() || s.find_first_of("dwy") == std::string_view::npos) return d;
  // Fixed lengths, not calendar ones: a year is 365 days even across a leap year.
  static constexpr tarqo::DurationUnit days[] = {
      {"d", 24 * tarqo::Hour}, {"w", 7 * 24 * tarqo::Hour}, {"y", 365 * 24 * tarqo::Hour}};
  std::string_view unknown;
  if (DurationText(s, &unknown)) {
    d = tarqo::ParseDuration(s, days);
    if (d.ok()) return d;
    // For "1d2x" the form is acceptable but "x" is not a unit, so the message names it. Malformed
    // text, and text whose units are all known but which still fails, get the general message
    // below.
    if (!unknown.empty()) return Error::New(tarqo::Sprintf("time: unknown unit %q in duration %q", unknown, s));
  }
  return Error::New(tarqo::Sprintf("time: invalid duration %q", s));
}

Error ParseDurationNs(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  auto d = RegoDuration(a[0].Str());
  if (!d.ok()) return BuiltinError(d.error().Message());
  *out = Value::Int(d->Nanoseconds());
  return {};
}

// Gives [year, month, day] as seen in the operand's zone, so the zone can change the day: 0 is
// [1970, 1, 1] in UTC but [1969, 12, 31] in "America/New_York".
Error Date(BuiltinContext&, Args a, Out out) {
  Time t;
  REGO_BI_TRY(TimeOperand(a[0], &t));
  *out = Value::Array({Term(Value::Int(t.Year())), Term(Value::Int(t.Month())), Term(Value::Int(t.Day()))});
  return {};
}

// Gives [hour, minute, second] in the operand's zone; the fraction of a second is dropped.
Error Clock(BuiltinContext&, Args a, Out out) {
  Time t;
  REGO_BI_TRY(TimeOperand(a[0], &t));
  *out = Value::Array({Term(Value::Int(t.Hour())), Term(Value::Int(t.Minute())), Term(Value::Int(t.Second()))});
  return {};
}

Error Weekday(BuiltinContext&, Args a, Out out) {
  Time t;
  REGO_BI_TRY(TimeOperand(a[0], &t));
  *out = Value::String(std::string(tarqo::WeekdayName(t.Weekday())));
  return {};
}

Error Format(BuiltinContext&, Args a, Out out) {
  Time t;
  std::string layout;
  // layout stays empty unless the operand is an array with a third element.
  REGO_BI_TRY(TimeOperand(a[0], &t, &layout));
  // No layout, or an empty one, is the default.
  if (layout.empty()) layout = Time::RFC3339Nano;
  *out = Value::String(t.Format(NamedLayout(layout)));
  return {};
}

Error AddDate(BuiltinContext&, Args a, Out out) {
  int64_t ns, y, m, d;
  // Nanos would refuse an array as well, but its message names arrays as allowed, which they are
  // not here. This check has to come first.
  REGO_BI_TRY(WantNumber(a, 1));
  REGO_BI_TRY(Nanos(a[0], &ns));
  REGO_BI_TRY(WantInteger(a, 2, &y));
  REGO_BI_TRY(WantInteger(a, 3, &m));
  REGO_BI_TRY(WantInteger(a, 4, &d));
  Time t = UnixNanos(ns);
  // Far beyond the range of nanoseconds: refuse before the calendar overflows.
  if (y > 1000000 || y < -1000000 || m > 12000000 || m < -12000000 || d > 400000000 || d < -400000000)
    return BuiltinError("time outside of valid range");
  // The limits above are far wider than the range of nanoseconds, so a result that passes them can
  // still be refused by ToNanos.
  return ToNanos(t.AddDate(y, m, d), out);
}

// time.diff: years, months, days, hours, minutes and seconds between two
// instants, in the first one's zone.
Error Diff(BuiltinContext&, Args a, Out out) {
  int64_t ns1, ns2;
  std::string tz1, tz2;
  REGO_BI_TRY(TimeParts(a[0], &ns1, &tz1));
  REGO_BI_TRY(TimeParts(a[1], &ns2, &tz2));
  Time t1, t2;
  REGO_BI_TRY(InZone(ns1, tz1, &t1));
  // This value is replaced by the conversion below. What the call contributes is the error for an
  // unknown zone in the second operand.
  REGO_BI_TRY(InZone(ns2, tz2, &t2));
  // Both in the first one's zone.
  REGO_BI_TRY(InZone(ns2, tz1, &t2));
  // With the earlier instant first no result is negative, so swapping the operands' instants
  // within one zone gives the same answer.
  if (t1.After(t2)) std::swap(t1, t2);
  int64_t year = t2.Year() - t1.Year();
  int64_t month = t2.Month() - t1.Month();
  int64_t day = t2.Day() - t1.Day();
  int64_t hour = t2.Hour() - t1.Hour();
  int64_t min = t2.Minute() - t1.Minute();
  int64_t sec = t2.Second() - t1.Second();
  // Borrowing goes from the smallest field up, because each step may push the next field below
  // zero. Fractions of a second are not compared.
  if (sec < 0) {
    sec += 60;
    min--;
  }
  if (min < 0) {
    min += 60;
    hour--;
  }
  if (hour < 0) {
    hour += 24;
    day--;
  }
  // Day 32 of a month runs over into the next, and 32 less the day it lands on is the month's
  // length: January 32 is February 1, giving 31. From 2023-01-31 to 2023-03-01 the fields are 2
  // months and -30 days, which become 1 month and 1 day.
  if (day < 0) {
    // Days in the first one's month.
    Time x = Time::DateUTC(t1.Year(), t1.Month(), 32);
    day += 32 - x.Day();
    month--;
  }
  if (month < 0) {
    month += 12;
    year--;
  }
  *out = Value::Array({Term(Value::Int(year)), Term(Value::Int(month)), Term(Value::Int(day)), Term(Value::Int(hour)),
                       Term(Value::Int(min)), Term(Value::Int(sec))});
  return {};
}

}  // namespace

void RegisterTimeBuiltins(BuiltinRegistry& r) {
  using namespace types;
  // The operand shared by most of these built-ins: a number, or a number with a zone name.
  // time.format adds a third form with a layout, and time.add_date takes only the number.
  TypeRef when = AnyOf({N(), ArrOf({N(), S()})});
  Add(r, "time.parse_ns", Fn({S(), S()}, N()), ParseNs);
  Add(r, "time.parse_rfc3339_ns", Fn({S()}, N()), ParseRFC3339Ns);
  Add(r, "time.parse_duration_ns", Fn({S()}, N()), ParseDurationNs);
  Add(r, "time.date", Fn({when}, ArrOf({N(), N(), N()})), Date);
  Add(r, "time.clock", Fn({when}, ArrOf({N(), N(), N()})), Clock);
  Add(r, "time.weekday", Fn({when}, S()), Weekday);
  Add(r, "time.format", Fn({AnyOf({N(), ArrOf({N(), S()}), ArrOf({N(), S(), S()})})}, S()), Format);
  Add(r, "time.add_date", Fn({N(), N(), N(), N()}, N()), AddDate);
  Add(r, "time.diff", Fn({when, when}, ArrOf({N(), N(), N(), N(), N(), N()})), Diff);
}

}  // namespace rego
