#include "fitting/population_search.h"
void fitSegments(int, sqlite3*) {}
