// parseMeasuredAt alone, per call, on the texts of a segment's worth of readings.
#include <ctime>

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

}  // namespace

BENCHMARK_CAPTURE(BM_Parse, tz_unset, false);
BENCHMARK_CAPTURE(BM_Parse, tz_set, true);
