// parseMeasuredAt alone, per call, on the texts of a segment's worth of readings; and on readings
// in orders that a memo of the zone's offsets cannot follow, against the plain reading (the
// stream reading and mktime) on the same texts.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <optional>
#include <random>
#include <sstream>

#include "bench/bench_support.h"
#include "store/time_conversion.h"

namespace {

// 10,000 readings 5 minutes apart from 2015-03-20 on, across the change to summer time of the
// zone with daylight saving time, in the order a load meets them.
std::vector<std::string> measuredAtTexts() {
  constexpr std::time_t kStart = 1426809600;  // 2015-03-20 00:00 as a clock reading
  std::vector<std::string> texts;
  for (int row = 0; row < 10000; ++row) {
    const std::time_t clock = kStart + static_cast<std::time_t>(row) * 300;
    std::tm fields{};
    gmtime_r(&clock, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
    texts.emplace_back(text);
  }
  return texts;
}

void BM_Parse(benchmark::State& state, bool tzSet) {
  static const std::vector<std::string> texts = measuredAtTexts();
  const char* zoneName = tzSet ? zoneWithDaylightSaving() : nullptr;
  const ScopedTimeZone zone(zoneName);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(parseMeasuredAt(texts[next]));
    next = next + 1 == texts.size() ? 0 : next + 1;
  }
  state.SetLabel(zoneName == nullptr ? "TZ unset" : std::string("TZ=") + zoneName);
}

std::string clockText(std::int64_t clock) {
  const auto t = static_cast<std::time_t>(clock);
  std::tm fields{};
  gmtime_r(&t, &fields);
  char text[80];  // room for any int fields; strftime's %Y would not pad years before 1000
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return text;
}

constexpr std::int64_t kYear1 = -62135596800;     // 0001-01-01 00:00 as a clock reading
constexpr std::int64_t kYear9001 = 221845392000;  // 9001-01-01 00:00

// 20,000 readings evenly spread over the years 0001 to 9000, in time order: about 164 days apart.
std::vector<std::string> farApartTexts() {
  std::vector<std::string> texts;
  constexpr int kCount = 20000;
  for (int i = 0; i < kCount; ++i)
    texts.push_back(clockText(kYear1 + (kYear9001 - kYear1) / kCount * i));
  return texts;
}

// Two ordinary series, 5 minutes apart each, from 2015-03-20 and from 8015-03-20, read
// alternately.
std::vector<std::string> alternatingTexts() {
  constexpr std::int64_t kStart = 1426809600;         // 2015-03-20 00:00
  constexpr std::int64_t kLater = 6000 * 31556952LL;  // 6,000 average Gregorian years
  std::vector<std::string> texts;
  for (int row = 0; row < 10000; ++row) {
    texts.push_back(clockText(kStart + row * 300));
    texts.push_back(clockText(kStart + kLater + row * 300));
  }
  return texts;
}

// 20,000 readings at random seconds of the years 0001 to 9000.
std::vector<std::string> randomTexts() {
  std::mt19937_64 engine(7);
  std::uniform_int_distribution<std::int64_t> clock(kYear1, kYear9001 - 1);
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) texts.push_back(clockText(clock(engine)));
  return texts;
}

// The plain reading: the stream reading with the pattern, the hour moved back, mktime, and the
// own reading an hour back where the clock skips the earlier one.
std::optional<std::time_t> plainReading(const std::string& text) {
  std::istringstream in(text);
  std::tm tm{};
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return std::nullopt;
  tm.tm_isdst = -1;
  std::tm earlier = tm;
  earlier.tm_hour -= 1;
  const std::time_t t = std::mktime(&earlier);
  const int askedHour = tm.tm_hour == 0 ? 23 : tm.tm_hour - 1;
  if (earlier.tm_hour == askedHour && earlier.tm_min == tm.tm_min) return t;
  return std::mktime(&tm) - 3600;
}

// Blocks of 1,000 readings in turn, through parseMeasuredAt and through the plain reading: each
// side walks the same blocks in the same order, one block per call.
void BM_ParseOrder(benchmark::State& state, std::vector<std::string> (*makeTexts)()) {
  const std::vector<std::string> texts = makeTexts();
  const ScopedTimeZone zone(zoneWithDaylightSaving());
  constexpr std::size_t kBlock = 1000;
  const auto nextBlock = [&](std::size_t& first) {
    const std::size_t block = first;
    first = first + 2 * kBlock > texts.size() ? 0 : first + kBlock;
    return block;
  };
  std::size_t subjectFirst = 0;
  std::size_t limitFirst = 0;
  runAgainstLimit(
      state, benchmark::kMicrosecond,
      [&] {
        const std::size_t first = nextBlock(subjectFirst);
        for (std::size_t i = first; i < first + kBlock; ++i) {
          benchmark::DoNotOptimize(parseMeasuredAt(texts[i]));
        }
      },
      [&] {
        const std::size_t first = nextBlock(limitFirst);
        for (std::size_t i = first; i < first + kBlock; ++i) {
          benchmark::DoNotOptimize(plainReading(texts[i]));
        }
      });
  state.SetLabel(std::string("TZ=") + zoneWithDaylightSaving() + ", per 1,000 readings");
}

}  // namespace

BENCHMARK_CAPTURE(BM_Parse, tz_unset, false);
BENCHMARK_CAPTURE(BM_Parse, tz_set, true);
BENCHMARK_CAPTURE(BM_ParseOrder, far_apart, farApartTexts)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParseOrder, alternating, alternatingTexts)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParseOrder, random, randomTexts)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
