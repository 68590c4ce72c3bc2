#include "store/zone_offsets.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

constexpr const char* kCet = "CET-1CEST,M3.5.0,M10.5.0/3";

// Seconds since 1970-01-01 of a clock reading (or a UTC instant), without any zone.
std::int64_t clockOf(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return timegm(&tm);
}

std::int64_t clockShownAt(std::int64_t instant) {
  const auto t = static_cast<std::time_t>(instant);
  std::tm tm{};
  localtime_r(&t, &tm);
  return timegm(&tm);
}

struct Stretch {
  const char* zone;
  int year;
};

// Every instant's clock reading maps back to that instant exactly when no other instant shows
// it, which is found here by trying every offset the zone shows in the year.
TEST(ZoneOffsets, FindsTheOneInstantOfEachReadingThatHasOne) {
  std::vector<Stretch> stretches = {{kCet, 2015},
                                    {"EST5EDT,M3.2.0,M11.1.0", 2015},
                                    {"AAA0BBB,M3.5.0/1,M3.5.0/4", 2011},
                                    {"AAA-10BBB,M10.1.0/0:30,M10.1.0/2:45", 2015}};
  if (std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) {
    stretches.push_back({"Europe/Berlin", 2015});
    stretches.push_back({"Australia/Lord_Howe", 2015});
  }
  for (const Stretch& s : stretches) {
    SCOPED_TRACE(s.zone);
    ScopedTimeZone zone(s.zone);
    ZoneOffsets memo;
    memo.follow(s.zone);
    const std::int64_t first = clockOf(s.year, 1, 1, 0, 0);
    const std::int64_t last = clockOf(s.year + 1, 1, 1, 0, 0);
    // Every 7 minutes, and every second within two minutes of a change.
    std::set<std::int64_t> offsets;
    std::vector<std::int64_t> instants;
    for (std::int64_t t = first; t < last; t += 60) {
      if (t % 420 == 0) instants.push_back(t);
      if (clockShownAt(t) - t != clockShownAt(t + 60) - (t + 60)) {
        for (std::int64_t near = t - 120; near <= t + 180; ++near) instants.push_back(near);
      }
    }
    for (std::int64_t t = first - 86400; t < last + 86400; t += 60) {
      offsets.insert(clockShownAt(t) - t);
    }
    ASSERT_EQ(offsets.size(), 2u);
    int unique = 0;
    int other = 0;
    for (const std::int64_t t : instants) {
      const std::int64_t clock = clockShownAt(t);
      std::set<std::int64_t> preimages;
      for (const std::int64_t offset : offsets) {
        if (clockShownAt(clock - offset) == clock) preimages.insert(clock - offset);
      }
      const std::optional<std::int64_t> instant = memo.uniqueInstant(clock);
      if (preimages.size() == 1) {
        ++unique;
        ASSERT_EQ(instant, t) << t;
      } else {
        ++other;
        ASSERT_FALSE(instant.has_value()) << t;
      }
    }
    EXPECT_GT(unique, 70000);
    EXPECT_GT(other, 0);  // the doubled hour is met
  }
}

TEST(ZoneOffsets, GivesNoInstantForSkippedOrDoubledReadings) {
  ScopedTimeZone zone(kCet);
  ZoneOffsets memo;
  memo.follow(kCet);
  // 2015-03-29 02:00-02:59 is skipped, 2015-10-25 02:00-02:59 shown twice.
  EXPECT_FALSE(memo.uniqueInstant(clockOf(2015, 3, 29, 2, 30)).has_value());
  EXPECT_FALSE(memo.uniqueInstant(clockOf(2015, 10, 25, 2, 30)).has_value());
  EXPECT_EQ(memo.uniqueInstant(clockOf(2015, 3, 29, 1, 59)), clockOf(2015, 3, 29, 0, 59));
  EXPECT_EQ(memo.uniqueInstant(clockOf(2015, 3, 29, 3, 0)), clockOf(2015, 3, 29, 1, 0));
  EXPECT_EQ(memo.uniqueInstant(clockOf(2015, 10, 25, 1, 59)), clockOf(2015, 10, 24, 23, 59));
  EXPECT_EQ(memo.uniqueInstant(clockOf(2015, 10, 25, 3, 0)), clockOf(2015, 10, 25, 2, 0));
}

TEST(ZoneOffsets, DropsWhatItLearntWhenTheZoneSettingChanges) {
  const std::int64_t clock = clockOf(2015, 7, 1, 12, 0);
  ScopedTimeZone utc("UTC0");
  ZoneOffsets memo;
  memo.follow("UTC0");
  EXPECT_EQ(memo.uniqueInstant(clock), clock);
  setenv("TZ", "XXX-1", 1);  // without tzset: the memo calls it before it learns
  memo.follow("XXX-1");
  EXPECT_EQ(memo.uniqueInstant(clock), clock - 3600);
  setenv("TZ", kCet, 1);
  memo.follow(kCet);
  EXPECT_EQ(memo.uniqueInstant(clock), clock - 7200);  // summer time
  setenv("TZ", "AAA0BBB", 1);                          // summer time without rules: left to mktime
  memo.follow("AAA0BBB");
  EXPECT_FALSE(memo.uniqueInstant(clock).has_value());
}

struct Gap {
  const char* zone;
  std::optional<std::int64_t> seconds;
};

TEST(ShortestChangeGap, ReadsTheRulesOfTheZone) {
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  const std::vector<Gap> gaps = {
      {"UTC0", kNever},
      {"<+0530>-5:30", kNever},
      {"AAA0BBB,M3.5.0/1,M3.5.0/4", 2 * 3600},  // summer 01:00-03:00 UTC
      {"AAA0BBB,J60/1,J60/5", 3 * 3600},        // summer 01:00-04:00 UTC
      {"AAA0BBB,M3.5.0/5,M3.5.0/3", 3 * 3600},  // winter 02:00-05:00 UTC
      {"EST5EDT4,0/0,J365/25", 5 * 3600},       // glibc's winter hours at each UTC year start
      {kCet, 5353200},                          // the last Sunday of October to 1 January
      // glibc computes the changes of the years up to 1970 as if in 1970: these rules change the
      // offset only in the last days of 1969.
      {"AAA0BBB,J1/-5,J1/-1", 2 * 3600},    // summer until 1969-12-31 22:00 UTC, then 1970
      {"AAA0BBB,0/-155,0/-152", 2 * 3600},  // summer 1969-12-25 13:00-15:00 UTC
      {"AAA0BBB", std::nullopt},            // glibc would read a further file
      {"AAA0BBB,M3.5.0,M10.5.0/3x", std::nullopt},
      {"AAA0BBB,M13.5.0,M10.5.0", std::nullopt},
      {"not a zone", std::nullopt},
  };
  const ScopedTimeZone zone("UTC0");
  const char* savedTzdir = std::getenv("TZDIR");
  unsetenv("TZDIR");
  for (const Gap& g : gaps) {
    SCOPED_TRACE(g.zone);
    EXPECT_EQ(shortestChangeGap(g.zone), g.seconds);
  }
  if (std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) {
    // Zone files: the shortest gap of their transitions and of their rule string.
    EXPECT_EQ(shortestChangeGap("Europe/Berlin"), shortestChangeGap(":Europe/Berlin"));
    const std::optional<std::int64_t> berlin = shortestChangeGap("Europe/Berlin");
    ASSERT_TRUE(berlin.has_value());
    EXPECT_GT(*berlin, 6 * 3600);
    EXPECT_LT(*berlin, 180 * 86400);
  }
  if (savedTzdir != nullptr) setenv("TZDIR", savedTzdir, 1);
}

// Learning is paid for with credit earned per reading: readings years apart, each needing a
// fresh stretch learnt, are left to mktime once the credit is spent, while an ordinary series
// earns more than it spends.
TEST(ZoneOffsets, LearnsOnlyWhatItsCreditPaysFor) {
  ScopedTimeZone zone(kCet);
  ZoneOffsets memo;
  memo.follow(kCet);
  constexpr int kFarApart = 1000;
  int served = 0;
  for (int i = 0; i < kFarApart; ++i) {
    const std::int64_t clock = clockOf(1000 + 7 * i, 1 + i % 12, 15, 12, 0);
    const std::optional<std::int64_t> instant = memo.uniqueInstant(clock);
    if (!instant) continue;
    ++served;
    ASSERT_EQ(clockShownAt(*instant), clock);
  }
  EXPECT_GT(served, 0);
  EXPECT_LT(served, kFarApart / 4);

  // A week of readings 5 minutes apart: all but the first few, until the credit covers learning.
  served = 0;
  constexpr int kSeries = 7 * 24 * 12;
  for (int i = 0; i < kSeries; ++i) {
    if (memo.uniqueInstant(clockOf(2015, 7, 1, 0, 5 * i))) ++served;
  }
  EXPECT_GT(served, kSeries - 10);
}

// A damaged zone file is never trusted: its counts, sizes and times may be anything, and reading
// it must neither throw nor read past its end (the sanitizer build checks the latter).
TEST(ShortestChangeGap, DamagedZoneFilesAreLeftToMktime) {
  // A TZif header: magic, version, 15 reserved bytes, then six 32-bit counts (isutcnt, isstdcnt,
  // leapcnt, timecnt, typecnt, charcnt).
  const auto header = [](char version, std::vector<std::uint32_t> counts) {
    std::string bytes = std::string("TZif") + version + std::string(15, '\0');
    for (const std::uint32_t count : counts) {
      for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(count >> shift);
    }
    return bytes;
  };
  const auto be64 = [](std::int64_t value) {
    std::string bytes;
    for (int shift = 56; shift >= 0; shift -= 8) {
      bytes += static_cast<char>(static_cast<std::uint64_t>(value) >> shift);
    }
    return bytes;
  };
  // One zone type of offset 0, no designation characters.
  const std::string oneType = std::string(6, '\0');
  struct Damaged {
    const char* name;
    std::string bytes;
  };
  const std::vector<Damaged> cases = {
      {"shorter than a header", "TZif2"},
      {"a count that would wrap the 32-bit data's size",
       header('2', {0, 0, 0, 0xFFFFFFF3, 0, 0}) + std::string(40, '\0')},
      {"counts far beyond the file",
       header('\0', {31, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0}) + std::string(40, '\1')},
      {"a transition to a type that does not exist",
       header('\0', {0, 0, 0, 1, 1, 0}) + std::string(4, '\0') + "\5" + oneType},
      {"no second header after the 32-bit data", header('2', {0, 0, 0, 0, 1, 0}) + oneType},
      {"transitions at the ends of time",
       header('2', {0, 0, 0, 0, 1, 0}) + oneType + header('2', {0, 0, 0, 2, 1, 0}) +
           be64(std::numeric_limits<std::int64_t>::min()) +
           be64(std::numeric_limits<std::int64_t>::max()) + std::string(2, '\0') + oneType +
           "\nCET-1CEST,M3.5.0,M10.5.0/3\n"},
  };
  const TempDir dir;
  for (const Damaged& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("zone");
    writeFile(path, c.bytes);
    std::optional<std::int64_t> gap;
    EXPECT_NO_THROW(gap = shortestChangeGap(path.c_str()));
    // No gap, or one the memo cannot use: either way the zone is left to mktime.
    EXPECT_TRUE(!gap || *gap < 15 * 60) << *gap;
  }
}

// The C library behaviour the memo relies on: glibc's mktime starts its search from the offset of
// its previous result, so for a reading the clock shows twice (the doubled hour of autumn) its
// answer depends on the call before. The memo therefore replays the last reading it converted
// without mktime before mktime is called, and mktime answers as if every reading had gone
// through it.
TEST(ZoneOffsets, ReplaysTheLastReadingSoMktimeAnswersAsAfterIt) {
  ScopedTimeZone zone(kCet);
  const auto mktimeOf = [](int month, int day, int hour) {
    std::tm tm{};
    tm.tm_year = 2015 - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = 30;
    tm.tm_isdst = -1;
    return std::int64_t{std::mktime(&tm)};
  };
  const std::int64_t summer = clockOf(2015, 10, 25, 0, 30);  // 02:30 CEST
  const std::int64_t winter = clockOf(2015, 10, 25, 1, 30);  // 02:30 CET
  mktimeOf(7, 1, 12);
  ASSERT_EQ(mktimeOf(10, 25, 2), summer);
  mktimeOf(12, 1, 12);
  ASSERT_EQ(mktimeOf(10, 25, 2), winter);

  struct Replay {
    int month;  // of the reading the memo converted last
    std::int64_t doubled;
  };
  for (const Replay& r : {Replay{7, summer}, Replay{12, winter}}) {
    SCOPED_TRACE(r.month);
    mktimeOf(r.month == 7 ? 12 : 7, 1, 12);  // mktime's last call had the other offset
    ZoneOffsets memo;
    memo.follow(kCet);
    std::tm converted{};
    converted.tm_year = 2015 - 1900;
    converted.tm_mon = r.month - 1;
    converted.tm_mday = 1;
    converted.tm_hour = 11;
    converted.tm_isdst = -1;
    memo.noteConvertedWithoutMktime(converted);
    memo.beforeMktime();
    EXPECT_EQ(mktimeOf(10, 25, 2), r.doubled);
  }
}

}  // namespace
