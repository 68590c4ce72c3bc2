// Times of the system: days, fractions included, since 1899-12-30 00:00 UTC.
// 1970-01-01 00:00 UTC is 25569.0; one day is 86400000 ms; earlier instants are negative.
//
// A measuredat text has the form YYYY-MM-DDTHH:MM:SS and is a reading of the machine's local
// clock. It is converted as that local time moved one hour earlier on the clock.
#pragma once

#include <optional>
#include <string_view>

// Returns the time in days of a measuredat text, or no value when the text does not have the
// full form (four-digit year, two-digit fields, a day that exists in its month, hour 00-23,
// minute 00-59, second 00-60; leading white space allowed, anything after the seconds ignored)
// or its local time cannot be converted. Running out of memory, in glibc's reading of the zone
// too, throws std::bad_alloc.
std::optional<double> parseMeasuredAt(std::string_view text);
