#include "fitting/parameter_set.h"

#include "fitting/bounds_file.h"

SeedSource platformSeedSource() { return [] { return 0u; }; }
uint32_t firstEngineOutput(uint32_t) { return 0; }
double valueWithinBounds(uint32_t, double lower, double) { return lower; }
std::unique_ptr<ParameterSet> randomParameterSet(const ParameterBounds&, const SeedSource&) {
  return std::make_unique<ParameterSet>();
}
ParameterSet& clampToBounds(ParameterSet& set, const ParameterBounds&) { return set; }
Population sortPopulation(Population population) { return population; }
