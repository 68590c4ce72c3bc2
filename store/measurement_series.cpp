#include "store/measurement_series.h"

#include <algorithm>
#include <functional>
#include <new>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "store/console.h"
#include "store/database.h"
#include "store/number_reading.h"
#include "store/sql_statements.h"
#include "store/time_conversion.h"

Measurements measurements;

namespace {

// What the two scans share over one load. The scan state is reset before each scan; the rest
// lives for the whole load.
struct LoadState {
  ScanState scan;
  int32_t slotCount = 0;
  // Readings of the current scan dropped because their measuredat could not be read.
  int unreadableTimes = 0;
  // The warning about segments beyond the last slot is given once per load, i.e. once per run.
  bool overflowReported = false;
  // A row callback ran out of memory and stopped its query.
  bool outOfMemory = false;
  // segmentid -> its blood slot. SQLite sorts the integer 101 before every text, so a column
  // that holds both 101 and '101' delivers one segment in two runs; both scans place a row by
  // this map, never by where it comes in the order.
  std::unordered_map<SegmentId, int32_t> bloodSlotOfSegment;
};

LoadState state;

// One row of either query, ready to be placed.
struct Reading {
  SegmentId segmentId;
  double time;
  double value;
};

// An empty or blank segmentid, as a CSV import writes for an empty cell, names no segment.
bool namesNoSegment(const char* segmentId) {
  if (segmentId == nullptr) return true;
  const std::string_view text(segmentId);
  return skipWhiteSpace(text) == text.size();
}

// Columns: 0 measuredat, 1 the value, 2 segmentid. A row without a segment or a time cannot be
// placed and is dropped silently; an unreadable time is dropped and counted for the warning.
// Either way the row takes no part in the scan: it opens no segment.
std::optional<Reading> readRow(char** columnTexts) {
  const char* measuredAt = columnTexts[0];
  const char* value = columnTexts[1];
  const char* segmentId = columnTexts[2];
  if (namesNoSegment(segmentId) || measuredAt == nullptr) return std::nullopt;
  const std::optional<double> time = parseMeasuredAt(measuredAt);
  if (!time) {
    ++state.unreadableTimes;
    return std::nullopt;
  }
  return Reading{readInteger(segmentId), *time, readDecimalValue(value)};
}

// Appends one reading. Running out of memory here ends the load, which is then never fitted, so
// a time whose value could not follow needs no undoing.
void appendReading(std::vector<double>& times, std::vector<double>& values,
                   const Reading& reading) {
  times.push_back(reading.time);
  values.push_back(reading.value);
}

// Runs the body of a row callback. An exception must not unwind through SQLite's C frames, so
// running out of memory stops the query (result 1) and is raised again once sqlite3_exec has
// returned.
template <typename Body>
int stopQueryOnOutOfMemory(Body body) {
  try {
    body();
    return 0;
  } catch (const std::bad_alloc&) {
    state.outOfMemory = true;
    return 1;
  }
}

// The blood slot of a segment: the one it already has, or the next free one. When none is left
// (another writer added segments since the count), it reports that once and returns slotCount,
// which stands for every segment beyond the last slot: their readings are ignored rather than
// written past it.
int32_t bloodSlotOf(SegmentId segmentId) {
  const auto found = state.bloodSlotOfSegment.find(segmentId);
  if (found != state.bloodSlotOfSegment.end()) return found->second;
  const int32_t index = measurements.bloodSegmentCount;
  if (index >= state.slotCount) {
    if (!state.overflowReported) {
      state.overflowReported = true;
      printErr("More segments than counted; later readings ignored\n");
    }
    return state.slotCount;
  }
  state.bloodSlotOfSegment.emplace(segmentId, index);
  measurements.segmentIds[index] = segmentId;
  measurements.bloodSegmentCount = index + 1;
  return index;
}

// Keeps the first reading, in delivery order, of each instant of one slot and drops the others;
// returns how many it dropped. Texts that differ only in what the conversion ignores (a leading
// blank, a trailing Z) or clock readings that a change of the zone maps onto one instant give
// equal times, and the spline cannot take two points at one time. The query delivers a slot's
// times mostly in increasing order, so the usual slot costs one pass.
std::size_t keepFirstReadingPerInstant(std::vector<double>& times, std::vector<double>& values) {
  if (std::adjacent_find(times.begin(), times.end(), std::greater_equal<>()) == times.end()) {
    return 0;
  }
  std::vector<std::size_t> order(times.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable: of equal times, the first delivered comes first.
  std::stable_sort(order.begin(), order.end(),
                   [&times](std::size_t a, std::size_t b) { return times[a] < times[b]; });
  std::vector<bool> repeated(times.size(), false);
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (times[order[i]] == times[order[i - 1]]) repeated[order[i]] = true;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (repeated[i]) continue;
    times[kept] = times[i];
    values[kept] = values[i];
    ++kept;
  }
  const std::size_t dropped = times.size() - kept;
  times.resize(kept);
  values.resize(kept);
  return dropped;
}

// Runs one scan and reports it: the unreadable times first, then (for the ist scan, whose times
// the spline takes) the readings dropped for repeating an instant, then a failure of the query.
// Returns whether the query succeeded. Running out of memory, in a row callback or inside SQLite,
// throws std::bad_alloc: a load cut short must not be fitted.
bool runScan(sqlite3* db, const char* query, RowCallback readRowCallback,
             bool keepOneReadingPerInstant) {
  state.unreadableTimes = 0;
  const StatementResult result = runStatement(db, query, readRowCallback);
  if (state.outOfMemory) throw std::bad_alloc();
  if (state.unreadableTimes > 0) {
    printErr("Skipped %d readings with an unreadable measuredat\n", state.unreadableTimes);
  }
  if (keepOneReadingPerInstant) {
    std::size_t repeated = 0;
    for (std::size_t slot = 0; slot < measurements.istTimes.size(); ++slot) {
      repeated +=
          keepFirstReadingPerInstant(measurements.istTimes[slot], measurements.istValues[slot]);
    }
    if (repeated > 0) {
      printErr("Skipped %zu ist readings at the same time as an earlier one\n", repeated);
    }
  }
  if (!result.succeeded()) reportStatementError(db, result, "SQL error: %s\n");
  return result.succeeded();
}

template <typename T>
void release(std::vector<T>& array) {
  std::vector<T>().swap(array);
}

}  // namespace

void loadMeasurements(sqlite3* db) {
  printOut("Loading data\n");

  state = LoadState{};
  state.slotCount = std::max(segmentCount, int32_t{0});
  const auto slots = static_cast<std::size_t>(state.slotCount);
  measurements.bloodValues.assign(slots, {});
  measurements.bloodTimes.assign(slots, {});
  measurements.istValues.assign(slots, {});
  measurements.istTimes.assign(slots, {});
  measurements.segmentIds.assign(slots, 0);
  measurements.bloodSegmentCount = 0;
  measurements.allocated = true;
  registerReadingFunction(db);

  runScan(db, bloodQuery, readBloodRow, false);

  state.scan = ScanState{};
  if (runScan(db, istQuery, readIstRow, true)) printOut("Data read successfully\n");
}

// Numbers the blood segments from 0 in the order the query first delivers them: each integer
// reading of segmentid has one slot, so 3 and 3.5 are one segment, and so are 101 and '101'
// although SQLite sorts other segments between them.
int readBloodRow(void*, int, char** columnTexts, char**) {
  return stopQueryOnOutOfMemory([columnTexts] {
    const std::optional<Reading> reading = readRow(columnTexts);
    if (!reading) return;

    ScanState& scan = state.scan;
    scan.currentSegmentId = reading->segmentId;
    if (scan.firstRow || scan.previousSegmentId != scan.currentSegmentId) {
      scan.firstRow = false;
      scan.previousSegmentId = scan.currentSegmentId;
      scan.currentSegmentIndex = bloodSlotOf(scan.currentSegmentId);
    }
    if (scan.currentSegmentIndex >= state.slotCount) return;

    const auto slot = static_cast<std::size_t>(scan.currentSegmentIndex);
    appendReading(measurements.bloodTimes[slot], measurements.bloodValues[slot], *reading);
  });
}

// Puts the ist readings of a segment into the slot of the blood segment with the same segmentid,
// so that slot i of all four series and segmentIds[i] describe one segment even when some
// segments have readings of one kind only. The ist readings of a segment without blood readings
// are left out: no fit can use them, as a fit needs both kinds.
int readIstRow(void*, int, char** columnTexts, char**) {
  return stopQueryOnOutOfMemory([columnTexts] {
    const std::optional<Reading> reading = readRow(columnTexts);
    if (!reading) return;

    ScanState& scan = state.scan;
    scan.currentSegmentId = reading->segmentId;
    if (scan.firstRow || scan.previousSegmentId != scan.currentSegmentId) {
      scan.firstRow = false;
      scan.previousSegmentId = scan.currentSegmentId;
      const auto found = state.bloodSlotOfSegment.find(scan.currentSegmentId);
      scan.currentSegmentIndex = found == state.bloodSlotOfSegment.end() ? -1 : found->second;
    }
    if (scan.currentSegmentIndex < 0) return;

    const auto slot = static_cast<std::size_t>(scan.currentSegmentIndex);
    appendReading(measurements.istTimes[slot], measurements.istValues[slot], *reading);
  });
}

void closeDatabase(sqlite3* db) {
  sqlite3_close(db);
  if (db == openConnection()) forgetConnection();

  release(measurements.bloodValues);
  release(measurements.bloodTimes);
  release(measurements.istValues);
  release(measurements.istTimes);
  release(measurements.segmentIds);
  measurements.bloodSegmentCount = 0;
  measurements.allocated = false;
  state = LoadState{};
}
