// Rating one parameter set: evaluateMetric against the spline evaluations it cannot do without.
#include "bench/bench_support.h"
#include "fitting/spline_metric.h"

namespace {

// The points at which the metric evaluates the spline for set: t, t - h and the shifted time x
// of every blood reading. Empty when a reading's x falls outside the ist range, since the
// comparison needs every reading used.
std::vector<double> evaluationPoints(const IstSpline& spline, const ParameterSet& set,
                                     const std::vector<double>& bloodTimes) {
  const double dt = set[3];
  const double h = set[4];
  const double k = set[5];
  std::vector<double> points;
  for (const double t : bloodTimes) {
    const double it = alglib::spline1dcalc(spline.spline, t);
    const double itMinusH = alglib::spline1dcalc(spline.spline, t - h);
    const double x = (t + dt) + (((it - itMinusH) / h) * k);
    if (spline.minT > x || x > spline.maxT) return {};
    points.insert(points.end(), {t, t - h, x});
  }
  return points;
}

void BM_Metric(benchmark::State& state) {
  const ModelSegmentData& segment = modelSegment();
  const IstSpline spline = buildIstSpline(segment.istTimes, segment.istValues);
  const ParameterSet& set = segment.truth;
  const std::vector<double> points = evaluationPoints(spline, set, segment.bloodTimes);
  if (points.size() != 3 * segment.bloodTimes.size()) {
    state.SkipWithError("not every blood reading is in range");
    return;
  }

  runAgainstLimit(
      state, benchmark::kMicrosecond,
      [&] {
        benchmark::DoNotOptimize(
            evaluateMetric(spline, set, segment.bloodTimes, segment.bloodValues));
      },
      [&] {
        double sum = 0.0;
        for (const double u : points) sum += alglib::spline1dcalc(spline.spline, u);
        benchmark::DoNotOptimize(sum);
      });
  state.counters["readings"] = static_cast<double>(segment.bloodTimes.size());
  state.counters["ist_points"] = static_cast<double>(segment.istTimes.size());
}

}  // namespace

BENCHMARK(BM_Metric)->UseManualTime()->Unit(benchmark::kMicrosecond);
