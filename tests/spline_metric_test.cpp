#include "fitting/spline_metric.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "allocation_hooks.h"

namespace {

constexpr double largest = std::numeric_limits<double>::max();
constexpr double infinity = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

ParameterSet params(double p, double cg, double c, double dt, double h, double k) {
  return {p, cg, c, dt, h, k, 0.0};
}

// NaN equals NaN here; everything else must match exactly, the sign of zero included.
void expectSameDouble(double actual, double expected) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << "actual " << actual;
  } else {
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(std::signbit(actual), std::signbit(expected));
  }
}

const std::vector<double> knotTimes = {0, 1, 2, 3, 4};
// I(u) = 5 everywhere: the difference quotient is 0 and I(x) = 5, so the arithmetic of the
// estimate can be followed by hand.
const std::vector<double> constantIst = {5, 5, 5, 5, 5};
// I(u) = 2u, also outside [0, 4]: the Akima spline of collinear points is that line, and at the
// times used below the library's values are exact.
const std::vector<double> linearIst = {0, 2, 4, 6, 8};

TEST(SeriesExtremes, StrictComparisonsKeepTheEarlierElementAndIgnoreLaterNaN) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double max;
    double min;
  };
  const std::vector<Case> cases = {
      {"tie at the maximum", {1, 3, 3, 2}, 3, 1},
      {"tie at the minimum", {2, 1, 1, 3}, 3, 1},
      {"one element", {-7.5}, -7.5, -7.5},
      {"NaN first stays", {nan, 1, 2}, nan, nan},
      {"NaN later never replaces", {2, nan, 5, nan, -1}, 5, -1},
      // +0 and -0 compare equal, so the first one is kept by both.
      {"equal zeros keep the first", {0.0, -0.0}, 0.0, 0.0},
      {"equal zeros keep the first, negative", {-0.0, 0.0}, -0.0, -0.0},
      {"infinities", {1, infinity, -infinity}, infinity, -infinity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> before = c.values;
    expectSameDouble(maxOfSeries(c.values), c.max);
    expectSameDouble(minOfSeries(c.values), c.min);
    EXPECT_EQ(std::bit_cast<uint64_t>(c.values.back()), std::bit_cast<uint64_t>(before.back()));
  }
}

TEST(BuildIstSpline, BuildsSilentlyWithTheRangeOfTheTimes) {
  // Times need not arrive in order; the range is taken from the series, not from its ends.
  const std::vector<double> times = {2, 0, 4, 1, 3};
  const std::vector<double> values = {4.5, 0.25, 8, 2, 6};
  testing::internal::CaptureStdout();
  const IstSpline spline = buildIstSpline(times, values);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(spline.built);
  EXPECT_EQ(spline.minT, 0.0);
  EXPECT_EQ(spline.maxT, 4.0);
  for (std::size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(alglib::spline1dcalc(spline.spline, times[i]), values[i]);
  }
}

TEST(BuildIstSpline, RejectedPointsPrintTheLibraryMessageAndLeaveTheSplineUnbuilt) {
  struct Case {
    const char* name;
    std::vector<double> times;
    std::vector<double> values;
    const char* exactOutput;  // nullptr: the library's own wording, one line
  };
  const std::vector<Case> cases = {
      {"no points", {}, {}, "Error msg: Spline1DBuildAkima: N<2!\n"},
      {"one point", {1.5}, {5}, "Error msg: Spline1DBuildAkima: N<2!\n"},
      {"equal times", {0, 1, 1, 2}, {1, 2, 3, 4}, nullptr},
      {"value not a number", {0, 1, 2, 3}, {1, nan, 3, 4}, nullptr},
      {"infinite time", {0, 1, infinity, 3}, {1, 2, 3, 4}, nullptr},
      {"series of different lengths", {0, 1, 2}, {1, 2}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    const IstSpline spline = buildIstSpline(c.times, c.values);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(spline.built);
    if (c.exactOutput != nullptr) {
      EXPECT_EQ(output, c.exactOutput);
    } else {
      EXPECT_EQ(output.rfind("Error msg: ", 0), 0u) << output;
      EXPECT_GT(output.size(), std::string("Error msg: \n").size()) << output;
      EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
    }

    // Rating against it evaluates nothing, throws nothing and prints nothing.
    testing::internal::CaptureStdout();
    EXPECT_EQ(evaluateMetric(spline, params(5, 1, 1, 0, 1, 0), {1.0}, {4.0}), largest);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

TEST(EvaluateMetric, HandMadeSegments) {
  struct Case {
    const char* name;
    const std::vector<double>& ist;  // values at knotTimes
    ParameterSet set;                // p, cg, c, dt, h, k
    std::vector<double> bloodTimes;
    std::vector<double> bloodValues;
    double expected;
  };
  // With the constant spline, p = 5 and cg = 1 make B = 0; c = 1 then makes Q = -4, D = 16 and
  // est = 2, so a reading of 4 has r = 0.5.
  const ParameterSet est2 = params(5, 1, 1, 0, 1, 0);
  const std::vector<Case> cases = {
      {"no blood readings", constantIst, est2, {}, {}, largest},
      {"every x after maxT", constantIst, est2, {5, 10}, {4, 4}, largest},
      {"every x before minT", constantIst, params(5, 1, 1, -10, 1, 0), {1, 2}, {4, 4}, largest},
      // Linear spline at t = 2, h = 1: x = (2 + dt) + 2k; B = p - 4; Q = c - I(x).
      {"x equal to minT is used", linearIst, params(4, 1, -4, 0, 1, -1), {2}, {4}, 0.5},
      {"x equal to maxT is used", linearIst, params(4, 1, 4, 0, 1, 1), {2}, {4}, 0.5},
      {"x just before minT", linearIst, params(4, 1, -4, -1e-9, 1, -1), {2}, {4}, largest},
      {"x just after maxT", linearIst, params(4, 1, 4, 1e-9, 1, 1), {2}, {4}, largest},
      {"x of plus infinity", linearIst, params(4, 1, 4, 0, 1, largest), {2}, {4}, largest},
      {"x of minus infinity", linearIst, params(4, 1, 4, 0, 1, -largest), {2}, {4}, largest},
      {"dt of minus infinity", constantIst, params(5, 1, 1, -infinity, 1, 0), {2}, {4}, largest},
      // t = 6, t - h = 5: I = 12 and 10, x = (6 - 4) + 2 * 0.5 = 3, B = 12 - 12, Q = 2 - 6.
      {"t and t - h after the ist times", linearIst, params(12, 1, 2, -4, 1, 0.5), {6}, {4}, 0.5},
      // t = -1, t - h = -2: I = -2 and -4, x = 0 + 2 = 2, B = -2 + 2, Q = 0 - 4.
      {"t and t - h before the ist times", linearIst, params(-2, 1, 0, 1, 1, 1), {-1}, {4}, 0.5},
      {"infinite t - h is skipped",
       constantIst,
       params(5, 1, 1, 0, -infinity, 0),
       {2},
       {4},
       largest},
      {"infinite t is skipped, the next reading used",
       constantIst,
       est2,
       {infinity, 2},
       {4, 4},
       0.5},
      {"one used reading among skipped ones", constantIst, est2, {-3, 2, 7}, {1, 4, 1}, 0.5},
      // B = 1, Q = -6: y^2 + y - 6 = 0 has roots 2 and -3; the + root is 2.
      {"the plus root", constantIst, params(6, 1, -1, 0, 1, 0), {2}, {8}, 0.75},
      // B = 1, Q = 6, cg = -1: -y^2 + y + 6 = 0 has roots 3 and -2; the + root is -2.
      {"negative cg", constantIst, params(-4, -1, 11, 0, 1, 0), {2}, {4}, 1.5},
      // B = 2, Q = 5: D = 4 - 20 < 0 counts as 0, est = -2 / 2 = -1.
      {"negative discriminant gives the vertex",
       constantIst,
       params(7, 1, 10, 0, 1, 0),
       {2},
       {4},
       1.25},
      // B = 2, Q = 6: 2 est + 6 = 0.
      {"cg of 0 solves the linear equation", constantIst, params(2, 0, 11, 0, 1, 0), {2}, {3}, 2},
      {"cg of minus 0 as well", constantIst, params(2, -0.0, 11, 0, 1, 0), {2}, {3}, 2},
      // B = 0, Q = 6: est = -6 / 0 = -inf, r = inf, and inf - inf leaves the spread NaN.
      {"cg of 0 and B of 0", constantIst, params(0, 0, 11, 0, 1, 0), {2}, {3}, nan},
      {"h of 0 makes x NaN, which is used", linearIst, params(4, 1, 4, 0, 0, 1), {2}, {4}, nan},
      {"blood reading of 0", constantIst, est2, {2}, {0}, nan},
      // B = 0, Q = 0: est = 0 and r = 0 / 0.
      {"blood reading of 0 with est 0", constantIst, params(5, 1, 5, 0, 1, 0), {2}, {0}, nan},
      // r = |-2 - 2| / -2 = -2, and a single reading has no spread.
      {"negative blood reading", constantIst, est2, {2}, {-2}, -2},
      {"two equal errors", constantIst, est2, {1, 3}, {4, 4}, 0.5},
      // r = 1 and 0.5: mean 0.75, population variance 0.625 - 0.5625 = 0.0625.
      {"mean plus population standard deviation", constantIst, est2, {1, 3}, {1, 4}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    const IstSpline spline = buildIstSpline(knotTimes, c.ist);
    ASSERT_TRUE(spline.built);
    double metric = 0.0;
    EXPECT_NO_THROW(metric = evaluateMetric(spline, c.set, c.bloodTimes, c.bloodValues));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    expectSameDouble(metric, c.expected);
  }
}

TEST(EvaluateMetric, EqualErrorsHaveNoSpreadEvenWhenRoundingSaysOtherwise) {
  // B = 0, Q = -76 - 5 = -81, D = 324, est = 18 / 2 = 9; a reading of 10 gives r = 1 / 10 = 0.1.
  const IstSpline spline = buildIstSpline(knotTimes, constantIst);
  ASSERT_TRUE(spline.built);
  const double metric = evaluateMetric(spline, params(5, 1, -76, 0, 1, 0), {1, 2, 3}, {10, 10, 10});

  // The sums in reading order; the variance they give is below zero by rounding alone.
  const double r = 0.1;
  const double mean = ((r + r) + r) / 3.0;
  const double rawVariance = ((r * r + r * r) + r * r) / 3.0 - mean * mean;
  ASSERT_EQ(rawVariance, -1.734723475976807e-18);
  // So the metric is the mean: 0.1 up to the rounding of the sum, not NaN.
  EXPECT_EQ(metric, mean);
  EXPECT_EQ(metric, 0.10000000000000002);
}

// The estimate the metric and the example data share, from hand-picked spline values: B = p - iT
// cg, Q = c - iX.
TEST(EstimateBlood, HandPickedSplineValues) {
  struct Case {
    const char* name;
    ParameterSet set;  // p, cg, c; the rest is not read
    double iT;
    double iX;
    double expected;
  };
  const std::vector<Case> cases = {
      // B = 1, Q = -6: y^2 + y - 6 = 0 has roots 2 and -3; the + root is 2.
      {"the plus root", params(6, 1, -1, 0, 1, 0), 5, 5, 2},
      // B = 1, Q = 6, cg = -1: -y^2 + y + 6 = 0 has roots 3 and -2; the + root is -2.
      {"negative cg", params(-4, -1, 11, 0, 1, 0), 5, 5, -2},
      // B = 2, Q = 5: D = 4 - 20 < 0 counts as 0, est = -2 / 2.
      {"negative discriminant gives the vertex", params(7, 1, 10, 0, 1, 0), 5, 5, -1},
      // B = 2 - 5 * 0 = 2, Q = 11 - 5 = 6: 2 est + 6 = 0.
      {"cg of 0 solves the linear equation", params(2, 0, 11, 0, 1, 0), 5, 5, -3},
      {"cg of minus 0 as well", params(2, -0.0, 11, 0, 1, 0), 5, 5, -3},
      // B = 0, Q = 6: -6 / 0.
      {"cg of 0 and B of 0", params(0, 0, 11, 0, 1, 0), 5, 5, -infinity},
      // B = 0, Q = 0: -0 / 0.
      {"cg of 0, B and Q of 0", params(0, 0, 5, 0, 1, 0), 5, 5, nan},
      // B = 1, Q = NaN: a NaN discriminant is not clamped to 0, which would give -1 / 2.
      {"NaN discriminant stays NaN", params(6, 1, nan, 0, 1, 0), 5, 5, nan},
      // The values at t and x enter separately: B = 3 - 2 * 1 = 1, Q = -1 - 5 = -6.
      {"iT in B and iX in Q", params(3, 1, -1, 0, 1, 0), 2, 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameDouble(estimateBlood(c.set, c.iT, c.iX), c.expected);
  }
}

TEST(ShiftedTime, ShiftsByDtAndTheSlopeTimesK) {
  // (2 + 0.5) + (((4 - 2) / 1) * 0.25) = 3.
  expectSameDouble(shiftedTime(params(0, 0, 0, 0.5, 1, 0.25), 2, 4, 2), 3);
  // (2 + 0) + (((4 - 3) / 0.5) * -1) = 0: the slope divides by h.
  expectSameDouble(shiftedTime(params(0, 0, 0, 0, 0.5, -1), 2, 4, 3), 0);
  // h of 0 gives a NaN x, which the metric then uses.
  expectSameDouble(shiftedTime(params(0, 0, 0, 0, 0, 1), 2, 4, 4), nan);
}

// The rating written out as the plain sequence of steps: the range scanned on every call, the
// spline evaluated at t a second time for a used reading. Same decisions on a cg of 0, a
// negative variance and a library error as evaluateMetric.
double straightforwardMetric(const alglib::spline1dinterpolant& spline,
                             const std::vector<double>& istTimes, const ParameterSet& set,
                             const std::vector<double>& bloodTimes,
                             const std::vector<double>& bloodValues) {
  const double maxT = maxOfSeries(istTimes);
  const double minT = minOfSeries(istTimes);
  const double p = set[0], cg = set[1], c = set[2], dt = set[3], h = set[4], k = set[5];
  std::size_t n = bloodValues.size();
  double sumR = 0.0;
  double sumR2 = 0.0;
  for (std::size_t j = 0; j < bloodValues.size(); ++j) {
    const double t = bloodTimes[j];
    const double b = bloodValues[j];
    try {
      const double i1 = alglib::spline1dcalc(spline, t);
      const double i2 = alglib::spline1dcalc(spline, t - h);
      const double x = (t + dt) + (((i1 - i2) / h) * k);
      if (minT > x || x > maxT) {
        n = n - 1;
        continue;
      }
      const double B = p - alglib::spline1dcalc(spline, t) * cg;
      const double Q = c - alglib::spline1dcalc(spline, x);
      double est;
      if (cg == 0) {
        est = -Q / B;
      } else {
        double D = B * B - (4 * cg) * Q;
        if (D < 0) D = 0;
        est = (-B + std::sqrt(D)) / (2 * cg);
      }
      const double r = std::fabs(b - est) / b;
      sumR = sumR + r;
      sumR2 = sumR2 + r * r;
    } catch (const alglib::ap_error&) {
      n = n - 1;
    }
  }
  if (n == 0) return largest;
  const double mean = sumR / n;
  double v = sumR2 / n - mean * mean;
  if (v < 0) v = 0;
  return mean + std::sqrt(v);
}

TEST(EvaluateMetric, RangeFromTheBuildGivesTheSameBitsAsScanningOnEveryCall) {
  std::mt19937 engine(20240611);
  auto uniform = [&engine](double lower, double upper) {
    return std::uniform_real_distribution<double>(lower, upper)(engine);
  };
  int finiteWithSkips = 0, noneUsable = 0, notANumber = 0, compared = 0;
  for (int segment = 0; segment < 60; ++segment) {
    // About a day of 5-minute ist readings as a random walk, in random order for some segments.
    const int istCount = 2 + static_cast<int>(uniform(0, 300));
    std::vector<double> istTimes;
    std::vector<double> istValues;
    // Times of today's dates (about 45000 days) absorb the last bits of the shift; times near 0
    // keep them, so a changed association or order of the shift would show.
    double time = segment % 2 == 0 ? uniform(45000, 45100) : uniform(-0.5, 0.5);
    double value = uniform(4, 12);
    for (int i = 0; i < istCount; ++i) {
      time += uniform(0.8, 1.2) / 288.0;
      value += uniform(-0.3, 0.3);
      istTimes.push_back(time);
      istValues.push_back(value);
    }
    if (segment % 3 == 0) {
      std::shuffle(istTimes.begin(), istTimes.end(), engine);
    }
    const double first = minOfSeries(istTimes);
    const double last = maxOfSeries(istTimes);
    std::vector<double> bloodTimes;
    std::vector<double> bloodValues;
    const int bloodCount = static_cast<int>(uniform(0, 12));
    for (int i = 0; i < bloodCount; ++i) {
      bloodTimes.push_back(uniform(first - 0.2, last + 0.2));
      bloodValues.push_back(uniform(3, 14));
    }

    alglib::real_1d_array x;
    alglib::real_1d_array y;
    x.setcontent(istCount, istTimes.data());
    y.setcontent(istCount, istValues.data());
    alglib::spline1dinterpolant reference;
    alglib::spline1dbuildakima(x, y, reference);
    const IstSpline spline = buildIstSpline(istTimes, istValues);
    ASSERT_TRUE(spline.built);

    for (int s = 0; s < 50; ++s) {
      ParameterSet set = params(uniform(-1, 3), uniform(-0.5, 0.5), uniform(-10, 10),
                                uniform(-0.1, 0.1), uniform(0, 0.05), uniform(-0.05, 0.05));
      if (s == 0) set[1] = 0.0;  // the linear case
      if (s == 1) set[4] = 0.0;  // NaN x
      const double expected =
          straightforwardMetric(reference, istTimes, set, bloodTimes, bloodValues);
      const double actual = evaluateMetric(spline, set, bloodTimes, bloodValues);
      ASSERT_EQ(std::bit_cast<uint64_t>(actual), std::bit_cast<uint64_t>(expected))
          << "segment " << segment << " set " << s << ": " << actual << " vs " << expected;
      ++compared;
      if (std::isnan(expected)) {
        ++notANumber;
      } else if (expected == largest) {
        ++noneUsable;
      } else {
        ++finiteWithSkips;
      }
    }
  }
  // The draw must reach every kind of result, or the comparison proves less than it claims.
  EXPECT_EQ(compared, 3000);
  EXPECT_GT(finiteWithSkips, 0);
  EXPECT_GT(noneUsable, 0);
  EXPECT_GT(notANumber, 0);
}

TEST(EvaluateMetric, AllocatesNothing) {
  std::vector<double> times;
  std::vector<double> values;
  for (int i = 0; i < 200; ++i) {
    times.push_back(i / 288.0);
    values.push_back(6 + std::sin(i / 20.0));
  }
  const IstSpline spline = buildIstSpline(times, values);
  ASSERT_TRUE(spline.built);
  const std::vector<double> bloodTimes = {0.1, 0.3, 0.5};
  const std::vector<double> bloodValues = {6.5, 5.5, 6.2};
  const ParameterSet set = params(1, 0.1, -0.5, 0.01, 0.01, 0.02);

  const long before = allocationCount;
  const double metric = evaluateMetric(spline, set, bloodTimes, bloodValues);
  const long allocations = allocationCount - before;
  EXPECT_TRUE(std::isfinite(metric));
  EXPECT_NE(metric, largest);
  EXPECT_EQ(allocations, 0);
}

}  // namespace
