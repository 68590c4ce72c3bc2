// The Akima spline of a segment's ist series, and the metric that rates a parameter set on it.
#pragma once

#include <interpolation.h>

#include <vector>

#include "fitting/parameter_set.h"

// The spline of one segment and the time range of its ist readings, computed once at the build.
struct IstSpline {
  alglib::spline1dinterpolant spline;
  bool built = false;
  double minT = 0.0;
  double maxT = 0.0;
};

// Builds the Akima spline through (times, values). A library error prints
// "Error msg: %s\n" on standard output and leaves the spline unbuilt.
IstSpline buildIstSpline(const std::vector<double>& istTimes, const std::vector<double>& istValues);

// The metric of set on a segment: mean plus population standard deviation of the relative errors
// of the estimated blood readings. The largest finite double when no reading is usable.
double evaluateMetric(const IstSpline& spline, const ParameterSet& set,
                      const std::vector<double>& bloodTimes,
                      const std::vector<double>& bloodValues);

// Largest / smallest element; ties keep the earlier one and NaN never replaces the current one.
// values must not be empty.
double maxOfSeries(std::vector<double> values);
double minOfSeries(std::vector<double> values);
