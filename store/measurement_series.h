// The blood and ist series of every segment, in memory from loadMeasurements to closeDatabase.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>

// One growable sequence of doubles per segment slot.
using SegmentSeries = std::vector<std::vector<double>>;

// The integer reading of a segmentid: SQLite's INTEGER is 64 bits wide.
using SegmentId = std::int64_t;

// Where a scan stands: the segment of the last placed row and its slot (in the ist scan -1 while
// that segment has no blood slot).
struct ScanState {
  bool firstRow = true;
  int32_t currentSegmentIndex = 0;
  SegmentId previousSegmentId = 0;
  SegmentId currentSegmentId = 0;
};

// Everything the measurement store loads. Slot i of the four series and segmentIds[i] describe
// one segment: the i-th segment of the blood scan, with the ist readings of the same segmentid.
struct Measurements {
  SegmentSeries bloodTimes;
  SegmentSeries bloodValues;
  SegmentSeries istTimes;
  SegmentSeries istValues;
  std::vector<SegmentId> segmentIds;
  // Number of slots that hold a blood segment, from slot 0 on; the rest stay empty. The ist
  // readings of a segment without blood readings are not kept.
  int32_t bloodSegmentCount = 0;
  bool allocated = false;
};

extern Measurements measurements;

// Allocates segmentCount slots and fills them from the blood query, then the ist query. A value
// that is NULL or a text in which no number begins ('', 'NA') is no reading and its row is left
// out. Rows without a segmentid (NULL, empty or blank) or a measuredat, and rows whose measuredat
// cannot be read, are skipped (the latter counted on standard error per query). Each integer
// reading of segmentid has one slot, wherever SQLite sorts its rows. Of the ist readings of a
// segment at one instant only the first delivered is kept, the others counted on standard error,
// since the spline takes one point per time; blood readings are kept as they come. Segments beyond
// the last slot are ignored with one warning. A failed query is reported on standard error and
// loading goes on; "Data read successfully" follows a successful ist query. Running out of
// memory throws std::bad_alloc, whatever was loaded until then.
void loadMeasurements(sqlite3* db);

// Row callbacks of the two queries (columns: measuredat, the value, segmentid). They return 0,
// or 1 to stop the query when memory runs out, which loadMeasurements then raises.
int readBloodRow(void* context, int columnCount, char** columnTexts, char** columnNames);
int readIstRow(void* context, int columnCount, char** columnTexts, char** columnNames);

// Closes the connection (the one openDatabase owns, or any other) and releases everything
// loadMeasurements allocated. Prints nothing.
void closeDatabase(sqlite3* db);
