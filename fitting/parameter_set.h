// Parameter sets: six model parameters and their metric, drawn, clamped and sorted.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Elements 0 to 5 are p, cg, c, dt, h, k (dt and h in days); element 6 is the metric, smaller
// is better.
using ParameterSet = std::array<double, 7>;
inline constexpr int metricIndex = 6;

// Each set is allocated on its own; a population holds owning references and sorting moves
// only the references.
using Population = std::vector<std::unique_ptr<ParameterSet>>;

struct ParameterBounds;

// A nondeterministic source of 32-bit seeds. Tests pass their own to get exact engine outputs.
using SeedSource = std::function<uint32_t()>;

// The default seed source: std::random_device.
SeedSource platformSeedSource();

// The first output of an MT19937 engine seeded with seed.
uint32_t firstEngineOutput(uint32_t seed);

// Turns one engine output u into a value between lower and upper: ((u / 2^32) * (upper - lower))
// + lower, in that order.
double valueWithinBounds(uint32_t u, double lower, double upper);

// A new set whose elements 0 to 5 are drawn within bounds, each from a fresh seed and a fresh
// engine; element 6 is left as 0 for the caller to rate.
std::unique_ptr<ParameterSet> randomParameterSet(const ParameterBounds& bounds,
                                                 const SeedSource& seeds);

// Moves every parameter outside its bounds onto the bound it crosses; element 6 is untouched.
ParameterSet& clampToBounds(ParameterSet& set, const ParameterBounds& bounds);

// The exchange sort on element 6 with a strict greater-than, exactly as the search relies on it
// for ties and for metrics that are not a number.
Population sortPopulation(Population population);
