// The population (reflection) search over parameter sets of one segment.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "fitting/bounds_file.h"
#include "fitting/parameter_set.h"

inline constexpr int populationSize = 50;

enum class StopReason { IterationLimit, Stall, Threshold };

struct SearchOutcome {
  StopReason reason = StopReason::IterationLimit;
  int workingIterations = 0;  // iterations that passed the stop rules and did their work
  int64_t evaluations = 0;    // calls of the rating inside the iterations
};

// Rates a set: smaller is better. The search never calls it for anything but a clamped set.
using RateFunction = std::function<double(const ParameterSet&)>;

// Called on every contraction with the reflected metric and member 48's metric; may be empty.
using ContractionObserver = std::function<void(double reflectedMetric, double secondWorstMetric)>;

// Rates every member in order, stores each metric in element 6 and returns the sorted population.
Population rateAndSort(Population population, const RateFunction& rate);

// Runs the iterations on a rated, sorted population of populationSize members until a stop rule
// holds. The population stays sorted; member 0 is the best.
SearchOutcome runSearch(Population& population, const RateFunction& rate, int iterationLimit,
                        const ParameterBounds& bounds, const ContractionObserver& onContraction);

// What the run can see that keeps every set of a segment from being rated, for the message of a
// failed fit. None of it is a fault while some set can still be rated.
struct UnratedCauses {
  // The value lines the bounds file gave, when fewer than boundsValueLineCount: the bounds they
  // do not reach are 0, h's among them while fewer than 10 (and h = 0 rates nothing).
  std::optional<int> valueLinesOfAShortFile;
  // Both bounds of h are 0 as the file gave them. A file too short to reach h's upper bound is
  // named instead, as the cause of this one.
  bool zeroH = false;
  // Blood readings of 0 in the segment: their relative error divides by 0.
  std::size_t zeroBloodReadings = 0;
};

// The causes in bounds (as read from the bounds file) and in the blood readings of the fitted
// segment. No I/O.
UnratedCauses findUnratedCauses(const ParameterBounds& bounds,
                                const std::vector<double>& bloodValues);

// Fits segment index 0 of the loaded measurements with the run's bounds and stores the best set
// through db. When no set could be rated, it stores nothing and prints the causes it can see.
// The seed source defaults to the platform's nondeterministic one. Running out of memory throws
// std::bad_alloc, with nothing stored.
void fitSegments(int iterationLimit, sqlite3* db);
void fitSegments(int iterationLimit, sqlite3* db, const SeedSource& seeds);
