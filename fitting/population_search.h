#pragma once
#include <sqlite3.h>
void fitSegments(int iterationLimit, sqlite3* db);
