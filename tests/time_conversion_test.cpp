#include "store/time_conversion.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "failing_malloc.h"
#include "test_support.h"

namespace {

constexpr const char* kCet = "CET-1CEST,M3.5.0,M10.5.0/3";

struct TimeCase {
  const char* zone;
  std::string text;
  double days;
};

TEST(ParseMeasuredAt, ConvertsLocalClockReadingsAnHourEarlier) {
  const std::vector<TimeCase> cases = {
      {"UTC0", "1970-01-01T01:00:00", 25569.0},
      {"UTC0", "1899-12-30T01:00:00", 0.0},
      {"UTC0", "1899-12-30T00:00:00", -0.041666666666666664},
      {"UTC0", "2015-03-01T10:20:30", 42064.389236111114},
      {"UTC0", "2015-03-01T00:30:00", 42063.979166666664},  // 2015-02-28 23:30
      {"UTC0", "2016-01-01T00:15:00", 42369.96875},         // 2015-12-31 23:15
      {"UTC0", "2016-03-01T00:00:00", 42429.958333333336},  // 2016-02-29 23:00
      {"UTC0", "2015-03-01T10:20:30.750", 42064.389236111114},
      {"UTC0", "2015-03-01T10:20:30Z", 42064.389236111114},
      {"UTC0", "2015-03-01T10:20:30+05:00", 42064.389236111114},
      {"UTC0", " \t\n\r\v\f2015-03-01T10:20:30", 42064.389236111114},
      {"UTC0", "2015-03-01T10:20:60", 42064.38958333333},  // carries into 10:21:00
      // The reading one hour earlier is 1969-12-31 23:59:59 UTC, mktime's -1 for real.
      {"UTC0", "1970-01-01T00:59:59", 25568.999988425927},
      // The same where mktime converts it (a summer time without rules is left to it), and where
      // the earlier reading is skipped (glibc's summer time from 1969-12-31 23:00 UTC) and the
      // text's own reading is the instant -1.
      {"AAA0BBB", "1970-01-01T00:59:59", 25568.999988425927},
      {"AAA0BBB,J1/-1,J1/5", "1970-01-01T00:59:59", 25568.95832175926},
      {"UTC0", "0001-01-01T00:00:00", -693593.0416666666},
      {"UTC0", "9999-12-31T23:59:59", 2958465.9583217595},
      {"XXX-1", "2015-03-01T10:20:30", 42064.34756944444},
      {kCet, "2015-07-01T12:00:00", 42186.375},           // 11:00 summer time, 09:00 UTC
      {kCet, "2015-01-15T12:00:00", 42019.416666666664},  // 11:00 standard time, 10:00 UTC
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.text);
    ScopedTimeZone zone(c.zone);
    const std::optional<double> days = parseMeasuredAt(c.text);
    ASSERT_TRUE(days.has_value());
    EXPECT_EQ(*days, c.days);
  }
}

TEST(ParseMeasuredAt, RejectsTextsNotOfTheFullForm) {
  const std::vector<std::string> texts = {
      "",
      "   ",
      "2015-03-01",
      "2015-03-01T10:20",
      "2015-03-01T10:20:3",
      "2015-03-01T10:20:3x",
      "15-03-01T10:20:30",
      "20150-03-01T10:20:30",
      "+2015-03-01T10:20:30",
      "x2015-03-01T10:20:30",
      "2015-3-01T10:20:30",
      "2015-03-1T10:20:30",
      "2015-03-01T1:20:30",
      "2015-03-01T10:2:30",
      "2015-03-01T10:20:3",
      "2015-03-01 10:20:30",
      "2015-03-01t10:20:30",
      "2015/03/01T10:20:30",
      "2015-03-01T10-20-30",
      "2015-00-01T10:20:30",
      "2015-13-01T10:20:30",
      "2015-03-00T10:20:30",
      "2015-02-29T10:20:30",  // 2015 is no leap year
      "2015-02-30T10:20:30",
      "2015-04-31T10:20:30",
      "1900-02-29T10:20:30",
      "2015-03-01T24:00:00",
      "2015-03-01T10:60:00",
      "2015-03-01T10:20:61",
      "2015-03-01T-1:20:30",
  };
  ScopedTimeZone zone("UTC0");
  for (const std::string& text : texts) {
    SCOPED_TRACE("\"" + text + "\"");
    EXPECT_FALSE(parseMeasuredAt(text).has_value());
  }
  // The same characters inside a text of the full form: a leap day and a text cut off after the
  // seconds are read.
  EXPECT_TRUE(parseMeasuredAt("2000-02-29T10:20:30").has_value());
  EXPECT_TRUE(parseMeasuredAt(std::string_view("2015-03-01T10:20:30xyz", 19)).has_value());
}

std::string formatClock(const std::tm& tm) {
  char text[80];  // room for any int fields, which the compiler checks
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::time_t localInstantOf(const char* text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The texts a local clock shows every `step` seconds from the text `first` to the text `last`:
// readings the zone skips are missing, doubled ones come twice.
std::vector<std::string> textsShownByClock(const char* first, const char* last, int step) {
  std::vector<std::string> texts;
  for (std::time_t t = localInstantOf(first); t <= localInstantOf(last); t += step) {
    std::tm tm{};
    localtime_r(&t, &tm);
    texts.push_back(formatClock(tm));
  }
  return texts;
}

std::int64_t wholeSeconds(double days) {
  return std::llround(days * 86400.0);
}

TEST(ParseMeasuredAt, KeepsReadingsEvenlySpacedWhereSpringSkipsAnHour) {
  ScopedTimeZone zone(kCet);
  // 02:00 to 02:59 are skipped: the clock jumps from 01:59:59 to 03:00:00.
  const std::vector<std::string> texts =
      textsShownByClock("2015-03-29T00:00:00", "2015-03-29T06:00:00", 300);
  ASSERT_EQ(texts.size(), 61u);
  ASSERT_EQ(texts[24], "2015-03-29T03:00:00");
  std::vector<std::int64_t> seconds;
  for (const std::string& text : texts) {
    const std::optional<double> days = parseMeasuredAt(text);
    ASSERT_TRUE(days.has_value()) << text;
    seconds.push_back(wholeSeconds(*days));
  }
  for (std::size_t i = 1; i < seconds.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(seconds[i] - seconds[i - 1], 300);
  }
  // 03:30 CEST is 01:30 UTC, and an hour earlier is 00:30 UTC.
  EXPECT_EQ(parseMeasuredAt("2015-03-29T03:30:00"), 42092.020833333336);
  EXPECT_EQ(parseMeasuredAt("2015-03-29T04:30:00"), 42092.0625);  // 01:30 UTC
}

// The conversion read literally: the stream reading with the pattern, the hour moved back, mktime,
// and the rule for the skipped spring hour. parseMeasuredAt must match it bit for bit.
std::optional<std::time_t> checkedMktime(std::tm& tm) {
  std::tm wanted = tm;
  timegm(&wanted);  // the fields carried over, without any zone
  const std::time_t t = std::mktime(&tm);
  if (t == -1) {
    const std::time_t minusOne = -1;
    std::tm atMinusOne{};
    localtime_r(&minusOne, &atMinusOne);
    if (formatClock(atMinusOne) != formatClock(wanted)) return std::nullopt;
  }
  return t;
}

bool clockShows(const std::tm& converted, const std::tm& asked) {
  std::tm wanted = asked;
  timegm(&wanted);
  return formatClock(converted) == formatClock(wanted);
}

std::optional<double> literalReading(const std::string& text) {
  std::istringstream ss(text);
  std::tm tm{};
  tm.tm_isdst = -1;
  ss >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (ss.fail()) return std::nullopt;
  std::tm earlier = tm;
  earlier.tm_hour -= 1;
  const std::tm asked = earlier;
  std::optional<std::time_t> t = checkedMktime(earlier);
  if (!t) return std::nullopt;
  if (!clockShows(earlier, asked)) {  // the clock skips the earlier reading
    std::tm own = tm;
    t = checkedMktime(own);
    if (!t) return std::nullopt;
    *t -= 3600;
  }
  const auto tp = std::chrono::system_clock::from_time_t(*t);
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
  return static_cast<double>(ms + 2209161600000) / 86400000.0;
}

// mktime's answer in the doubled autumn hour depends on its previous call. Each conversion runs
// over the block as a loader would, after the same unique reading, so both see the same history.
void expectSameAsLiteral(const std::string& prime, const std::vector<std::string>& texts) {
  std::vector<std::optional<double>> literal;
  literalReading(prime);
  for (const std::string& text : texts) literal.push_back(literalReading(text));
  parseMeasuredAt(prime);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::optional<double> days = parseMeasuredAt(texts[i]);
    ASSERT_TRUE(literal[i].has_value()) << texts[i];
    ASSERT_EQ(days, literal[i]) << texts[i];
  }
}

// Every text of a minute, from the given day on for `count` days (skipped and doubled readings
// alike), plus every seventh minute a text with another second (0 to 60); a day at a time.
void expectSameAsLiteralEveryMinute(int year, int month, int day, int count) {
  std::tm start{};
  start.tm_year = year - 1900;
  start.tm_mon = month - 1;
  start.tm_mday = day;
  const std::time_t first = timegm(&start);
  char prime[32];
  std::snprintf(prime, sizeof prime, "%04d-01-15T12:00:00", year);
  for (int d = 0; d < count; ++d) {
    std::vector<std::string> texts;
    for (int minute = 0; minute < 1440; ++minute) {
      const std::time_t clock = first + std::time_t{d} * 86400 + minute * 60;
      std::tm tm{};
      gmtime_r(&clock, &tm);
      texts.push_back(formatClock(tm));
      if (minute % 7 == 0) {
        tm.tm_sec = (minute / 7 * 13) % 61;
        texts.push_back(formatClock(tm));
      }
    }
    SCOPED_TRACE(texts.front());
    expectSameAsLiteral(prime, texts);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

struct Stretch {
  const char* zone;
  int year;
  int month;
  int day;
  int days;
};

TEST(ParseMeasuredAt, MatchesTheLiteralReadingEveryMinute) {
  const std::vector<Stretch> stretches = {
      {"UTC0", 2015, 12, 20, 80},   // year end, 2016-02-29
      {"XXX-1", 2015, 12, 20, 80},  // the same an hour ahead
      {"XXX-1", 2100, 2, 26, 4},    // no leap day in 2100
      {kCet, 2015, 1, 1, 365},      // both changes, every month end, the year end
      {kCet, 2016, 2, 26, 40},      // leap day, then summer time on 2016-03-27
      {kCet, 2016, 10, 29, 3},      // winter time on 2016-10-30
      {kCet, 2016, 12, 30, 4},      // into 2017
      {kCet, 1999, 12, 30, 3},      // into 2000
      // Rules whose summer or winter time lasts a few hours, shorter than the memo's usual grid.
      {"AAA0BBB,M3.5.0/1,M3.5.0/4", 2011, 3, 25, 5},            // summer 01:00-04:00 on 2011-03-27
      {"AAA0BBB,J60/1,J60/5", 2011, 2, 28, 3},                  // 2011-03-01, no leap day
      {"AAA0BBB,J60/1,J60/5", 2012, 2, 28, 3},                  // 2012-03-01, after a leap day
      {"AAA0BBB,59/1,59/5", 2012, 2, 28, 3},                    // day 59 counted from 0: 2012-02-29
      {"AAA0BBB,M3.5.0/5,M3.5.0/3", 2011, 3, 25, 5},            // winter 03:00-05:00 only
      {"AAA-10BBB,M10.1.0/0:30,M10.1.0/2:45", 2015, 10, 3, 3},  // 1:15 of summer, far east
      {"EST5EDT4,0/0,J365/25", 2015, 12, 30, 4},  // summer all year: a gap at the UTC year end
      // glibc computes the changes of the years up to 1970 as if in 1970, so changes just before
      // 1 January make a summer time in the last days of 1969 and in no other year.
      {"AAA0BBB,J1/-5,J1/-1", 1969, 12, 30, 3},    // summer 1969-12-31 19:00-22:00 UTC
      {"AAA0BBB,0/-155,0/-152", 1969, 12, 24, 3},  // summer 1969-12-25 13:00-15:00 UTC
  };
  for (const Stretch& s : stretches) {
    SCOPED_TRACE(s.zone);
    ScopedTimeZone zone(s.zone);
    expectSameAsLiteralEveryMinute(s.year, s.month, s.day, s.days);
    if (HasFatalFailure()) return;
  }
}

// Zones from the tz database, where installed: changes at 02:00 and 03:00, a half-hour change
// (Lord Howe), an offset of minutes and seconds ending at 00:01 (Paris 1911), a skipped day
// (Apia 2011), a doubled day (Sitka 1867) and a change at midnight (Paris 1944).
TEST(ParseMeasuredAt, MatchesTheLiteralReadingInRealZones) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Paris")) {
    GTEST_SKIP() << "no tz database installed";
  }
  const std::vector<Stretch> stretches = {
      {"Europe/Paris", 2015, 3, 28, 3},       {"Europe/Paris", 2015, 10, 24, 3},
      {"Europe/Paris", 1911, 3, 9, 4},        {"Europe/Paris", 1944, 10, 6, 3},
      {"Europe/Paris", 2038, 3, 27, 3},       {"America/New_York", 2007, 3, 10, 3},
      {"America/New_York", 2007, 11, 3, 3},   {"America/New_York", 1974, 1, 5, 3},
      {"Australia/Lord_Howe", 2015, 4, 4, 3}, {"Australia/Lord_Howe", 2015, 10, 3, 3},
      {"Pacific/Apia", 2011, 12, 28, 5},      {"America/Sitka", 1867, 10, 17, 4},
  };
  for (const Stretch& s : stretches) {
    SCOPED_TRACE(s.zone);
    ScopedTimeZone zone(s.zone);
    expectSameAsLiteralEveryMinute(s.year, s.month, s.day, s.days);
    if (HasFatalFailure()) return;
  }
  // A year of hourly readings, so the conversion also runs on between the changes.
  for (const char* name : {"Europe/Paris", "America/New_York"}) {
    SCOPED_TRACE(name);
    ScopedTimeZone zone(name);
    std::vector<std::string> texts;
    for (std::time_t clock = 0; clock < 2 * 366 * 86400; clock += 3600 + 61) {
      std::tm tm{};
      const std::time_t shifted = clock + 1262304000;  // from 2010-01-01
      gmtime_r(&shifted, &tm);
      texts.push_back(formatClock(tm));
    }
    expectSameAsLiteral("2010-01-15T12:00:00", texts);
  }
}

// The instants at which the zone's offset changes within the given years (UTC), to the second:
// a scan every `step` seconds (a quarter of an hour unless given), then bisection.
std::vector<std::time_t> changeInstants(int firstYear, int lastYear, std::time_t step = 900) {
  const auto offsetAt = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
  };
  std::tm from{};
  from.tm_year = firstYear - 1900;
  from.tm_mday = 1;
  std::tm to = from;
  to.tm_year = lastYear + 1 - 1900;
  std::vector<std::time_t> changes;
  for (std::time_t t = timegm(&from), end = timegm(&to); t < end; t += step) {
    if (offsetAt(t) == offsetAt(t + step)) continue;
    std::time_t before = t;
    std::time_t after = t + step;
    while (after - before > 1) {
      const std::time_t middle = before + (after - before) / 2;
      (offsetAt(middle) == offsetAt(before) ? before : after) = middle;
    }
    changes.push_back(after);
  }
  return changes;
}

struct Changes {
  const char* zone;
  int firstYear;
  int lastYear;
};

// Every text of a second whose earlier reading (an hour back) lies within two minutes of the
// clock readings a change touches: the last second before it, the skipped or doubled span and the
// first seconds after it.
TEST(ParseMeasuredAt, MatchesTheLiteralReadingEverySecondAroundEachChange) {
  std::vector<Changes> zones = {{kCet, 2015, 2016}, {"EST5EDT,M3.2.0,M11.1.0", 2015, 2015}};
  if (std::filesystem::exists("/usr/share/zoneinfo/Europe/Paris")) {
    zones.insert(zones.end(), {{"Europe/Berlin", 2015, 2015},
                               {"Europe/Paris", 1911, 1911},
                               {"Europe/Paris", 1944, 1944},
                               {"America/New_York", 2015, 2015},
                               {"Australia/Lord_Howe", 2015, 2015},
                               {"Pacific/Apia", 2011, 2011},
                               {"America/Sitka", 1867, 1867}});
  }
  for (const Changes& z : zones) {
    SCOPED_TRACE(z.zone);
    ScopedTimeZone zone(z.zone);
    const std::vector<std::time_t> changes = changeInstants(z.firstYear, z.lastYear);
    ASSERT_FALSE(changes.empty());
    for (const std::time_t change : changes) {
      std::tm before{};
      std::tm after{};
      const std::time_t last = change - 1;
      localtime_r(&last, &before);
      localtime_r(&change, &after);
      const std::time_t lowOffset = std::min(before.tm_gmtoff, after.tm_gmtoff);
      const std::time_t highOffset = std::max(before.tm_gmtoff, after.tm_gmtoff);
      std::vector<std::string> texts;
      for (std::time_t clock = change + lowOffset - 120; clock <= change + highOffset + 120;
           ++clock) {
        const std::time_t text = clock + 3600;
        std::tm tm{};
        gmtime_r(&text, &tm);
        texts.push_back(formatClock(tm));
      }
      SCOPED_TRACE(texts.front());
      expectSameAsLiteral(formatClock(before).substr(0, 4) + "-01-15T12:00:00", texts);
      if (HasFatalFailure()) return;
    }
  }
}

// The two offsets on either side of a change; the clock readings between them are skipped or
// shown twice.
struct ChangeOffsets {
  std::time_t low;
  std::time_t high;
};

ChangeOffsets offsetsAround(std::time_t change) {
  std::tm before{};
  std::tm after{};
  const std::time_t last = change - 1;
  localtime_r(&last, &before);
  localtime_r(&change, &after);
  return {std::min(before.tm_gmtoff, after.tm_gmtoff), std::max(before.tm_gmtoff, after.tm_gmtoff)};
}

// The text whose earlier reading (an hour back) is the given clock reading, with another second
// when one is given.
std::string textOf(std::time_t earlierClock, int second = -1) {
  const std::time_t clock = earlierClock + 3600;
  std::tm tm{};
  gmtime_r(&clock, &tm);
  if (second >= 0) tm.tm_sec = second;
  return formatClock(tm);
}

// A result as a text that keeps every bit, to bring it out of a child process; "-" for none.
std::string resultText(const std::optional<double>& days) {
  if (!days) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", *days);
  return text;
}

std::optional<double> parseText(const std::string& text) {
  return parseMeasuredAt(text);
}

using Conversion = std::optional<double> (*)(const std::string&);

// The results of converting `prime`, then each text, in a process of its own: mktime's answers
// then follow from this sequence alone.
std::vector<std::string> resultsInChild(Conversion convert, const std::string& prime,
                                        const std::vector<std::string>& texts) {
  const RunResult run = runInChild([&] {
    convert(prime);
    std::string out;
    for (const std::string& text : texts) out += resultText(convert(text)) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    _exit(0);
  });
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  return linesOf(run.out);
}

// The literal reading and parseMeasuredAt, each over the same sequence in a process of its own,
// compared reading by reading.
void expectSameAsLiteralInOwnProcesses(const std::string& prime,
                                       const std::vector<std::string>& texts) {
  const std::vector<std::string> literal = resultsInChild(literalReading, prime, texts);
  const std::vector<std::string> parsed = resultsInChild(parseText, prime, texts);
  ASSERT_EQ(literal.size(), texts.size());
  ASSERT_EQ(parsed.size(), texts.size());
  int differing = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (parsed[i] != literal[i] && ++differing <= 5) {
      ADD_FAILURE() << "reading " << i << ", " << texts[i] << ": " << parsed[i] << ", literally "
                    << literal[i];
    }
  }
  EXPECT_EQ(differing, 0) << "of " << texts.size() << " readings differ";
}

// mktime reads second 60 as second 59 plus one, so near a change it may land elsewhere than the
// next minute's reading, and it leaves its history there. Around each change: every hh:59:60
// text, each after a reading of either offset and before one the clock skips or shows twice.
TEST(ParseMeasuredAt, MatchesTheLiteralReadingAtSecondSixty) {
  std::vector<Changes> zones = {{"EST5EDT,M3.2.0,M11.1.0", 2021, 2021},
                                {"AAA5BBB,M3.2.0/1,M3.2.0/3:40", 2021, 2021},  // 1:40 of summer
                                {kCet, 2015, 2015}};
  if (std::filesystem::exists("/usr/share/zoneinfo/America/New_York")) {
    zones.push_back({"America/New_York", 2021, 2021});
  }
  for (const Changes& z : zones) {
    SCOPED_TRACE(z.zone);
    const ScopedTimeZone zone(z.zone);
    std::vector<std::string> texts;
    for (const std::time_t change : changeInstants(z.firstYear, z.lastYear)) {
      const ChangeOffsets offsets = offsetsAround(change);
      const std::time_t first = change + offsets.low - 3 * 3600;
      const std::time_t last = change + offsets.high + 3 * 3600;
      const std::string between = textOf(change + (offsets.low + offsets.high) / 2);
      for (std::time_t hour = first - first % 3600; hour <= last; hour += 3600) {
        const std::string sixty = textOf(hour + 3599, 60);
        for (std::time_t context = first; context <= last; context += 1200) {
          texts.insert(texts.end(), {textOf(context), sixty, between});
        }
      }
    }
    ASSERT_FALSE(texts.empty());
    expectSameAsLiteralInOwnProcesses(std::to_string(z.firstYear) + "-01-15T12:00:00", texts);
  }
}

// A long series in random order: readings around the zone's changes (skipped and doubled ones
// among them) and readings anywhere from 1900 to 2100, so that readings the memo converts,
// readings it cannot afford to learn and readings only mktime converts follow one another in
// every order.
TEST(ParseMeasuredAt, MatchesTheLiteralReadingOverAShuffledSeries) {
  const char* name = std::filesystem::exists("/usr/share/zoneinfo/CET") ? "CET" : kCet;
  const ScopedTimeZone zone(name);
  std::vector<std::string> texts;
  for (const std::time_t change : changeInstants(1900, 2100, 3600)) {
    const ChangeOffsets offsets = offsetsAround(change);
    for (std::time_t clock = change + offsets.low - 7200; clock < change + offsets.high + 7200;
         clock += 600) {
      texts.push_back(textOf(clock));
    }
  }
  std::mt19937_64 engine(1900);
  std::uniform_int_distribution<std::time_t> anywhere(-2208988800, 4133980799);  // 1900 to 2100
  const std::size_t nearChanges = texts.size();
  for (std::size_t i = 0; i < nearChanges; ++i) texts.push_back(textOf(anywhere(engine)));
  std::shuffle(texts.begin(), texts.end(), engine);
  ASSERT_GE(texts.size(), 5000u);
  texts.resize(5000);
  expectSameAsLiteralInOwnProcesses("2000-01-15T12:00:00", texts);
}

// A zone file (TZif, version 2) with the given types and transitions, and the rule string that
// applies after the last transition.
struct ZoneType {
  std::int32_t offset;
  bool summerTime;
};

struct Transition {
  std::int64_t at;
  unsigned char type;
};

std::string zoneFile(const std::vector<ZoneType>& types, const std::vector<Transition>& transitions,
                     const std::string& rule) {
  const auto bigEndian = [](std::uint64_t value, int size) {
    std::string bytes;
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
      bytes += static_cast<char>(value >> shift);
    return bytes;
  };
  const auto header = [&](std::size_t transitionCount, std::size_t typeCount, std::size_t chars) {
    std::string bytes = std::string("TZif2") + std::string(15, '\0');
    for (const std::size_t count :
         {std::size_t{0}, std::size_t{0}, std::size_t{0}, transitionCount, typeCount, chars}) {
      bytes += bigEndian(count, 4);
    }
    return bytes;
  };
  // The 32-bit data, which a 64-bit reader skips: one type, offset 0.
  std::string bytes = header(0, 1, 4) + std::string(6, '\0') + std::string("UTC", 4);
  bytes += header(transitions.size(), types.size(), 8);
  for (const Transition& t : transitions) bytes += bigEndian(static_cast<std::uint64_t>(t.at), 8);
  for (const Transition& t : transitions) bytes += static_cast<char>(t.type);
  for (const ZoneType& type : types) {
    bytes += bigEndian(static_cast<std::uint32_t>(type.offset), 4);
    bytes += static_cast<char>(type.summerTime);
    bytes += static_cast<char>(type.summerTime ? 4 : 0);  // "AAA" or "BBB"
  }
  return bytes + std::string("AAA\0BBB", 8) + "\n" + rule + "\n";
}

constexpr std::int64_t kJune2015 = 1433116800;  // 2015-06-01 00:00 UTC, on the six-hour grid
constexpr std::int64_t k1500 = -14831769600;    // 1500-01-01 00:00 UTC

struct CraftedZone {
  const char* name;
  std::string bytes;
  int year;
  int month;
  int day;
  int days;
};

// Zone files made for the purpose, each compared with the literal reading every minute of a few
// days.
TEST(ParseMeasuredAt, MatchesTheLiteralReadingInCraftedZoneFiles) {
  const std::vector<CraftedZone> zones = {
      // Two hours at offset 0 between hours at +1, inside one interval of a six-hour grid: the
      // first transition is a change, though to the offset a reader may start from.
      {"first change to offset 0",
       zoneFile({{3600, false}, {0, false}}, {{kJune2015 + 2 * 3600, 1}, {kJune2015 + 4 * 3600, 0}},
                "AAA-1"),
       2015, 5, 31, 3},
      // An offset beyond any zone's: the two instants of a doubled reading lie 30 hours apart.
      {"offset of 30 hours", zoneFile({{30 * 3600, false}, {0, false}}, {{kJune2015, 1}}, ""), 2015,
       5, 31, 4},
      // A rule string from 1500 on, which glibc follows into a summer time on 1969-12-31.
      {"rule string from 1500", zoneFile({{0, false}}, {{k1500, 0}}, "AAA0BBB,J1/-5,J1/-1"), 1969,
       12, 30, 3},
  };
  const TempDir dir;
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const CraftedZone& z = zones[i];
    SCOPED_TRACE(z.name);
    const std::string path = dir.file("zone" + std::to_string(i));
    writeFile(path, z.bytes);
    const ScopedTimeZone zone(path.c_str());
    expectSameAsLiteralEveryMinute(z.year, z.month, z.day, z.days);
    if (HasFatalFailure()) return;
  }
}

// The memo re-checks once a second whether the zone file changed: waits until the second turns.
void waitForTheNextSecond() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000 - now.tv_nsec) +
                              std::chrono::milliseconds(50));
}

// A child process that mounts a zone file over /etc/localtime exits with this where that cannot
// be done, and the test is skipped.
constexpr int kCannotMount = 77;

// In a child process: a private mount namespace, so that its mounts stay within it.
void makeMountsPrivate() {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    _exit(kCannotMount);
  }
}

// In a child process with private mounts: zone becomes the system's zone file.
void mountAsSystemZone(const std::string& zone) {
  if (mount(zone.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) != 0) _exit(kCannotMount);
}

// With TZ unset the zone is the system's zone file, which mktime reads again when it is replaced.
// Each conversion runs in a child process with zone files mounted over /etc/localtime (skipped
// where that cannot be done): the memo must follow a replaced file, and still replay its last
// reading when it checks the file.
TEST(ParseMeasuredAt, FollowsAReplacedSystemZoneFileWithTzUnset) {
  const std::string berlin = "/usr/share/zoneinfo/Europe/Berlin";
  const std::string newYork = "/usr/share/zoneinfo/America/New_York";
  if (!std::filesystem::exists(berlin) || !std::filesystem::exists(newYork)) {
    GTEST_SKIP() << "no tz database installed";
  }
  const ScopedTimeZone unset(nullptr);
  const auto run = [&](Conversion convert) {
    return runInChild([&] {
      makeMountsPrivate();
      mountAsSystemZone(berlin);
      // Another setting first, so that nothing learnt before the fork is reused.
      setenv("TZ", "UTC0", 1);
      convert("2015-01-15T12:00:00");
      unsetenv("TZ");
      std::string out;
      const auto put = [&](const char* text) { out += resultText(convert(text)) + "\n"; };
      put("2015-01-15T12:00:00");
      put("2015-07-01T12:00:00");  // summer time
      put("2015-03-29T03:30:00");  // the earlier reading is skipped: mktime, left at summer time
      put("2015-12-01T12:00:00");  // winter time
      waitForTheNextSecond();
      put("2015-10-25T03:30:00");  // shown twice: mktime answers after the winter reading
      mountAsSystemZone(newYork);
      // Within what the memo learnt for the doubled reading, so that it learns nothing anew.
      waitForTheNextSecond();
      put("2015-10-22T12:00:00");
      put("2015-10-28T12:00:00");
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
      _exit(0);
    });
  };
  const RunResult literal = run(literalReading);
  if (literal.exitStatus == kCannotMount) GTEST_SKIP() << "cannot mount over /etc/localtime";
  ASSERT_EQ(literal.exitStatus, 0) << literal.err;
  const std::vector<std::string> expected = linesOf(literal.out);
  ASSERT_EQ(expected.size(), 7u);
  EXPECT_EQ(expected[4], resultText(42302.0625));  // 02:30 CET, 01:30 UTC
  EXPECT_EQ(expected[5], resultText(42299.625));   // 11:00 in New York, 15:00 UTC
  const RunResult parsed = run(parseText);
  ASSERT_EQ(parsed.exitStatus, 0) << parsed.err;
  EXPECT_EQ(linesOf(parsed.out), expected);
}

// Writes bytes to the file name in dir and returns its path.
std::string writtenFile(const TempDir& dir, const std::string& name, const std::string& bytes) {
  writeFile(dir.file(name), bytes);
  return dir.file(name);
}

// A zone file with summer time by a rule from 1500 on, `hours` east of UTC in winter, which the
// memo serves. The rule names the file's own types, so glibc allocates nothing for it once it has
// read the file.
std::string zoneFileWithSummerTime(int hours = 1) {
  const std::string rule = "AAA-" + std::to_string(hours) + "BBB,M3.5.0,M10.5.0/3";
  return zoneFile({{hours * 3600, false}, {hours * 3600 + 3600, true}}, {{k1500, 0}}, rule);
}

struct LeftoverErrno {
  const char* what;
  bool tzUnset;        // the system's zone; otherwise a zone file new to glibc and to the memo
  const char* before;  // converted first, or null
  bool nextSecond;     // then waits for the memo's re-check of the system zone file
  const char* text;    // converted with ENOMEM in errno
};

// An ENOMEM left in errno by an allocation that failed earlier, and that the run got over, is no
// sign that the zone read made now failed: every place that reads the zone converts as usual.
TEST(ParseMeasuredAt, ConvertsWithAnOutOfMemoryLeftInErrno) {
  const std::vector<LeftoverErrno> cases = {
      {"a new zone setting", false, nullptr, false, "2015-07-01T12:00:00"},
      {"a stretch the memo learns", false, "2015-07-01T12:00:00", false, "1990-01-15T12:00:00"},
      {"the re-check of the system zone file", true, "2015-07-01T12:00:00", true,
       "2015-01-15T12:00:00"},
  };
  const TempDir dir;
  const ScopedTimeZone restore("UTC0");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const LeftoverErrno& c = cases[i];
    SCOPED_TRACE(c.what);
    if (c.tzUnset) {
      unsetenv("TZ");
    } else {
      // A zone file, not a rule string: glibc's search for a file of the rule's name would set
      // errno itself. Set without tzset, so that the conversion reads the zone.
      const std::string path =
          writtenFile(dir, "zone" + std::to_string(i), zoneFileWithSummerTime());
      setenv("TZ", path.c_str(), 1);
    }
    errno = 0;
    if (c.before != nullptr) {
      ASSERT_TRUE(parseMeasuredAt(c.before).has_value());
    }
    if (c.nextSecond) waitForTheNextSecond();
    errno = ENOMEM;
    std::optional<double> days;
    EXPECT_NO_THROW(days = parseMeasuredAt(c.text));
    EXPECT_EQ(days, literalReading(c.text));
  }
}

#ifdef FAILING_MALLOC_LINKED
// How the conversion of a few texts went in a process of its own.
struct ConversionRun {
  int exitStatus = -1;
  std::vector<std::string> results;  // one for each text converted
  bool ranOut = false;               // a conversion threw std::bad_alloc; no later one was tried
  long failed = 0;                   // allocations failed
};

// Converts the texts in a process of its own with allocation n of the C library's allocator
// failing alone, or with every later one (onwards), counted from the first conversion; a negative
// n fails none. `prepare` runs first, with nothing failing.
ConversionRun convertWithFailingAllocations(Conversion convert,
                                            const std::function<void()>& prepare,
                                            const std::vector<std::string>& texts, long n,
                                            bool onwards) {
  const RunResult run = runInChild([&] {
    prepare();
    std::vector<std::optional<double>> results(texts.size());  // before anything fails
    std::size_t converted = 0;
    bool ranOut = false;
    paramfitFailAllocations(n, onwards);
    try {
      for (; converted < texts.size(); ++converted) results[converted] = convert(texts[converted]);
    } catch (const std::bad_alloc&) {
      ranOut = true;
    }
    const long failed = paramfitFailAllocations(-1, false);
    std::string out = std::to_string(failed) + (ranOut ? " out of memory\n" : "\n");
    for (std::size_t i = 0; i < converted; ++i) out += resultText(results[i]) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    _exit(0);
  });
  ConversionRun result;
  result.exitStatus = run.exitStatus;
  const std::vector<std::string> lines = linesOf(run.out);
  if (lines.empty()) return result;
  result.failed = std::stol(lines.front());
  result.ranOut = lines.front().find("out of memory") != std::string::npos;
  result.results.assign(lines.begin() + 1, lines.end());
  return result;
}

// Fails each allocation made while the texts are converted, alone and with every later one
// (after prepare, which sets the zone): each run converts as the literal reading does, up to
// where it runs out of memory if it does. A zone that glibc took for UTC when an allocation
// failed in its reading would show, as every text converts differently at UTC.
void expectFailedZoneReadsReported(const std::function<void()>& prepare,
                                   const std::vector<std::string>& texts) {
  const ConversionRun literal =
      convertWithFailingAllocations(literalReading, prepare, texts, -1, false);
  ASSERT_EQ(literal.exitStatus, 0);
  ASSERT_EQ(literal.results.size(), texts.size());
  {
    const ScopedTimeZone utc("UTC0");
    for (std::size_t i = 0; i < texts.size(); ++i) {
      ASSERT_NE(literal.results[i], resultText(literalReading(texts[i]))) << texts[i];
    }
  }
  for (const bool onwards : {false, true}) {
    SCOPED_TRACE(onwards ? "failing from allocation n on" : "failing allocation n alone");
    int ranOut = 0;
    for (long n = 0;; ++n) {
      SCOPED_TRACE("n = " + std::to_string(n));
      const ConversionRun run =
          convertWithFailingAllocations(parseText, prepare, texts, n, onwards);
      ASSERT_EQ(run.exitStatus, 0);
      const std::size_t converted = std::min(run.results.size(), texts.size());
      const std::vector<std::string> expected(literal.results.begin(),
                                              literal.results.begin() + converted);
      EXPECT_EQ(run.results, expected);
      EXPECT_TRUE(run.ranOut || converted == texts.size());
      ranOut += run.ranOut ? 1 : 0;
      // Past the last allocation of the conversions, nothing fails.
      if (run.results != expected || run.failed == 0) break;
    }
    EXPECT_GT(ranOut, 0);
  }
}

// An hour east of UTC, but for ten minutes of summer time in June 2015: changes too close together
// for the memo, which leaves the zone to mktime.
std::string zoneFileWithChangesTenMinutesApart() {
  return zoneFile({{3600, false}, {7200, true}}, {{kJune2015, 1}, {kJune2015 + 600, 0}}, "AAA-1");
}

const std::vector<std::string> kZoneReadTexts = {"2015-07-01T12:00:00", "2015-01-15T12:00:00",
                                                 "1990-07-01T12:00:00", "2015-10-25T03:30:00"};

// A zone file longer than the memo reads of one (1 MiB), which glibc reads whole.
std::string zoneFileTooLongForTheMemo() {
  std::vector<Transition> transitions;
  for (std::int64_t day = 0; day < (1 << 20) / 8; ++day) {
    transitions.push_back({k1500 + day * 86400, 0});
  }
  return zoneFile({{3600, false}}, transitions, "AAA-1");
}

struct ZoneRead {
  const char* what;
  std::string tz;
};

// glibc takes UTC without a word when an allocation fails while it reads the zone, so the zone
// must be read, and checked, before any conversion of a new setting: where the memo learns, and
// where it cannot serve the zone and leaves every reading to mktime.
TEST(ParseMeasuredAt, RunsOutOfMemoryRatherThanTakeTheZoneForUtc) {
  const TempDir dir;
  const std::vector<ZoneRead> zones = {
      {"a zone file the memo serves", writtenFile(dir, "served", zoneFileWithSummerTime())},
      {"a zone file whose changes lie ten minutes apart",
       writtenFile(dir, "close", zoneFileWithChangesTenMinutesApart())},
      // Names new to the process, so that glibc allocates them as it reads the rule.
      {"a rule string whose changes lie ten minutes apart", "RRA-1RRB,M3.5.0/1,M3.5.0/2:10"},
      {"a zone file too long for the memo to read",
       writtenFile(dir, "long", zoneFileTooLongForTheMemo())},
  };
  for (const ZoneRead& z : zones) {
    SCOPED_TRACE(z.what);
    // Set without tzset: the conversions read the zone.
    expectFailedZoneReadsReported([&] { setenv("TZ", z.tz.c_str(), 1); }, kZoneReadTexts);
  }
}

struct ReplacedZone {
  const char* what;
  std::string before;  // a zone file mounted first, in which a reading is converted; empty: none
  std::string zone;    // the zone file mounted then
};

// With TZ unset, glibc reads the system's zone file again when it was replaced, and the memo
// re-checks it once a second; within the second, learning reads it. Each conversion runs in a
// child process with zone files mounted over /etc/localtime (skipped where that cannot be done),
// after the memo learnt the system's zone in an earlier second.
TEST(ParseMeasuredAt, RunsOutOfMemoryRatherThanTakeAReplacedSystemZoneFileForUtc) {
  const TempDir dir;
  const std::string served = writtenFile(dir, "served", zoneFileWithSummerTime());
  const std::string close = writtenFile(dir, "close", zoneFileWithChangesTenMinutesApart());
  const std::vector<ReplacedZone> zones = {
      {"at the re-check: a zone file the memo serves", "", served},
      {"at the re-check: a zone file whose changes lie ten minutes apart", "", close},
      // The memo learns 2000 in the zone before and keeps it for the rest of the second; the
      // texts lie elsewhere, so learning them reads the new zone.
      {"within the second: a zone file the memo serves",
       writtenFile(dir, "three-hours-east", zoneFileWithSummerTime(3)), served},
      // The zone before is left to mktime for the rest of the second, and so is the new one.
      {"within the second: a zone file replacing one left to mktime", close, served},
  };
  const ScopedTimeZone unset(nullptr);
  ASSERT_TRUE(parseMeasuredAt("2015-07-01T12:00:00").has_value());
  waitForTheNextSecond();
  for (const ReplacedZone& z : zones) {
    SCOPED_TRACE(z.what);
    const auto replaceZone = [&] {
      makeMountsPrivate();
      if (!z.before.empty()) {
        mountAsSystemZone(z.before);
        parseMeasuredAt("2000-01-15T12:00:00");
      }
      mountAsSystemZone(z.zone);
    };
    const RunResult probe = runInChild([&] {
      replaceZone();
      _exit(0);
    });
    if (probe.exitStatus == kCannotMount) GTEST_SKIP() << "cannot mount over /etc/localtime";
    expectFailedZoneReadsReported(replaceZone, kZoneReadTexts);
  }
}
#else
TEST(ParseMeasuredAt, RunsOutOfMemoryRatherThanTakeTheZoneForUtc) {
  GTEST_SKIP() << "the C library's allocator cannot be replaced next to a sanitizer's";
}

TEST(ParseMeasuredAt, RunsOutOfMemoryRatherThanTakeAReplacedSystemZoneFileForUtc) {
  GTEST_SKIP() << "the C library's allocator cannot be replaced next to a sanitizer's";
}
#endif

TEST(ParseMeasuredAt, LeavesTheDoubledAutumnHourToMktime) {
  ScopedTimeZone zone(kCet);
  // The clock shows 02:00 to 02:59 twice (CEST, then CET).
  const std::vector<std::string> texts =
      textsShownByClock("2015-10-25T00:00:00", "2015-10-25T06:00:00", 300);
  ASSERT_EQ(texts.size(), 85u);
  expectSameAsLiteral("2015-10-15T12:00:00", texts);

  // Around the doubled hour the earlier reading exists once.
  EXPECT_EQ(parseMeasuredAt("2015-10-25T01:30:00"), 42301.9375);  // 22:30 UTC the day before
  EXPECT_EQ(parseMeasuredAt("2015-10-25T02:30:00"), 42301.979166666664);  // 23:30 UTC
  EXPECT_EQ(parseMeasuredAt("2015-10-25T04:30:00"), 42302.104166666664);  // 02:30 UTC
  // 02:30 is doubled, so 03:30 gives 00:30 or 01:30 UTC, as mktime decides.
  const std::optional<double> doubled = parseMeasuredAt("2015-10-25T03:30:00");
  ASSERT_TRUE(doubled.has_value());
  EXPECT_TRUE(*doubled == 42302.020833333336 || *doubled == 42302.0625) << *doubled;
}

TEST(ParseMeasuredAt, FollowsTheZoneSettingFromCallToCall) {
  const std::string text = "2015-07-01T12:00:00";
  ScopedTimeZone utc("UTC0");
  EXPECT_EQ(parseMeasuredAt(text), 42186.458333333336);
  {
    ScopedTimeZone cet(kCet);
    EXPECT_EQ(parseMeasuredAt(text), 42186.375);
    // Set without tzset: mktime would still read the new setting.
    setenv("TZ", "XXX-1", 1);
    EXPECT_EQ(parseMeasuredAt(text), 42186.416666666664);
    setenv("TZ", kCet, 1);
    EXPECT_EQ(parseMeasuredAt(text), 42186.375);
  }
  EXPECT_EQ(parseMeasuredAt(text), 42186.458333333336);
  {
    ScopedTimeZone unset(nullptr);  // the system's zone
    for (const char* t : {"2015-01-15T12:00:00", "2015-07-01T12:00:00", "2015-03-29T03:30:00"}) {
      SCOPED_TRACE(t);
      EXPECT_EQ(parseMeasuredAt(t), literalReading(t));
    }
  }
  EXPECT_EQ(parseMeasuredAt(text), 42186.458333333336);
}

// Every time is a whole number of seconds since 1899-12-30 00:00 UTC, divided once by 86400:
// fractions of a second are dropped and no second rounding step creeps in.
TEST(ParseMeasuredAt, GivesWholeSecondsDividedOnce) {
  ScopedTimeZone zone(kCet);
  std::vector<std::string> texts = {"2015-03-01T10:20:30.999", "1900-01-01T00:00:01.5",
                                    "2015-03-29T03:00:00", "9999-12-31T23:59:59.9"};
  for (std::time_t clock = -2208988800; clock < 4102444800; clock += 86400 * 37 + 3607) {
    std::tm tm{};
    gmtime_r(&clock, &tm);
    texts.push_back(formatClock(tm) + ".5");
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::optional<double> days = parseMeasuredAt(text);
    ASSERT_TRUE(days.has_value());
    const std::int64_t seconds = wholeSeconds(*days);
    EXPECT_EQ(*days, static_cast<double>(seconds * 1000) / 86400000.0);
    EXPECT_EQ(seconds % 60, std::stoi(text.substr(17, 2)) % 60);
  }
}

}  // namespace
