// A complete search on the model segment: how much of its time goes elsewhere than into the
// metric (drawing, centroid, clamp, sort, bookkeeping).
#include "bench/bench_support.h"
#include "fitting/population_search.h"
#include "fitting/spline_metric.h"

namespace {

constexpr int kIterationLimit = 10000;  // as in a run
constexpr uint32_t kSeed = 2024;

struct SearchRun {
  SearchOutcome outcome;
  double bestMetric = 0.0;
};

// What the tool's search does after the spline is built, with the same seeds every time and
// without its console output.
SearchRun search(const ParameterBounds& bounds, const RateFunction& rate) {
  const SeedSource seeds = seededSource(kSeed);
  Population population;
  population.reserve(populationSize);
  for (int i = 0; i < populationSize; ++i) {
    population.push_back(randomParameterSet(bounds, seeds));
  }
  population = rateAndSort(std::move(population), rate);
  SearchRun run;
  run.outcome = runSearch(population, rate, kIterationLimit, bounds, {});
  run.bestMetric = (*population[0])[metricIndex];
  return run;
}

// Each iteration runs the search twice: once with the plain metric, timed as a whole (the
// benchmark's time), and once more with every metric call timed on its own, which gives the
// share outside the metric within that second run. The clock's own cost there (one reading per
// call, some 20 ns against microseconds) counts as outside, so the share is a slight
// overestimate. The seeds make the two runs identical.
void BM_Search(benchmark::State& state) {
  const ModelSegmentData& segment = modelSegment();
  const IstSpline spline = buildIstSpline(segment.istTimes, segment.istValues);
  const RateFunction plain = [&](const ParameterSet& set) {
    return evaluateMetric(spline, set, segment.bloodTimes, segment.bloodValues);
  };
  double metricSeconds = 0.0;
  const RateFunction timed = [&](const ParameterSet& set) {
    const auto start = std::chrono::steady_clock::now();
    const double metric = evaluateMetric(spline, set, segment.bloodTimes, segment.bloodValues);
    metricSeconds += secondsSince(start);
    return metric;
  };

  double instrumentedSeconds = 0.0;
  SearchRun run;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    run = search(segment.bounds, plain);
    const double seconds = secondsSince(start);
    state.SetIterationTime(seconds);

    const auto instrumentedStart = std::chrono::steady_clock::now();
    const SearchRun check = search(segment.bounds, timed);
    instrumentedSeconds += secondsSince(instrumentedStart);
    if (check.outcome.evaluations != run.outcome.evaluations ||
        check.bestMetric != run.bestMetric) {
      state.SkipWithError("two searches from the same seeds differ");
      return;
    }
  }
  state.counters["outside_share"] =
      instrumentedSeconds > 0.0 ? 1.0 - metricSeconds / instrumentedSeconds : 0.0;
  // 50 ratings before the iterations and those made inside them.
  state.counters["metric_calls"] = static_cast<double>(populationSize + run.outcome.evaluations);
  state.counters["iterations"] = run.outcome.workingIterations;
  state.counters["best_metric"] = run.bestMetric;
}

}  // namespace

BENCHMARK(BM_Search)->UseManualTime()->Unit(benchmark::kMillisecond);
