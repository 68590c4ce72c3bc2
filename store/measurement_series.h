// The blood and ist series of every segment, in memory from loadMeasurements to closeDatabase.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>

// One growable sequence of doubles per segment slot.
using SegmentSeries = std::vector<std::vector<double>>;

struct ScanState {
  bool firstRow = true;
  int32_t currentSegmentIndex = 0;
  int32_t previousSegmentId = 0;
  int32_t currentSegmentId = 0;
};

// Everything the measurement store loads. Slot i of the four series and segmentIds[i] describe
// one segment: the i-th segment of the blood scan.
struct Measurements {
  SegmentSeries bloodTimes;
  SegmentSeries bloodValues;
  SegmentSeries istTimes;
  SegmentSeries istValues;
  std::vector<int32_t> segmentIds;
  // Number of slots that hold a blood segment (the rest stay empty or hold ist-only segments).
  int32_t bloodSegmentCount = 0;
  bool allocated = false;
};

extern Measurements measurements;

void loadMeasurements(sqlite3* db);
int readBloodRow(void* context, int columnCount, char** columnTexts, char** columnNames);
int readIstRow(void* context, int columnCount, char** columnTexts, char** columnNames);
void closeDatabase(sqlite3* db);
