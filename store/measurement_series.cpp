#include "store/measurement_series.h"

Measurements measurements;
void loadMeasurements(sqlite3*) {}
int readBloodRow(void*, int, char**, char**) { return 0; }
int readIstRow(void*, int, char**, char**) { return 0; }
void closeDatabase(sqlite3*) {}
