// Loading the measurements: open, segment count and loadMeasurements against the same queries
// through sqlite3_exec with callbacks that do nothing, on the same database.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "bench/bench_support.h"
#include "store/database.h"
#include "store/measurement_series.h"
#include "store/sql_statements.h"
#include "store/time_conversion.h"

namespace {

int ignoreRow(void*, int, char**, char**) {
  return 0;
}

// What SQLite does for a load whatever the tool makes of the rows: the open, the three queries
// with every row handed over as texts, and the close. The count query's own time is added to
// countSeconds, for the comparison with the two data queries alone.
void runQueriesOnly(const std::string& path, double& countSeconds) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  const auto start = std::chrono::steady_clock::now();
  sqlite3_exec(db, countQuery, ignoreRow, nullptr, nullptr);
  countSeconds += secondsSince(start);
  registerReadingFunction(db);
  for (const char* query : {bloodQuery, istQuery}) {
    sqlite3_exec(db, query, ignoreRow, nullptr, nullptr);
  }
  sqlite3_close(db);
}

// The ist readings a load keeps: one per segment and instant. In a zone with daylight saving the
// texts of the hour its clock skips in spring (the texts here are made without a zone) read as
// the instants of the hour after it. Counted from the texts, once, outside the timing.
std::size_t istInstants(const std::string& path) {
  std::set<std::pair<std::string, double>> instants;
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(
      db, "SELECT segmentid, measuredat FROM measuredvalue WHERE ist NOT NULL",
      [](void* context, int, char** columnTexts, char**) {
        const std::optional<double> time = parseMeasuredAt(columnTexts[1]);
        if (time) static_cast<decltype(instants)*>(context)->emplace(columnTexts[0], *time);
        return 0;
      },
      &instants, nullptr);
  sqlite3_close(db);
  return instants.size();
}

struct LoadedCounts {
  std::size_t blood = 0;
  std::size_t ist = 0;
};

// The tool's load. closeDatabase releases the series and the connection; the segment count is a
// plain global that only grows, so it starts from 0 as at the start of a run. Returns what was
// loaded, counted before the release.
LoadedCounts loadAsTheToolDoes(const std::string& path) {
  sqlite3* db = nullptr;
  segmentCount = 0;
  openDatabase(&db, path.c_str());
  loadMeasurements(db);
  LoadedCounts counts;
  for (int32_t slot = 0; slot < measurements.bloodSegmentCount; ++slot) {
    counts.blood += measurements.bloodTimes[slot].size();
    counts.ist += measurements.istTimes[slot].size();
  }
  closeDatabase(db);
  return counts;
}

void BM_Load(benchmark::State& state, bool tzSet) {
  const std::string& path = loadDatabasePath();
  const LoadDatabaseSize size = loadDatabaseSize();
  const char* zoneName = tzSet ? zoneWithDaylightSaving() : nullptr;
  const ScopedTimeZone zone(zoneName);
  LoadedCounts loaded;
  double countSeconds = 0.0;
  LimitTotals totals;
  {
    const QuietConsole quiet;
    totals = runAgainstLimit(
        state, benchmark::kMillisecond, [&] { loaded = loadAsTheToolDoes(path); },
        [&] { runQueriesOnly(path, countSeconds); });
  }
  // Every row has an ist reading and every 72nd a blood reading; a load that lost some (a time
  // it could not read, say) would make the comparison meaningless.
  const auto segments = static_cast<std::size_t>(size.segments);
  const auto rows = static_cast<std::size_t>(size.rowsPerSegment);
  if (loaded.ist != istInstants(path) || loaded.blood != segments * ((rows + 71) / 72)) {
    state.SkipWithError("the load did not deliver every reading of the database");
    return;
  }
  state.counters["rows"] = static_cast<double>(segments * rows);
  // The same comparison against the two data queries alone, which leaves the count query on the
  // tool's side.
  state.counters["ratio_data_queries"] =
      totals.subjectSeconds / (totals.limitSeconds - countSeconds);
  state.SetLabel(zoneName == nullptr ? "TZ unset" : std::string("TZ=") + zoneName);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Load, tz_unset, false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, tz_set, true)->UseManualTime()->Unit(benchmark::kMillisecond);
