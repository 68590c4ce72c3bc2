// The population (reflection) search over parameter sets of one segment.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>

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

// Fits segment index 0 of the loaded measurements with the run's bounds and stores the best set
// through db. The seed source defaults to the platform's nondeterministic one. Running out of
// memory throws std::bad_alloc, with nothing stored.
void fitSegments(int iterationLimit, sqlite3* db);
void fitSegments(int iterationLimit, sqlite3* db, const SeedSource& seeds);
