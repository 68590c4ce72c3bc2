#include "store/time_conversion.h"

std::optional<double> parseMeasuredAt(std::string_view) { return std::nullopt; }
