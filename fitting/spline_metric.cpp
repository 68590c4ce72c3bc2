#include "fitting/spline_metric.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "store/console.h"

namespace {

constexpr double noUsableReading = std::numeric_limits<double>::max();

// The spline's value at u. The library rejects an infinite u with an ap_error; the caller then
// skips the reading instead of ending the run.
bool splineValueAt(const alglib::spline1dinterpolant& spline, double u, double& value) {
  try {
    value = alglib::spline1dcalc(spline, u);
    return true;
  } catch (const alglib::ap_error&) {
    return false;
  }
}

}  // namespace

IstSpline buildIstSpline(const std::vector<double>& istTimes,
                         const std::vector<double>& istValues) {
  IstSpline result;
  try {
    alglib::real_1d_array x;
    alglib::real_1d_array y;
    // With a size of 0 setcontent reads nothing, so an empty series needs no special case. The
    // copies can run out of memory, which the library reports like a rejected build.
    x.setcontent(static_cast<alglib::ae_int_t>(istTimes.size()), istTimes.data());
    y.setcontent(static_cast<alglib::ae_int_t>(istValues.size()), istValues.data());
    alglib::spline1dbuildakima(x, y, result.spline);
  } catch (const alglib::ap_error& error) {
    printOut("Error msg: %s\n", error.msg.c_str());
    return result;
  }
  result.built = true;
  // The range does not change while the segment is fitted; scanning it once here rather than on
  // every rating gives the same numbers. A built spline has at least two points.
  result.maxT = maxOfSeries(istTimes);
  result.minT = minOfSeries(istTimes);
  return result;
}

// Every step rounds to double in the order written: the search compares metrics exactly, so
// its ties depend on the bits, and neither the association nor the order of the sums may change.
double evaluateMetric(const IstSpline& spline, const ParameterSet& set,
                      const std::vector<double>& bloodTimes,
                      const std::vector<double>& bloodValues) {
  // An unbuilt spline cannot be evaluated; rate the set like one that no reading supports.
  if (!spline.built) {
    return noUsableReading;
  }
  const double h = set[4];

  const std::size_t count = bloodValues.size();
  std::size_t used = count;
  double sumR = 0.0;
  double sumR2 = 0.0;
  for (std::size_t j = 0; j < count; ++j) {
    const double t = bloodTimes[j];
    const double b = bloodValues[j];

    double it = 0.0;
    double itMinusH = 0.0;
    if (!splineValueAt(spline.spline, t, it) || !splineValueAt(spline.spline, t - h, itMinusH)) {
      --used;
      continue;
    }
    const double x = shiftedTime(set, t, it, itMinusH);
    // Both ends belong to the range, and a NaN x fails both tests and is used.
    if (spline.minT > x || x > spline.maxT) {
      --used;
      continue;
    }
    double ix = 0.0;
    if (!splineValueAt(spline.spline, x, ix)) {
      --used;
      continue;
    }

    const double est = estimateBlood(set, it, ix);
    // Divided by the reading itself, not its absolute value.
    const double r = std::fabs(b - est) / b;
    sumR = sumR + r;
    sumR2 = sumR2 + r * r;
  }

  if (used == 0) {
    return noUsableReading;
  }
  const double n = static_cast<double>(used);
  const double mean = sumR / n;
  double variance = sumR2 / n - mean * mean;
  // Equal errors have no spread, but rounding can leave the difference slightly below zero
  // (three errors of 0.1 give -1.7e-18); clamp so that the root is 0, not NaN.
  if (variance < 0.0) {
    variance = 0.0;
  }
  return mean + std::sqrt(variance);
}

// Strict comparisons: ties keep the earlier element, and a NaN never compares true, so it never
// replaces the current extreme and a NaN first element stays.
double maxOfSeries(std::vector<double> values) {
  double extreme = values[0];
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i] > extreme) {
      extreme = values[i];
    }
  }
  return extreme;
}

double minOfSeries(std::vector<double> values) {
  double extreme = values[0];
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i] < extreme) {
      extreme = values[i];
    }
  }
  return extreme;
}
