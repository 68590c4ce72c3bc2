// The Akima spline of a segment's ist series, and the metric that rates a parameter set on it.
//
// The model: for a blood reading b at time t the estimate y solves
//   I(x) = p*y + cg*y*(y - I(t)) + c,   x = (t + dt) + (((I(t) - I(t - h)) / h) * k),
// where I is the spline; y is the root the quadratic formula gives with +sqrt. Times are days.
#pragma once

#include <interpolation.h>

#include <cmath>
#include <vector>

#include "fitting/parameter_set.h"

// The spline of one segment and the time range of its ist readings, computed once at the build.
// minT and maxT are meaningful only when built is true.
struct IstSpline {
  alglib::spline1dinterpolant spline;
  bool built = false;
  double minT = 0.0;
  double maxT = 0.0;
};

// Builds the Akima spline through (istTimes, istValues). A library error (fewer than two points,
// equal times, a value that is not finite, series of different lengths, no memory for the
// copies) prints "Error msg: %s\n" with the library's text on standard output and returns the
// spline unbuilt. Prints nothing on success. No memory for the spline object itself throws the
// library's alglib::ap_error.
IstSpline buildIstSpline(const std::vector<double>& istTimes, const std::vector<double>& istValues);

// The shifted time x of a reading at t, from the spline's values iT at t and iTMinusH at t - h.
// Inline, like estimateBlood, because the metric calls it for every reading of every rating.
inline double shiftedTime(const ParameterSet& set, double t, double iT, double iTMinusH) {
  const double dt = set[3];
  const double h = set[4];
  const double k = set[5];
  return (t + dt) + (((iT - iTMinusH) / h) * k);
}

// The model's estimate of a blood reading from the spline's values iT at t and iX at the
// shifted time x. With cg == 0 the equation is linear and the estimate is -Q / B; a zero B gives
// IEEE's infinity or NaN. Otherwise a negative discriminant counts as 0 (the parabola's vertex)
// and a NaN one stays NaN. Every step rounds to double in the order written: the search
// compares metrics exactly.
inline double estimateBlood(const ParameterSet& set, double iT, double iX) {
  const double p = set[0];
  const double cg = set[1];
  const double c = set[2];
  const double bCoefficient = p - iT * cg;
  const double q = c - iX;
  if (cg == 0.0) {
    return -q / bCoefficient;
  }
  double d = bCoefficient * bCoefficient - (4.0 * cg) * q;
  if (d < 0.0) {
    d = 0.0;
  }
  return (-bCoefficient + std::sqrt(d)) / (2.0 * cg);
}

// The metric of set on a segment: mean plus population standard deviation of the relative errors
// |b - est| / b of the blood readings whose shifted time x lies in [minT, maxT] (a NaN x counts).
// Returns the largest finite double when no reading is usable, and also for an unbuilt spline,
// which it never evaluates. A reading at which the library cannot evaluate the spline (an
// infinite t or t - h) is skipped like one out of range; no library error escapes. A variance
// that rounding leaves below zero counts as 0. With cg == 0 the model is linear and
// est = -Q / B. NaN and infinite inputs otherwise propagate to a NaN metric. Allocates nothing.
double evaluateMetric(const IstSpline& spline, const ParameterSet& set,
                      const std::vector<double>& bloodTimes,
                      const std::vector<double>& bloodValues);

// Largest / smallest element; ties keep the earlier one, NaN never replaces the current one, and
// a NaN first element is the result. values must not be empty.
double maxOfSeries(std::vector<double> values);
double minOfSeries(std::vector<double> values);
