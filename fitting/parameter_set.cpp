#include "fitting/parameter_set.h"

#include <random>
#include <utility>

#include "fitting/bounds_file.h"

// A fresh source for every seed: nothing links one drawn value to the next.
SeedSource platformSeedSource() {
  return [] {
    std::random_device source;
    return static_cast<uint32_t>(source());
  };
}

uint32_t firstEngineOutput(uint32_t seed) {
  std::mt19937 engine(seed);
  return static_cast<uint32_t>(engine());
}

// Written out step by step rather than through std::uniform_real_distribution, which in
// libstdc++ takes two engine outputs per double and so gives other values. Each step rounds to
// nearest; u / 2^32 is exact, so u = 0 gives lower exactly and equal bounds give that bound.
double valueWithinBounds(uint32_t u, double lower, double upper) {
  const double fraction = static_cast<double>(u) / 4294967296.0;
  const double width = upper - lower;
  const double product = fraction * width;
  return product + lower;
}

std::unique_ptr<ParameterSet> randomParameterSet(const ParameterBounds& bounds,
                                                 const SeedSource& seeds) {
  auto set = std::make_unique<ParameterSet>();
  for (int i = 0; i < parameterCount; ++i) {
    const uint32_t seed = seeds();
    (*set)[i] =
        valueWithinBounds(firstEngineOutput(seed), bounds.lowerBounds[i], bounds.upperBounds[i]);
  }
  (*set)[metricIndex] = 0.0;
  return set;
}

// Strict comparisons: a value on a bound stays, and NaN fails both tests and stays NaN.
ParameterSet& clampToBounds(ParameterSet& set, const ParameterBounds& bounds) {
  for (int i = 0; i < parameterCount; ++i) {
    const double lower = bounds.lowerBounds[i];
    const double upper = bounds.upperBounds[i];
    if (lower > set[i]) {
      set[i] = lower;
    } else if (set[i] > upper) {
      set[i] = upper;
    }
  }
  return set;
}

// Pass i carries the smallest metric seen so far in x and exchanges whenever a later set is
// strictly smaller. Equal metrics never exchange directly, and a NaN metric compares false, so
// its set keeps its position. The search's choice among ties depends on this exact order.
Population sortPopulation(Population population) {
  const std::size_t n = population.size();
  for (std::size_t i = 0; i < n; ++i) {
    double x = (*population[i])[metricIndex];
    for (std::size_t j = i + 1; j < n; ++j) {
      if (x > (*population[j])[metricIndex]) {
        x = (*population[j])[metricIndex];
        std::swap(population[i], population[j]);
      }
    }
  }
  return population;
}
