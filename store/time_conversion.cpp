// Time values are days since 1899-12-30 00:00 UTC, held in a double, fractions included.
//
// One day is 86400000 ms and 1970-01-01 00:00 UTC is day 25569.0, so the instant t seconds after
// 1970-01-01 00:00 UTC is (t * 1000 + 2209161600000) / 86400000.0: an exact integer, converted
// exactly and divided once. Worked value: the text 2015-03-01T10:20:30 read at UTC+0 stands for
// 09:20:30 UTC (its clock reading moved one hour earlier), t = 1425201630, and
// (1425201630000 + 2209161600000) / 86400000.0 = 42064.389236111114.
//
// A text is a reading of the local clock. The reading one hour earlier on the clock is converted
// as local time with mktime's semantics (the zone decides on daylight saving time). Where that
// earlier reading does not exist (the hour skipped in spring), the result is the text's own
// instant minus 3600 s instead: mktime would move such readings onto those of the next hour, and
// readings across the change would pair up on equal times.
#include "store/time_conversion.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "store/number_reading.h"
#include "store/zone_offsets.h"

namespace {

constexpr std::int64_t kMsFrom1899To1970 = 2209161600000;  // 25569 days
constexpr double kMsPerDay = 86400000.0;
constexpr std::int64_t kSecondsPerHour = 3600;
constexpr std::int64_t kSecondsPerDay = 86400;

// The fields of a text of the full form, as written (month 1-12).
struct ClockReading {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
};

bool readDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Accepts optional leading white space, then YYYY-MM-DDTHH:MM:SS with every field of exactly that
// many digits and in range (a day that exists in its month, second up to 60); whatever follows
// the seconds is ignored. Returns no value for anything else.
std::optional<ClockReading> readClock(std::string_view text) {
  // The stream reading skips white space before the year.
  text.remove_prefix(skipWhiteSpace(text));
  constexpr std::size_t kFormLength = 19;  // "2015-03-01T10:20:30"
  if (text.size() < kFormLength) return std::nullopt;

  ClockReading r{};
  const bool shaped =
      readDigits(text, 0, 4, r.year) && text[4] == '-' && readDigits(text, 5, 2, r.month) &&
      text[7] == '-' && readDigits(text, 8, 2, r.day) && text[10] == 'T' &&
      readDigits(text, 11, 2, r.hour) && text[13] == ':' && readDigits(text, 14, 2, r.minute) &&
      text[16] == ':' && readDigits(text, 17, 2, r.second);
  if (!shaped || r.month < 1 || r.month > 12 || r.day < 1 || r.day > daysInMonth(r.year, r.month) ||
      r.hour > 23 || r.minute > 59 || r.second > 60) {
    return std::nullopt;
  }
  return r;
}

// A clock reading as a count of seconds, as if the clock ran on UTC: fields beyond their range
// (an hour of -1, a second of 60) carry over the way mktime normalises them.
std::int64_t clockSeconds(std::int64_t year, int month, int day, std::int64_t hour, int minute,
                          int second) {
  return daysFromCivil(year, month, day) * kSecondsPerDay + hour * kSecondsPerHour + minute * 60 +
         second;
}

std::int64_t clockSeconds(const ClockReading& r, int hourShift) {
  return clockSeconds(r.year, r.month, r.day, r.hour + hourShift, r.minute, r.second);
}

std::int64_t clockSeconds(const std::tm& tm) {
  return clockSeconds(std::int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec);
}

std::tm brokenDown(const ClockReading& r, int hourShift) {
  std::tm tm{};
  tm.tm_year = r.year - 1900;
  tm.tm_mon = r.month - 1;
  tm.tm_mday = r.day;
  tm.tm_hour = r.hour + hourShift;
  tm.tm_min = r.minute;
  tm.tm_sec = r.second;
  tm.tm_isdst = -1;
  return tm;
}

struct LocalConversion {
  std::int64_t instant;  // seconds since 1970-01-01 00:00 UTC
  bool readingExists;    // false: mktime moved a reading that the local clock skips
};

// mktime on a clock reading. No value when mktime cannot represent it: it then returns -1 and
// leaves tm_wday alone, which tells the failure from the real instant 1969-12-31 23:59:59 UTC.
std::optional<LocalConversion> convertWithMktime(const ClockReading& r, int hourShift) {
  std::tm tm = brokenDown(r, hourShift);
  tm.tm_wday = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && tm.tm_wday == -1) return std::nullopt;
  return LocalConversion{t, clockSeconds(tm) == clockSeconds(r, hourShift)};
}

// The conversion itself, through mktime.
std::optional<std::int64_t> convertLiterally(const ClockReading& r) {
  const std::optional<LocalConversion> earlier = convertWithMktime(r, -1);
  if (!earlier) return std::nullopt;
  if (earlier->readingExists) return earlier->instant;
  const std::optional<LocalConversion> own = convertWithMktime(r, 0);
  if (!own) return std::nullopt;
  return own->instant - kSecondsPerHour;
}

// The tool runs on one thread. A plain object, made before main, registers its destructor then:
// a thread-local one would register it through glibc at first use, and glibc aborts the process
// when that small allocation fails.
ZoneOffsets zone;

std::optional<std::int64_t> localInstant(const ClockReading& r) {
  zone.follow(std::getenv("TZ"));
  // mktime takes second 60 as second 59 plus one, which next to a change can land elsewhere than
  // the next minute and leaves its history there; such readings are rare and take its path.
  if (r.second < 60) {
    if (const std::optional<std::int64_t> instant = zone.uniqueInstant(clockSeconds(r, -1))) {
      zone.noteConvertedWithoutMktime(brokenDown(r, -1));
      return instant;
    }
  }
  zone.beforeMktime();
  return convertLiterally(r);
}

}  // namespace

std::optional<double> parseMeasuredAt(std::string_view text) {
  const std::optional<ClockReading> reading = readClock(text);
  if (!reading) return std::nullopt;
  const std::optional<std::int64_t> instant = localInstant(*reading);
  if (!instant) return std::nullopt;
  const std::int64_t ms = *instant * 1000 + kMsFrom1899To1970;
  return static_cast<double>(ms) / kMsPerDay;
}
