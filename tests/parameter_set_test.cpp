/*
 * Checks how the fitting code draws, clamps and sorts parameter sets. A random set takes one seed
 * per parameter from a SeedSource. Each parameter's value is the first MT19937 output for its
 * seed, mapped into that parameter's bounds by valueWithinBounds, and the metric slot is left at
 * 0. clampToBounds changes only the parameters, in place, and sortPopulation reorders the owned
 * sets by metric, ascending, moving them rather than copying them. Helpers build bounds, and a
 * byte-wise comparison lets NaN and signed zeros be checked exactly.
 */
#include "fitting/parameter_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fitting/bounds_file.h"

namespace {

// NaN and infinity feed the clamp and sort cases that go beyond ordinary numbers.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Gives every parameter the same range; the bounds cover the parameters only, and the metric slot
// is never clamped.
ParameterBounds uniformBounds(double lower, double upper) {
  ParameterBounds bounds;
  bounds.lowerBounds.fill(lower);
  bounds.upperBounds.fill(upper);
  return bounds;
}

// Each parameter gets its own range, one below zero and some narrow, so a value taken from the
// wrong parameter's bounds would show.
ParameterBounds sampleBounds() {
  ParameterBounds bounds;
  bounds.lowerBounds = {0.5, 0.01, -3.0, 0.0, 0.001, 0.5};
  bounds.upperBounds = {1.5, 0.2, 3.0, 0.02, 0.01, 2.5};
  return bounds;
}

// Bitwise equality, so that NaN equals NaN and -0.0 differs from 0.0.
bool sameBits(const ParameterSet& a, const ParameterSet& b) {
  // The memcmp covers sizeof(ParameterSet), so every slot, the metric included, is compared.
  return std::memcmp(a.data(), b.data(), sizeof(ParameterSet)) == 0;
}

// firstEngineOutput is the first output of MT19937 seeded with the given value; the expected
// numbers are that engine's known first outputs.
TEST(FirstEngineOutput, MatchesPublishedMt19937Outputs) {
  // 5489 is the reference seed of MT19937; seed 0 is valid like any other.
  EXPECT_EQ(firstEngineOutput(5489), 3499211612u);
  EXPECT_EQ(firstEngineOutput(0), 2357136044u);
  EXPECT_EQ(firstEngineOutput(1), 1791095845u);
}

// One draw: u is a raw 32-bit engine output, and value is the exact double expected on [lower,
// upper].
struct DrawCase {
  std::string name;
  uint32_t u;
  double lower;
  double upper;
  double value;
};

// The cases fit value = (u / 2^32) * (upper - lower) + lower. For example, 2147483648 is 2^31, so
// f is 0.5 and [2, 6] gives 0.5 * 4 + 2 = 4, while u = 4294967295 gives 1 - 2^-32 on [0, 1]. Equal
// bounds give a zero width, so any u yields the bound.
TEST(ValueWithinBounds, ExactValues) {
  // This is the next double above 1, so the width is 2^-52, and 1 + (1 - 2^-32) * 2^-52 rounds up
  // to it.
  const double justAboveOne = std::nextafter(1.0, 2.0);
  const std::vector<DrawCase> cases = {
      {"half of [0, 1]", 2147483648u, 0.0, 1.0, 0.5},
      {"half of [2, 6]", 2147483648u, 2.0, 6.0, 4.0},
      {"zero gives the lower bound", 0u, 0.0, 1.0, 0.0},
      {"zero gives the lower bound, [-3, 3]", 0u, -3.0, 3.0, -3.0},
      {"zero gives the lower bound, [0.1, 0.7]", 0u, 0.1, 0.7, 0.1},
      {"largest output stays below 1", 4294967295u, 0.0, 1.0, 1.0 - 0x1p-32},
      {"equal bounds, zero", 0u, 2.0, 2.0, 2.0},
      {"equal bounds, half", 2147483648u, 2.0, 2.0, 2.0},
      {"equal bounds, largest", 4294967295u, 2.0, 2.0, 2.0},
      // (f * (U - L)) + L gives 0.4 here; L * (1 - f) + U * f would give 0.39999999999999997.
      {"order of the steps", 2147483648u, 0.1, 0.7, 0.4},
      // Bounds one double apart: the upper bound is reached only by rounding.
      {"upper bound by rounding", 4294967295u, 1.0, justAboveOne, justAboveOne},
  };
  for (const DrawCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valueWithinBounds(c.u, c.lower, c.upper), c.value);
  }
  // Beyond the exact value, this asserts that the largest output stays strictly below 1 on [0, 1].
  EXPECT_LT(valueWithinBounds(4294967295u, 0.0, 1.0), 1.0);
}

// Each parameter takes its own seed, in order, and its value is the first engine output for that
// seed mapped into its own bounds; the metric slot uses no seed.
TEST(RandomParameterSet, UsesOneSeedAndOneEngineOutputPerParameter) {
  const std::vector<uint32_t> seeds = {5489, 0, 1, 42, 4294967295u, 123456789};
  std::size_t calls = 0;
  // seeds.at throws after the sixth call, so an extra seed request fails the test instead of
  // reading past the vector.
  const SeedSource source = [&] { return seeds.at(calls++); };
  const ParameterBounds bounds = sampleBounds();

  const std::unique_ptr<ParameterSet> set = randomParameterSet(bounds, source);

  ASSERT_NE(set, nullptr);
  EXPECT_EQ(calls, 6u);
  for (int i = 0; i < parameterCount; ++i) {
    SCOPED_TRACE(parameterNames[i]);
    EXPECT_EQ((*set)[i], valueWithinBounds(firstEngineOutput(seeds[i]), bounds.lowerBounds[i],
                                           bounds.upperBounds[i]));
  }
  // The metric slot of a freshly drawn set is 0.
  EXPECT_EQ((*set)[metricIndex], 0.0);
}

TEST(RandomParameterSet, SeedOfReferenceGivesItsFraction) {
  // Seed 5489 makes 3499211612; on [0, 1] the value is that output over 2^32, exactly.
  const SeedSource source = [] { return 5489u; };
  const std::unique_ptr<ParameterSet> set = randomParameterSet(uniformBounds(0.0, 1.0), source);
  for (int i = 0; i < parameterCount; ++i) {
    EXPECT_EQ((*set)[i], 0.814723691903054714202880859375);
  }
}

// The platform seeds are unknown, so only the range is checked; with both bounds at 2 the width is
// 0, and every draw must be exactly 2.
TEST(RandomParameterSet, PlatformDrawsStayWithinBounds) {
  const SeedSource source = platformSeedSource();
  const ParameterBounds bounds = sampleBounds();
  const ParameterBounds equal = uniformBounds(2.0, 2.0);
  for (int draw = 0; draw < 50; ++draw) {
    const std::unique_ptr<ParameterSet> set = randomParameterSet(bounds, source);
    const std::unique_ptr<ParameterSet> fixed = randomParameterSet(equal, source);
    for (int i = 0; i < parameterCount; ++i) {
      SCOPED_TRACE(std::string(parameterNames[i]) + ", draw " + std::to_string(draw));
      EXPECT_GE((*set)[i], bounds.lowerBounds[i]);
      EXPECT_LE((*set)[i], bounds.upperBounds[i]);
      EXPECT_EQ((*fixed)[i], 2.0);
    }
  }
}

struct ClampCase {
  double value;
  double expected;
};

// Values below the lower bound become the lower bound and values above become the upper one. NaN
// is left as it is, the infinities land on the bounds, and the metric slot, though outside [0, 1],
// stays 42.
TEST(ClampToBounds, MovesOutsideValuesOntoTheCrossedBound) {
  const std::vector<ClampCase> cases = {
      {-0.5, 0.0}, {1.5, 1.0}, {0.0, 0.0},       {1.0, 1.0},
      {0.3, 0.3},  {nan, nan}, {-infinity, 0.0}, {infinity, 1.0},
  };
  const ParameterBounds bounds = uniformBounds(0.0, 1.0);
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.value));
    ParameterSet set;
    set.fill(c.value);
    set[metricIndex] = 42.0;  // outside the bounds, and left alone
    ParameterSet expected;
    expected.fill(c.expected);
    expected[metricIndex] = 42.0;

    const ParameterSet& returned = clampToBounds(set, bounds);

    // The return value is the set passed in, not a copy.
    EXPECT_EQ(&returned, &set);
    EXPECT_TRUE(sameBits(set, expected));
  }
}

// Traced: 0.0 rises to 0.5, 0.5 drops to 0.2, -4 rises to -3, 1.0 drops to 0.01, 2.5 equals its
// upper bound and stays, and the NaN metric is untouched.
TEST(ClampToBounds, EachParameterUsesItsOwnBounds) {
  ParameterSet set = {0.0, 0.5, -4.0, 0.01, 1.0, 2.5, nan};
  clampToBounds(set, sampleBounds());
  const ParameterSet expected = {0.5, 0.2, -3.0, 0.01, 0.01, 2.5, nan};
  EXPECT_TRUE(sameBits(set, expected));
}

struct SortCase {
  std::string name;
  std::vector<double> metrics;
  std::vector<std::size_t> order;  // positions of the original sets after the sort
};

// The expected orders match an exchange sort that, for each position, swaps in any later set with
// a smaller metric. It is therefore not stable: {2, 2, 1} comes out as sets 2, 1, 0. In these
// cases a NaN keeps its position, since comparisons with it are false.
TEST(SortPopulation, ExchangeSortOrder) {
  const std::vector<SortCase> cases = {
      {"empty", {}, {}},
      {"one set", {5}, {0}},
      {"ties change order", {2, 2, 1}, {2, 1, 0}},
      {"3, 1, 2, 1", {3, 1, 2, 1}, {1, 3, 2, 0}},
      {"all equal", {1, 1, 1}, {0, 1, 2}},
      {"NaN first stays first", {nan, 1, 0}, {0, 2, 1}},
      {"NaN in the middle stays there", {1, nan, 0}, {2, 1, 0}},
      {"descending", {5, 4, 3, 2, 1}, {4, 3, 2, 1, 0}},
      {"infinities", {infinity, 0, -infinity}, {2, 1, 0}},
  };
  for (const SortCase& c : cases) {
    SCOPED_TRACE(c.name);
    Population population;
    std::vector<const ParameterSet*> sets;
    std::vector<ParameterSet> contents;
    for (std::size_t k = 0; k < c.metrics.size(); ++k) {
      auto set = std::make_unique<ParameterSet>();
      set->fill(static_cast<double>(k) + 0.25);  // tells the sets apart
      (*set)[metricIndex] = c.metrics[k];
      sets.push_back(set.get());
      // Copies of the contents, checked after the sort to show that the sets were moved, not
      // altered.
      contents.push_back(*set);
      population.push_back(std::move(set));
    }

    // The population is moved in and the sorted one is returned; the pointer checks below show
    // that each set keeps its address.
    const Population sorted = sortPopulation(std::move(population));

    ASSERT_EQ(sorted.size(), c.order.size());
    for (std::size_t position = 0; position < sorted.size(); ++position) {
      SCOPED_TRACE("position " + std::to_string(position));
      const std::size_t original = c.order[position];
      EXPECT_EQ(sorted[position].get(), sets[original]);
      EXPECT_TRUE(sameBits(*sorted[position], contents[original]));
    }
  }
}

// Random metrics from 0 to 9 under a fixed seed give many ties; the result must be non-decreasing.
TEST(SortPopulation, FiftyMetricsComeOutAscending) {
  std::mt19937 engine(7);
  std::uniform_int_distribution<int> metric(0, 9);  // many ties
  Population population;
  for (int k = 0; k < 50; ++k) {
    auto set = std::make_unique<ParameterSet>();
    (*set)[metricIndex] = metric(engine);
    population.push_back(std::move(set));
  }
  const Population sorted = sortPopulation(std::move(population));
  ASSERT_EQ(sorted.size(), 50u);
  for (std::size_t k = 1; k < sorted.size(); ++k) {
    EXPECT_LE((*sorted[k - 1])[metricIndex], (*sorted[k])[metricIndex]);
  }
}

}  // namespace
