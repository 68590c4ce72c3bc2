// A memo of the local zone's UTC offsets, for converting clock readings without mktime.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

// Calendar arithmetic of the proleptic Gregorian calendar (month 1-12), shared with the reading of
// the texts, where it runs for every reading.
inline bool isLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

inline int daysInMonth(int year, int month) {
  constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to a date, for any year.
inline std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The shortest time between two instants at which the zone's offset may change, read from the
// zone's own rules. The memo's grid must be no coarser than that: a coarser grid can step over a
// pair of changes (a summer time of two hours, say) without seeing either, and no sampling of
// localtime_r can prove otherwise. The rules are read where glibc reads them: TZ unset names
// /etc/localtime, a leading ':' is dropped, an empty TZ names "Universal", a relative name lies
// under TZDIR or /usr/share/zoneinfo; a file that is not a zone file (TZif) leaves TZ to be read
// as a POSIX rule string. Whatever is not read here with certainty gives no value, and the zone
// is then left to mktime.
//
// Takes TZ's value (null: unset) and returns the shortest time in seconds between two instants at
// which the offset may change (the largest int64 when it never changes), or no value.
std::optional<std::int64_t> shortestChangeGap(const char* tz);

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
// The grid is six hours (kGridStep), or finer where the zone's rules allow two changes closer
// together (shortestChangeGap): with a grid no coarser than the shortest gap between two changes,
// no grid interval holds two, so equal offsets at its ends mean a constant offset in between and
// unequal ones exactly one change, which bisection finds. Offsets must stay within +-26 hours (the
// tz database's stay within +-16). A zone whose rules cannot be read, whose changes come closer
// than kFinestGrid, or that is seen to break either property (a third offset between two grid
// points, an offset too large) is left to mktime entirely.
//
// Staleness: the memo belongs to one value of TZ, compared on every call, so a new value drops it
// whether tzset was called or not. Learning calls tzset first, as mktime would, so localtime_r
// reads the zone TZ names. With TZ unset the zone is the system's zone file, which mktime
// re-checks on every call; the memo is then dropped once a second, so a replaced file is followed
// from the next second on (learning reads it afresh through tzset, and so does beforeMktime for a
// reading left to mktime). The reading to replay is kept then, as mktime's history does not change
// with the file. Both are tested in child processes with a zone file mounted over the system's.
class ZoneOffsets {
 public:
  // Drops the memo when it was built for another zone setting, or is due a re-check. Called for
  // every reading, so the usual case (nothing to do) is kept inline. Throws std::bad_alloc when
  // memory runs out, glibc's reading of the zone included (glibc would take UTC instead).
  void follow(const char* tz) {
    if (built_ && (tz == nullptr ? !tzSet_ && !dueForRecheck() : tzSet_ && tz_ == tz)) return;
    rebuild(tz);
  }

  // The one instant whose local clock shows `clock` (as clock seconds), when the memo can vouch
  // that it is the only one.
  std::optional<std::int64_t> uniqueInstant(std::int64_t clock) {
    credit_ = std::min(credit_ + kCreditPerReading, kMaxCredit);
    // Every preimage lies within kMaxOffset of the reading; one run spanning that window holds
    // exactly one, and this is the usual case.
    if (hint_ < runs_.size() && runs_[hint_].first <= clock - kMaxOffset &&
        clock + kMaxOffset <= runEnd(hint_)) {
      return clock - runs_[hint_].offset;
    }
    return searchRuns(clock);
  }

  // glibc's mktime starts its search from the offset of its previous result, and in the doubled
  // hour of autumn that start decides which of the two instants it returns. Before mktime is
  // called, the last reading converted without it is converted again, so mktime starts where it
  // would have if every call had gone through it.
  // `earlier` is the reading as handed to mktime (the hour moved back, tm_isdst -1).
  // Only the fields mktime reads are kept: this runs for every reading.
  void noteConvertedWithoutMktime(const std::tm& earlier) {
    lastWithoutMktime_ = {earlier.tm_year, earlier.tm_mon, earlier.tm_mday,
                          earlier.tm_hour, earlier.tm_min, earlier.tm_sec};
    hasLastWithoutMktime_ = true;
  }

  // Called before mktime converts a reading. With TZ unset, first has glibc read the system's zone
  // file if it was replaced since it was last read, checked as follow does (throwing
  // std::bad_alloc): mktime would read it unchecked. Then replays the last reading converted
  // without mktime.
  void beforeMktime();

 private:
  struct Run {
    std::int64_t first;   // first instant of the run (the first learnt one, for the first run)
    std::int64_t offset;  // local clock minus UTC, in seconds
  };

  static constexpr std::int64_t kMaxOffset = 26 * 3600;
  static constexpr std::int64_t kGridStep = 6 * 3600;
  // Changes closer than this make learning cost more than mktime would.
  static constexpr std::int64_t kFinestGrid = 15 * 60;
  // Learning runs a week past what a reading needs, so a series learns (and calls tzset) seldom.
  static constexpr std::int64_t kLearnAhead = 7 * 86400;
  // Learning is paid for with credit, counted in localtime_r calls: each reading earns
  // kCreditPerReading, up to kMaxCredit, and learning only starts when the credit covers its grid
  // points. mktime costs about three localtime_r calls (plus a zone check), so however the
  // readings are ordered the memo adds at most a fraction of mktime's cost per reading on
  // average, beyond one burst of kMaxCredit; a reading it cannot afford to learn goes to mktime.
  // An ordinary series earns far more than it spends (a week of grid points per week of
  // readings).
  static constexpr std::int64_t kCreditPerReading = 2;
  static constexpr std::int64_t kMaxCredit = 1024;
  static constexpr std::int64_t kTzsetCost = 4;  // with TZ unset, a stat of the zone file

  static std::int64_t coarseSeconds();

  bool dueForRecheck() const { return coarseSeconds() != builtAt_; }

  std::int64_t runEnd(std::size_t i) const {
    return i + 1 < runs_.size() ? runs_[i + 1].first - 1 : end_;
  }

  // follow's work when the memo must start afresh.
  void rebuild(const char* tz);

  // uniqueInstant beyond the run that served the last reading: learns what the reading needs and
  // counts its preimages.
  std::optional<std::int64_t> searchRuns(std::int64_t clock);

  // The zone's offset at an instant, as its local clock reading minus the instant (leap seconds
  // of a "right/" zone included).
  std::optional<std::int64_t> offsetAt(std::int64_t instant);

  // Learns the offsets of every instant in [low, high]; false when the memo cannot serve the zone.
  //
  // A reading within kLearnAhead of what is learnt extends it; one farther away starts afresh
  // around itself, since bridging the distance could cost any number of grid points. Learning
  // runs kLearnAhead past the reading only when the credit covers that too.
  bool cover(std::int64_t low, std::int64_t high);

  bool giveUp();

  // The first instant in (before, after] with the offset of `after`, when the offset changes
  // once in between; no value when a third offset shows that it changes more often.
  std::optional<std::int64_t> changeBetween(std::int64_t before, std::int64_t beforeOffset,
                                            std::int64_t after, std::int64_t afterOffset);

  bool learnForward(std::int64_t until);

  bool learnBackward(std::int64_t until);

  bool built_ = false;
  bool tzSet_ = false;
  std::string tz_;
  std::int64_t builtAt_ = 0;
  bool usable_ = true;
  std::int64_t gridStep_ = kGridStep;
  std::int64_t credit_ = kMaxCredit;  // localtime_r calls that learning may still spend
  std::vector<Run> runs_;             // in time order, covering [begin_, end_] without gaps
  std::int64_t begin_ = 0;
  std::int64_t end_ = 0;
  std::size_t hint_ = 0;  // the run that served the last reading
  struct ClockFields {
    int year, month, day, hour, minute, second;  // as in std::tm
  };
  ClockFields lastWithoutMktime_{};
  bool hasLastWithoutMktime_ = false;
};
