#include "fitting/population_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "fitting/spline_metric.h"
#include "store/console.h"
#include "store/measurement_series.h"
#include "store/result_rows.h"

namespace {

constexpr double reflectionCoefficient = 1.0;
constexpr double expansionCoefficient = 1.0;
constexpr double contractionCoefficient = 0.5;
constexpr double shrinkCoefficient = 0.5;
constexpr double metricThreshold = 5e-05;

constexpr int hIndex = 4;  // in parameterNames

constexpr int best = 0;
constexpr int secondWorst = populationSize - 2;
constexpr int worst = populationSize - 1;

// Members 0 to 48: the centroid is their mean, and the worst member takes no part in it.
constexpr double centroidMembers = static_cast<double>(worst);

// A point of parameter space: a parameter set whose metric element the moves leave unused.
using Centroid = ParameterSet;

// The mean of members 0 to 48, summed in member order.
Centroid centroidOfBest(const Population& population) {
  Centroid centroid{};
  for (int l = 0; l < parameterCount; ++l) {
    double sum = 0.0;
    for (int q = 0; q < worst; ++q) sum += (*population[q])[l];
    centroid[l] = sum / centroidMembers;
  }
  return centroid;
}

// The step every move shares: form the point, clamp it, rate it, count the rating.
struct MoveRating {
  const RateFunction& rate;
  const ParameterBounds& bounds;
  int64_t& evaluations;

  // Sets point to (from - towards) * coefficient + base element by element, clamps it, stores its
  // metric in element 6 and returns that metric. point may be from or base itself, since each
  // element is read before it is written.
  double move(ParameterSet& point, const ParameterSet& from, const ParameterSet& towards,
              double coefficient, const ParameterSet& base) const {
    for (int l = 0; l < parameterCount; ++l) {
      point[l] = (from[l] - towards[l]) * coefficient + base[l];
    }
    clampToBounds(point, bounds);
    ++evaluations;
    point[metricIndex] = rate(point);
    return point[metricIndex];
  }
};

// Moves every member but the best halfway towards it, clamps and re-rates it.
void shrinkTowardsBest(Population& population, const MoveRating& moves) {
  const ParameterSet& bestSet = *population[best];
  for (int q = 1; q < populationSize; ++q) {
    ParameterSet& member = *population[q];
    moves.move(member, member, bestSet, shrinkCoefficient, bestSet);
  }
}

// The metric of a best set that no reading supports: such a set is no fit.
bool isUnrated(double metric) {
  return !std::isfinite(metric) || metric == std::numeric_limits<double>::max();
}

// Why nothing could be rated, one line per cause, after the line that says so.
void printUnratedCauses(const UnratedCauses& causes, long long segmentId) {
  if (causes.valueLinesOfAShortFile) {
    printOut(
        "The bounds file gave %d of %d value lines (lines with \"=\", such as \"h min=0.003\");"
        " the bounds it did not reach are 0\n",
        *causes.valueLinesOfAShortFile, boundsValueLineCount);
  }
  if (causes.zeroH) {
    printOut("Both bounds of h are 0; h must be above 0\n");
  }
  if (causes.zeroBloodReadings > 0) {
    printOut(
        "Segment id %lld holds %zu blood readings of 0 (the relative error divides by the"
        " reading); leave them out or store them as NULL\n",
        segmentId, causes.zeroBloodReadings);
  }
}

// The spline of a loaded segment. Every library error of the build itself is reported there; one
// that escapes comes from making or copying the spline object, which fails only when memory runs
// out.
IstSpline buildSpline(int segmentIndex) {
  try {
    return buildIstSpline(measurements.istTimes[segmentIndex],
                          measurements.istValues[segmentIndex]);
  } catch (const alglib::ap_error&) {
    throw std::bad_alloc();
  }
}

}  // namespace

UnratedCauses findUnratedCauses(const ParameterBounds& bounds,
                                const std::vector<double>& bloodValues) {
  UnratedCauses causes;
  if (bounds.valueLinesRead < boundsValueLineCount) {
    causes.valueLinesOfAShortFile = bounds.valueLinesRead;
  }
  // h's upper bound is the tenth value line.
  const bool fileReachedH = bounds.valueLinesRead >= 2 * hIndex + 2;
  causes.zeroH =
      fileReachedH && bounds.lowerBounds[hIndex] == 0.0 && bounds.upperBounds[hIndex] == 0.0;
  causes.zeroBloodReadings =
      static_cast<std::size_t>(std::count(bloodValues.begin(), bloodValues.end(), 0.0));
  return causes;
}

Population rateAndSort(Population population, const RateFunction& rate) {
  for (auto& member : population) (*member)[metricIndex] = rate(*member);
  return sortPopulation(std::move(population));
}

SearchOutcome runSearch(Population& population, const RateFunction& rate, int iterationLimit,
                        const ParameterBounds& bounds, const ContractionObserver& onContraction) {
  SearchOutcome outcome;
  const MoveRating moves{rate, bounds, outcome.evaluations};
  double bestMetric = (*population[best])[metricIndex];
  int32_t stallCount = 0;
  const int32_t stallLimit = iterationLimit / 2;

  for (int iteration = 0; iteration < iterationLimit; ++iteration) {
    // Stop rules, all at the top, before any work. A metric that is not a number never counts
    // as unchanged and never meets the threshold.
    const double currentBest = (*population[best])[metricIndex];
    if (currentBest == bestMetric) {
      ++stallCount;
    } else {
      stallCount = 0;
      bestMetric = currentBest;
    }
    if (stallCount == stallLimit) {
      outcome.reason = StopReason::Stall;
      return outcome;
    }
    if (metricThreshold > bestMetric) {
      outcome.reason = StopReason::Threshold;
      return outcome;
    }
    ++outcome.workingIterations;

    const Centroid centroid = centroidOfBest(population);
    const ParameterSet& worstSet = *population[worst];
    auto trial = std::make_unique<ParameterSet>();
    const double fr = moves.move(*trial, centroid, worstSet, reflectionCoefficient, centroid);
    const double bestValue = (*population[best])[metricIndex];
    const double secondWorstValue = (*population[secondWorst])[metricIndex];

    if (fr > bestValue && fr < secondWorstValue) {
      population[worst] = std::move(trial);
    } else if (fr > bestValue) {
      if (onContraction) onContraction(fr, secondWorstValue);
      const double fc = moves.move(*trial, worstSet, centroid, contractionCoefficient, centroid);
      if (fc < (*population[worst])[metricIndex]) {
        population[worst] = std::move(trial);
      } else {
        trial.reset();
        shrinkTowardsBest(population, moves);
      }
    } else {
      // fr at or below the best, or not a number: the expanded set replaces the worst whatever
      // its own metric is.
      moves.move(*trial, *trial, centroid, expansionCoefficient, *trial);
      population[worst] = std::move(trial);
    }

    population = sortPopulation(std::move(population));
  }
  outcome.reason = StopReason::IterationLimit;
  return outcome;
}

void fitSegments(int iterationLimit, sqlite3* db) {
  fitSegments(iterationLimit, db, platformSeedSource());
}

void fitSegments(int iterationLimit, sqlite3* db, const SeedSource& seeds) {
  // Without a blood segment there is no slot 0 to fit and no segmentid to store.
  if (measurements.bloodSegmentCount == 0) {
    printOut("No segment with blood readings to fit\n");
    return;
  }
  constexpr int segmentIndex = 0;
  const auto segmentId = static_cast<long long>(measurements.segmentIds[segmentIndex]);
  printOut("Start counting segment id %lld\n", segmentId);

  Population set_of_params;
  set_of_params.reserve(populationSize);
  for (int i = 0; i < populationSize; ++i) {
    set_of_params.push_back(randomParameterSet(parameterBounds, seeds));
  }

  const IstSpline spline = buildSpline(segmentIndex);
  if (!spline.built) {
    printOut("Segment id %lld cannot be fitted without an ist spline\n", segmentId);
    return;
  }

  const std::vector<double>& bloodTimes = measurements.bloodTimes[segmentIndex];
  const std::vector<double>& bloodValues = measurements.bloodValues[segmentIndex];
  const RateFunction rate = [&](const ParameterSet& set) {
    return evaluateMetric(spline, set, bloodTimes, bloodValues);
  };

  printOut("Counting metrics for all set of parameters\n");
  set_of_params = rateAndSort(std::move(set_of_params), rate);
  printOut("Apply algorithm\n");
  runSearch(set_of_params, rate, iterationLimit, parameterBounds,
            [](double reflectedMetric, double secondWorstMetric) {
              printOut("Xr = %f\n", reflectedMetric);
              printOut("Xn = %f\n", secondWorstMetric);
            });

  if (isUnrated((*set_of_params[best])[metricIndex])) {
    printOut("No parameter set of segment id %lld could be rated; nothing saved\n", segmentId);
    printUnratedCauses(findUnratedCauses(parameterBounds, bloodValues), segmentId);
    return;
  }
  printOut("Save the best params for this segment\n");
  std::vector<std::unique_ptr<ParameterSet>> result_array;
  result_array.push_back(std::move(set_of_params[best]));
  set_of_params.clear();
  saveBestParameters(db, {result_array[0].get()});
}
