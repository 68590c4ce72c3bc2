#include "fitting/bounds_file.h"

ParameterBounds parameterBounds;
bool readBounds(std::istream&, ParameterBounds&) { return true; }
bool loadBounds(const std::string&) { return true; }
std::optional<BoundsProblem> findInvalidBounds(const ParameterBounds&) { return std::nullopt; }
