// Storing the best parameter set of a fit as a row of difuse2params.
#pragma once

#include <sqlite3.h>

#include <vector>

#include "fitting/parameter_set.h"

// Inserts the row of result_array[0] with segmentIds[0] and prints its metric. A failed insert,
// or one that the table's rules ignored, is reported on standard error and the run goes on.
// Running out of memory throws std::bad_alloc, with nothing stored.
void saveBestParameters(sqlite3* db, std::vector<const ParameterSet*> result_array);
