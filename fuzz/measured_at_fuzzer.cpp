// parseMeasuredAt: a time it returns is a whole number of seconds over 86400, only a text of the
// full form gives one, and it is the instant whose local clock shows the text's reading one hour
// earlier. The clock is UTC unless PARAMFIT_FUZZ_TZ names another zone; one with daylight saving
// time exercises the readings skipped in spring (the offset of either side of the gap counts
// there) and the hour shown twice in autumn (either instant counts). In UTC each result is
// also checked against the calendar directly.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "store/time_conversion.h"

namespace {

bool clockIsUtc = true;

struct ClockReading {
  int year, month, day, hour, minute, second;
};

bool isLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int daysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// The fields of YYYY-MM-DDTHH:MM:SS after leading white space, when the text has that form and
// every field is in range.
std::optional<ClockReading> fullForm(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isWhiteSpace(text[i])) ++i;
  constexpr std::string_view pattern = "dddd-dd-ddTdd:dd:dd";
  if (text.size() - i < pattern.size()) return std::nullopt;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    const char c = text[i + k];
    const bool fits = pattern[k] == 'd' ? c >= '0' && c <= '9' : c == pattern[k];
    if (!fits) return std::nullopt;
  }
  const auto field = [&](std::size_t at, std::size_t width) {
    int value = 0;
    for (std::size_t k = 0; k < width; ++k) value = value * 10 + (text[i + at + k] - '0');
    return value;
  };
  const ClockReading r{field(0, 4),  field(5, 2),  field(8, 2),
                       field(11, 2), field(14, 2), field(17, 2)};
  if (r.month < 1 || r.month > 12 || r.day < 1 || r.day > daysInMonth(r.year, r.month) ||
      r.hour > 23 || r.minute > 59 || r.second > 60) {
    return std::nullopt;
  }
  return r;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t daysFromEpoch(int year, int month, int day) {
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yearOfEra = y - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// Seconds since 1970-01-01 00:00 of a clock reading taken as UTC; a second of 60 carries over.
int64_t clockSeconds(const ClockReading& r) {
  return daysFromEpoch(r.year, r.month, r.day) * 86400 + r.hour * 3600 + r.minute * 60 + r.second;
}

// The local clock at an instant, in the same count.
int64_t shownAt(int64_t instant) {
  const time_t t = static_cast<time_t>(instant);
  tm local{};
  require(localtime_r(&t, &local) != nullptr, "localtime_r converts the instant");
  return clockSeconds({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                       local.tm_min, local.tm_sec});
}

// The offsets (local clock minus UTC) the zone takes near a clock reading, sampled hourly. Every
// instant showing the reading lies within the largest offset, 26 hours, of it, and zones change
// offset far less often than hourly, so each such instant is the reading less one of these.
std::vector<int64_t> offsetsNear(int64_t clock) {
  constexpr int64_t hour = 3600;
  std::vector<int64_t> offsets;
  for (int64_t sample = clock - 27 * hour; sample <= clock + 27 * hour; sample += hour) {
    const int64_t offset = shownAt(sample) - sample;
    if (std::find(offsets.begin(), offsets.end(), offset) == offsets.end()) {
      offsets.push_back(offset);
    }
  }
  return offsets;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* zone = std::getenv("PARAMFIT_FUZZ_TZ");
  clockIsUtc = zone == nullptr || *zone == '\0';
  setenv("TZ", clockIsUtc ? "UTC0" : zone, 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<double> time = parseMeasuredAt(text);
  const std::optional<ClockReading> reading = fullForm(text);

  if (!time) {
    // Every clock reading of a four-digit year converts with a 64-bit time_t, in any zone.
    require(!reading, "a text of the full form gives a time");
    return 0;
  }
  require(reading.has_value(), "only a text of the full form gives a time");
  require(std::isfinite(*time), "the time is finite");
  const double seconds = std::round(*time * 86400.0);
  require(seconds / 86400.0 == *time, "the time is whole seconds over 86400");

  constexpr int64_t secondsFrom1899To1970 = 2209161600;
  const int64_t instant = static_cast<int64_t>(seconds) - secondsFrom1899To1970;
  const int64_t own = clockSeconds(*reading);
  const int64_t earlier = own - 3600;
  if (clockIsUtc) {
    require(instant == earlier, "in UTC the time is the reading less an hour");
  } else if (shownAt(instant) != earlier) {
    // Only a reading the zone skips may be missed; the time is then the reading taken at the
    // offset of one side of the gap, as mktime would take it.
    bool skipped = true;
    bool besideGap = false;
    for (int64_t offset : offsetsNear(earlier)) {
      if (shownAt(earlier - offset) == earlier) skipped = false;
      if (instant == earlier - offset) besideGap = true;
    }
    require(skipped, "the time shows the reading an hour earlier");
    require(besideGap, "a skipped reading is taken at an offset of the zone");
  }
  return 0;
}
