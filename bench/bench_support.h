// Data and small helpers shared by the benchmarks.
//
// Each figure is measured against a limit that the same run measures on the same data: the work
// that no implementation of the tool can avoid (SQLite's queries, ALGLIB's spline evaluations).
// The ratio of the two is the figure that matters; times alone depend on the machine.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "fitting/bounds_file.h"
#include "fitting/parameter_set.h"
#include "scoped_time_zone.h"

// Size of the load benchmark's database. Defaults: 100 segments of 10,000 rows; the variables
// PARAMFIT_BENCH_SEGMENTS and PARAMFIT_BENCH_ROWS_PER_SEGMENT make it smaller for a quick run.
struct LoadDatabaseSize {
  int segments = 100;
  int rowsPerSegment = 10000;
};

LoadDatabaseSize loadDatabaseSize();

// The load benchmark's database: one row every 5 minutes with an ist reading, every 72nd row
// (6 hours) with a blood reading as well, the segments one after another in time from
// 2015-01-01 on. Made on first use in a temporary folder that is removed at exit.
const std::string& loadDatabasePath();

// A zone with daylight saving time for the runs with TZ set (a rule string stands in where the
// time zone data is not installed).
const char* zoneWithDaylightSaving();

// Sends standard output and standard error to /dev/null for the lifetime of the object, so the
// tool's own messages do not mix with the benchmark report. Both streams are flushed on either
// side, so nothing of the report is lost and nothing of the tool leaks out.
class QuietConsole {
 public:
  QuietConsole();
  ~QuietConsole();
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;

 private:
  int savedOut_ = -1;
  int savedErr_ = -1;
};

// One segment made from the model: 10 days of ist readings every 5 minutes (2,880 points) and a
// blood reading every 6 hours (40), loaded through the tool's own load. The blood readings carry
// 5 % noise, so that a search does not end at once on the metric threshold.
struct ModelSegmentData {
  std::vector<double> istTimes;
  std::vector<double> istValues;
  std::vector<double> bloodTimes;
  std::vector<double> bloodValues;
  ParameterSet truth{};      // the set the readings were made from
  ParameterBounds bounds{};  // each parameter of truth +- 50 %
};

const ModelSegmentData& modelSegment();

// A seed source that gives the same sequence on every call of the function, so that every search
// starts from the same population.
SeedSource seededSource(uint32_t seed);

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The wall-clock time of one call of f, in seconds.
template <typename F>
double timedCall(F& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return secondsSince(start);
}

// Total wall-clock times of the calls that runAgainstLimit made.
struct LimitTotals {
  double subjectSeconds = 0.0;
  double limitSeconds = 0.0;
};

// Runs limit and subject in the order limit, subject, subject, limit in every iteration, each
// call timed on its own, so that both meet the same state of the machine (caches, other
// processes) and neither always goes first: the order alone moves the ratio by several percent
// (branch predictors, caches). The benchmark's time is the subject's, per call; the counters add
// the limit per call in the given unit and the ratio of the two totals. The clock's own cost
// (tens of nanoseconds) falls on both sides.
template <typename Subject, typename Limit>
LimitTotals runAgainstLimit(benchmark::State& state, benchmark::TimeUnit unit, Subject subject,
                            Limit limit) {
  LimitTotals totals;
  for (auto _ : state) {
    totals.limitSeconds += timedCall(limit);
    const double seconds = timedCall(subject) + timedCall(subject);
    totals.limitSeconds += timedCall(limit);
    totals.subjectSeconds += seconds;
    state.SetIterationTime(seconds / 2.0);
  }
  const double calls = 2.0 * static_cast<double>(state.iterations());
  state.counters["limit"] = totals.limitSeconds / calls * benchmark::GetTimeUnitMultiplier(unit);
  state.counters["ratio"] =
      totals.limitSeconds > 0.0 ? totals.subjectSeconds / totals.limitSeconds : 0.0;
  return totals;
}
