// Time and Duration with Go's semantics: instants with a zone, layouts by
// example ("2006-01-02T15:04:05Z07:00"), ParseDuration and Duration's text
// form ("1h0m0s", "1.5µs"), so that times are read and written exactly as
// the system's formats and messages expect.
#pragma once

#include <chrono>
#include <compare>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/ferrors/result.h"

namespace tarqo {

// A signed count of nanoseconds (about 292 years either way).
class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit on purpose
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  double Seconds() const;
  double Minutes() const;
  double Hours() const;
  constexpr std::chrono::nanoseconds ToChrono() const { return std::chrono::nanoseconds(ns_); }

  // Go's text form: "72h3m0.5s", "1.5µs", "0s".
  std::string String() const;

  // Rounding toward zero / half away from zero to a multiple of m (m <= 0: unchanged).
  Duration Truncate(Duration m) const;
  Duration Round(Duration m) const;
  // The absolute value; the minimum duration gives the maximum.
  Duration Abs() const;

  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration& operator+=(Duration o) { ns_ += o.ns_; return *this; }
  constexpr Duration& operator-=(Duration o) { ns_ -= o.ns_; return *this; }
  friend constexpr Duration operator+(Duration a, Duration b) { return Duration(a.ns_ + b.ns_); }
  friend constexpr Duration operator-(Duration a, Duration b) { return Duration(a.ns_ - b.ns_); }
  friend constexpr Duration operator*(Duration a, int64_t n) { return Duration(a.ns_ * n); }
  friend constexpr Duration operator*(int64_t n, Duration a) { return Duration(a.ns_ * n); }
  friend constexpr Duration operator/(Duration a, int64_t n) { return Duration(a.ns_ / n); }
  friend constexpr int64_t operator/(Duration a, Duration b) { return a.ns_ / b.ns_; }
  friend constexpr Duration operator%(Duration a, Duration b) { return Duration(a.ns_ % b.ns_); }
  friend constexpr auto operator<=>(Duration a, Duration b) = default;

 private:
  int64_t ns_ = 0;
};

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000000};
inline constexpr Duration Second{1000000000};
inline constexpr Duration Minute{60 * Second.Nanoseconds()};
inline constexpr Duration Hour{60 * Minute.Nanoseconds()};
inline constexpr Duration MinDuration{INT64_MIN};
inline constexpr Duration MaxDuration{INT64_MAX};

// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns, us (µs, μs),
// ms, s, m, h. Errors carry Go's texts ("time: invalid duration \"x\"").
Result<Duration> ParseDuration(std::string_view s);

// A unit that ParseDuration may read besides Go's ones.
struct DurationUnit {
  std::string_view name;
  Duration length;
};
// ParseDuration reading the `extra` units too (Rego's days, weeks and years),
// with the same arithmetic and errors.
Result<Duration> ParseDuration(std::string_view s, std::span<const DurationUnit> extra);

// An instant with nanosecond precision and the zone it is shown in: UTC, the
// process's local zone, or a fixed offset with an optional name. The default
// value is Go's zero time, January 1 of year 1, 00:00:00 UTC. Comparisons
// compare instants only, whatever the zone.
class Time {
 public:
  // Go's layout constants.
  static constexpr std::string_view Layout = "01/02 03:04:05PM '06 -0700";
  static constexpr std::string_view ANSIC = "Mon Jan _2 15:04:05 2006";
  static constexpr std::string_view UnixDate = "Mon Jan _2 15:04:05 MST 2006";
  static constexpr std::string_view RubyDate = "Mon Jan 02 15:04:05 -0700 2006";
  static constexpr std::string_view RFC822 = "02 Jan 06 15:04 MST";
  static constexpr std::string_view RFC822Z = "02 Jan 06 15:04 -0700";
  static constexpr std::string_view RFC850 = "Monday, 02-Jan-06 15:04:05 MST";
  static constexpr std::string_view RFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
  static constexpr std::string_view RFC1123Z = "Mon, 02 Jan 2006 15:04:05 -0700";
  static constexpr std::string_view RFC3339 = "2006-01-02T15:04:05Z07:00";
  static constexpr std::string_view RFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
  static constexpr std::string_view Kitchen = "3:04PM";
  static constexpr std::string_view Stamp = "Jan _2 15:04:05";
  static constexpr std::string_view StampMilli = "Jan _2 15:04:05.000";
  static constexpr std::string_view StampMicro = "Jan _2 15:04:05.000000";
  static constexpr std::string_view StampNano = "Jan _2 15:04:05.000000000";
  static constexpr std::string_view DateTime = "2006-01-02 15:04:05";
  static constexpr std::string_view DateOnly = "2006-01-02";
  static constexpr std::string_view TimeOnly = "15:04:05";

  constexpr Time() = default;

  // The current time from the system's wall clock, in the local zone.
  static Time Now();
  // The same instant shown in UTC, without looking up the local zone.
  static Time NowUTC();
  // The instant of Unix seconds and nanoseconds (nsec may be outside [0, 1e9)), local zone.
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMilli(int64_t msec);
  static Time UnixMicro(int64_t usec);
  static Time FromSystemClock(std::chrono::system_clock::time_point tp);

  // The instant of a wall-clock reading in UTC, in the local zone, or in a
  // fixed zone. Values outside their ranges are normalised (October 32 is
  // November 1).
  static Time DateUTC(int64_t year, int month, int day, int hour = 0, int min = 0, int sec = 0, int64_t nsec = 0);
  static Time DateLocal(int64_t year, int month, int day, int hour = 0, int min = 0, int sec = 0,
                        int64_t nsec = 0);
  static Time DateIn(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec,
                     std::string_view zoneName, int offsetSeconds);

  // Go's time.Parse: the value read with the layout; no zone in the value
  // gives UTC. Errors carry Go's "parsing time ..." texts.
  static Result<Time> Parse(std::string_view layout, std::string_view value);
  // Like Parse, but a value without zone is read in the local zone.
  static Result<Time> ParseInLocal(std::string_view layout, std::string_view value);

  // The same instant shown in UTC, in the local zone, or in a fixed zone.
  Time UTC() const;
  Time Local() const;
  Time In(std::string_view zoneName, int offsetSeconds) const;
  bool IsUTC() const { return loc_ == kUTC; }
  bool IsLocal() const { return loc_ == kLocal; }

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  // Nanoseconds since 1970; undefined outside the years 1678 to 2262, as in Go.
  int64_t UnixNano() const;
  std::chrono::system_clock::time_point ToSystemClock() const;

  // The wall-clock fields in the time's zone.
  int64_t Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nsec_; }
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1..366
  // Seconds east of UTC and the zone's name ("UTC", "CET", or "" for an unnamed offset).
  int Offset() const { return offset_; }
  std::string_view ZoneName() const;

  Time Add(Duration d) const;
  // t - u, clamped to the durations' range.
  Duration Sub(const Time& u) const;
  Time AddDate(int64_t years, int64_t months, int64_t days) const;
  // Rounded down / to the nearest multiple of d since the zero time (d <= 0: unchanged).
  Time Truncate(Duration d) const;
  Time Round(Duration d) const;

  bool Before(const Time& u) const { return *this < u; }
  bool After(const Time& u) const { return *this > u; }
  bool Equal(const Time& u) const { return *this == u; }
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // The time written with a Go layout.
  std::string Format(std::string_view layout) const;
  // "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;

 private:
  enum Loc : uint8_t { kUTC = 0, kFixed, kLocal };
  static Time Make(int64_t absSec, int64_t nsec, Loc loc, std::string_view zone, int offset);
  static Time FromWall(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec, Loc loc,
                       std::string_view zone, int offset);
  static Result<Time> ParseImpl(std::string_view layout, std::string_view value, bool defaultLocal);
  void Civil(int64_t* year, int* month, int* day, int* yday) const;
  int64_t WallSeconds() const { return sec_ + offset_; }

  // Seconds since January 1 of year 1, 00:00:00 UTC, and the nanoseconds within.
  int64_t sec_ = 0;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  const char* zone_ = nullptr;  // interned, never freed; null means "UTC"
  Loc loc_ = kUTC;
};

inline Time operator+(const Time& t, Duration d) { return t.Add(d); }
inline Time operator-(const Time& t, Duration d) { return t.Add(-d); }
inline Duration operator-(const Time& a, const Time& b) { return a.Sub(b); }

// Time elapsed since t, and time left until t.
Duration Since(const Time& t);
Duration Until(const Time& t);

// Go's names of months ("January") and week days ("Sunday").
std::string_view MonthName(int month);
std::string_view WeekdayName(int weekday);

}  // namespace tarqo
