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

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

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

// The six characters isspace accepts in the "C" locale, which the stream reading skips.
bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool readDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool isLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Accepts optional leading white space, then YYYY-MM-DDTHH:MM:SS with every field of exactly that
// many digits and in range (a day that exists in its month, second up to 60); whatever follows
// the seconds is ignored. Returns no value for anything else.
std::optional<ClockReading> readClock(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && isWhiteSpace(text[start])) ++start;
  text.remove_prefix(start);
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

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (month 1-12), for any year.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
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

// A memo of the local zone's UTC offsets, so that most readings convert without mktime, which
// costs a zone check per call (with TZ unset, a stat of the zone file).
//
// The memo holds runs of instants over which the offset (local clock minus UTC) is constant,
// learnt through localtime_r on a grid of six hours, and by bisection to the second wherever two
// grid points differ. A reading whose one preimage (an instant showing that reading) lies in a
// learnt run converts to that instant: mktime can return no other. Readings with no preimage
// (skipped in spring) or two (doubled in autumn) go to mktime, as does everything the memo cannot
// vouch for.
//
// This is exact for zones whose offset changes at most once within any six hours and stays within
// +-26 hours: the tz database's closest changes are four days apart and its offsets within +-16
// hours. A zone seen to break either property (a third offset between two grid points, an
// offset too large) is left to mktime entirely.
//
// Staleness: the memo belongs to one value of TZ, compared on every call, so a new value drops it
// whether tzset was called or not. Learning calls tzset first, as mktime would, so localtime_r
// reads the zone TZ names. With TZ unset the zone is the system's zone file, which mktime
// re-checks on every call; the memo is then dropped once a second, so a replaced file is
// followed within a second.
class ZoneOffsets {
 public:
  // Drops the memo when it was built for another zone setting, or is due a re-check.
  void follow(const char* tz) {
    const bool sameSetting = built_ && (tz == nullptr ? !tzSet_ : tzSet_ && tz_ == tz);
    if (sameSetting && (tzSet_ || !dueForRecheck())) return;
    if (!sameSetting) lastWithoutMktime_.reset();
    built_ = true;
    tzSet_ = tz != nullptr;
    tz_ = tzSet_ ? tz : "";
    builtAt_ = coarseSeconds();
    runs_.clear();
    hint_ = 0;
    usable_ = true;
  }

  // The one instant whose local clock shows `clock` (as clock seconds), when the memo can vouch
  // that it is the only one.
  std::optional<std::int64_t> uniqueInstant(std::int64_t clock) {
    // Every preimage lies within kMaxOffset of the reading; one run spanning that window holds
    // exactly one, and this is the usual case.
    const std::int64_t low = clock - kMaxOffset;
    const std::int64_t high = clock + kMaxOffset;
    if (hint_ < runs_.size() && runs_[hint_].first <= low && high <= runEnd(hint_)) {
      return clock - runs_[hint_].offset;
    }
    if (!cover(low, high)) return std::nullopt;

    auto run = std::upper_bound(runs_.begin(), runs_.end(), low,
                                [](std::int64_t t, const Run& r) { return t < r.first; });
    std::size_t i = static_cast<std::size_t>(run - runs_.begin()) - 1;
    int preimages = 0;
    std::int64_t instant = 0;
    for (; i < runs_.size() && runs_[i].first <= high; ++i) {
      const std::int64_t candidate = clock - runs_[i].offset;
      if (runs_[i].first <= candidate && candidate <= runEnd(i)) {
        ++preimages;
        instant = candidate;
        hint_ = i;
      }
    }
    if (preimages != 1) return std::nullopt;
    return instant;
  }

  // glibc's mktime starts its search from the offset of its previous result, and in the doubled
  // hour of autumn that start decides which of the two instants it returns. Before mktime is
  // called, the last reading converted without it is converted again, so mktime starts where it
  // would have if every call had gone through it.
  void noteConvertedWithoutMktime(const ClockReading& r) { lastWithoutMktime_ = r; }

  void replayBeforeMktime() {
    if (!lastWithoutMktime_) return;
    std::tm tm = brokenDown(*lastWithoutMktime_, -1);
    std::mktime(&tm);
    lastWithoutMktime_.reset();
  }

 private:
  struct Run {
    std::int64_t first;   // first instant of the run (the first learnt one, for the first run)
    std::int64_t offset;  // local clock minus UTC, in seconds
  };

  static constexpr std::int64_t kMaxOffset = 26 * kSecondsPerHour;
  static constexpr std::int64_t kGridStep = 6 * kSecondsPerHour;
  // Learning runs a week past what a reading needs, so a series learns (and calls tzset) seldom.
  static constexpr std::int64_t kLearnAhead = 7 * kSecondsPerDay;
  static constexpr std::int64_t kFarAway = 400 * kSecondsPerDay;  // farther: start afresh

  static std::int64_t coarseSeconds() {
    timespec now{};
#ifdef CLOCK_MONOTONIC_COARSE
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
#else
    clock_gettime(CLOCK_MONOTONIC, &now);
#endif
    return now.tv_sec;
  }

  bool dueForRecheck() const {
    return coarseSeconds() != builtAt_;
  }

  std::int64_t runEnd(std::size_t i) const {
    return i + 1 < runs_.size() ? runs_[i + 1].first - 1 : end_;
  }

  // The zone's offset at an instant, as its local clock reading minus the instant (leap seconds
  // of a "right/" zone included).
  static std::optional<std::int64_t> offsetAt(std::int64_t instant) {
    const std::time_t t = static_cast<std::time_t>(instant);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
    const std::int64_t offset = clockSeconds(tm) - instant;
    if (offset < -kMaxOffset || offset > kMaxOffset) return std::nullopt;
    return offset;
  }

  // Learns the offsets of every instant in [low, high]; false when the memo cannot serve the zone.
  bool cover(std::int64_t low, std::int64_t high) {
    if (!usable_) return false;
    if (!runs_.empty() && begin_ <= low && high <= end_) return true;
    tzset();
    if (runs_.empty() || low > end_ + kFarAway || high < begin_ - kFarAway) {
      runs_.clear();
      hint_ = 0;
      begin_ = end_ = low - (low % kGridStep + kGridStep) % kGridStep;
      const std::optional<std::int64_t> offset = offsetAt(begin_);
      if (!offset) return giveUp();
      runs_.push_back({begin_, *offset});
    }
    if (high > end_ && !learnForward(high + kLearnAhead)) return giveUp();
    if (low < begin_ && !learnBackward(low - kLearnAhead)) return giveUp();
    return true;
  }

  bool giveUp() {
    usable_ = false;
    runs_.clear();
    return false;
  }

  // The first instant in (before, after] with the offset of `after`, when the offset changes
  // once in between; no value when a third offset shows that it changes more often.
  static std::optional<std::int64_t> changeBetween(std::int64_t before, std::int64_t beforeOffset,
                                                   std::int64_t after, std::int64_t afterOffset) {
    while (after - before > 1) {
      const std::int64_t middle = before + (after - before) / 2;
      const std::optional<std::int64_t> offset = offsetAt(middle);
      if (offset == beforeOffset) {
        before = middle;
      } else if (offset == afterOffset) {
        after = middle;
      } else {
        return std::nullopt;
      }
    }
    return after;
  }

  bool learnForward(std::int64_t until) {
    while (end_ < until) {
      const std::int64_t next = end_ + kGridStep;
      const std::optional<std::int64_t> offset = offsetAt(next);
      if (!offset) return false;
      if (*offset != runs_.back().offset) {
        const std::optional<std::int64_t> change =
            changeBetween(end_, runs_.back().offset, next, *offset);
        if (!change) return false;
        runs_.push_back({*change, *offset});
      }
      end_ = next;
    }
    return true;
  }

  bool learnBackward(std::int64_t until) {
    while (begin_ > until) {
      const std::int64_t previous = begin_ - kGridStep;
      const std::optional<std::int64_t> offset = offsetAt(previous);
      if (!offset) return false;
      if (*offset != runs_.front().offset) {
        const std::optional<std::int64_t> change =
            changeBetween(previous, *offset, begin_, runs_.front().offset);
        if (!change) return false;
        runs_.front().first = *change;
        runs_.insert(runs_.begin(), Run{previous, *offset});
        ++hint_;
      } else {
        runs_.front().first = previous;
      }
      begin_ = previous;
    }
    return true;
  }

  bool built_ = false;
  bool tzSet_ = false;
  std::string tz_;
  std::int64_t builtAt_ = 0;
  bool usable_ = true;
  std::vector<Run> runs_;  // in time order, covering [begin_, end_] without gaps
  std::int64_t begin_ = 0;
  std::int64_t end_ = 0;
  std::size_t hint_ = 0;  // the run that served the last reading
  std::optional<ClockReading> lastWithoutMktime_;
};

std::optional<std::int64_t> localInstant(const ClockReading& r) {
  thread_local ZoneOffsets zone;
  zone.follow(std::getenv("TZ"));
  if (const std::optional<std::int64_t> instant = zone.uniqueInstant(clockSeconds(r, -1))) {
    zone.noteConvertedWithoutMktime(r);
    return instant;
  }
  zone.replayBeforeMktime();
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
