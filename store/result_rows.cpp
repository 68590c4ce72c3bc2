#include "store/result_rows.h"

void saveBestParameters(sqlite3*, std::vector<const ParameterSet*>) {}
