// Opening the measurement database and counting its segments.
#pragma once

#include <sqlite3.h>

#include <cstdint>

// Number of groups of equal segmentid values in measuredvalue (the NULL rows form one more
// group). 0 at start; only countSegmentRow changes it.
extern int32_t segmentCount;

// Opens the database file named exactly path (SQLite creates a missing file; a name beginning
// with "file:" is a file name too, never a URI) into *db and counts its segments. Returns true on
// success; every failure prints its message on standard error and ends the run through the key
// prompt, except running out of memory during the open or the count, which throws
// std::bad_alloc.
bool openDatabase(sqlite3** db, const char* path);

// Row callback of the count query: adds 1 to segmentCount.
int countSegmentRow(void* context, int columnCount, char** columnTexts, char** columnNames);

// The connection that openDatabase opened and closeDatabase has not closed yet, or null. It is
// closed at process exit too, so that a run ended through the key prompt leaks nothing.
sqlite3* openConnection();
void forgetConnection();
