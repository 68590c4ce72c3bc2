#include "fitting/spline_metric.h"

IstSpline buildIstSpline(const std::vector<double>&, const std::vector<double>&) { return {}; }
double evaluateMetric(const IstSpline&, const ParameterSet&, const std::vector<double>&,
                      const std::vector<double>&) {
  return 0.0;
}
double maxOfSeries(std::vector<double> values) { return values.front(); }
double minOfSeries(std::vector<double> values) { return values.front(); }
